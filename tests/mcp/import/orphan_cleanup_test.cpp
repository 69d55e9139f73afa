// The start-up clean-up of imported credentials that no configuration refers
// to, on a real database and the real Secret Service; and the start-up of the
// binary that runs it, registers the install tools and hands the service over.
#include <gtest/gtest.h>


#include "mcp/import/import_test_support.hpp"
#include "platform/secret_service_store.hpp"
#include "support/binary_runner.hpp"
#include "support/eventually.hpp"
#include "support/shell_client.hpp"
#include "util/uuid.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;

// Plants credentials by hand and checks which of them the clean-up takes away. The first fixture
// calls cleanup_orphaned_credentials on the service directly; it writes its secrets past the
// counting store, so the counters show just the service's own work. The second fixture runs the
// binary twice on one data directory: the first run creates the database, an orphan is planted
// while nothing is running, and the second run has to remove it, log the count and then answer
// import commands over the shell socket.
class McpOrphanCleanupTest : public McpImportTest {
 protected:
  // A credential row and its secret.
  std::string credential(const std::string& id) {
    sql("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES ('" + id +
        "', 'mcp-import-staging', '{}')");
    EXPECT_TRUE(secrets->set_secret(account(id), "value-of-" + id).has_value());
    return id;
  }
  bool stored(const std::string& id) {
    // True only while both the row and the secret exist. A false result does not tell which half
    // is gone, so the test below also checks the two halves of one orphan separately.
    return count("connector_credentials WHERE id = '" + id + "'") == "1" && secrets->get_secret(id).has_value();
  }
};

TEST_F(McpOrphanCleanupTest, RemovesOnlyImportedIdsThatNoValidReferenceNames) {
  const std::string kept = credential("mcp-import:" + util::new_uuid_v4());
  const std::string orphan = credential("mcp-import:" + util::new_uuid_v4());
  const std::string in_broken_row = credential("mcp-import:" + util::new_uuid_v4());
  const std::string other = credential("mcp:plugin:" + util::new_uuid_v4());
  const std::string upper = credential("MCP-IMPORT:" + util::new_uuid_v4());
  stored_row("uses", {{"env_credential_refs", "'" + json{{"K", kept}}.dump() + "'"}});
  // The closing brace is left out, so the id stands in the column but the text is not valid JSON.
  // Such a mention does not protect the credential.
  stored_row("broken", {{"env_credential_refs", "'{\"K\": \"" + in_broken_row + "\"'"}});

  auto removed = run(service->cleanup_orphaned_credentials());
  ASSERT_TRUE(removed) << removed.error().kind;
  // The two are orphan and in_broken_row. The other prefix and the upper-case one stay, though no
  // row refers to them either.
  EXPECT_EQ(*removed, 2u);
  EXPECT_TRUE(stored(kept));
  EXPECT_FALSE(stored(orphan));
  EXPECT_EQ(count("connector_credentials WHERE id = '" + orphan + "'"), "0");
  EXPECT_EQ(secrets->get_secret(orphan).error().display().find("MCP 密钥不存在") != std::string::npos, true);
  EXPECT_FALSE(stored(in_broken_row));
  EXPECT_TRUE(stored(other));
  EXPECT_TRUE(stored(upper));
  EXPECT_EQ(flaky->deletes, 2);
}

TEST_F(McpOrphanCleanupTest, NothingToRemoveTouchesNothing) {
  const std::string kept = credential("mcp-import:" + util::new_uuid_v4());
  stored_row("uses", {{"env_credential_refs", "'" + json{{"K", kept}}.dump() + "'"}});
  auto removed = run(service->cleanup_orphaned_credentials());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(flaky->deletes, 0);
  // credential() writes to secrets and not to flaky, so the set-up itself does not count here.
  EXPECT_EQ(flaky->sets, 0);
  EXPECT_TRUE(stored(kept));
}

class McpImportStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the bus check, because gtest runs TearDown even after a fatal failure in SetUp,
    // and TearDown removes this directory.
    dir_ = unique_temp_dir("mcp-import-startup");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus != nullptr && *bus != '\0') << "needs a D-Bus session with an unlocked keyring";
  }
  void TearDown() override {
    for (const auto& account : accounts_) (void)keyring_.remove("orvane.mcp", account);
    std::filesystem::remove_all(dir_);
  }
  std::string diagnostics() const { return headless_diagnostics(dir_); }
  // The fields of the first log entry with this message.
  json entry(const std::string& message) const {
    for (auto& logged : headless_log_entries(dir_))
      if (logged["fields"].value("message", "") == message) return logged["fields"];
    // Null stands for no such entry. Indexing a null json gives null again, so a missing entry
    // fails the removed_count comparison instead of throwing.
    return nullptr;
  }
  void wait_for_hand_over() {
    // The tests read the log right after this wait, so the clean-up and the tool registration must
    // be logged before this message.
    EXPECT_TRUE(eventually([&] { return diagnostics().find("StorageEngine + ConfigService 已注入 AppState") != std::string::npos; }))
        << diagnostics();
  }
  void sql(const std::string& text) {
    auto conn = storage::testing::open_db(headless_data_dir(dir_) / "orvane.db");
    storage::testing::exec(conn, text);
  }
  std::string scalar(const std::string& text) {
    auto conn = storage::testing::open_db(headless_data_dir(dir_) / "orvane.db");
    return storage::testing::scalar(conn, text);
  }

  std::filesystem::path dir_;
  platform::SecretServiceStore keyring_;
  std::vector<std::string> accounts_;
};

TEST_F(McpImportStartupTest, StartUpRemovesOrphansRegistersTheToolsAndHandsTheServiceOver) {
  {
    BinaryRun first(dir_, {}, headless_env(dir_));
    ASSERT_TRUE(first.wait_for_line("ORVANE_SHELL_URL=")) << first.err();
    wait_for_hand_over();
    EXPECT_TRUE(entry("已清理崩溃遗留的 MCP 临时凭证").is_null()) << "nothing to clean on a first start";
    EXPECT_FALSE(entry("标准 MCP 安装工具已注册（install_catalog + install_config）").is_null()) << diagnostics();
    first.terminate();
    EXPECT_EQ(first.wait(), 0) << first.err();
  }
  const std::string orphan = "mcp-import:" + util::new_uuid_v4();
  // Noted before the secret is written, so TearDown deletes it from the keyring even if a later
  // assertion ends the test.
  accounts_.push_back(orphan);
  ASSERT_TRUE(keyring_.set("orvane.mcp", orphan, "left behind").has_value());
  sql("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES ('" + orphan +
      "', 'mcp-import-staging', '{}')");
  // Without this the hand-over message of the first run could end the wait for the second one too
  // early.
  std::filesystem::remove(headless_log_path(dir_));

  BinaryRun second(dir_, {}, headless_env(dir_));
  auto url = shell_url(second);
  ASSERT_TRUE(url) << second.err();
  wait_for_hand_over();
  EXPECT_EQ(entry("已清理崩溃遗留的 MCP 临时凭证")["removed_count"], 1) << diagnostics();
  EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials WHERE id = '" + orphan + "'"), "0");
  auto left = keyring_.get("orvane.mcp", orphan);
  // The outer result says that the lookup worked, the inner one that nothing was found; a failing
  // keyring must not pass for a removed secret.
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value());

  ShellSocket page(*url, url->token, std::nullopt);
  ASSERT_TRUE(page.connected);
  auto preview = page.invoke(1, "mcp_config_prepare_import",
                             {{"request", {{"source", {{"kind", "json"}, {"mcpJson", R"({"mcpServers":{"a":{"command":"npx"}}})"}}},
                                           {"origin", "plugin"}}}});
  ASSERT_EQ(preview["kind"], "resolve") << preview.dump();
  auto discarded = page.invoke(2, "mcp_config_discard_import", {{"previewId", preview["value"]["previewId"]}});
  // True means that the service still held the preview issued by the call before, so both commands
  // reach the same instance.
  EXPECT_EQ(discarded["value"], true) << discarded.dump();
  second.terminate();
  EXPECT_EQ(second.wait(), 0) << second.err();
}

}  // namespace
}  // namespace orvane::testing
