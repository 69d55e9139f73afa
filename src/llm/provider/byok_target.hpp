// Own-key request targets: for one provider account and model id, where the
// request goes, with which credential, through which chat-client adapter and
// under which model name, with a chat client bound to exactly that target.
// Nothing is cached: each resolution reads the secret and builds a client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/provider/accounts.hpp"
#include "llm/provider/catalog.hpp"
#include "runtime/runtime.hpp"

namespace orvane::llm::provider {

class LlmProviderService;

struct ResolvedByokTarget {
  std::optional<std::string> endpoint;
  chat_client::AuthData auth;
  std::string model;  // "providerId::model", given to the client's chat call
  ProviderDefinition definition;
  std::shared_ptr<chat_client::ChatClient> client;
  AdapterKind adapter_kind;
  // The account's own secret values, for redacting provider texts that quote them.
  std::vector<std::string> secrets;
};

runtime::Task<Result<ResolvedByokTarget>> resolve_byok_target(LlmProviderService& service,
                                                              const ProviderAccountSummary& account,
                                                              std::string model_id,
                                                              std::shared_ptr<http::Client> http);

// The Azure OpenAI request URL and headers of an account.
Result<chat_client::RequestOverride> azure_request_override(const ProviderAccountSummary& account,
                                                            const StringMap& secret_values);

}  // namespace orvane::llm::provider
