// The account commands of the page: sign-in status, every sign-in flow,
// registration, password reset, sign-out, profile, onboarding, referrals and
// the remembered login password. Each reads its arguments and services, calls
// the operation of its auth_* module and turns the outcome into the answer.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::auth {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::auth
