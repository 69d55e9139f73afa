// The provider documents an agent process gets at launch: which account stands
// behind each provider, the entries of own-key OpenAI-compatible providers and
// the managed cloud proxy. No secret is ever written into them.
#include "agent_runtime/service_provider_config.hpp"
#include "config/config_service.hpp"
#include "llm/provider/accounts.hpp"
#include "llm/provider/agent_credentials.hpp"

namespace orvane::agent_runtime::service {

using nlohmann::json;

namespace {

// Takes the place of an account id in account_map on a managed route, where no account of the
// user's own stands behind the provider.
constexpr std::string_view kManagedAccount = "__orvane_managed__";

json zero_cost() { return {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}; }

// The result is a view into the caller's text, so that string must outlive it. Every trailing
// slash goes: "host//" gives "host", and a text of slashes alone gives an empty view.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Cohere has a fixed address, so a configured baseUrl is not read for it. Every other provider
// fails without one, and only Ollama's is adjusted: "host/" becomes "host/v1".
Result<std::string> own_key_base_url(const llm::provider::ProviderAccountSummary& account) {
  if (account.provider_id == "cohere") return std::string(kCohereCompatibilityBaseUrl);
  auto found = account.non_secret_config.find("baseUrl");
  if (found == account.non_secret_config.end())
    return fail(OrvaneError::invalid_input("Provider base URL is missing"));
  if (account.provider_id != "ollama") return found->second;
  const std::string_view stripped = strip_trailing_slashes(found->second);
  // The slashes are dropped only for this test. An address that already ends in "/v1" goes back
  // exactly as configured, so "host/v1/" keeps its last slash and does not become "host/v1/v1".
  if (stripped.size() >= 3 && stripped.ends_with("/v1")) return found->second;
  return std::string(stripped) + "/v1";
}

bool is_openai_compatible_provider(std::string_view provider_id) {
  return provider_id == "ollama" || provider_id == "cohere" || provider_id == "lm_studio" ||
         provider_id == "openai_compatible";
}

}  // namespace

// Every own-key model gets the same limits and zero cost whatever its id, since nothing but the id
// is passed in. The id serves as the shown name too.
json generic_openai_compatible_model(std::string_view model_id) {
  return {{"id", model_id},       {"name", model_id},           {"api", "openai-completions"},
          {"reasoning", false},   {"input", {"text", "image"}}, {"cost", zero_cost()},
          {"contextWindow", 128000}, {"maxTokens", 16384}};
}

// Three outcomes must be kept apart: an error when the base URL is missing, an empty optional when
// the provider needs no entry, and the entry itself. The entry lists just the one model of the
// route.
Result<std::optional<json>> own_key_provider_entry(const llm::provider::ProviderAccountSummary& account,
                                                   std::string_view model_id) {
  if (!is_openai_compatible_provider(account.provider_id)) return std::optional<json>{};
  auto base_url = own_key_base_url(account);
  if (!base_url) return fail(base_url.error());
  return std::optional<json>{json{{"name", account.display_name},
                                  {"baseUrl", *base_url},
                                  {"api", "openai-completions"},
                                  {"authHeader", account.auth_kind != "none"},
                                  {"models", json::array({generic_openai_compatible_model(model_id)})}}};
}

json ProviderConfig::managed_provider_config(std::string_view chat_session_id,
                                             const llm::provider::ModelRoute& route) const {
  const auto settings = config_->get();
  // The level map has a key for each level normalize_thinking_level can return, but only three
  // values come out: "off" gives "disabled", "minimal" to "high" all give "high", and "xhigh" and
  // "max" give "max". A level added there needs a key here as well.
  json model{{"id", route.model_id},
             {"name", route.model_id},
             {"reasoning", true},
             {"input", {"text", "image"}},
             {"cost", zero_cost()},
             {"contextWindow", 1000000},
             {"maxTokens", 384000},
             {"compat",
              {{"supportsStore", false},
               {"supportsDeveloperRole", false},
               {"supportsReasoningEffort", true},
               {"maxTokensField", "max_tokens"},
               {"requiresReasoningContentOnAssistantMessages", true},
               {"thinkingFormat", "deepseek"}}},
             {"thinkingLevelMap",
              {{"off", "disabled"},
               {"minimal", "high"},
               {"low", "high"},
               {"medium", "high"},
               {"high", "high"},
               {"xhigh", "max"},
               {"max", "max"}}}};
  // Slashes are stripped before "/v1" is added, so a setting of "host/" gives "host/v1" and not
  // "host//v1". The session id sits in a header, which ties the document to one chat session.
  return {{"name", "Orvane"},
          {"baseUrl", std::string(strip_trailing_slashes(settings.orvane_proxy_url)) + "/v1"},
          {"authHeader", true},
          {"headers", {{"x-orvane-session-id", chat_session_id}, {"x-orvane-client-surface", "agent_runtime"}}},
          {"models", json::array({std::move(model)})}};
}

Result<ProviderDocuments> ProviderConfig::provider_documents(
    std::string_view chat_session_id, const llm::provider::ModelRoute& route,
    const llm::provider::ProviderAccountSummary* account) const {
  ProviderDocuments documents;
  // Both maps below are keyed by this canonical id, so an account and its provider entry are found
  // under the same name.
  const std::string provider = llm::provider::canonical_pi_provider_id(route.provider_id);
  // The managed route returns early: `account` and the route's account id are not looked at, and
  // provider_configs stays empty.
  if (route.access_mode == llm::provider::LlmAccessMode::Managed) {
    documents.account_map[provider] = std::string(kManagedAccount);
    documents.managed_config = managed_provider_config(chat_session_id, route);
    return documents;
  }
  if (route.account_id) documents.account_map[provider] = *route.account_id;
  // A null account is no error; the documents then carry at most the account id. The entry is
  // chosen by the account's own provider id, not the canonical one, and an empty optional adds
  // nothing.
  if (account) {
    auto entry = own_key_provider_entry(*account, route.model_id);
    if (!entry) return fail(entry.error());
    if (*entry) documents.provider_configs[provider] = std::move(**entry);
  }
  return documents;
}

}  // namespace orvane::agent_runtime::service
