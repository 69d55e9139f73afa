// The file steps the tool plugins share: whole reads with the system error,
// exclusive creation (never over an existing file, a partial file removed on
// failure) and replacement through a temporary sibling and a rename, so a
// reader never meets half a file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::tools::tool_plugins {

// The last component of a "/"-separated path, a trailing "/" or "/."
// ignored; none for "/", "." or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path);

enum class CreateOutcome { Created, Exists };

// Creates `path` with `mode` only when nothing is there (O_EXCL, no link
// followed) and writes `bytes`; Exists when the name is taken.
Result<CreateOutcome> create_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Writes a temporary sibling, then renames it over `path`.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// The new-copy rule: invalidInput "office_output_must_be_new_copy" when
// `output` exists or is `source` itself.
Result<void> ensure_new_output(const std::filesystem::path& source, const std::filesystem::path& output);

// Removes a file the caller created; a failure is of no use to the caller.
void remove_quietly(const std::filesystem::path& path);

}  // namespace orvane::tools::tool_plugins
