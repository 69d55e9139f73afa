/*
 * Starts the storage engine on an odd path and on two unusable data directories, and checks each
 * outcome.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "storage/engine.hpp"
#include "storage_test_support.hpp"

namespace orvane::storage {
namespace {

TEST(StorageEngineTest, DbPathShowsReplacementCharactersButTheTruePathIsOpened) {
  testing::TempDir dir;
  runtime::Runtime rt{2, 1};
  // The byte 0xFF is not valid UTF-8: db_path() shows it as U+FFFD, the bytes EF BF BD, while the
  // folder on disk keeps the raw byte.
  const auto odd = dir.path() / std::string("data-\xff-dir");
  auto engine = testing::run_task(rt, StorageEngine::init(odd));
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  EXPECT_NE((*engine)->db_path().find("data-\xEF\xBF\xBD-dir/orvane.db"), std::string::npos) << (*engine)->db_path();
  EXPECT_TRUE(std::filesystem::exists(odd / "orvane.db"));
}

TEST(StorageEngineTest, ADataDirectoryThatCannotBeCreatedIsAnIoError) {
  testing::TempDir dir;
  runtime::Runtime rt{2, 1};
  // A plain file cannot hold a folder, so creating data below it fails.
  std::ofstream(dir.path() / "plain-file") << "x";
  auto engine = testing::run_task(rt, StorageEngine::init(dir.path() / "plain-file" / "data"));
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), OrvaneError::Kind::Io);
}

TEST(StorageEngineTest, ADatabaseThatIsNotSqliteIsAStorageError) {
  testing::TempDir dir;
  runtime::Runtime rt{2, 1};
  // These 4096 bytes do not begin with the SQLite header.
  std::ofstream(dir.path() / "orvane.db") << std::string(4096, 'x');
  auto engine = testing::run_task(rt, StorageEngine::init(dir.path()));
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().kind(), OrvaneError::Kind::Storage);
}

}  // namespace
}  // namespace orvane::storage
