// The composer's attachment check: for each path the page sends, whether the
// file can be attached and under which canonical path, name, size and MIME
// type. Only metadata is read and each file is opened once to prove it is
// readable; at most nine paths of a call are examined, the rest answer
// "too_many_files". Every outcome is a result entry; the command never fails
// on a path.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ipc/command_table.hpp"
#include "runtime/runtime.hpp"

namespace orvane::commands::chat_attachments {

inline constexpr std::size_t kMaxFiles = 9;
inline constexpr std::uint64_t kMaxFileBytes = 52'428'800;  // 50 MiB

struct ChatAttachmentPreflightResult {
  std::string input_path{};
  bool accepted = false;
  std::optional<std::string> path{};
  std::optional<std::string> filename{};
  std::optional<std::uint64_t> size_bytes{};
  std::optional<std::string> mime_type{};
  std::optional<std::string> error_code{};
};

void to_json(nlohmann::ordered_json& j, const ChatAttachmentPreflightResult& result);

std::span<const ipc::CommandEntry> entries();

// The check of one path; blocking file-system calls.
ChatAttachmentPreflightResult preflight_one(const std::string& input_path);

std::string mime_type(const std::optional<std::string>& extension);

}  // namespace orvane::commands::chat_attachments
