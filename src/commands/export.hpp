// Saving documents the page produced (PDF, Word, Excel, PowerPoint) to places
// the user picks in the save dialog. Every name and every Base64 body is
// checked before the first dialog; every file has a target before the first
// byte is written. Each file is written to a temporary sibling and renamed over
// the target, so a failed export never damages a file that was already there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::export_files {

std::span<const ipc::CommandEntry> entries();

struct ExportSaveRequest {
  std::string filename;
  std::string bytes_base64;
};

enum class ExportFailure : std::uint8_t { InvalidTarget, InvalidInput, ParentMissing, Io };

bool validate_export_filename(std::string_view filename);
bool validate_export_target(const std::filesystem::path& chosen, std::string_view requested_filename);
// Writes `bytes` to a target the save dialog gave: not a folder, its parent an
// existing folder. Blocks; a failure is its kind and the input/output error.
std::optional<std::pair<ExportFailure, std::error_code>> write_export_file(const std::filesystem::path& target,
                                                                           const std::string& bytes);
// `io` is the error of an input/output failure; its kind picks the code.
contracts::desktop_fault::ClientFaultV1 export_write_fault(ExportFailure kind, std::error_code io = {});

}  // namespace orvane::commands::export_files
