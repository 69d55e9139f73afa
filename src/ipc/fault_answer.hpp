// Turning a command's failure into the call's rejection.
#pragma once

#include "contracts/desktop_fault.hpp"
#include "ipc/invocation.hpp"

namespace orvane::ipc {

inline Answer fault_answer(const contracts::desktop_fault::ClientFaultV1& fault) {
  AnswerJson value;
  to_json(value, fault);
  return Answer::reject(std::move(value));
}

// Input the command refuses: a fault the page shows beside the input, never
// reported automatically (the bug reporter skips the source kind "validation").
inline Answer validation_fault_answer(std::string_view operation) {
  return fault_answer(contracts::desktop_fault::ClientFaultV1::for_operation_with_context(
      contracts::desktop_fault::DesktopErrorCode::File4003, operation, "validation", std::nullopt, std::nullopt,
      contracts::desktop_fault::DesktopFaultPhase::Command, std::nullopt));
}

}  // namespace orvane::ipc
