/*
 * Guards the database file around the moment SQLite first opens it. The damage check looks only at
 * which files exist and whether they are empty, and on a refusal sets copies aside before it
 * returns the error. Making the files private comes after that check, because it creates a missing
 * database file and would hide the loss. The copying can also be used alone, when SQLite itself
 * finds the content unreadable.
 */
#include "storage/database_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <string>
#include <system_error>

#include "logging/logger.hpp"
#include "util/system_error.hpp"

namespace orvane::storage::database_file {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kDatabaseFileLogTarget = "orvane::storage::engine";

fs::path companion(const fs::path& db_path, std::string_view suffix) {
  return fs::path(db_path.native() + std::string(suffix));
}

std::array<fs::path, 3> database_files(const fs::path& db_path) {
  return {db_path, companion(db_path, "-wal"), companion(db_path, "-shm")};
}

// "20260101T000000Z"
std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &parts);
  return text.data();
}

// Anything of the application's beside the database: the lock, the reopen
// socket (both dot files) and the logs folder are there on a first start too.
bool folder_holds_other_data(const fs::path& db_path) {
  // A folder that can't be listed yields no entries and so counts as holding nothing else. Copies
  // kept by an earlier refusal do count, as their names start with the database's name.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(db_path.parent_path(), ec)) {
    auto name = entry.path().filename().native();
    if (entry.path() == db_path || name.starts_with(".") || name == "logs") continue;
    return true;
  }
  return false;
}

}  // namespace

void keep_damaged_copies(const fs::path& db_path) {
  // Taken once, so the copies of the database and its log share a stamp and can be matched.
  const std::string stamp = utc_stamp();
  // The shared-memory file is an index SQLite rebuilds; the data is in these two.
  for (const auto& file : {db_path, companion(db_path, "-wal")}) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    fs::path copy = fs::path(file.native() + ".corrupt-" + stamp);
    // A failed copy is logged with "copied" false and the loop goes on; the caller isn't told.
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
    if (!ec) ::chmod(copy.c_str(), 0600);
    logging::warn(kDatabaseFileLogTarget, "已保留损坏数据库文件的副本",
                  {{"file", file.filename().string()}, {"copy", copy.filename().string()}, {"copied", !ec}});
  }
}

Result<void> refuse_damaged(const fs::path& db_path) {
  std::error_code ec;
  const bool exists = fs::exists(db_path, ec);
  const bool empty = exists && fs::file_size(db_path, ec) == 0 && !ec;
  const auto wal = companion(db_path, "-wal");
  const bool has_log = fs::exists(wal, ec) || fs::exists(companion(db_path, "-shm"), ec);
  // An empty database beside only a logs folder passes as a first start, but with a "-wal" file it
  // is refused. A missing database is refused only when its log has content.
  const bool damaged = (empty && (has_log || folder_holds_other_data(db_path))) ||
                       (!exists && fs::exists(wal, ec) && fs::file_size(wal, ec) > 0 && !ec);
  if (!damaged) return {};
  keep_damaged_copies(db_path);
  return fail(OrvaneError::storage(SQLITE_NOTADB, "数据库文件为空或缺失，但数据目录已有数据"));
}

Result<void> make_private(const fs::path& db_path) {
  // No O_TRUNC, so existing content stays. The mode given here applies only to a file this call
  // creates; the loop below covers files that already exist.
  int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(OrvaneError::io(util::last_system_error(), db_path.string()));
  ::close(fd);
  for (const auto& file : database_files(db_path)) {
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT)
      return fail(OrvaneError::io({errno, std::generic_category()}, file.string()));
  }
  return {};
}

}  // namespace orvane::storage::database_file
