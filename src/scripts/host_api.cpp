/*
 * Screens script source for denied names and builds the `ctx` object through which a script
 * reaches the host. The scan works on text alone and needs no engine. Calls from a script arrive
 * in host_log or host_decimal, which check and copy their arguments through text_args before doing
 * the work. A failure is raised as a pending QuickJS exception, and its marker value is handed up
 * until the host function returns it to the engine. Decimals cross the boundary as strings, so
 * their scale survives and no double is involved.
 */
#include "scripts/host_api.hpp"

#include <algorithm>

#include <quickjs.h>

#include "logging/logger.hpp"
#include "scripts/decimal.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace orvane::scripts::host_api {

namespace {

constexpr std::size_t kLogChars = 512;

// Entry i belongs to kDeniedIdentifiers[i]; find_denied_identifiers relies on that order. The word
// boundaries keep "offset" from matching fs, and "child_process" from matching process, since an
// underscore is a word character.
const std::vector<util::Regex>& denied_patterns() {
  static const std::vector<util::Regex> patterns = [] {
    std::vector<util::Regex> out;
    for (auto name : kDeniedIdentifiers) out.push_back(std::move(*util::Regex::compile("\\b" + std::string(name) + "\\b")));
    return out;
  }();
  return patterns;
}

constexpr std::string_view kLogTarget = "user_script";

// The type name a conversion error gives for a value.
const char* type_name(JSContext* ctx, JSValueConst value) {
  switch (JS_VALUE_GET_TAG(value)) {
    case JS_TAG_UNDEFINED: return "undefined";
    case JS_TAG_NULL: return "null";
    case JS_TAG_BOOL: return "bool";
    case JS_TAG_INT: return "int";
    case JS_TAG_FLOAT64: return "float";
    case JS_TAG_SYMBOL: return "symbol";
    case JS_TAG_BIG_INT: return "big_int";
    case JS_TAG_STRING: return "string";
    case JS_TAG_MODULE: return "module";
    case JS_TAG_EXCEPTION: return "exception";
    case JS_TAG_OBJECT: break;
    default: return "object";
  }
  // The order decides the name, as these kinds overlap: a class or an ordinary `function` is also
  // a function but is reported as "constructor", while an arrow function reaches the next test.
  if (JS_IsArray(ctx, value) > 0) return "array";
  if (JS_IsConstructor(ctx, value)) return "constructor";
  if (JS_IsFunction(ctx, value)) return "function";
  if (JS_IsError(ctx, value)) return "exception";
  // The global object and the property are owned references, so both are freed once the test is
  // done.
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue promise = JS_GetPropertyStr(ctx, global, "Promise");
  bool is_promise = JS_IsFunction(ctx, promise) && JS_IsInstanceOf(ctx, value, promise) > 0;
  JS_FreeValue(ctx, promise);
  JS_FreeValue(ctx, global);
  return is_promise ? "promise" : "object";
}

// The arguments as texts, or a thrown TypeError (the caller returns it).
std::optional<JSValue> text_args(JSContext* ctx, int argc, JSValueConst* argv, int needed,
                                 std::vector<std::string>& out) {
  // Surplus arguments are ignored; only the first `needed` are read.
  if (argc < needed)
    return JS_ThrowTypeError(ctx, "Error calling function with %d argument(s) while %d where expected", argc, needed);
  for (int i = 0; i < needed; ++i) {
    // Nothing is converted to a string: the number 1.5 is refused where "1.5" is accepted.
    if (!JS_IsString(argv[i]))
      return JS_ThrowTypeError(ctx, "Error converting from js '%s' into type 'string'", type_name(ctx, argv[i]));
    std::size_t length = 0;
    // The explicit length keeps text after an embedded NUL. The engine's buffer is released as
    // soon as it has been copied.
    const char* text = JS_ToCStringLen(ctx, &length, argv[i]);
    if (text == nullptr) return JS_EXCEPTION;
    out.emplace_back(text, length);
    JS_FreeCString(ctx, text);
  }
  return std::nullopt;
}

// The detail goes in as an argument to %s, so a percent sign in it is not read as a format.
JSValue decimal_error(JSContext* ctx, const std::string& detail) {
  return JS_ThrowTypeError(ctx, "Error converting from js 'string' into type 'Decimal': %s", detail.c_str());
}

// On failure the TypeError is already pending and the error value is only its marker, which the
// caller must return.
std::expected<decimal::Decimal, JSValue> read_decimal(JSContext* ctx, const std::string& text) {
  auto value = decimal::parse(text);
  if (!value) return std::unexpected(decimal_error(ctx, "无效 Decimal: " + value.error()));
  return std::move(*value);
}

JSValue new_text(JSContext* ctx, const std::string& text) { return JS_NewStringLen(ctx, text.data(), text.size()); }

JSValue host_log(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  std::vector<std::string> args;
  if (auto thrown = text_args(ctx, argc, argv, 1, args)) return *thrown;
  logging::debug(kLogTarget, log_text(args[0]));
  return JS_UNDEFINED;
}

// The value reaches host_decimal as the function's magic number and also indexes kOps there, so
// the order of the first five must match that table.
enum Helper { kFromStr, kAdd, kSub, kMul, kDiv, kCmp };

JSValue host_decimal(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int helper) {
  std::vector<std::string> args;
  if (auto thrown = text_args(ctx, argc, argv, helper == kFromStr ? 1 : 2, args)) return *thrown;
  if (helper == kFromStr) {
    auto value = read_decimal(ctx, args[0]);
    if (!value) return value.error();
    return new_text(ctx, decimal::to_string(*value));
  }
  // The divisor is read first, so a zero divisor wins over a bad dividend.
  std::optional<decimal::Decimal> divisor;
  // Division by zero is refused here because decimal::apply leaves that check to its caller.
  if (helper == kDiv) {
    auto b = read_decimal(ctx, args[1]);
    if (!b) return b.error();
    if (b->is_zero()) return decimal_error(ctx, "Decimal 除数不能为 0");
    divisor = std::move(*b);
  }
  auto a = read_decimal(ctx, args[0]);
  if (!a) return a.error();
  // The other helpers read left to right, so when both texts are bad the first one is reported.
  if (!divisor) {
    auto b = read_decimal(ctx, args[1]);
    if (!b) return b.error();
    divisor = std::move(*b);
  }
  // cmp yields a number, -1, 0 or 1, and must leave before kOps is indexed, since the table has no
  // entry for it.
  if (helper == kCmp) return JS_NewInt32(ctx, decimal::compare(*a, *divisor));
  static constexpr decimal::Op kOps[] = {decimal::Op::Add, decimal::Op::Add, decimal::Op::Sub, decimal::Op::Mul,
                                         decimal::Op::Div};
  // The first entry of kOps only fills the place of kFromStr, which has returned by now. For add
  // with "1.50" and "0.5" the result is "2.00".
  auto result = decimal::apply(kOps[helper], *a, *divisor);
  // Overflow is a RangeError, whereas unreadable text and a zero divisor are TypeErrors.
  if (!result) return JS_ThrowRangeError(ctx, "%s", result.error().c_str());
  return new_text(ctx, decimal::to_string(*result));
}

// JS_SetPropertyStr consumes `value` even when it fails, so callers must not free it afterwards.
// An exception marker, from a constructor call that failed, is stopped here and holds nothing to
// free.
bool set(JSContext* ctx, JSValueConst object, const char* name, JSValue value) {
  return !JS_IsException(value) && JS_SetPropertyStr(ctx, object, name, value) >= 0;
}

}  // namespace

