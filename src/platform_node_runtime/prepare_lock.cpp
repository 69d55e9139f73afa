#include "platform_node_runtime/prepare_lock.hpp"

namespace orvane::platform_node_runtime {

runtime::AsyncMutex& prepare_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

}  // namespace orvane::platform_node_runtime
