// The IM runtime's rules that need no connector: output classes and their
// logging, allow-list ids, the configuration text and its private write, the
// setup's options, and the QR image's data URL.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fakes/block_on.hpp"
#include "im_runtime/manager/accounts.hpp"
#include "im_runtime/manager/config_file.hpp"
#include "im_runtime/manager/manager.hpp"
#include "im_runtime/manager/output.hpp"
#include "runtime/child_process.hpp"
#include "storage/storage_test_support.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace im = orvane::im_runtime::manager;
using orvane::im_runtime::types::ImAccountSummary;
using orvane::im_runtime::types::ImPlatform;
using nlohmann::json;

// The table pins what counts as a level: a bare upper-case ERROR or WARN, or level= followed by
// either case, even after a tab. "error: x" and "[error] x" therefore stay runtime_event, and
// "WARN then error" stays a warning because the earlier token decides. Only once a line is an
// error does its wording pick a narrower class, as "invalid token" and "Forbidden" both give
// authentication.
TEST(ImRuntimeRules, ClassifiesOutputByItsFirstLevelToken) {
  struct Case {
    std::string line, category;
  };
  const Case cases[] = {
      {"level=warn disk", "runtime_warning"},
      {"ERROR invalid token", "authentication"},
      {"ERROR request Forbidden", "authentication"},
      {"level=error bad config file", "configuration"},
      {"ERROR address already in use", "address_in_use"},
      {"ERROR something broke", "runtime_error"},
      {"error: x", "runtime_event"},
      {"[error] x", "runtime_event"},
      {"warning: x", "runtime_event"},
      {"WARN then error", "runtime_warning"},
      {"INFO started", "runtime_event"},
      {"x\tlevel=WARN y", "runtime_warning"},
      {"", "runtime_event"},
  };
  for (const auto& c : cases) EXPECT_EQ(im::classify_runtime_output(c.line), c.category) << c.line;
}

TEST(ImRuntimeRules, DrainLogsClassHashAndSizeNeverTheText) {
  orvane::runtime::Runtime rt(2, 1);
  auto logs = orvane::testing::capture_logs("debug");
  orvane::runtime::ChildSpec spec;
  spec.program = "/bin/sh";
  // A line of invalid UTF-8 between two ordinary ones, and an empty line.
  spec.args = {"-c", "printf 'level=warn disk\\n\\377\\376 bad\\n\\nERROR invalid token\\n'"};
  // The shell's output has to arrive through a pipe, because take_output below hands that pipe to
  // the drain.
  spec.stdout_mode = orvane::runtime::Stdio::Pipe;
  auto child = orvane::runtime::Child::spawn(rt.executor(), spec);
  ASSERT_TRUE(child.has_value());
  auto pipe = child->take_output(orvane::runtime::OutputStream::Stdout);
  ASSERT_TRUE(pipe.has_value());
  std::string source = "stdout";
  // The drain takes over both the pipe and the source name, and block_on returns once it has
  // finished with the stream. The child is waited for only at the end of the test.
  orvane::fakes::block_on(rt, im::drain_runtime_output(std::move(*pipe), std::move(source)));
  // Debug capture may hold other events too, so only those with an output_category are kept. There
  // must be four: the empty line counts as a line, while the final newline does not open a fifth.
  std::vector<orvane::testing::CapturedEvent> lines;
  for (auto& event : logs->events())
    if (event.has("output_category")) lines.push_back(event);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "cc-connect 报告本地运行警告");
  EXPECT_EQ(lines[0].text("output_category"), "runtime_warning");
  EXPECT_EQ(lines[0].text("output_hash_prefix"), "ed5f0012b0a3");
  // The size leaves out the newline: "level=warn disk" is 10 + 1 + 4 = 15 bytes.
  EXPECT_EQ(lines[0].text("output_bytes"), "15");
  EXPECT_EQ(lines[0].text("source"), "stdout");
  // Bytes are counted as they were read: the two invalid ones plus " bad" make 6. Counting after a
  // replacement with U+FFFD, three bytes each in UTF-8, would give 10.
  EXPECT_EQ(lines[1].text("output_bytes"), "6");
  EXPECT_EQ(lines[2].text("output_category"), "runtime_event");
  EXPECT_EQ(lines[2].text("output_bytes"), "0");
  EXPECT_EQ(lines[2].text("output_hash_prefix"), "e3b0c44298fc");
  EXPECT_EQ(lines[3].text("output_category"), "authentication");
  EXPECT_EQ(lines[3].message, "cc-connect 报告本地运行错误");
  // This scans the fields of every captured event, not just the four kept above, so a debug event
  // that carried the child's text would fail the test too.
  for (const auto& event : logs->events())
    for (const auto& [name, value] : event.fields) {
      const std::string text = orvane::logging::field_text(value);
      EXPECT_EQ(text.find("disk"), std::string::npos);
      EXPECT_EQ(text.find("invalid token"), std::string::npos);
    }
  (void)orvane::fakes::block_on(rt, child->wait());
}

