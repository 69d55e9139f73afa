/*
 * Brings the database up in a fixed order: folder, damage check, permissions, write connection,
 * migrations, repairs, then the write actor and the read pool. One connection does the schema work
 * alone before it is moved into the actor, so readers first open a finished schema. A failure at
 * any step returns its error and no engine is built.
 */
#include "storage/engine.hpp"

#include <system_error>

#include <sqlite3.h>

#include "logging/logger.hpp"
#include "storage/database_file.hpp"
#include "storage/migrations.hpp"
#include "storage/schema_repair.hpp"
#include "storage/sqlite.hpp"
#include "storage/utf8.hpp"

namespace orvane::storage {

namespace {
constexpr std::string_view kEngineLogTarget = "orvane::storage::engine";

bool is_unreadable_database(const OrvaneError& error) {
  // SQLite's extended codes keep the primary code in the low byte: 267 & 0xff is 11,
  // SQLITE_CORRUPT.
  const int primary = error.storage_code() & 0xff;
  return error.kind() == OrvaneError::Kind::Storage && (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT);
}

}  // namespace

runtime::Task<Result<std::shared_ptr<StorageEngine>>> StorageEngine::init(std::filesystem::path data_dir,
                                                                         read_pool::Limits limits,
                                                                         write_actor::AfterCommit after_commit) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) co_return fail(OrvaneError::io(ec, data_dir.string()));
  // Needs an existing path, so it follows the creation of the folder.
  auto canonical = std::filesystem::canonical(data_dir, ec);
  if (ec) co_return fail(OrvaneError::io(ec, data_dir.string()));
  const auto path = canonical / kDatabaseFileName;
  std::string db_path = utf8::lossy(path.native());

  // Must run before the next step, which would create an empty file in place of a lost one.
  if (auto intact = database_file::refuse_damaged(path); !intact) co_return fail(intact.error());
  if (auto made = database_file::make_private(path); !made) co_return fail(made.error());
  auto conn = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
  if (!conn) co_return fail(conn.error());
  if (auto r = migrations::run_migrations(*conn); !r) {
    // Copies are kept only when the content is unreadable; a failed script or a newer schema
    // leaves no copies.
    if (is_unreadable_database(r.error())) database_file::keep_damaged_copies(path);
    co_return fail(r.error());
  }
  if (auto r = schema_repair::restore_missing_tables(*conn); !r) co_return fail(r.error());
  // Deleted rows (tokens moved out of the settings, say) are overwritten, not left in free pages.
  if (auto r = conn->execute_script("PRAGMA secure_delete = ON"); !r) co_return fail(r.error());

  auto writer = write_actor::spawn_write_actor(std::move(*conn), std::move(after_commit));
  read_pool::ReadPool pool(path, limits);
  {
    // Proves a read connection opens and passes its test; it stays pooled.
    auto lease = co_await pool.acquire();
    if (!lease) co_return fail(lease.error());  // dropping `writer` stops the actor
  }
  logging::info(kEngineLogTarget, "存储引擎初始化完成: " + db_path);
  co_return std::make_shared<StorageEngine>(std::move(canonical), std::move(db_path), std::move(writer),
                                            std::move(pool));
}

}  // namespace orvane::storage
