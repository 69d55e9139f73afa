// Forgetting a remote plugin's OAuth authorization: the plugin is disabled,
// its token set and client secret leave the credential store, and its OAuth
// metadata row and configuration row are deleted. Steps are not undone when
// a later one fails; running it again completes it.
#pragma once

#include <string>

#include "mcp/market/services.hpp"
#include "mcp/oauth/status.hpp"

namespace orvane::mcp::oauth {

runtime::Task<Text<McpOAuthStatus>> mcp_oauth_revoke_impl(const market::McpServices& services,
                                                          std::string plugin_id);

}  // namespace orvane::mcp::oauth