// The id is trimmed before it is checked, so " u1 " is accepted as "u1", and the length limit
// includes 256. A lone "*" is refused, yet "**" passes as an ordinary token.
TEST(ImRuntimeRules, AllowListIdsAreSingleUnambiguousTokens) {
  EXPECT_EQ(*im::validate_allow_from_user_id(" u1 "), "u1");
  EXPECT_EQ(*im::validate_allow_from_user_id("**"), "**");
  EXPECT_TRUE(im::validate_allow_from_user_id(std::string(256, 'a')).has_value());
  // A comma would split the id in the stored list, and inner blanks, including the no-break space,
  // quotes and the DEL character are refused as well. The last literal is written in two pieces
  // because "\x7fb" would be read as a single hex escape.
  for (const std::string& refused : {std::string(257, 'a'), std::string("a b"), std::string("a,b"),
                                    std::string("a\u00A0b"), std::string("a\"b"), std::string("a'b"),
                                    std::string("*"), std::string("   "), std::string("a\x7f" "b")}) {
    auto checked = im::validate_allow_from_user_id(refused);
    ASSERT_FALSE(checked.has_value()) << refused;
    EXPECT_EQ(checked.error().detail(), "im_runtime_allow_from_invalid");
  }
  struct Case {
    json config;
    bool listed;
  };
  // Blank entries are skipped, so "u1, ,u2" still lists someone, but " , " lists no one. One "*"
  // among the entries voids the whole list, and a number or a missing member counts as no list.
  const Case cases[] = {
      {{{"allow_from", "u1, ,u2"}}, true},  {{{"allow_from", "u1,*"}}, false}, {{{"allow_from", " , "}}, false},
      {{{"allow_from", 5}}, false},         {json::object(), false},
  };
  for (const auto& c : cases) {
    ImAccountSummary account;
    account.config = c.config;
    EXPECT_EQ(im::account_has_allow_from(account), c.listed) << c.config;
  }
}

// Builds an account that is connected and configured, so that a test varies only its platform and
// options. Fields not set here keep their defaults.
ImAccountSummary account_of(ImPlatform platform, json config) {
  ImAccountSummary account;
  account.platform = platform;
  account.provider = "cc-connect";
  account.status = "connected";
  account.configured = true;
  account.config = std::move(config);
  return account;
}

