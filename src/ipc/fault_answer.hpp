// Turning a command's failure into the call's rejection.
#pragma once

#include <string>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "ipc/invocation.hpp"

namespace orvane::ipc {

inline Answer fault_answer(const contracts::desktop_fault::ClientFaultV1& fault) {
  AnswerJson value;
  to_json(value, fault);
  return Answer::reject(std::move(value));
}

// A fault raised in the command phase, with no HTTP status or SQLite code.
contracts::desktop_fault::ClientFaultV1 command_fault(contracts::desktop_fault::DesktopErrorCode code,
                                                      std::string_view operation, std::string_view source_kind);

// Input the command refuses: a fault the page shows beside the input, never
// reported automatically (the bug reporter skips the source kind "validation").
inline Answer validation_fault_answer(std::string_view operation) {
  return fault_answer(command_fault(contracts::desktop_fault::DesktopErrorCode::File4003, operation, "validation"));
}

// What a rejection given as plain text may say: never a database's own
// message (that goes to the log), and of whatever input the text quotes no
// more than a short, redacted excerpt.
std::string rejection_excerpt(std::string_view text);

}  // namespace orvane::ipc
