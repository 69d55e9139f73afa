// A logging layer for tests: keeps every event with its fields, in order.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace orvane::testing {

// Turns logged events into copies a test can query afterwards. The logger calls on_event(), which
// appends under a lock; the readers take the same lock just long enough to copy the list, then
// search the copy. capture_logs() must run before the code whose events the test wants.
struct CapturedEvent {
  logging::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, logging::FieldValue>> fields;

  // The first match wins when a name occurs twice. The reference points into this event, so it
  // dangles once a temporary event, such as one taken from events(), is gone.
  const logging::FieldValue& field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    static const logging::FieldValue missing;
    ADD_FAILURE() << "no field " << name;
    return missing;
  }
  // Tests for absence without failing the test, which field() would do.
  bool has(std::string_view name) const {
    for (const auto& f : fields)
      if (f.first == name) return true;
    return false;
  }
  std::string text(std::string_view name) const { return logging::field_text(field(name)); }
};

class LogCapture final : public logging::Layer {
 public:
  void on_event(const logging::Event& event) override {
    // Copied before locking, so the lock covers only the append; events from several threads are
    // kept in the order they get the lock.
    CapturedEvent copy{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : event.fields) copy.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(copy));
  }
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // With "open a", "open b" and "close" kept, the prefix "open" gives 2; an empty prefix counts
  // all events.
  std::size_t count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : events())
      if (e.message.starts_with(prefix)) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Installs a fresh capture as the only layer (filter "info", or `directives`).
inline std::shared_ptr<LogCapture> capture_logs(std::string_view directives = "info") {
  auto layer = std::make_shared<LogCapture>();
  logging::install(logging::Filter::parse_or_default(directives), {layer});
  return layer;
}

}  // namespace orvane::testing
