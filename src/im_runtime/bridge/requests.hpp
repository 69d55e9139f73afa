// The bridge's request records, read from a body as one JSON object (or an
// array with every field in order; unknown keys skipped, a key given twice or
// text after the value refused, every failure a serialization error), and the
// checks of session ids and attached files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/product/requests.hpp"
#include "contracts/error.hpp"
#include "util/json_reader.hpp"

namespace orvane::im_runtime::bridge {

inline constexpr std::size_t kMaxSessionIdBytes = 128;
inline constexpr std::size_t kMaxAttachments = 32;
inline constexpr std::uint64_t kMaxAttachmentBytes = 104'857'600;

struct SessionRequest {
  std::optional<std::string> session_id;
};

struct SessionCancelRequest {
  std::string session_id;
};

struct SessionPromptRequest {
  std::string session_id;
  std::string prompt;
  std::vector<std::string> file_references;
};

struct SessionModeRequest {
  std::string session_id;
  std::string mode_id;
};

struct EventsRequest {
  std::string session_id;
  std::optional<std::string> execution_id;
  std::uint64_t after = 0;
};

struct PermissionResponseRequest {
  std::string id;
  bool allowed = false;
  std::optional<std::string> value;
};

Result<void> read_record(const nlohmann::json& value, SessionRequest& out);
Result<void> read_record(const nlohmann::json& value, SessionCancelRequest& out);
Result<void> read_record(const nlohmann::json& value, SessionPromptRequest& out);
Result<void> read_record(const nlohmann::json& value, SessionModeRequest& out);
Result<void> read_record(const nlohmann::json& value, EventsRequest& out);
Result<void> read_record(const nlohmann::json& value, PermissionResponseRequest& out);

template <typename Record>
Result<Record> parse_body(std::string_view body) {
  auto value = util::parse_strict(body);
  if (!value) return fail(std::move(value.error()));
  Record record{};
  if (auto read = read_record(*value, record); !read) return fail(std::move(read.error()));
  return record;
}

// At most 128 bytes as sent and not blank; else "im_acp_session_invalid".
Result<void> validate_session_id(std::string_view id);

// At most 32 paths, each absolute and, with its links resolved, a regular
// file inside `data_folder` of at most 100 MiB.
Result<std::vector<agent_runtime::product::AgentFileReference>> validate_file_references(
    const std::vector<std::string>& paths, const std::filesystem::path& data_folder);

std::string_view mime_for_path(std::string_view path);

}  // namespace orvane::im_runtime::bridge
