// The start-up trace: each step of a start (the back end's phases and the
// page's own steps) is one debug line of the log with its time since the
// process was started (exec) and, for a phase, how long it took. The clock
// is the kernel's record of the process start, so the lines line up with
// what a launcher measures from outside.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace orvane::startup::trace {

std::chrono::microseconds since_exec();

// `source` is "back_end" or "page"; `page_ms` is the page's own clock when it
// reports the step.
void step(std::string_view name, std::optional<std::chrono::microseconds> duration = std::nullopt,
          std::string_view source = "back_end", std::optional<double> page_ms = std::nullopt);

// A step the page reports: `at_epoch_ms` is the wall clock of the step,
// `page_ms` the page's own clock (since its document began loading).
void page_step(std::string_view name, double at_epoch_ms, double page_ms);
// The steps a page may report.
bool is_page_step(std::string_view name);

// Logs the step with the time from construction to destruction.
class Phase {
 public:
  explicit Phase(std::string_view name) : name_(name), start_(since_exec()) {}
  ~Phase() { step(name_, since_exec() - start_); }
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

 private:
  std::string_view name_;
  std::chrono::microseconds start_;
};

}  // namespace orvane::startup::trace