TEST(ImRuntimeRules, ConfigurationHasTheHeaderThenOneBlockPerAccount) {
  const im::ConfigPaths paths{"/d/data", "/home/u", "/d/runtime/orvane-acp-bridge.mjs"};
  // The text for no accounts serves as the baseline. The checks below cut header.size() characters
  // off the longer texts, which works only while the header does not depend on the accounts.
  const std::string header = im::managed_config_text(paths, {});
  EXPECT_TRUE(header.ends_with("tool_messages = false\n"));
  EXPECT_NE(header.find("disabled_commands = [\"shell\", \"restart\", \"upgrade\", \"commands\", \"cron\", \"timer\", "
                        "\"relay\"]\n"),
            std::string::npos);
  EXPECT_NE(header.find("display_name = \"Orvane\"\n"), std::string::npos);
  EXPECT_NE(header.find("args = [\"/d/runtime/orvane-acp-bridge.mjs\"]\n"), std::string::npos);

  // The credential line comes first and holds an environment placeholder, not a value. The options
  // follow, and the null member "gone" produces no line.
  const std::string wechat =
      im::managed_config_text(paths, {account_of(ImPlatform::WeChat, {{"allow_from", "u1,u2"}, {"gone", nullptr}})});
  EXPECT_EQ(wechat.substr(header.size()),
            "\n[[projects.platforms]]\ntype = \"weixin\"\n\n[projects.platforms.options]\n"
            "token = \"${ORVANE_CC_WEIXIN_TOKEN}\"\nallow_from = \"u1,u2\"\n");

  // Strings, integers and booleans become lines, while the nested object and the array are
  // dropped. The lines come out in alphabetical order because nlohmann's json keeps its object
  // keys sorted.
  const json lark_options = json::parse(
      R"({"allow_from":"u1","domain":"x","retries":3,"verbose":true,"nested":{"a":1},"ids":["a",2]})");
  const std::string lark = im::managed_config_text(paths, {account_of(ImPlatform::Lark, lark_options)});
  EXPECT_EQ(lark.substr(header.size()),
            "\n[[projects.platforms]]\ntype = \"feishu\"\n\n[projects.platforms.options]\n"
            "app_id = \"${ORVANE_CC_FEISHU_APP_ID}\"\napp_secret = \"${ORVANE_CC_FEISHU_APP_SECRET}\"\n"
            "allow_from = \"u1\"\ndomain = \"x\"\nretries = 3\nverbose = true\n");

  // A quote and a backslash in a path must be escaped, or the TOML string would end early or
  // change its meaning: a"b\c is written as a\"b\\c.
  const im::ConfigPaths odd{"/d/a\"b\\c", "/home/u", "/r.mjs"};
  EXPECT_NE(im::managed_config_text(odd, {}).find("data_dir = \"/d/a\\\"b\\\\c\"\n"), std::string::npos);
}

TEST(ImRuntimeRules, OptionKeysAndStringsCannotAddLines) {
  std::string out;
  im::append_toml_options(out, {{"ok-key_1", "v"}, {"x]\n[management", "a\x7f\n"}});
  EXPECT_EQ(out, "ok-key_1 = \"v\"\n\"x]\\n[management\" = \"a\\u007f\\n\"\n");
}

TEST(ImRuntimeRules, PrivateFileIsNeverReadableByOthersWhateverTheUmask) {
  orvane::storage::testing::TempDir dir;
  // A mask of 000 would let a default creation mode through to everyone, so the 0600 has to come
  // from the function itself. Each mask uses a directory that does not exist yet (077 is 63 in
  // decimal, giving "sub63"), which the write must create.
  for (mode_t mask : {mode_t{000}, mode_t{077}}) {
    const mode_t old = ::umask(mask);
    const fs::path path = dir.path() / ("sub" + std::to_string(mask)) / "config.toml";
    ASSERT_TRUE(im::write_private_file(path, "a = 1\n").has_value());
    // The second write meets an existing file and must replace its content while keeping the mode.
    ASSERT_TRUE(im::write_private_file(path, "b = 2\n").has_value());
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "b = 2\n");
    // A single directory entry means that neither write left a temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST(ImRuntimeRules, SetupOptionsSplitIntoPublicOptionsAndSecrets) {
  const toml::table parsed = toml::parse(R"(
[[projects]]
name = "other"
[[projects.platforms]]
type = "weixin"
[projects.platforms.options]
token = "wrong"

[[projects]]
name = "orvane"
[[projects.platforms]]
type = "weixin"
[projects.platforms.options]
token = "t1"
account_id = "bot"
)");
  // Both projects have a weixin platform and the wrong one comes first, so the lookup must match
  // the project's name and not just the type.
  auto options = im::find_platform_options(parsed, "weixin");
  ASSERT_TRUE(options.has_value());
  auto split = im::split_platform_options(ImPlatform::WeChat, **options);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, json({{"account_id", "bot"}}));
  EXPECT_EQ(split->second, json({{"token", "t1"}}));
  EXPECT_EQ(im::find_platform_options(parsed, "feishu").error().detail(), "im_runtime_setup_platform_missing");

  // An empty token is treated like a missing one, so an account cannot be stored without a usable
  // credential.
  const toml::table empty_token = toml::parse("token = \"\"\n");
  EXPECT_EQ(im::split_platform_options(ImPlatform::WeChat, empty_token).error().detail(),
            "im_runtime_setup_credentials_missing");
}