bool install_ctx(JSContext* ctx, JSValue input) {
  JSValue object = JS_NewObject(ctx);
  if (JS_IsException(object)) {
    // The input belongs to this function from the start, so it is released even though nothing was
    // built.
    JS_FreeValue(ctx, input);
    return false;
  }
  // `input` goes first, so it is handed over before a later step can fail; the && chain then
  // creates no further values after a failure.
  bool ok = set(ctx, object, "input", input) && set(ctx, object, "config", JS_NewObject(ctx)) &&
            set(ctx, object, "log", JS_NewCFunction2(ctx, host_log, "log", 1, JS_CFUNC_generic, 0));
  if (ok) {
    JSValue helpers = JS_NewObject(ctx);
    static constexpr std::pair<const char*, int> kHelpers[] = {{"from_str", kFromStr}, {"add", kAdd}, {"sub", kSub},
                                                               {"mul", kMul},           {"div", kDiv}, {"cmp", kCmp}};
    ok = !JS_IsException(helpers);
    for (auto [name, helper] : kHelpers) {
      if (!ok) break;
      // One C function serves all six helpers, told apart by the magic number; the declared length
      // is 1 for from_str and 2 for the rest.
      ok = set(ctx, helpers, name, JS_NewCFunctionMagic(ctx, host_decimal, name, helper == kFromStr ? 1 : 2,
                                                        JS_CFUNC_generic_magic, helper));
    }
    if (ok) {
      ok = set(ctx, object, "decimal", helpers);  // takes the helpers either way
    } else if (!JS_IsException(helpers)) {
      // The helpers were never attached to the object, so freeing the object would not release
      // them.
      JS_FreeValue(ctx, helpers);
    }
  }
  if (!ok) {
    JS_FreeValue(ctx, object);
    return false;
  }
  JSValue global = JS_GetGlobalObject(ctx);
  // The object is consumed here whether or not the call succeeds, so only the global reference is
  // left to free.
  ok = JS_SetPropertyStr(ctx, global, "ctx", object) >= 0;
  JS_FreeValue(ctx, global);
  return ok;
}

std::vector<DeniedUse> find_denied_identifiers(std::string_view source) {
  std::vector<DeniedUse> found;
  const auto& patterns = denied_patterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // Each pattern is searched once, for its first match, so a name is listed at most once.
    auto match = patterns[i].find(source);
    // A scan stopped by the match limit counts as found: the source is refused.
    if (!match) {
      found.push_back({std::string(kDeniedIdentifiers[i]), std::nullopt});
    } else if (*match) {
      const auto before = source.substr(0, (*match)->begin());
      const auto line = static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n') + 1);
      found.push_back({std::string(kDeniedIdentifiers[i]), line});
    }
  }
  return found;
}

std::vector<std::string> scan_for_denied_identifiers(std::string_view source) {
  std::vector<std::string> names;
  for (auto& use : find_denied_identifiers(source)) names.push_back(std::move(use.name));
  return names;
}

// An empty list gives "[]". Names are quoted but not escaped, which suits the identifiers in the
// table.
std::string denied_list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

std::string log_text(std::string_view text) {
  auto kept = util::utf8_prefix(text, kLogChars);
  // Both sizes are in bytes; equal sizes mean nothing was cut. Otherwise the ellipsis is added
  // after the kept characters, beyond the limit.
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\u2026";
}

}  // namespace orvane::scripts::host_api
