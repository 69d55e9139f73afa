// Small system commands: where the data lives, showing the main window once
// the page has painted, and handing local paths to the system or an editor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"
#include "platform/fwd.hpp"

namespace orvane::commands::system {

std::span<const ipc::CommandEntry> entries();

struct ValidLocalPath {
  std::filesystem::path path;
  bool is_file = false;
};

enum class LocalPathFault { Invalid, NotFound, PermissionDenied, Opener };

std::expected<ValidLocalPath, LocalPathFault> validate_local_path(std::string_view text);
contracts::desktop_fault::ClientFaultV1 local_path_fault(LocalPathFault kind, std::string_view operation);
std::expected<void, LocalPathFault> open_local_path_buf(platform::Shell& app, const std::filesystem::path& path);
std::vector<std::string> local_reference_editor_schemes();
std::string editor_file_url(std::string_view scheme, const std::filesystem::path& path, std::optional<std::uint32_t> line,
                            std::optional<std::uint32_t> column);

}  // namespace orvane::commands::system
