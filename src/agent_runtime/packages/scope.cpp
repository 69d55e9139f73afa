/*
 * Maps a package scope to its JSON text and back through a single table, so writer and readers
 * cannot disagree on the spelling.
 */
#include "agent_runtime/packages/scope.hpp"

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace orvane::agent_runtime::packages {

namespace {

// The order must follow the enumerators, since scope_name uses the enum value as an index: Project
// is 1 and picks "project".
constexpr util::EnumName<PackageScope> kScopes[] = {{"user", PackageScope::User}, {"project", PackageScope::Project}};

}  // namespace

std::string_view scope_name(PackageScope scope) { return kScopes[static_cast<std::size_t>(scope)].name; }
void to_json(nlohmann::ordered_json& j, PackageScope scope) { j = scope_name(scope); }

Result<PackageScope> read_scope(const nlohmann::json& value) {
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  return util::read_enum(*text, kScopes);
}

Result<void> read_json(const nlohmann::json& value, PackageScope& out) { return util::store(read_scope(value), out); }

}  // namespace orvane::agent_runtime::packages
