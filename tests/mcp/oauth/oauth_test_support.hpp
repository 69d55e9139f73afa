// The MCP OAuth tests' fixture: the market fixture (real dispatcher, real
// database file) with the MCP secret store on the real Secret Service, the
// loopback OAuth fake, a stored "http"/"oauth" row standing in for a curated
// OAuth entry, and a browser played by the test shell's opener: it GETs the
// authorization URL and follows the 302 to the loopback callback.
#pragma once

#include <mutex>

#include "fakes/fake_oauth.hpp"
#include "http/client.hpp"
#include "mcp/market/market_test_support.hpp"
#include "mcp/secret_store.hpp"
#include "platform/secret_service_store.hpp"
#include "support/eventually.hpp"
#include "util/uuid.hpp"

namespace orvane::testing {

class McpOAuthTest : public McpMarketTest {
 protected:
  struct BrowserVisit {
    std::string authorization_url;
    int callback_status = 0;
    std::string callback_body;
  };

  void SetUp() override {
    McpMarketTest::SetUp();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus != nullptr && *bus != '\0') << "needs a D-Bus session with an unlocked keyring";
    secrets = std::make_shared<mcp::secret_store::SystemMcpSecretStore>(std::make_shared<platform::SecretServiceStore>());
    harness.state.manage<mcp::secret_store::McpSecretStore>(secrets);
    plugin = "oauth-" + util::new_uuid_v4().substr(0, 8);
    stored_row(plugin, {{"transport", "'http'"}, {"auth_type", "'oauth'"}});
    harness.shell.accepted_schemes = {"http", "https"};
    harness.shell.on_open_url = [this](std::string url) { harness.runtime().spawn(browse(std::move(url))); };
  }
  void TearDown() override {
    if (secrets)
      for (const auto& account : {"mcp-oauth:" + plugin, "mcp-oauth-secret:" + plugin}) (void)secrets->delete_secret(account);
    McpMarketTest::TearDown();
  }

  // The answer of mcp_oauth_authorize for this request.
  ipc::Answer authorize(ipc::Json request) { return call("mcp_oauth_authorize", {{"request", std::move(request)}}); }
  ipc::Json request_for(std::string remote_url, ipc::Json extra = ipc::Json::object()) {
    ipc::Json request = {{"pluginId", plugin}, {"remoteUrl", std::move(remote_url)}};
    request.update(extra);
    return request;
  }
  ipc::Json status_of(const std::string& id) { return ok_json("mcp_oauth_status", {{"pluginId", id}}); }

  std::vector<BrowserVisit> visits() {
    std::lock_guard lock(browser_mutex);
    return browser_visits;
  }
  // The browser may still be reading its last page when the command answers.
  std::vector<BrowserVisit> settled_visits(std::size_t expected) {
    (void)eventually([&] { return visits().size() >= expected; }, std::chrono::seconds(5));
    return visits();
  }
  std::optional<std::string> secret(const std::string& account) {
    auto value = secrets->get_secret(account);
    if (!value) return std::nullopt;
    return *value;
  }

  std::shared_ptr<mcp::secret_store::SystemMcpSecretStore> secrets;
  std::string plugin;
  fakes::FakeOAuthServer oauth{harness.runtime().executor()};

 private:
  runtime::Task<void> browse(std::string url) {
    BrowserVisit visit;
    visit.authorization_url = url;
    http::Request page{.url = url, .proxy = std::string()};
    auto consent = co_await browser.send(std::move(page));
    if (consent && consent->status == 302) {
      auto location = http::find_header(consent->headers, "Location");
      http::Request back{.url = std::string(location.value_or("")), .proxy = std::string()};
      auto callback = co_await browser.send(std::move(back));
      if (callback) {
        visit.callback_status = callback->status;
        visit.callback_body = callback->body;
      }
    }
    std::lock_guard lock(browser_mutex);
    browser_visits.push_back(std::move(visit));
  }

  http::Client browser;
  std::mutex browser_mutex;
  std::vector<BrowserVisit> browser_visits;
};

}  // namespace orvane::testing
