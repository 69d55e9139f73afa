// What the MCP plugin lifecycle works on: the database, the MCP secret store,
// the shared MCP manager and the blocking executor on which OAuth requests
// look their hosts up. Held by reference for one call; the callers own them.
// The shell and the runtime, which the lifecycle's calls take beside these,
// are declared here too.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace orvane::platform {
class Shell;
}
namespace orvane::runtime {
class Runtime;
}
namespace orvane::storage {
class StorageEngine;
}
namespace orvane::mcp {
struct SharedMcpManager;
}
namespace orvane::mcp::secret_store {
class McpSecretStore;
}

namespace orvane::mcp::market {

struct McpServices {
  storage::StorageEngine& storage;
  std::shared_ptr<mcp::secret_store::McpSecretStore> secrets;
  mcp::SharedMcpManager& manager;
  boost::asio::any_io_executor blocking;
};

}  // namespace orvane::mcp::market
