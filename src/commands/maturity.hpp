// The node lifecycle commands: confirm, enable or disable, answer a promotion
// offer, demote, mark broken, deprecate. Each answers null or a plain error
// text; decisions and maturities outside their exact texts are refused by
// the argument reader before anything runs.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::maturity {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::maturity
