/*
 * Rethrows a captured exception to read its what() text; one not derived from std::exception gives
 * "unknown failure".
 */
#include "agent_runtime/control_task.hpp"

namespace orvane::agent_runtime::control_server {

std::string task_failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace orvane::agent_runtime::control_server
