// The URLs an own-key request is sent to, built from an account's settings.
// Every stored value that becomes part of a host name or a path is checked or
// percent-encoded here, so no setting can move a request, and the key that
// goes with it, to another host or path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "llm/provider/accounts.hpp"

namespace orvane::llm::provider {

// The endpoint override for the account, ending in "/", or nothing when the
// client's own default applies: the regional Bedrock runtime host for
// "bedrock_sigv4", the Vertex AI project path for "vertex", else `baseUrl`.
Result<std::optional<std::string>> endpoint_for_account(const ProviderAccountSummary& account);

// "<base>/openai/deployments/<deployment>/chat/completions?api-version=<v>",
// the deployment percent-encoded as one path segment and the version
// form-encoded; trailing "/" of the base are dropped first.
Result<std::string> azure_chat_completions_url(std::string_view base_url, std::string_view deployment,
                                               std::string_view api_version);

// One URL path segment: everything but letters, digits and "-._~" encoded.
std::string percent_encode_segment(std::string_view text);

}  // namespace orvane::llm::provider
