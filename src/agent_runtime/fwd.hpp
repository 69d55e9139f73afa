// The agent runtime area's types, declared for headers that only name them.
#pragma once

namespace orvane::agent_runtime::product {
struct ProductAgentRuntimeState;
}
namespace orvane::agent_runtime::service {
class AgentRuntimeService;
}
