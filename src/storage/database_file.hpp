// The database file before SQLite opens it. SQLite takes an empty or missing
// "orvane.db" for a new database, so a folder whose database was truncated or
// lost beside its write-ahead log would silently start over: that case is
// refused instead, with copies of the damaged files kept beside them
// ("<name>.corrupt-<UTC time>"); nothing is ever deleted here. The database
// and its "-wal" and "-shm" companions are private to the user (0600); SQLite
// gives the companions the mode of the database file.
#pragma once

#include <filesystem>

#include "contracts/error.hpp"

namespace orvane::storage::database_file {

// Fails with a storage error, after copying the files aside, when the folder
// holds data but the database file is empty, or is missing beside its log.
Result<void> refuse_damaged(const std::filesystem::path& db_path);

// Copies the database and its log, where they exist, aside.
void keep_damaged_copies(const std::filesystem::path& db_path);

// Creates the database file with mode 0600 when missing and sets 0600 on it
// and on the companions that exist.
Result<void> make_private(const std::filesystem::path& db_path);

}  // namespace orvane::storage::database_file
