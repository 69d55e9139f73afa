// Structured logging facade: every event passes the environment filter and is
// then handed to each installed layer in order (console, diagnostics file, bug
// reporter). The process-wide logger is the only global of the back end.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvane::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

using FieldValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, std::nullptr_t) : name(n), value(std::monostate{}) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Field(std::string_view n, T v) {
    name = n;
    if constexpr (std::is_signed_v<T>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
};

// Field value as display text (strings unquoted).
std::string field_text(const FieldValue& value);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
  // Unique per logged event (0: none), so layers can share what they derive
  // from one event.
  std::uint64_t sequence = 0;
};

class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event) = 0;
};

// Directives: comma-separated "level" or "target=level"; the longest matching
// target prefix (on "::" boundaries) decides, else the bare level.
class Filter {
 public:
  static Filter parse_or_default(std::string_view directives, Level fallback = Level::Info);
  static std::optional<Filter> parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_level_ = Level::Info;
  std::vector<Directive> directives_;
};

// Environment variable holding the filter directives.
inline constexpr std::string_view kFilterEnv = "ORVANE_LOG";

// Installs the process-wide logger. Later calls replace the stack (tests use it).
void install(Filter filter, std::vector<std::shared_ptr<Layer>> layers);
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Error, t, m, f); }

// One human-readable line per event on standard output.
class ConsoleLayer final : public Layer {
 public:
  explicit ConsoleLayer(bool colour) : colour_(colour) {}
  void on_event(const Event& event) override;
  // Colours unless NO_COLOR is set to a non-empty, valid UTF-8 value.
  static bool colour_from_env();

 private:
  bool colour_;
};

}  // namespace orvane::logging
