// What the MCP plugin lifecycle works on: the database, the MCP secret store,
// the shared MCP manager and the blocking executor on which OAuth requests
// look their hosts up. Held by reference for one call; the callers own them.
// The shell and the runtime, which the lifecycle's calls take beside these,
// are declared here too.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "mcp/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/fwd.hpp"
#include "storage/fwd.hpp"

namespace orvane::mcp::market {

struct McpServices {
  storage::StorageEngine& storage;
  std::shared_ptr<mcp::secret_store::McpSecretStore> secrets;
  mcp::SharedMcpManager& manager;
  boost::asio::any_io_executor blocking;
};

}  // namespace orvane::mcp::market
