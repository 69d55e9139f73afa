// The application's cache folder: where the environment puts it, created
// private on first use, and why there is none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/paths.hpp"
#include "storage/storage_test_support.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using Env = orvane::testing::ScopedEnv;
using orvane::testing::mode_of;

TEST(AppCacheDirTest, XdgCacheHomeThenHomeEachCreatedPrivate) {
  orvane::storage::testing::TempDir dir;
  {
    // Nothing has made the xdg folder at this point, so the call has to create that parent as well
    // as the application's own folder under it.
    Env xdg{"XDG_CACHE_HOME", (dir.path() / "xdg").string()};
    auto cache = orvane::platform::paths::app_cache_dir();
    ASSERT_TRUE(cache) << cache.error();
    EXPECT_EQ(*cache, dir.path() / "xdg" / "com.orvanix.desktop");
    EXPECT_EQ(mode_of(*cache), 0700u);
    EXPECT_EQ(orvane::platform::paths::app_cache_dir().value(), *cache) << "the second use finds it";
  }
  {
    // A relative XDG_CACHE_HOME is passed over, not resolved against the working directory, so the
    // answer comes from HOME with .cache added.
    Env relative{"XDG_CACHE_HOME", "relative/cache"};
    Env home{"HOME", (dir.path() / "home").string()};
    EXPECT_EQ(orvane::platform::paths::app_cache_dir().value(), dir.path() / "home" / ".cache" / "com.orvanix.desktop");
  }
  {
    Env xdg{"XDG_CACHE_HOME", std::nullopt};
    Env home{"HOME", std::nullopt};
    auto none = orvane::platform::paths::app_cache_dir();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no cache directory: neither XDG_CACHE_HOME nor HOME is set");
  }
  {
    // The temporary stream closes at the end of its statement, so a regular file already stands
    // where the cache root should be. No folder can be made under it, and the call must answer an
    // error.
    std::ofstream(dir.path() / "file") << "x";
    Env xdg{"XDG_CACHE_HOME", (dir.path() / "file").string()};
    EXPECT_FALSE(orvane::platform::paths::app_cache_dir());
  }
}

}  // namespace
