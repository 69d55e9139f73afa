/*
 * Reduces a log event to a sanitised field map and one line of text. visit sends each field to the
 * record method for its type: numbers and booleans enter just the map, while strings and debug
 * texts also go through append into the message. sanitised_event then trims and sanitises the
 * joined message and keeps the result in a per-thread cache keyed by the event's sequence, which
 * take_sanitised_event empties.
 */
#include "bug_report/message_visitor.hpp"

#include <algorithm>

#include "bug_report/sanitize.hpp"
#include "util/utf8.hpp"

namespace orvane::bug_report {

void MessageVisitor::append(std::string_view name, const SanitisedFieldText& text, bool with_name) {
  if (!message_.empty()) message_ += ' ';
  if (with_name) {
    message_ += name;
    message_ += '=';
  }
  // Measured before the text is appended, so the range starts after "name=" and covers the first
  // rules_output bytes of the value.
  if (text.rules_output > 0) settled_.push_back({message_.size(), message_.size() + text.rules_output});
  message_ += text.text;
}

void MessageVisitor::record_i64(std::string_view name, std::int64_t value) {
  fields_[std::string(name)] = sanitize_diagnostic_field_value(name, value);
}

void MessageVisitor::record_u64(std::string_view name, std::uint64_t value) {
  fields_[std::string(name)] = sanitize_diagnostic_field_value(name, value);
}

void MessageVisitor::record_bool(std::string_view name, bool value) {
  fields_[std::string(name)] = sanitize_diagnostic_field_value(name, value);
}

void MessageVisitor::record_str(std::string_view name, std::string_view value) {
  auto text = sanitize_diagnostic_field_text_parts(name, value);
  // append must run before the text is moved into the map below.
  append(name, text, name != "message");
  fields_[std::string(name)] = std::move(text.text);
}

void MessageVisitor::record_debug(std::string_view name, std::string_view text) {
  auto sanitised = sanitize_diagnostic_field_text_parts(name, text);
  append(name, sanitised, true);
  fields_[std::string(name)] = std::move(sanitised.text);
}

void MessageVisitor::visit(const logging::Event& event) {
  if (!event.message.empty()) record_debug("message", event.message);
  for (const auto& field : event.fields) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) record_bool(field.name, v);
          else if constexpr (std::is_same_v<T, std::int64_t>) record_i64(field.name, v);
          else if constexpr (std::is_same_v<T, std::uint64_t>) record_u64(field.name, v);
          else if constexpr (std::is_same_v<T, std::string>) record_str(field.name, v);
          else record_debug(field.name, logging::field_text(field.value));
        },
        field.value);
  }
}

namespace {

struct FormCache {
  std::uint64_t sequence = 0;
  SanitisedEvent form;
};

FormCache& form_cache() {
  thread_local FormCache cache;
  return cache;
}

}  // namespace

// The reference points into this thread's cache, so the next different event on the thread
// overwrites it.
const SanitisedEvent& sanitised_event(const logging::Event& event) {
  auto& cache = form_cache();
  // Sequence 0 marks an empty cache, so an event numbered 0 is built afresh each time.
  if (event.sequence != 0 && event.sequence == cache.sequence) return cache.form;
  MessageVisitor visitor;
  visitor.visit(event);
  // The message is made of sanitised (so valid) texts joined by the field
  // names: with valid names it needs no second UTF-8 check, and the rules need
  // only look where the joining can make a match.
  const bool names_valid = std::all_of(event.fields.begin(), event.fields.end(),
                                       [](const logging::Field& field) { return util::is_valid_utf8(field.name); });
  const std::string_view whole = visitor.message();
  const auto joined = trim_white_space(whole);
  if (names_valid) {
    const std::size_t lead = static_cast<std::size_t>(joined.data() - whole.data());
    std::vector<io::redaction::Span> settled;
    for (const auto& piece : visitor.settled()) {
      // Shifts ranges from the untrimmed message to the trimmed one. With two bytes trimmed in
      // front, the range 0 to 10 becomes 0 to 8. Skipping ranges that end within the trimmed part
      // also keeps the unsigned subtraction below from wrapping.
      if (piece.end <= lead) continue;
      const std::size_t begin = std::max(piece.begin, lead) - lead;
      const std::size_t end = std::min(piece.end - lead, joined.size());
      if (begin < end) settled.push_back({begin, end});
    }
    cache.form.message = sanitize_valid_diagnostic_text_around(joined, settled);
  } else {
    cache.form.message = sanitize_diagnostic_text(joined);
  }
  cache.form.fields = std::move(visitor.fields());
  cache.sequence = event.sequence;
  return cache.form;
}

SanitisedEvent take_sanitised_event(const logging::Event& event) {
  (void)sanitised_event(event);
  auto& cache = form_cache();
  // The form is about to be moved out, so the cache must stop matching this event.
  cache.sequence = 0;
  return std::move(cache.form);
}

}  // namespace orvane::bug_report
