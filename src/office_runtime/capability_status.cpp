/*
 * Reports the state of five formats: docx, xlsx and pptx share one OfficeCLI result, while pdf and
 * ocr are each judged from a Python component. office_capability_status awaits the runtime
 * preparation, then reads the skills flag once and hands it with one timestamp to pdf_status and
 * ocr_status, so the records of a call agree on both. A failed check becomes a status and an error
 * code in its record.
 */
#include "office_runtime/capability_status.hpp"

#include <nlohmann/json.hpp>

#include "office_runtime/preparation.hpp"
#include "office_runtime/process_runner.hpp"
#include "python_components/components.hpp"
#include "skills/roots.hpp"
#include "util/json_record.hpp"
#include "util/time.hpp"

namespace orvane::office_runtime {

namespace {

using State = OfficeCapabilityState;
using python_components::InstalledPythonComponent;

// Listed as the capabilities of the three office formats when both the runtime and the skills are
// there.
const std::vector<std::string>& office_commands() {
  static const std::vector<std::string> words = {
      "officecli", "create", "open",   "close",  "save",     "watch",    "unwatch", "view",   "get",   "query",
      "set",       "add",    "remove", "move",   "swap",     "refresh",  "raw",     "raw-set", "add-part",
      "validate",  "batch",  "dump",   "import", "merge",    "plugins",  "mcp",     "skills", "install", "help"};
  return words;
}

// A component that cannot be read counts as not installed or not ready.
std::optional<InstalledPythonComponent> installed(Result<std::optional<InstalledPythonComponent>> found) {
  return found ? std::move(*found) : std::nullopt;
}
bool ready(Result<bool> flag) { return flag.value_or(false); }

std::optional<std::string> version_of(const std::optional<InstalledPythonComponent>& component) {
  if (!component) return std::nullopt;
  return component->version;
}

// No component gives Preparing, a component without ready PDFium gives Degraded, and with PDFium
// the skills decide between Ready and Unavailable. A component problem outranks missing skills in
// the error code: with neither PDFium nor skills it is "pdfium_component_upgrade_required".
OfficeFormatCapabilityStatus pdf_status(const platform::Shell& shell, bool skills, const std::string& checked_at) {
  auto component = installed(python_components::installed_doc_ai_component(shell));
  // Readiness is not asked for when no component was found.
  const bool pdfium = component && ready(python_components::installed_doc_ai_pdfium_ready(shell));
  OfficeFormatCapabilityStatus record{"pdf", State::Preparing, "PDFium", version_of(component), checked_at, {}, {}};
  if (pdfium) record.status = skills ? State::Ready : State::Unavailable;
  else if (component) record.status = State::Degraded;
  if (!skills && pdfium) record.error_code = "office_skills_missing";
  else if (!component) record.error_code = "pdfium_component_preparing";
  else if (!pdfium) record.error_code = "pdfium_component_upgrade_required";
  if (record.status == State::Ready) record.capabilities = {"inspect", "render", "search", "annotate"};
  return record;
}

OfficeFormatCapabilityStatus ocr_status(const platform::Shell& shell, bool skills, const std::string& checked_at) {
  auto component = installed(python_components::installed_doc_ai_ocr_component(shell));
  const bool models = component && ready(python_components::installed_doc_ai_ocr_models_ready(shell));
  // Unavailable is the starting value and stays only when the models are ready but the skills are
  // missing; the chain below covers the other cases.
  OfficeFormatCapabilityStatus record{"ocr", State::Unavailable, "PaddleOCR", version_of(component), checked_at, {}, {}};
  if (!component) record.status = State::Preparing;
  else if (!models) record.status = State::Degraded;
  else if (skills) record.status = State::Ready;
  if (!skills && models) record.error_code = "office_skills_missing";
  else if (!component) record.error_code = "ocr_component_preparing";
  else if (!models) record.error_code = "ocr_offline_models_missing";
  if (record.status == State::Ready) record.capabilities = {"ocr", "complex_layout"};
  return record;
}

}  // namespace

// Unavailable leaves the switch for the final return, which also serves a value outside the enum.
// Without a default label, compilers can warn about a state added later.
std::string_view to_string(OfficeCapabilityState state) {
  switch (state) {
    case State::Ready: return "ready";
    case State::Preparing: return "preparing";
    case State::Degraded: return "degraded";
    case State::Unavailable: break;
  }
  return "unavailable";
}

// Boost.Describe sees just the members listed here, so a new field of the struct has to be added
// to this list as well.
BOOST_DESCRIBE_STRUCT(OfficeFormatCapabilityStatus, (),
                      (format, status, engine, version, last_health_check_at, capabilities, error_code))

void to_json(nlohmann::ordered_json& j, OfficeCapabilityState state) { j = to_string(state); }

nlohmann::ordered_json to_json(const OfficeFormatCapabilityStatus& status) { return util::record_json(status); }

bool bundled_office_skills_ready() { return skills::bundled_office_skill_paths().has_value(); }

runtime::Task<std::vector<OfficeFormatCapabilityStatus>> office_capability_status(const platform::Shell& shell) {
  const std::string checked_at = util::now_rfc3339_offset();
  auto preparing = prepare_office_runtime();
  auto prepared = co_await std::move(preparing);
  const bool skills = bundled_office_skills_ready();

  // A template for the three office records: the format stays empty until the loop below fills it
  // in for each copy.
  OfficeFormatCapabilityStatus office{"", State::Ready, "OfficeCLI", std::nullopt, checked_at, {}, std::nullopt};
  if (!prepared) {
    office.status = State::Unavailable;
    office.error_code = std::string(stable_error_code(prepared.error()));
  } else {
    // Set before the skills are looked at, so a record that is Unavailable for lack of skills
    // still names the runtime version.
    office.version = prepared->runtime_version;
    if (skills) office.capabilities = office_commands();
    else {
      office.status = State::Unavailable;
      office.error_code = "office_skills_missing";
    }
  }
  std::vector<OfficeFormatCapabilityStatus> records;
  for (const char* format : {"docx", "xlsx", "pptx"}) {
    records.push_back(office);
    records.back().format = format;
  }
  records.push_back(pdf_status(shell, skills, checked_at));
  records.push_back(ocr_status(shell, skills, checked_at));
  co_return records;
}

}  // namespace orvane::office_runtime
