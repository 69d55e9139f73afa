// The agent's `memory` tool records: one batch of changes under an
// idempotency key, its six kinds of change and its answer. Reading checks
// shape, types and presence only (keys in ascending byte order, the first
// fault ends it); the batch checks the values. The canonical operations text
// is what a repeated request is recognised by, so its bytes are a contract:
// every field written (absent optionals as null), keys in byte order, the
// shared compact writer's escapes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contracts/error.hpp"
#include "memory/records.hpp"

namespace orvane::memory {

using RevisionMap = std::map<std::string, std::int64_t>;

// The six kinds of change, declared outside their union so that their
// member initialisers are complete where the variant needs them.
struct MemoryToolAdd {
  MemoryKind kind = MemoryKind::User;
  std::string content;
  std::optional<std::int64_t> confidence;
};
struct MemoryToolReplace {
  std::string id;
  std::string content;
  std::int64_t expected_revision = 0;
};
struct MemoryToolDelete {
  std::string id;
  std::int64_t expected_revision = 0;
  bool permanent = false;
};
struct MemoryToolMerge {
  std::vector<std::string> ids;
  std::string content;
  std::optional<MemoryKind> kind;
  RevisionMap expected_revisions;
};
struct MemoryToolDeduplicate {
  std::string keep_id;
  std::vector<std::string> remove_ids;
  RevisionMap expected_revisions;
};
struct MemoryToolCompact {
  MemoryKind kind = MemoryKind::User;
  std::vector<std::string> source_ids;
  std::string content;
  RevisionMap expected_revisions;
};

struct MemoryToolOperation {
  using Add = MemoryToolAdd;
  using Replace = MemoryToolReplace;
  using Delete = MemoryToolDelete;
  using Merge = MemoryToolMerge;
  using Deduplicate = MemoryToolDeduplicate;
  using Compact = MemoryToolCompact;

  std::variant<Add, Replace, Delete, Merge, Deduplicate, Compact> value;

  // An object tagged by "operation", or an array of the tag and the fields in
  // declaration order; the error is the reader's text.
  static Result<MemoryToolOperation> read(const nlohmann::json& value);
  bool is_compact() const { return std::holds_alternative<Compact>(value); }
};

struct MemoryToolRequest {
  std::string idempotency_key;
  std::vector<MemoryToolOperation> operations;

  // An object with "idempotencyKey" and "operations" (other keys ignored),
  // or an array of exactly those two.
  static Result<MemoryToolRequest> read(const nlohmann::json& value);
};

struct MemoryToolResult {
  std::vector<std::string> ids;
  bool replayed = false;
};

nlohmann::ordered_json to_json(const MemoryToolResult& result);

// The compact JSON array of the operations, every field present.
std::string canonical_operations_text(const std::vector<MemoryToolOperation>& operations);

}  // namespace orvane::memory
