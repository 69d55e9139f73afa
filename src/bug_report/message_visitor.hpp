// The field visitor that both storing log layers (diagnostics file and bug
// reporter) run over an event. It turns the event into a sanitised field map
// (keys in ascending order, a later field replacing an earlier one of the same
// name) and a message text that lists the fields as "name=value". The event's
// own message is presented first, as the debug field "message", so a stored
// message text starts with "message=".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bug_report/sanitize.hpp"
#include "logging/logger.hpp"

namespace orvane::bug_report {

class MessageVisitor {
 public:
  void record_i64(std::string_view name, std::int64_t value);
  void record_u64(std::string_view name, std::uint64_t value);
  void record_bool(std::string_view name, bool value);
  void record_str(std::string_view name, std::string_view value);
  // Values shown by their text form: the event's message, floats, nulls.
  void record_debug(std::string_view name, std::string_view text);

  // Presents the event's message and then its fields, in order.
  void visit(const logging::Event& event);

  const std::string& message() const { return message_; }
  // The ranges of the message that are the text rules' own output.
  const std::vector<io::redaction::Span>& settled() const { return settled_; }
  nlohmann::json& fields() { return fields_; }

 private:
  void append(std::string_view name, const SanitisedFieldText& text, bool with_name);

  std::string message_;
  std::vector<io::redaction::Span> settled_;
  nlohmann::json fields_ = nlohmann::json::object();
};

// What both storing layers keep of one event: the visitor's sanitised fields
// and its message, trimmed and then sanitised as a whole.
struct SanitisedEvent {
  nlohmann::json fields;
  std::string message;
};

// Sanitises once per logged event: a second layer asking for the same event
// on this thread gets the form the first one made.
const SanitisedEvent& sanitised_event(const logging::Event& event);
// For the last layer: the form moved out, so a later ask builds it again.
SanitisedEvent take_sanitised_event(const logging::Event& event);

}  // namespace orvane::bug_report
