// The mcp area's types, declared for headers that only name them.
#pragma once

namespace orvane::mcp {
struct McpServerConfig;
struct SharedMcpManager;
}
namespace orvane::mcp::market {
struct McpMarketPlugin;
}
namespace orvane::mcp::secret_store {
class McpSecretStore;
}
