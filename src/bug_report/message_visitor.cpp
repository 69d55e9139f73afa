#include "bug_report/message_visitor.hpp"

#include "bug_report/sanitize.hpp"

namespace orvane::bug_report {

void MessageVisitor::append(std::string_view name, std::string_view text, bool with_name) {
  if (!message_.empty()) message_ += ' ';
  if (with_name) {
    message_ += name;
    message_ += '=';
  }
  message_ += text;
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
  std::string text = sanitize_diagnostic_field_text(name, value);
  append(name, text, name != "message");
  fields_[std::string(name)] = std::move(text);
}

void MessageVisitor::record_debug(std::string_view name, std::string_view text) {
  std::string sanitised = sanitize_diagnostic_field_text(name, text);
  append(name, sanitised, true);
  fields_[std::string(name)] = std::move(sanitised);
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

const SanitisedEvent& sanitised_event(const logging::Event& event) {
  thread_local std::uint64_t sequence = 0;
  thread_local SanitisedEvent form;
  if (event.sequence != 0 && event.sequence == sequence) return form;
  MessageVisitor visitor;
  visitor.visit(event);
  form.message = sanitize_diagnostic_text(trim_white_space(visitor.message()));
  form.fields = std::move(visitor.fields());
  sequence = event.sequence;
  return form;
}

}  // namespace orvane::bug_report
