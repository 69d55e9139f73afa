/*
 * Filters log events and passes them to the installed layers. Filter and layers sit together in
 * one stack behind a global pointer; install swaps the pointer, and each log call takes its own
 * reference, checks the filter and then calls the layers in order on the calling thread. Until the
 * first install the pointer is null and events are dropped. The console layer formats an event as
 * one line of text.
 */
#include "logging/logger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace orvane::logging {

namespace {

struct Stack {
  Filter filter = Filter::parse_or_default("info");
  std::vector<std::shared_ptr<Layer>> layers;
};

std::shared_mutex g_mutex;
std::shared_ptr<const Stack> g_stack;

// Copies the pointer under a shared lock. The copy keeps the stack alive if install replaces it
// meanwhile, and the lock is already released when the layers run.
std::shared_ptr<const Stack> current() {
  std::shared_lock lock(g_mutex);
  return g_stack;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The rest after the prefix must be empty or start with "::": "orvane::llm" matches
// "orvane::llm::queue" but not "orvane::llmx".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string field_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else return fmt::format("{}", v);
      },
      value);
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool any = false;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto piece = trim(directives.substr(0, comma));
    // Without a comma, find gives npos: the piece above took all the remaining text, and the empty
    // view ends the loop.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(piece);
      // One bad piece rejects the whole text, so parse_or_default falls back even if other pieces
      // were valid.
      if (!level) return std::nullopt;
      // Among several bare levels the last one wins.
      filter.default_level_ = *level;
    } else {
      auto target = trim(piece.substr(0, eq));
      auto level = parse_level(trim(piece.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
    any = true;
  }
  // Text holding only commas and spaces counts as no filter.
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::parse_or_default(std::string_view directives, Level fallback) {
  if (auto parsed = parse(directives)) return *parsed;
  Filter filter;
  filter.default_level_ = fallback;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  Level threshold = default_level_;
  std::size_t best = 0;
  for (const auto& d : directives_) {
    // With "warn,orvane=info,orvane::llm=debug", the target "orvane::llm::queue" gets debug,
    // "orvane::app" info and "other" warn. The >= lets the later of two equal targets win.
    if (d.target.size() >= best && target_matches(target, d.target)) {
      best = d.target.size();
      threshold = d.level;
    }
  }
  // Relies on the enum order, from Trace as lowest to Error as highest.
  return level >= threshold;
}

void install(Filter filter, std::vector<std::shared_ptr<Layer>> layers) {
  auto stack = std::make_shared<Stack>();
  stack->filter = std::move(filter);
  stack->layers = std::move(layers);
  std::unique_lock lock(g_mutex);
  g_stack = std::move(stack);
}

bool enabled(Level level, std::string_view target) {
  auto stack = current();
  return stack && stack->filter.enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  auto stack = current();
  if (!stack || !stack->filter.enabled(level, target)) return;
  // Relaxed order is enough, as the number must only be unique. Filtered events return earlier and
  // use none up.
  static std::atomic<std::uint64_t> sequence{0};
  // The event only borrows the caller's text and fields, so a layer that keeps them past on_event
  // must copy them.
  Event event{level, target, message, fields, std::chrono::system_clock::now(),
              sequence.fetch_add(1, std::memory_order_relaxed) + 1};
  for (const auto& layer : stack->layers) layer->on_event(event);
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

bool ConsoleLayer::colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0' || !util::is_valid_utf8(v);
}

void ConsoleLayer::on_event(const Event& event) {
  auto secs = std::chrono::system_clock::to_time_t(event.time);
  // The part below a second: 12345678 µs leaves 345678, printed after the seconds.
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(event.time.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // UTC, to match the "Z" in the output; the result goes into a local buffer, so threads don't
  // share one.
  gmtime_r(&secs, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  auto name = level_name(event.level);
  if (colour_) {
    const char* code = event.level == Level::Error  ? "31"
                       : event.level == Level::Warn ? "33"
                       : event.level == Level::Info ? "32"
                                                    : "34";
    line += fmt::format("\x1b[{}m{:>5}\x1b[0m ", code, name);
  } else {
    line += fmt::format("{:>5} ", name);
  }
  line += fmt::format("{}: {}", event.target, event.message);
  for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, field_text(f.value));
  line += '\n';
  // The line goes out in a single call, so lines from several threads don't mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orvane::logging
