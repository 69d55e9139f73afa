/*
 * Measures time from the start of the process instead of from the first line of code. The start
 * comes from the kernel's record, read on first use and kept; the current boot clock minus that
 * value is the age of the process. Both entry points end in one function that writes a single
 * debug record: back-end steps are stamped with the present age, while page steps carry a
 * wall-clock time that is first converted to the same scale.
 */
#include "startup/trace.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace orvane::startup::trace {

namespace {

using std::chrono::microseconds;

// CLOCK_BOOTTIME counts from boot and includes suspend, so it shares its origin with the start
// time the kernel records.
microseconds boot_clock() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<microseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

// Field 22 of /proc/self/stat: the start in clock ticks since boot. The
// command name (field 2) is in parentheses and may hold spaces.
microseconds process_start() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return boot_clock();
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Skips fields 3 to 21, so the next extraction reads field 22.
  for (int index = 3; index < 22 && rest >> field; ++index) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return boot_clock();
  // Multiplying before dividing keeps the part below a second: at 100 ticks a second, 12345 ticks
  // become 123450000 microseconds.
  return microseconds(ticks * 1'000'000ULL / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
}

}  // namespace

microseconds since_exec() {
  // Initialised once, even with several threads calling. If the kernel's record was unreadable,
  // times count from this first call instead.
  static const microseconds start = process_start();
  return boot_clock() - start;
}

namespace {

void log_step(std::string_view name, microseconds at, std::optional<microseconds> duration, std::string_view source,
              std::optional<double> page_ms) {
  constexpr std::string_view kTarget = "orvane::startup::trace";
  if (!logging::enabled(logging::Level::Debug, kTarget)) return;
  auto ms = [](microseconds value) { return static_cast<double>(value.count()) / 1000.0; };
  std::vector<logging::Field> fields{{"step", name}, {"source", source}, {"since_exec_ms", ms(at)}};
  if (duration) fields.emplace_back("duration_ms", ms(*duration));
  if (page_ms) fields.emplace_back("page_ms", *page_ms);
  logging::log(logging::Level::Debug, kTarget, "启动步骤", fields);
}

}  // namespace

void step(std::string_view name, std::optional<microseconds> duration, std::string_view source,
          std::optional<double> page_ms) {
  log_step(name, since_exec(), duration, source, page_ms);
}

bool is_page_step(std::string_view name) {
  constexpr std::array<std::string_view, 7> kSteps{"script",     "first_render", "sign_in_checked", "runtime_ready",
                                                   "chat_shown", "chat_usable",  "window_shown"};
  return std::find(kSteps.begin(), kSteps.end(), name) != kSteps.end();
}

void page_step(std::string_view name, double at_epoch_ms, double page_ms) {
  using namespace std::chrono;
  const double now_epoch_ms =
      static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
  // Takes the step's age by the wall clock off the present age: reported at 10000 ms, received at
  // 10500 ms with the process 2000 ms old, it is placed at 1500 ms.
  const double at_ms = static_cast<double>(since_exec().count()) / 1000.0 - (now_epoch_ms - at_epoch_ms);
  log_step(name, microseconds(static_cast<std::int64_t>(at_ms * 1000.0)), std::nullopt, "page", page_ms);
}

}  // namespace orvane::startup::trace
