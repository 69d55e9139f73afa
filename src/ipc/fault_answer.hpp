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

}  // namespace orvane::ipc
