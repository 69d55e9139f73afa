// The llm area's types, declared for headers that only name them.
#pragma once

namespace orvane::llm {
class LlmGateway;
}
namespace orvane::llm::provider {
class LlmProviderService;
struct ModelRoute;
struct ProviderAccountSummary;
}
