#include "commands/system.hpp"

namespace orvane::commands::system {

std::span<const ipc::CommandEntry> entries() { return {}; }

}  // namespace orvane::commands::system
