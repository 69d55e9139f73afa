/*
 * Sorts error text into a code by substring tests on a lowercased copy.
 */
#include "llm/provider/provider_error.hpp"

#include <string>

namespace orvane::llm::provider {

std::string_view classify_provider_client_error(std::string_view display_text) {
  std::string text(display_text);
  // Only ASCII letters change, so the needles below must be written in lowercase.
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  // The order decides when several rules match: "401 model not found" is authentication, not
  // model_unavailable.
  if (has("401") || has("403") || has("auth") || has("api key")) return "authentication";
  if (has("429") || has("rate")) return "rate_limited";
  if (has("context") || has("token limit")) return "context_length";
  if (has("model") && (has("not found") || has("unsupported"))) return "model_unavailable";
  if (has("timeout")) return "timeout";
  return "provider_error";
}

}  // namespace orvane::llm::provider
