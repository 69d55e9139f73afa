// One page call as the dispatcher hands it to a command: the name, the
// arguments object, the application handle and the shared state. Commands
// obtain their parameters through it; a parameter that cannot be obtained
// becomes the call's rejection and the command does not run.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/app_state.hpp"
#include "platform/fwd.hpp"
#include "runtime/fwd.hpp"
#include "util/path_text.hpp"

namespace orvane::ipc {

// Page arguments are read by key, so their order does not matter; answers
// keep the member order their records declare.
using Json = nlohmann::json;
using AnswerJson = nlohmann::ordered_json;

// A path argument, checked where it enters: absolute and without NUL, or the
// argument is refused like any value of the wrong type.
struct PagePath {
  std::string text;
};

// What the call is answered with: resolved with a value or rejected with one.
struct Answer {
  bool ok = true;
  AnswerJson value;

  static Answer resolve(AnswerJson v = nullptr) { return {true, std::move(v)}; }
  static Answer reject(AnswerJson v) { return {false, std::move(v)}; }
};

// Answered exactly once, from any thread.
using Responder = std::function<void(Answer)>;

// What every command may reach: the shell (application handle), the shared
// services and the task runtime.
struct Context {
  platform::Shell& shell;
  app::AppState& state;
  runtime::Runtime& runtime;
};

namespace detail {
// One key per type of a pack of arguments or services.
template <typename>
struct Key {
  using type = std::string_view;
};
template <typename V>
struct is_optional : std::false_type {};
template <typename V>
struct is_optional<std::optional<V>> : std::true_type {};
}  // namespace detail

class Invocation {
 public:
  Invocation(Context& ctx, std::string command, Json args) : ctx_(&ctx), command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }
  platform::Shell& app() const { return ctx_->shell; }
  runtime::Runtime& runtime() const { return ctx_->runtime; }
  app::AppState& state() const { return ctx_->state; }

  // A required page argument read into T.
  template <typename T>
  std::expected<T, Answer> arg(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return std::unexpected(missing_key(key));
    return read<T>(key, *value);
  }

  // An optional page argument: absent and null both give nullopt.
  template <typename T>
  std::expected<std::optional<T>, Answer> opt_arg(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return std::optional<T>{};
    auto read_value = read<T>(key, *value);
    if (!read_value) return std::unexpected(std::move(read_value.error()));
    return std::optional<T>(std::move(*read_value));
  }

  // Several page arguments read in the order given, stopping at the first
  // that cannot be read, with that one's rejection: a `std::optional<T>` is
  // read as `opt_arg<T>`, any other type as `arg<T>`.
  template <typename... T>
  std::expected<std::tuple<T...>, Answer> args(typename detail::Key<T>::type... keys) const {
    return read_all<T...>(
        [this]<typename V>(std::string_view key) {
          if constexpr (detail::is_optional<V>::value) return opt_arg<typename V::value_type>(key);
          else return arg<V>(key);
        },
        keys...);
  }

  // Several shared services, obtained in the order given like `service<S>`.
  template <typename... S>
  std::expected<std::tuple<std::shared_ptr<S>...>, Answer> services(typename detail::Key<S>::type... params) const {
    return read_all<std::shared_ptr<S>...>(
        [this]<typename V>(std::string_view param) { return service<typename V::element_type>(param); }, params...);
  }

  // A required record argument read by its record's reader (`read(json)`
  // gives an expected whose error is an OrvaneError or a text); a record that
  // does not read is refused like any other unreadable argument.
  template <typename Read>
  auto record_arg(std::string_view key, Read&& read) const
      -> std::expected<typename std::invoke_result_t<Read&, const Json&>::value_type, Answer> {
    auto value = arg<Json>(key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto record = std::invoke(read, std::as_const(*value));
    if (!record) {
      if constexpr (requires { record.error().detail(); }) return std::unexpected(unreadable(key, record.error().detail()));
      else return std::unexpected(unreadable(key, record.error()));
    }
    return std::move(*record);
  }

  // A shared service from the application state.
  template <typename S>
  std::expected<std::shared_ptr<S>, Answer> service(std::string_view param) const {
    auto s = ctx_->state.get<S>();
    if (!s) return std::unexpected(missing_service(param));
    return s;
  }

  Answer missing_key(std::string_view key) const;
  Answer unreadable(std::string_view key, std::string_view reader_error) const;
  Answer missing_service(std::string_view param) const;
  static std::string integer_error(const Json& value, std::size_t bits, bool is_signed);
  // Why an argument holds a text its kind does not allow (nothing when every
  // text fits): identifiers ("id", "…Id", "…Ids") of at most 512 bytes and
  // paths ("path", "…Path", "paths") of at most 4096 bytes wherever they
  // stand, the argument's own texts 64 KiB; the other texts inside a record
  // keep their record's own limits. Identifiers and names ("name", "…Name")
  // hold no control character, paths no NUL.
  static std::optional<std::string> unfit_text(std::string_view key, const Json& value);

 private:
  const Json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  template <typename T>
  std::expected<T, Answer> read(std::string_view key, const Json& value) const {
    if (auto over = unfit_text(key, value)) return std::unexpected(unreadable(key, *over));
    // The JSON library converts numbers between kinds silently (-1 into a huge
    // unsigned value, 1.5 into 1); a page argument must fit its type exactly.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      bool fits = false;
      if (value.is_number_unsigned()) {
        fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        fits = v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
               (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
      }
      if (!fits) return std::unexpected(unreadable(key, integer_error(value, sizeof(T) * 8, std::is_signed_v<T>)));
      return value.get<T>();
    } else if constexpr (std::is_same_v<T, PagePath>) {
      // A path typed or pasted may carry blanks around it.
      std::string_view text = value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : "";
      while (!text.empty() && std::string_view(" \t\r\n").contains(text.front())) text.remove_prefix(1);
      while (!text.empty() && std::string_view(" \t\r\n").contains(text.back())) text.remove_suffix(1);
      if (!util::is_absolute_path_text(text)) return std::unexpected(unreadable(key, "expected an absolute path without NUL"));
      return PagePath{std::string(text)};
    } else {
      try {
        return value.get<T>();
      } catch (const Json::exception& e) {
        return std::unexpected(unreadable(key, e.what()));
      }
    }
  }

  // Reads each value with `one.template operator()<V>(name)` until one fails.
  template <typename... V, typename One>
  static std::expected<std::tuple<V...>, Answer> read_all(One&& one, typename detail::Key<V>::type... names) {
    std::tuple<std::optional<V>...> read;
    std::optional<Answer> failure;
    const std::array<std::string_view, sizeof...(V)> keys{names...};
    auto step = [&]<std::size_t I>() {
      using Value = std::tuple_element_t<I, std::tuple<V...>>;
      auto value = one.template operator()<Value>(keys[I]);
      if (!value) {
        failure = std::move(value.error());
        return false;
      }
      std::get<I>(read).emplace(std::move(*value));
      return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) { (step.template operator()<I>() && ...); }(
        std::index_sequence_for<V...>{});
    if (failure) return std::unexpected(std::move(*failure));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<V...>(std::move(*std::get<I>(read))...);
    }(std::index_sequence_for<V...>{});
  }

  Context* ctx_;
  std::string command_;
  Json args_;
};

}  // namespace orvane::ipc
