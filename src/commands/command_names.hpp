// The names every command file reads its call and answers with, brought into
// the commands namespace once.
#pragma once

#include "contracts/desktop_fault.hpp"
#include "ipc/fault_answer.hpp"
#include "ipc/invocation.hpp"

namespace orvane::commands {
using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;
using ipc::Answer;
using ipc::AnswerJson;
using ipc::command_fault;
using ipc::Invocation;
}  // namespace orvane::commands
