// Whether each document kind (docx, xlsx, pptx, pdf, ocr) can be worked on
// now, by which engine and version, with which operations, and if not, why.
// Computed afresh on every call from the prepared OfficeCLI, the shipped
// Office skills and the installed document components; it changes nothing
// and never fails: every problem is a status and a code in the answer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::office_runtime {

enum class OfficeCapabilityState { Ready, Preparing, Degraded, Unavailable };

std::string_view to_string(OfficeCapabilityState state);
void to_json(nlohmann::ordered_json& j, OfficeCapabilityState state);  // its name

struct OfficeFormatCapabilityStatus {
  std::string format;
  OfficeCapabilityState status = OfficeCapabilityState::Unavailable;
  std::string engine;
  std::optional<std::string> version;
  std::string last_health_check_at;
  std::vector<std::string> capabilities;
  std::optional<std::string> error_code;
};

// The seven keys in their order, absent values as null.
nlohmann::ordered_json to_json(const OfficeFormatCapabilityStatus& status);

// Five records: docx, xlsx, pptx, pdf, ocr.
runtime::Task<std::vector<OfficeFormatCapabilityStatus>> office_capability_status(const platform::Shell& shell);

// The four shipped skills ("docx", "xlsx", "pptx", "pdf") each have a SKILL.md.
bool bundled_office_skills_ready();

}  // namespace orvane::office_runtime
