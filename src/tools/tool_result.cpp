/*
 * Builds the record of one tool run, either from the JSON a handler returned or from its error
 * message. Both ToolResult builders fill the plain fields, derive a ToolContractShadow and let
 * with_shadow move it into the result. For an output, the lists come from shadow_items, while each
 * status goes through status_text, normalise and map_status to an alias table. as_str and to_json
 * go the other way, from a status to its one canonical text. The only shared state is the constant
 * tables.
 */
#include "tools/tool_result.hpp"

#include <utility>

#include "util/utf8.hpp"

namespace orvane::tools {

namespace {

// One accepted spelling of a status. The text is compared with the output of normalise, so it must
// be lower-case with underscores; an entry such as "Timed-Out" could never match.
template <typename E>
struct Alias {
  std::string_view text;
  E value;
};

// Indexed by the enum's numeric value, so the order must follow the declaration of
// ToolExecutionStatus. A new or moved enumerator needs the same change here, or as_str gives the
// wrong name.
constexpr std::string_view kExecutionNames[] = {"succeeded", "partial",   "failed", "blocked",
                                                "cancelled", "timed_out", "skipped"};
// Same rule as above, for the order of ToolCapabilityStatus.
constexpr std::string_view kCapabilityNames[] = {"available",    "degraded",    "unavailable",
                                                 "unauthorized", "unsupported", "requires_approval"};

// Several spellings may share a status, and each canonical name is listed too, so a text written
// by as_str maps back to the same status.
constexpr Alias<ToolExecutionStatus> kExecutionTexts[] = {
    {"ok", ToolExecutionStatus::Succeeded},
    {"done", ToolExecutionStatus::Succeeded},
    {"success", ToolExecutionStatus::Succeeded},
    {"complete", ToolExecutionStatus::Succeeded},
    {"completed", ToolExecutionStatus::Succeeded},
    {"succeeded", ToolExecutionStatus::Succeeded},
    {"successful", ToolExecutionStatus::Succeeded},
    {"partial", ToolExecutionStatus::Partial},
    {"partial_success", ToolExecutionStatus::Partial},
    {"partially_succeeded", ToolExecutionStatus::Partial},
    {"error", ToolExecutionStatus::Failed},
    {"failed", ToolExecutionStatus::Failed},
    {"failure", ToolExecutionStatus::Failed},
    {"blocked", ToolExecutionStatus::Blocked},
    {"needs_input", ToolExecutionStatus::Blocked},
    {"requires_input", ToolExecutionStatus::Blocked},
    {"waiting_for_approval", ToolExecutionStatus::Blocked},
    {"canceled", ToolExecutionStatus::Cancelled},
    {"cancelled", ToolExecutionStatus::Cancelled},
    {"timeout", ToolExecutionStatus::TimedOut},
    {"timed_out", ToolExecutionStatus::TimedOut},
    {"noop", ToolExecutionStatus::Skipped},
    {"no_op", ToolExecutionStatus::Skipped},
    {"skipped", ToolExecutionStatus::Skipped},
};

// Kept apart from the execution table because the same word can differ in meaning: "partial" is
// Degraded here but Partial there, and "ok" is Available here but Succeeded there.
constexpr Alias<ToolCapabilityStatus> kCapabilityTexts[] = {
    {"ok", ToolCapabilityStatus::Available},
    {"enabled", ToolCapabilityStatus::Available},
    {"available", ToolCapabilityStatus::Available},
    {"partial", ToolCapabilityStatus::Degraded},
    {"degraded", ToolCapabilityStatus::Degraded},
    {"missing", ToolCapabilityStatus::Unavailable},
    {"disabled", ToolCapabilityStatus::Unavailable},
    {"unavailable", ToolCapabilityStatus::Unavailable},
    {"forbidden", ToolCapabilityStatus::Unauthorized},
    {"unauthorized", ToolCapabilityStatus::Unauthorized},
    {"permission_denied", ToolCapabilityStatus::Unauthorized},
    {"unsupported", ToolCapabilityStatus::Unsupported},
    {"not_supported", ToolCapabilityStatus::Unsupported},
    {"requires_approval", ToolCapabilityStatus::RequiresApproval},
    {"approval_required", ToolCapabilityStatus::RequiresApproval},
};

// The member as a string, or an object's string "status".
std::optional<std::string> status_text(const Json& output, std::string_view member) {
  // Each nullopt in this function makes map_status use its fallback, so a number, an array or an
  // object without a string "status" counts the same as a missing member.
  if (!output.is_object()) return std::nullopt;
  auto it = output.find(member);
  if (it == output.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Accepts the nested form: {"execution_status": {"status": "failed"}} reads like
  // {"execution_status": "failed"}.
  if (it->is_object()) {
    auto status = it->find("status");
    if (status != it->end() && status->is_string()) return status->get<std::string>();
  }
  return std::nullopt;
}

// Trim Unicode white space, lower-case ASCII, then ' ' and '-' become '_'.
std::string normalise(std::string_view text) {
  std::string out(util::trim_white_space(text));
  // Works byte by byte without harming UTF-8, since the bytes of a multi-byte character all lie
  // outside ASCII. Each inner space is replaced singly: " Timed Out " becomes "timed_out", but two
  // spaces between the words give two underscores and match nothing.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ' || c == '-') c = '_';
  }
  return out;
}

// Absent and unrecognised texts both give the fallback, so a misspelt execution status is reported
// as succeeded. For example "No-Op" normalises to "no_op" and gives Skipped, while "finished" is
// in no entry and gives the fallback.
template <typename E, std::size_t N>
E map_status(const std::optional<std::string>& text, const Alias<E> (&table)[N], E fallback) {
  if (!text) return fallback;
  std::string key = normalise(*text);
  for (const auto& entry : table)
    if (entry.text == key) return entry.value;
  return fallback;
}

}  // namespace

// The value is used as an index without a range check, so it must be a declared enumerator. The
// returned view points at a string literal and stays valid for the whole program.
std::string_view as_str(ToolExecutionStatus status) { return kExecutionNames[static_cast<std::size_t>(status)]; }
std::string_view as_str(ToolCapabilityStatus status) { return kCapabilityNames[static_cast<std::size_t>(status)]; }
Json to_json(ToolExecutionStatus status) { return std::string(as_str(status)); }
Json to_json(ToolCapabilityStatus status) { return std::string(as_str(status)); }

std::vector<Json> shadow_items(const Json& output, std::string_view member) {
  if (!output.is_object()) return {};
  auto it = output.find(member);
  if (it == output.end() || it->is_null()) return {};
  // Only arrays are spread. An object has iterators as well, but it must stay whole as a single
  // item, so it falls through to the last return. Nulls inside an array are kept.
  if (it->is_array()) return std::vector<Json>(it->begin(), it->end());
  return {*it};
}

ToolContractShadow ToolContractShadow::from_handler_output(const Json& output) {
  return ToolContractShadow{
      .evidence = shadow_items(output, "evidence"),
      .artifacts = shadow_items(output, "artifacts"),
      .limitations = shadow_items(output, "limitations"),
      .capability_status =
          map_status(status_text(output, "capability_status"), kCapabilityTexts, ToolCapabilityStatus::Available),
      .execution_status =
          map_status(status_text(output, "execution_status"), kExecutionTexts, ToolExecutionStatus::Succeeded),
  };
}

// Records the message as a single limitation and sets only the execution status. The capability
// keeps its default, Available: a failed call does not mark the tool itself as unavailable.
ToolContractShadow ToolContractShadow::handler_error(const std::string& message) {
  ToolContractShadow shadow;
  shadow.limitations.push_back(Json{{"kind", "handler_error"}, {"message", message}});
  shadow.execution_status = ToolExecutionStatus::Failed;
  return shadow;
}

namespace {

// Overwrites the five contract fields and leaves the rest of the result as the caller set it.
ToolResult with_shadow(ToolResult result, ToolContractShadow shadow) {
  result.evidence = std::move(shadow.evidence);
  result.artifacts = std::move(shadow.artifacts);
  result.limitations = std::move(shadow.limitations);
  result.capability_status = shadow.capability_status;
  result.execution_status = shadow.execution_status;
  return result;
}

}  // namespace

ToolResult ToolResult::from_handler_output(std::string tool_name, std::string call_id, Json output,
                                           std::uint64_t duration_ms) {
  ToolResult result;
  result.tool_name = std::move(tool_name);
  result.tool_call_id = std::move(call_id);
  // Means that the handler returned an output, not that the work succeeded. An output with
  // "execution_status": "failed" still has success true here, with execution_status Failed beside
  // it.
  result.success = true;
  result.duration_ms = duration_ms;
  // Must come before the move below: the shadow copies its items out of the output, which is empty
  // of use once moved.
  auto shadow = ToolContractShadow::from_handler_output(output);
  result.output = std::move(output);
  return with_shadow(std::move(result), std::move(shadow));
}

ToolResult ToolResult::from_handler_error(std::string tool_name, std::string call_id, std::string message,
                                          std::uint64_t duration_ms) {
  ToolResult result;
  result.tool_name = std::move(tool_name);
  result.tool_call_id = std::move(call_id);
  result.success = false;
  result.output = Json{{"error", message}};
  result.duration_ms = duration_ms;
  // The message is needed three times, in the output, in the limitation and in error, so it is
  // copied twice and moved only at the end.
  auto shadow = ToolContractShadow::handler_error(message);
  result.error = std::move(message);
  return with_shadow(std::move(result), std::move(shadow));
}

}  // namespace orvane::tools