TEST(ImRuntimeRules, QrImageIsADataUrlOnlyForAWholePngUpToOneMebibyte) {
  orvane::storage::testing::TempDir dir;
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  // The temporary stream is closed at the end of its statement, so the bytes are on disk before
  // the path is returned.
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  // The outer dereference shows that the call succeeded and the inner optional is empty: an image
  // that is absent or unusable is not an error.
  EXPECT_FALSE(*im::qr_image_data_url(dir.path() / "missing.png"));
  EXPECT_FALSE(*im::qr_image_data_url(file("empty.png", "")));
  // This is one byte over the limit of 1048576. The file of exactly that size further down is
  // accepted.
  EXPECT_FALSE(*im::qr_image_data_url(file("big.png", signature + std::string(1048577 - 8, 'x'))));
  EXPECT_FALSE(*im::qr_image_data_url(file("foreign.png", "GIF89a..")));
  fs::create_directory(dir.path() / "folder.png");
  EXPECT_FALSE(*im::qr_image_data_url(dir.path() / "folder.png"));
  auto exact = im::qr_image_data_url(file("exact.png", signature + std::string(1048576 - 8, 'x')));
  ASSERT_TRUE(exact.has_value() && exact->has_value());
  // The ten base64 characters carry 60 bits, fewer than the signature's 64, so the filler bytes
  // cannot affect them.
  EXPECT_TRUE((*exact)->starts_with("data:image/png;base64,iVBORw0KGg"));
}

TEST(ImRuntimeRules, FailedStartCodeAndProjectedPhases) {
  using orvane::OrvaneError;
  // The exit code must follow the colon for the specific failure code. With nothing after it, or
  // with another error, the general one is used.
  EXPECT_EQ(im::runtime_start_failure_code(OrvaneError::runtime_unavailable("im_runtime_cc_connect_exited:2")),
            "im_runtime_process_exited");
  EXPECT_EQ(im::runtime_start_failure_code(OrvaneError::runtime_unavailable("im_runtime_cc_connect_exited:")),
            "im_runtime_start_failed");
  EXPECT_EQ(im::runtime_start_failure_code(OrvaneError::config("im_runtime_allow_from_required")),
            "im_runtime_start_failed");
  using Phase = orvane::im_runtime::types::ImConnectionPhase;
  auto listed = account_of(ImPlatform::WeChat, {{"allow_from", "u1"}});
  EXPECT_EQ(im::projected_connection_phase(nullptr, false), Phase::Disconnected);
  EXPECT_EQ(im::projected_connection_phase(&listed, true), Phase::Connected);
  EXPECT_EQ(im::projected_connection_phase(&listed, false), Phase::Failed);
  // Without an allow-list the account needs authorization, and it is runnable only when its own
  // platform is passed as the second argument. Clearing configured afterwards shows that needing a
  // reconnect takes precedence over the missing list.
  auto unlisted = account_of(ImPlatform::WeChat, json::object());
  EXPECT_EQ(im::projected_connection_phase(&unlisted, false), Phase::NeedsAuthorization);
  EXPECT_FALSE(im::account_is_runnable(unlisted, std::nullopt));
  EXPECT_TRUE(im::account_is_runnable(unlisted, ImPlatform::WeChat));
  unlisted.configured = false;
  EXPECT_EQ(im::projected_connection_phase(&unlisted, false), Phase::NeedsReconnect);
}

}  // namespace
