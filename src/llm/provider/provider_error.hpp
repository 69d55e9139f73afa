// The stable code of a failed own-key call, read from the chat client's error
// text: authentication, rate_limited, context_length, model_unavailable,
// timeout or provider_error, the first matching rule deciding.
#pragma once

#include <string_view>

namespace orvane::llm::provider {

std::string_view classify_provider_client_error(std::string_view display_text);

}  // namespace orvane::llm::provider
