// Translation of provider accounts into the agent process's terms: its
// provider names, the environment variables it needs per provider and the
// credential objects it reads over its control socket ("api_key" with an
// optional "key" and "env", or "oauth" with "access", "refresh", "expires").
// Pure functions: no database, credential store or network.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"
#include "llm/provider/accounts.hpp"

namespace orvane::llm::provider {

// The agent's name for a catalog provider id; unknown ids pass unchanged.
std::string canonical_pi_provider_id(std::string_view provider_id);

// Variable name to value, in ascending order of the name.
using EnvironmentMap = std::map<std::string, std::string>;

// Looks each setting up in the secret values first, then in the account's
// settings; blank values set nothing. Regions, locations and project ids that
// do not pass their format check are left out: the agent builds host names
// and paths from them.
EnvironmentMap pi_provider_environment(const ProviderAccountSummary& account, const StringMap& secret_values);
// {"type": "api_key", "key"?: ..., "env"?: {...}}.
nlohmann::json pi_environment_credential(const ProviderAccountSummary& account, const StringMap& secret_values);
// The credential of a secret stored before credentials were kept whole:
// oauth accounts give the OAuth form, every other the API-key form.
Result<nlohmann::json> pi_credential_from_legacy_values(const ProviderAccountSummary& account,
                                                        const StringMap& secret_values);
// An object whose "type" is "oauth" or "api_key"; nothing else is checked.
Result<void> validate_pi_credential(const nlohmann::json& credential);

}  // namespace orvane::llm::provider
