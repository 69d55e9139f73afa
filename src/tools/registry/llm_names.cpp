/*
 * Turns internal tool names into function names by claiming each alias in a `taken` set, so a name
 * whose candidate is already there moves on to a numbered one. One function fills that set over a
 * sorted copy of the names, and the reverse map is built by swapping its result.
 */
#include "tools/registry/llm_names.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace orvane::tools::registry {

namespace {

bool is_allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The unsigned cast keeps a byte above 0x7F from being sign-extended where char is signed, which
// would change the hash. The multiplication wraps modulo 2^64, and zero padding keeps the result
// 16 digits wide.
std::string fnv1a_hex(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

}  // namespace

bool is_llm_safe_name(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), is_allowed); }

std::string llm_function_name_for_tool(std::string_view name, std::unordered_set<std::string>& taken) {
  std::string candidate;
  if (is_llm_safe_name(name)) {
    candidate = std::string(name);
  } else {
    std::string base;
    base.reserve(name.size());
    // Works per byte, so a two-byte UTF-8 character gives two underscores. "a.b" and "a/b" both
    // become "a_b" here; the hash of the unchanged name tells them apart.
    for (char c : name) base.push_back(is_allowed(c) ? c : '_');
    if (base.empty()) base = "tool";
    candidate = base + "__" + fnv1a_hex(name);
  }
  if (taken.insert(candidate).second) return candidate;
  const std::string stem = candidate + "__" + fnv1a_hex(name) + "_";
  for (std::uint64_t n = 2;; ++n) {
    std::string next = stem + std::to_string(n);
    if (taken.insert(next).second) return next;
  }
}

std::string llm_alias_for_internal_id(std::string_view name) {
  std::unordered_set<std::string> taken;
  return llm_function_name_for_tool(name, taken);
}

std::unordered_map<std::string, std::string> llm_aliases_by_name(std::span<const std::string> names) {
  std::vector<std::string> sorted(names.begin(), names.end());
  // Sorting makes the numbered suffixes independent of the order in which the caller lists the
  // names.
  std::stable_sort(sorted.begin(), sorted.end());
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, std::string> out;
  out.reserve(sorted.size());
  // Safe names are reachable by name whatever else is registered, so they
  // hold their alias before any hashed candidate may take it.
  for (const auto& name : sorted)
    if (is_llm_safe_name(name)) out.emplace(name, llm_function_name_for_tool(name, taken));
  for (const auto& name : sorted)
    if (!is_llm_safe_name(name)) out.emplace(name, llm_function_name_for_tool(name, taken));
  return out;
}

AliasMap llm_tool_name_map(std::span<const std::string> names) {
  AliasMap out;
  // Every alias was claimed once in `taken`, so no entry is lost when keys and values swap.
  for (auto& [name, alias] : llm_aliases_by_name(names)) out.emplace(std::move(alias), name);
  return out;
}

}  // namespace orvane::tools::registry
