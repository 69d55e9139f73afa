#include "ipc/fault_answer.hpp"

#include <algorithm>

#include "io/redaction.hpp"
#include "util/utf8.hpp"

namespace orvane::ipc {

namespace {

// Head and tail of a long text: texts like "节点 … 不存在" keep their meaning.
constexpr std::size_t kExcerptHeadChars = 480;
constexpr std::size_t kExcerptTailChars = 120;
constexpr std::string_view kStorageDetail = "本地数据读写失败";

// Pieces of SQLite's own messages ("FOREIGN KEY constraint failed", "no such
// table: x", "database is locked", ...). A storage error's text that holds
// none is one of ours (a trigger's message, a rule's refusal) and is kept.
constexpr std::string_view kDatabaseMessages[] = {
    "constraint failed", "no such ", "has no column", "already exists", "syntax error", "incomplete input",
    "unrecognized token", "is locked", "schema has changed", "readonly database", "disk I/O error", "disk is full",
    "not a database", "malformed", "unable to open", "datatype mismatch", "SQL logic error", "out of memory",
    "interrupted", "too big", "too many", "transaction", "API misuse", "out of range", "is NULL", "misuse of",
    "columns - expected", "authorization denied", "access permission denied",
};

bool is_database_message(std::string_view detail) {
  return std::any_of(std::begin(kDatabaseMessages), std::end(kDatabaseMessages),
                     [&](std::string_view piece) { return detail.find(piece) != std::string_view::npos; });
}

}  // namespace

std::string rejection_excerpt(std::string_view text) {
  // The display text of a storage error is this prefix and the database's message.
  static const std::string storage = OrvaneError::storage(0, {}).display();
  if (auto at = text.find(storage); at != std::string_view::npos && is_database_message(text.substr(at)))
    text = text.substr(0, at + storage.size());
  std::string out = util::utf8_excerpt(text, kExcerptHeadChars, kExcerptTailChars);
  if (out.ends_with(storage)) out += kStorageDetail;
  return io::redaction::redact_sensitive_text(util::to_valid_utf8(out));
}

contracts::desktop_fault::ClientFaultV1 command_fault(contracts::desktop_fault::DesktopErrorCode code,
                                                      std::string_view operation, std::string_view source_kind) {
  return contracts::desktop_fault::ClientFaultV1::for_operation_with_context(
      code, operation, source_kind, std::nullopt, std::nullopt, contracts::desktop_fault::DesktopFaultPhase::Command,
      std::nullopt);
}

}  // namespace orvane::ipc
