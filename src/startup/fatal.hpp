// Fatal start-up faults: one error dialog naming the fault code and a short
// reference, the structured fault in the log, and exit status 1 once the user
// dismisses the dialog. The handlers return at once; callers stop their work.
#pragma once

#include <string>
#include <string_view>

#include "platform/fwd.hpp"

namespace orvane::startup::fatal {

void handle_fatal_startup_storage_fault(platform::Shell& shell, std::string_view operation,
                                        std::string_view source_kind);
void handle_fatal_startup_llm_fault(platform::Shell& shell, std::string_view source_kind);
// The database was written by a newer build: the storage code, with a text
// that says so and that the data was left as it was.
void handle_fatal_startup_newer_database(platform::Shell& shell);

// The first twelve hexadecimal digits of an incident id, upper-cased.
std::string reference_number(std::string_view incident_id);

}  // namespace orvane::startup::fatal
