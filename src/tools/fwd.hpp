// The tools area's types, declared for headers that only name them.
#pragma once

namespace orvane::tools {
class PendingToolApprovals;
struct ToolRuntimeContext;
}
namespace orvane::tools::capability {
struct ExecutableToolNodeV1;
}
namespace orvane::tools::registry {
class ToolRegistry;
}
