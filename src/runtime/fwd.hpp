// The runtime area's types, declared for headers that only name them.
#pragma once

namespace orvane::runtime {
class AsyncMutex;
class Runtime;
}
