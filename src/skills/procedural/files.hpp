// File-system steps of the managed store on Linux: the atomic replacement of
// one file, renames that never replace what is at the target, and removal of
// a folder tree.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "skills/procedural/context.hpp"

namespace orvane::skills::procedural {

// Replaces `target` so that a reader sees the old or the new whole file:
// temporary sibling ".tmp-<uuid>" (data flushed), the old file parked in
// "."+name+".replace-backup" until the rename succeeded. A failure after the
// temporary file exists leaves it for recovery.
Outcome<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// A regular file's bytes; anything else (a pipe, a device) is refused unread.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates the file (never through a link) and writes the bytes.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Every file of `folder` whose extension is exactly "json", in listing order,
// handed to `each` until one fails. A folder that cannot be listed has none;
// a failing entry gives `listing` and an unreadable file `reading`, each
// followed by the system's text.
Outcome<void> for_each_json_file(const std::filesystem::path& folder, std::string_view listing,
                                 std::string_view reading, const std::function<Outcome<void>(std::string)>& each);

// Only when nothing is at `to`: a plain rename would replace an empty folder.
std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether anything, a dangling link included, is at the path.
bool exists_at(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);  // follows links

}  // namespace orvane::skills::procedural
