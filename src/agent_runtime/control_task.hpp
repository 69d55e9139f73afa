// The text of an exception that ended a spawned task, for the failure the
// task's owner reports ("... task failed: " + this text).
#pragma once

#include <exception>
#include <string>

namespace orvane::agent_runtime::control_server {

std::string task_failure_text(std::exception_ptr error);

}  // namespace orvane::agent_runtime::control_server
