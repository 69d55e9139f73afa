// A user node's manifest: the thirteen-field record the page sends and the
// table `user_nodes` stores, its own field checks, and the reading of a rule
// node's TOML document into rule records. The size limit counts the untrimmed
// UTF-8 bytes of the source; the first failing check decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"
#include "contracts/node_rule.hpp"
#include "util/time.hpp"

namespace orvane::scripts::manifest {

inline constexpr std::size_t kMaxSourceBytes = 10 * 1024 * 1024;

enum class UserNodeKind : std::uint8_t { Dsl, Script };

std::string_view as_str(UserNodeKind kind);

struct UserNodeManifest {
  std::string id;
  std::string name;
  std::string version;
  UserNodeKind kind = UserNodeKind::Dsl;
  std::string source;
  nlohmann::json inputs_schema;
  nlohmann::json outputs_schema;
  std::string description;
  std::string generated_by;
  bool confirmed_by_user = false;
  bool enabled = false;
  util::TimePoint created_at;
  util::TimePoint updated_at;

  // The record's own fields; the message of the first failing check.
  std::expected<void, std::string> validate() const;
};

// Reads the JSON form (all thirteen keys required) with the JSON reader's
// error texts.
Result<UserNodeManifest> read_manifest(const nlohmann::json& value);

// Why a node check failed, for the page to show beside the source: a code
// ("manifest", "denied_identifier", "rule_document", "no_rules"), the 1-based
// source line when one is known, and what it concerns (the identifier, or the
// rule reader's own words).
struct NodeProblem {
  std::string code;
  std::optional<std::uint32_t> line;
  std::string subject;
};

// A failed check: the error the commands fail with and its problems.
struct NodeCheckFailure {
  OrvaneError error;
  std::vector<NodeProblem> problems;
};

// The manifest check, then the kind's own: the denied-identifier scan of a
// script, the parse of a rule document.
std::expected<void, NodeCheckFailure> check_manifest(const UserNodeManifest& manifest);
Result<void> validate_manifest(const UserNodeManifest& manifest);

// The rule records of a rule node, in document order.
Result<std::vector<contracts::NodeRule>> parse_dsl_rules(const UserNodeManifest& manifest);

// True unless kind, source and both schemas are the same (an integer and a
// float are never equal).
bool material_fields_changed(const UserNodeManifest& stored, const UserNodeManifest& updated);

// RFC 3339 with any offset, else SQLite's "YYYY-MM-DD HH:MM:SS" in UTC, else
// the moment of reading.
util::TimePoint parse_db_time(std::string_view text);

}  // namespace orvane::scripts::manifest
