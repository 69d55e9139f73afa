// The IM runtime as the real binary runs it: start-up places the manager and
// resumes an allow-listed account from an earlier run (installing the
// connector first), and quitting stops every connector process before the
// agents, logging it.
#include <gtest/gtest.h>


#include "im_runtime/im_runtime_test_support.hpp"
#include "storage/storage_test_support.hpp"
#include "support/binary_runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::im_runtime::testing;

// Each test gets its own temp directory, which holds the resources, the data directory and the
// logs. The credential lives in the Secret Service, outside that directory.
class ImStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvane::testing::unique_temp_dir("im-startup");
    make_resources(dir_ / "resources", true);
    env_ = orvane::testing::headless_env(dir_);
    // Points the binary at the resources made above, so the connector it installs comes from this
    // directory.
    env_["ORVANE_RESOURCE_DIR"] = (dir_ / "resources").string();
    orvane::testing::link_shared_node_runtime(app_dir());
  }
  // Deleting the directory does not reach the Secret Service, so the entry the test stores is
  // removed by name as well.
  void TearDown() override {
    (void)store_.remove("orvane.im.v1", "account:cc-connect-wechat");
    fs::remove_all(dir_);
  }

  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    // The entries are read afresh on each call, so logged() can be polled while the binary is
    // still writing. An entry without a message counts as an empty text.
    for (auto& entry : orvane::testing::headless_log_entries(dir_)) out.push_back(entry["fields"].value("message", ""));
    return out;
  }
  bool logged(const std::string& message) {
    auto messages = log_messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  fs::path app_dir() const { return orvane::testing::headless_data_dir(dir_); }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  orvane::platform::SecretServiceStore store_;
};

TEST_F(ImStartupTest, ResumesAnAllowListedAccountAndStopsItAtExit) {
  {
    orvane::testing::BinaryRun first(dir_, {}, env_);
    ASSERT_TRUE(eventually([&] { return logged("本地 IM Runtime 控制面已注入 AppState"); }, std::chrono::seconds(60)))
        << first.err();
    first.terminate();
    EXPECT_EQ(first.wait(), 0) << first.err();
  }
  // The first run has created the database and has exited by now, so this row is in place before
  // the second start-up looks for accounts to resume.
  orvane::storage::testing::exec(app_dir() / "orvane.db",
                                 "INSERT INTO im_accounts (id, platform, provider, config_json, credential_ref, status) "
                                 "VALUES ('cc-connect-wechat', 'wechat', 'cc-connect', '{\"allow_from\":\"u1\"}', "
                                 "'account:cc-connect-wechat', 'connected')");
  // The key must equal the row's credential_ref, which is what ties the account to its token.
  ASSERT_TRUE(store_.set("orvane.im.v1", "account:cc-connect-wechat", R"({"token":"t"})").has_value());

  orvane::testing::BinaryRun second(dir_, {}, env_);
  const std::string runtime = (app_dir() / "im-runtime" / "runtime").string();
  ASSERT_TRUE(eventually([&] { return !processes_naming(runtime).empty(); }, std::chrono::seconds(60))) << second.err();
  second.terminate();
  EXPECT_EQ(second.wait(), 0) << second.err();
  // Checked straight after wait() without polling: a connector that outlived the application, even
  // briefly, fails here.
  EXPECT_TRUE(processes_naming(runtime).empty());
  EXPECT_TRUE(logged("本地 IM Runtime 与通道进程已停止"));
  EXPECT_EQ(orvane::storage::testing::scalar(app_dir() / "orvane.db",
                                             "SELECT install_status || '/' || process_status FROM im_runtime_state"),
            "installed/stopped");
}

}  // namespace
