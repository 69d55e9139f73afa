#include "ipc/fault_answer.hpp"

namespace orvane::ipc {

contracts::desktop_fault::ClientFaultV1 command_fault(contracts::desktop_fault::DesktopErrorCode code,
                                                      std::string_view operation, std::string_view source_kind) {
  return contracts::desktop_fault::ClientFaultV1::for_operation_with_context(
      code, operation, source_kind, std::nullopt, std::nullopt, contracts::desktop_fault::DesktopFaultPhase::Command,
      std::nullopt);
}

}  // namespace orvane::ipc
