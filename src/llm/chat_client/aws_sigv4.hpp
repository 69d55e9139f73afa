// AWS Signature Version 4 for the Bedrock adapter, and the default AWS
// credential chain it signs with: the environment (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), then the profile (AWS_PROFILE or
// "default") in the shared credentials file and then in the config file
// (AWS_SHARED_CREDENTIALS_FILE / AWS_CONFIG_FILE, else ~/.aws/…).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace orvane::llm::chat_client::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// Nullopt when no source of the chain holds a key pair.
std::optional<Credentials> default_credential_chain();

// The region in a "bedrock-runtime[-fips].<region>.amazonaws.com" URL, else
// AWS_REGION / AWS_DEFAULT_REGION, else "us-east-1".
std::string region_for(std::string_view url);

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token) and the
// Authorization header over every header the request already carries.
void sign_request(http::Request& request, const Credentials& credentials, std::string_view region,
                  std::string_view service, std::chrono::system_clock::time_point now);

// RFC 3986 unreserved characters kept, every other byte %XX (upper case);
// "/" kept when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace orvane::llm::chat_client::aws
