// Whole-file reads and writes for the runtime's small files and its archive,
// with the system error kept for the message, and the pretty JSON writer of
// the ready marker and the current pointer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform_node_runtime/error.hpp"

namespace orvane::platform_node_runtime {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates the file.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

// Pretty JSON with two-space indentation: parent folders, serialisation and
// the write each fail with `code` and `check`.
RuntimeResult<void> write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                                    std::string_view code, std::string_view check);

}  // namespace orvane::platform_node_runtime
