// What a script may not name and what it may call. The scan looks for eleven
// identifiers anywhere in a source (comments and strings included) between
// Unicode word boundaries, case-sensitively; the patterns are compiled once.
// The host functions are the `log` and `decimal` members of the script's
// `ctx`, installed into a QuickJS context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The engine's types; only the sandbox's own files include its header.
struct JSContext;
struct JSValue;

namespace orvane::scripts::host_api {

inline constexpr std::string_view kDeniedIdentifiers[] = {
    "Function", "eval", "globalThis", "import", "require", "fs", "net", "process", "child_process", "Worker",
    "WebAssembly"};

// A denied identifier in a source and the 1-based line of its first use;
// no line when the scan stopped at its match limit (the name still counts).
struct DeniedUse {
  std::string name;
  std::optional<std::uint32_t> line;
};

// The denied identifiers found, in table order, each once.
std::vector<DeniedUse> find_denied_identifiers(std::string_view source);
std::vector<std::string> scan_for_denied_identifiers(std::string_view source);

// ["require", "fs"]
std::string denied_list_text(const std::vector<std::string>& names);

// Text of at most 512 characters, longer ones cut there and ended with "…".
std::string log_text(std::string_view text);

// Makes `ctx` a global of the context: `input` (taken), an empty `config`,
// `log` (length 1) and `decimal` with its six helpers, all ordinary
// properties. False when the engine refused; an exception is then pending.
bool install_ctx(JSContext* ctx, JSValue input);

}  // namespace orvane::scripts::host_api
