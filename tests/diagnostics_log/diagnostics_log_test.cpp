/*
 * Tests a log layer that writes events as sanitised JSON lines to a private file with one rotated
 * backup, and the bundle that packs both files into base64 text. The layer tests push events with
 * fixed times into a layer opened in a temporary directory, then read the file back from disk. The
 * bundle tests write the log files by hand and undo the packing in reverse: base64, gzip, then
 * lines. Directory lookup has its own fixture, which saves the environment and puts it back.
 * Comparing the file with the reporter's ring needs the global logger, so that test removes its
 * layers again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <openssl/evp.h>

#include "bug_report/reporter.hpp"
#include "diagnostics_log.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace diagnostics_log = orvane::diagnostics_log;
namespace logging = orvane::logging;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace std::chrono;

// A fixed whole second, 2027-01-15T08:00:00 UTC, so the tests can compare timestamps as exact
// text.
const auto kStart = system_clock::time_point(seconds(1'800'000'000));

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using orvane::testing::mode_of;
using orvane::testing::write_file;

// Grows the log through a second stream while a layer may have the same file open. The rotation
// tests use it to reach the threshold without emitting megabytes, so they pass only if the layer
// looks at the real file size instead of counting its own writes.
void append_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

// Newlines are dropped and a last line without one still counts, so a test that cares about the
// final newline has to read the raw bytes instead.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string gunzip(std::string_view data) {
  z_stream zs{};
  // Window bits 15 is the largest window, and the added 16 makes zlib expect a gzip header and
  // trailer instead of a zlib one. A bare deflate or zlib stream therefore fails here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  // Each turn empties one buffer of output. Input that ends too early makes inflate return an
  // error code, which ends the loop, and the check for Z_STREAM_END then reports it; a valid
  // stream gets there even when it holds no data.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  // EVP_DecodeBlock turns each 4 characters into 3 bytes and counts the padding as zero bytes. For
  // "QQ==" it returns 3, so the 2 padding bytes are taken off below and 1 byte is left. A buffer
  // as long as the text is more than enough for the result.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating null that snprintf writes.
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Gives each test its own temporary directory and the two file names the layer uses there. The
// logs directory itself is not created here, so a test decides whether the layer finds it ready,
// finds old files in it or has to make it.
class DiagnosticsLogTest : public ::testing::Test {
 protected:

  fs::path log_path() const { return dir_ / "orvane-diagnostics.log"; }
  fs::path backup_path() const { return dir_ / "orvane-diagnostics.1.log"; }

  // Opens a layer on whatever dir_ is at the time of the call, so a test that changes dir_ must do
  // so first. The path is expected even when the file itself could not be opened.
  std::shared_ptr<diagnostics_log::PersistentDiagnosticsLayer> open_layer() {
    auto [layer, path] = diagnostics_log::persistent_diagnostics_layer_in(dir_);
    EXPECT_EQ(path, log_path());
    return layer;
  }

  // Calls the layer directly, without the global logger or its filter. The event refers to the
  // caller's initializer list through a span; that list lives until the call ends, so the layer
  // has to be done with the fields when on_event returns.
  static void emit(logging::Layer& layer, std::string_view message, std::initializer_list<logging::Field> fields = {},
                   system_clock::time_point time = kStart) {
    logging::Event event{logging::Level::Info, "orvane::test", message,
                         std::span<const logging::Field>(fields.begin(), fields.size()), time};
    layer.on_event(event);
  }

  orvane::testing::TempDir tmp_;
  // Members are initialised in the order they are declared: tmp_ has to come before root_, and
  // root_ before dir_. Only dir_ can be changed by a test.
  const fs::path root_ = tmp_.path();
  fs::path dir_ = root_ / "logs";
};

}  // namespace

// In the stored message, strings and the fraction appear as name=value, while the integer count is
// left out and kept only in the fields. The field api_token is redacted because of its name,
// although its value is a plain number, and ratio is stored as the text "0.5".
TEST_F(DiagnosticsLogTest, WritesOneSanitisedJsonLinePerEvent) {
  auto layer = open_layer();
  emit(*layer, "opened", {{"count", 3}, {"session", "mail a@b.io 中文"}, {"api_token", 42}, {"ratio", 0.5}},
       kStart + milliseconds(5));
  // The message is two spaces and the extra field called "message" is added without its name,
  // after a separating space. That gives the three spaces expected after "message=" below.
  emit(*layer, "  ", {{"message", "plain words"}, {"count", 1}, {"count", 2}});

  auto lines = lines_of(log_path());
  ASSERT_EQ(lines.size(), 2u);
  // The ordered type keeps the keys as they stand in the file. The plain json type sorts them,
  // which would hide a wrong order in the line.
  auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "fields", "level", "message", "schema_version", "service",
                                            "target", "timestamp"}));
  EXPECT_NE(lines[0].find("中文"), std::string::npos);  // not escaped
  EXPECT_EQ(lines[0].find(": "), std::string::npos);    // compact
  // The pattern is that of a random UUID: version digit 4, and a variant digit from 8 to b. The
  // value differs from run to run, so only its form can be checked.
  EXPECT_TRUE(std::regex_match(first["event_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["message"], "message=opened session=mail [REDACTED_EMAIL] 中文 ratio=0.5");
  EXPECT_EQ(first["schema_version"], "orvane.diagnostics.v1");
  EXPECT_EQ(first["service"], "desktop");
  EXPECT_EQ(first["target"], "orvane::test");
  // The 5 milliseconds are written as three digits; the second event falls on a whole second and
  // has no fraction.
  EXPECT_EQ(first["timestamp"], "2027-01-15T08:00:00.005+00:00");
  EXPECT_EQ(json(first["fields"]), (json{{"message", "opened"},
                                         {"count", 3},
                                         {"session", "mail [REDACTED_EMAIL] 中文"},
                                         {"api_token", "[REDACTED_USER_DATA]"},
                                         {"ratio", "0.5"}}));

  auto second = json::parse(lines[1]);
  EXPECT_EQ(second["message"], "message=   plain words");  // trimmed only at the ends
  EXPECT_EQ(second["fields"]["count"], 2);                  // a later value replaces the earlier
  EXPECT_EQ(second["timestamp"], "2027-01-15T08:00:00+00:00");
}

// Both storing sinks keep one sanitised form of each event: the fields
// sanitised one by one, the message sanitised again as a whole (which can
// redact across field boundaries), and the next event its own. The form is
// the same whichever sink comes first; a field name that is not UTF-8 is
// mended in the message.
TEST_F(DiagnosticsLogTest, TheFileAndTheReportersRingHoldTheSameRedactedEvent) {
  const json fields = {{"message", "login failed"},
                       {"x", "Bearer"},
                       {"y", "abc"},
                       {"api_token", "[REDACTED_USER_DATA]"},
                       {"note", "token=[REDACTED] for [REDACTED_EMAIL]"}};
  // Shows the second pass over the whole message. Alone, the values "Bearer" and "abc" are
  // harmless and stay in the fields. Joined as "x=Bearer y=abc", the word after "Bearer" looks
  // like a credential, so "y" is replaced and the text reads "x=Bearer [REDACTED]=abc".
  const std::string message =
      "message=login failed x=Bearer [REDACTED]=abc api_token=[REDACTED] note=token=[REDACTED] for [REDACTED_EMAIL]";
  // Both rounds append to the same file, so this is the index of the round's first line: 0, then
  // 3. The reporter is new in each round and its ring starts empty.
  std::size_t seen = 0;
  for (bool reporter_first : {false, true}) {
    SCOPED_TRACE(reporter_first ? "reporter first" : "file first");
    auto reporter = orvane::bug_report::BugReporter::create("0.0.0-test");
    std::vector<std::shared_ptr<logging::Layer>> layers{
        open_layer(), std::make_shared<orvane::bug_report::BugReportLayer>(reporter)};
    if (reporter_first) std::swap(layers[0], layers[1]);
    logging::install(logging::Filter::parse_or_default("info"), layers);
    logging::info("orvane::test", "login failed",
                  {{"x", "Bearer"}, {"y", "abc"}, {"api_token", "s3cret"}, {"note", "token=abc123 for alice@example.com"}});
    logging::info("orvane::test", "second", {{"n", 2}});
    // The literal is split because a hex escape takes as many hex digits as follow; "\xffd" would
    // be read as one value too large for a char.
    logging::info("orvane::test", "third", {{"b\xff" "d", "v"}});
    // Installing an empty list replaces the two layers. Otherwise later log calls in this process
    // would still reach this round's file and reporter.
    logging::install(logging::Filter::parse_or_default("info"), {});

    auto lines = lines_of(log_path());
    ASSERT_EQ(lines.size(), seen + 3);
    auto first = json::parse(lines[seen]);
    EXPECT_EQ(first["message"], message);
    EXPECT_EQ(first["fields"], fields);
    EXPECT_EQ(json::parse(lines[seen + 1])["message"], "message=second");
    EXPECT_EQ(json::parse(lines[seen + 2])["message"], "message=third b\uFFFDd=v");

    auto ring = reporter->snapshot().logs;
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[0].message, message);
    EXPECT_EQ(ring[0].fields, fields);
    EXPECT_EQ(ring[1].message, "message=second");
    EXPECT_EQ(ring[1].fields, (json{{"message", "second"}, {"n", 2}}));
    EXPECT_EQ(ring[2].message, "message=third b\xEF\xBF\xBD" "d=v");
    seen += 3;
  }
}

// The line is written straight from the sanitised form; its bytes stay those
// of the JSON library's compact dump, escapes and mended names included.
TEST_F(DiagnosticsLogTest, LineBytesAreTheCompactDumpOfItsValue) {
  auto layer = open_layer();
  // One field for each kind of value and of escape: quotes, a backslash, control characters with
  // and without a short escape, multi-byte text and a broken name. The large number is above the
  // signed 64-bit maximum of about 9.2e18 but fits the unsigned range, so it would show a
  // conversion to a signed type.
  const std::vector<logging::Field> fields = {
      {"quote", "say \"hi\" \\ back"}, {"controls", "a\x01b\bc\fd\ne\rf\tg\x1fh\x7fi"},
      {"wide", "中文 \xF0\x9F\x98\x80 é"},   {"b\xff" "d", "v"},
      {"n", -3},                              {"big", std::uint64_t{18'000'000'000'000'000'000u}},
      {"ok", false},                          {"ratio", 0.25},
      {"none", nullptr},                      {"token", 7},
  };
  // Built by hand because emit fixes the level and the target, and the broken byte in the target
  // is part of the test.
  logging::Event event{logging::Level::Warn, "orvane::t\xfe" "st", "m\"\x02", fields, kStart};
  layer->on_event(event);
  logging::Event bare{logging::Level::Info, "orvane::test", "", {}, kStart};
  layer->on_event(bare);

  const std::string content = read_all(log_path());
  std::size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    const std::size_t newline = content.find('\n', start);
    ASSERT_NE(newline, std::string::npos);
    const std::string line = content.substr(start, newline - start);
    // Parsing sorts the keys, and the dump has no indent, leaves non-ASCII text unescaped and
    // replaces broken UTF-8. Equal text therefore proves key order, spacing and escapes at once.
    EXPECT_EQ(json::parse(line).dump(-1, ' ', false, json::error_handler_t::replace), line);
    start = newline + 1;
  }
  // Nothing follows the second newline, so two events gave exactly two terminated lines.
  EXPECT_EQ(start, content.size());
  auto first = json::parse(content.substr(0, content.find('\n')));
  EXPECT_EQ(first["target"], "orvane::t\uFFFDst");
  EXPECT_EQ(first["fields"]["b\uFFFDd"], "v");
  EXPECT_EQ(first["fields"]["controls"], "a\x01b\bc\fd\ne\rf\tg\x1fh\x7fi");
  EXPECT_EQ(first["fields"]["token"], "[REDACTED_USER_DATA]");
}

// The directories do not exist yet. The topmost one that is created must be private too, not just
// the last.
TEST_F(DiagnosticsLogTest, DirectoryAndFilesArePrivate) {
  dir_ = root_ / "a" / "b" / "logs";
  auto layer = open_layer();
  emit(*layer, "x");
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(log_path()), 0600u);
}

TEST_F(DiagnosticsLogTest, AnExistingLogOpenToOthersIsNarrowedWhenOpened) {
  fs::create_directories(dir_);
  std::ofstream(log_path()) << "";
  fs::permissions(log_path(), static_cast<fs::perms>(0644));
  auto layer = open_layer();
  emit(*layer, "x");
  EXPECT_EQ(mode_of(log_path()), 0600u);
}

// The size is compared before a line is written, and reaching the threshold is enough. One byte
// below it, the line still goes to the old file and takes it past the limit; at the threshold the
// old file moves away unchanged and the new line stands alone.
TEST_F(DiagnosticsLogTest, RotatesAtTheThresholdBeforeTheNextLine) {
  struct Case {
    std::uint64_t size;
    bool rotated;
  };
  for (const auto& c : {Case{diagnostics_log::kRotationThresholdBytes - 1, false},
                        Case{diagnostics_log::kRotationThresholdBytes, true}}) {
    // Removes what the previous case left, above all a backup, which would spoil the check that
    // none exists.
    fs::remove_all(dir_);
    auto layer = open_layer();
    append_file(log_path(), std::string(c.size, 'x'));
    emit(*layer, "after");
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(backup_path()), c.size);
      ASSERT_EQ(lines_of(log_path()).size(), 1u);
      EXPECT_EQ(json::parse(lines_of(log_path())[0])["message"], "message=after");
    } else {
      EXPECT_FALSE(fs::exists(backup_path()));
      EXPECT_GT(fs::file_size(log_path()), c.size);
    }
  }
}

// Goes through two rotations. The first backup holds only "a", and the second replaces it with the
// line "second generation" and the run of "b". Two directory entries at the end show that no older
// generation is kept under another name.
TEST_F(DiagnosticsLogTest, RotatesAtOpeningAndKeepsOneBackup) {
  fs::create_directories(dir_);
  write_file(log_path(), std::string(diagnostics_log::kRotationThresholdBytes, 'a'));
  auto layer = open_layer();  // first rotation, by path
  EXPECT_EQ(fs::file_size(backup_path()), diagnostics_log::kRotationThresholdBytes);
  emit(*layer, "second generation");
  append_file(log_path(), std::string(diagnostics_log::kRotationThresholdBytes, 'b'));
  emit(*layer, "third generation");  // second rotation
  std::string backup = read_all(backup_path());
  EXPECT_NE(backup.find("second generation"), std::string::npos);
  EXPECT_EQ(backup.find("aaaa"), std::string::npos);
  EXPECT_EQ(lines_of(log_path()).size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(DiagnosticsLogTest, FailedReopenAfterRotationIsRetried) {
  auto layer = open_layer();
  emit(*layer, "before");
  // The open file moves away and a directory takes its name: the reopening
  // after the next rotation cannot succeed while it is there.
  fs::rename(log_path(), root_ / "moved.log");
  fs::create_directory(log_path());
  // Brings the file the layer still has open up to the threshold, so that the next event calls for
  // a rotation.
  fs::resize_file(root_ / "moved.log", diagnostics_log::kRotationThresholdBytes);
  emit(*layer, "lost while the path is blocked");
  emit(*layer, "also lost");
  fs::remove(log_path());
  emit(*layer, "after recovery");
  auto lines = lines_of(log_path());
  // One line means that events arriving while the path was blocked are dropped, not kept for
  // later, and that the layer tries to open the file again on a later event.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["message"], "message=after recovery");
}

// The counterpart of the retry after a rotation: when the very first opening fails, here because a
// directory has the log's name, the layer does not try again even once the path is free.
TEST_F(DiagnosticsLogTest, FileThatCannotBeOpenedAtStartStaysClosed) {
  fs::create_directories(log_path());
  auto layer = open_layer();
  emit(*layer, "lost");
  fs::remove(log_path());
  emit(*layer, "still lost");
  EXPECT_FALSE(fs::exists(log_path()));
}

// Without a directory the caller still gets a layer it can use, so it needs no null check; only
// the path is absent.
TEST_F(DiagnosticsLogTest, NoDirectoryMeansNoPathAndNoLines) {
  auto [layer, path] = diagnostics_log::persistent_diagnostics_layer_in(std::nullopt);
  EXPECT_FALSE(path);
  emit(*layer, "nowhere");
}

TEST_F(DiagnosticsLogTest, LinesFromManyThreadsNeverInterleave) {
  auto layer = open_layer();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string text(2000, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) emit(*layer, "m", {{"note", text}});
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = lines_of(log_path());
  // Four threads with 200 events each. The lines together must stay below the rotation threshold,
  // or the current file would hold fewer.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded());
}

// The environment belongs to the whole process, so the three variables are saved before each test
// and restored after it, even if an assertion ends the test early. An empty optional stands for a
// variable that was not set, which is not the same as an empty value.
class LogDirEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ORVANE_DIAGNOSTIC_LOG_DIR", "XDG_DATA_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  static void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LogDirEnvTest, ResolvesTheLogsDirectory) {
  struct Case {
    const char* override_dir;
    const char* data_home;
    const char* home;
    std::optional<fs::path> expected;
  };
  // The override wins and is used exactly as given, unless it is blank. Next comes XDG_DATA_HOME,
  // which is ignored when relative, then HOME with .local/share. With none of them there is no
  // directory.
  const std::vector<Case> cases = {
      {"/var/tmp/logs", nullptr, "/home/u", fs::path("/var/tmp/logs")},
      {" /x/logs ", nullptr, "/home/u", fs::path(" /x/logs ")},  // used with its spaces
      {"   ", nullptr, "/home/u", fs::path("/home/u/.local/share/com.orvanix.desktop/logs")},
      {nullptr, "/data", "/home/u", fs::path("/data/com.orvanix.desktop/logs")},
      {nullptr, "relative", "/home/u", fs::path("/home/u/.local/share/com.orvanix.desktop/logs")},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    set("ORVANE_DIAGNOSTIC_LOG_DIR", c.override_dir);
    set("XDG_DATA_HOME", c.data_home);
    set("HOME", c.home);
    EXPECT_EQ(diagnostics_log::default_log_dir(), c.expected) << (c.override_dir ? c.override_dir : "(unset)");
    auto path = diagnostics_log::default_diagnostics_log_path();
    EXPECT_EQ(path.has_value(), c.expected.has_value());
    if (path) {
      EXPECT_EQ(*path, *c.expected / "orvane-diagnostics.log");
    }
  }
  set("ORVANE_DIAGNOSTIC_LOG_DIR", nullptr);
  set("XDG_DATA_HOME", nullptr);
  set("HOME", nullptr);
  // With no variable set there is no directory to read, and the bundle is an error instead of an
  // empty bundle.
  auto bundle = diagnostics_log::build_system_log_bundle();
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().display(), "诊断日志目录不可用");
}

// Works on files the tests write themselves, without a layer, so it has to create the directory.
class SystemLogBundleTest : public DiagnosticsLogTest {
 protected:
  void SetUp() override {
    DiagnosticsLogTest::SetUp();
    fs::create_directories(dir_);
  }
  // The bundle's lines, after checking its figures against its own content.
  std::vector<json> unpack(const diagnostics_log::SystemLogBundle& bundle) {
    EXPECT_EQ(bundle.encoding, "gzip+base64+jsonl");
    std::string gz = unbase64(bundle.content_base64);
    EXPECT_EQ(gz.size(), bundle.compressed_bytes);
    // The digest covers the compressed bytes, not the text and not the base64 form.
    EXPECT_EQ(sha256_hex(gz), bundle.sha256);
    std::string text = gunzip(gz);
    EXPECT_EQ(text.size(), bundle.source_bytes);
    std::vector<json> lines;
    std::size_t start = 0;
    // Takes only text that ends in a newline. A last line without one would leave start short of
    // the end and fail the check below.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(json::parse(text.substr(start, nl - start)));
    }
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(lines.size(), bundle.line_count);
    return lines;
  }
};

// No files still means a complete gzip stream of zero bytes, so a reader needs no special case.
TEST_F(SystemLogBundleTest, EmptyBundleIsValidGzip) {
  auto bundle = diagnostics_log::build_system_log_bundle_in(dir_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->file_count, 0u);
  EXPECT_EQ(bundle->line_count, 0u);
  EXPECT_EQ(bundle->source_bytes, 0u);
  EXPECT_FALSE(bundle->truncated);
  EXPECT_TRUE(unpack(*bundle).empty());
  EXPECT_EQ(json(*bundle)["encoding"], "gzip+base64+jsonl");
}

// The backup gives three lines: a JSON object, plain text that is wrapped as a message, and an
// empty line that becomes an empty message. The current file adds a fourth, though it has no final
// newline. An object under "url" is replaced as a whole.
TEST_F(SystemLogBundleTest, ReadsBackupFirstAndSanitisesAgain) {
  write_file(backup_path(),
             R"({"message":"old","fields":{"url":{"nested":"x"},"note":"a@b.io"}})"
             "\nplain words /tmp/x\r\n\n");
  write_file(log_path(), R"({"z":1,"a":["https://example.com"]})");
  auto bundle = diagnostics_log::build_system_log_bundle_in(dir_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->file_count, 2u);
  auto lines = unpack(*bundle);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (json{{"message", "old"}, {"fields", {{"url", "[REDACTED_USER_DATA]"}, {"note", "[REDACTED_EMAIL]"}}}}));
  EXPECT_EQ(lines[1], (json{{"message", "plain words [REDACTED_PATH]"}}));  // carriage return dropped
  EXPECT_EQ(lines[2], (json{{"message", ""}}));
  EXPECT_EQ(lines[3], (json{{"a", {"[REDACTED_URL]"}}, {"z", 1}}));
  std::string text = gunzip(unbase64(bundle->content_base64));
  EXPECT_TRUE(text.ends_with(R"({"a":["[REDACTED_URL]"],"z":1})" "\n"));  // keys sorted
}

// One broken byte drops the whole file, which is then missing from the file count too; the other
// file is still read.
TEST_F(SystemLogBundleTest, SkipsFilesThatAreNotUtf8) {
  write_file(backup_path(), "{\"m\":\"\xff\xfe\"}\n");
  write_file(log_path(), "{\"m\":\"ok\"}\n");
  auto bundle = diagnostics_log::build_system_log_bundle_in(dir_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->file_count, 1u);
  EXPECT_EQ(unpack(*bundle), (std::vector<json>{{{"m", "ok"}}}));
}

TEST_F(SystemLogBundleTest, CapsTheUncompressedText) {
  // The cap is 10 MiB; the same rules hold for a cap of ten 1,000-byte lines.
  EXPECT_EQ(diagnostics_log::kBundleCapBytes, 10'485'760u);
  constexpr std::size_t kLine = 1'000;
  constexpr std::uint64_t kCap = 10 * kLine;
  // A line whose serialised form, with its newline, has the given size; its
  // words stay under the text cap, so sanitising leaves them as they are.
  auto line = [](char fill, std::size_t size) {
    // The frame with its newline takes 9 bytes, so a 1,000-byte line carries 991 bytes of words.
    const std::size_t text = size - std::string_view("{\"z\":\"\"}\n").size();
    std::string words;
    while (words.size() < text) words += std::string(1, fill) + " ";
    words.resize(text);
    // Cutting to size could leave a space at the end; a letter there keeps the text the same if
    // its ends are trimmed.
    words.back() = fill;
    return json{{"z", words}}.dump() + "\n";
  };
  std::string a = line('a', kLine);
  ASSERT_EQ(a.size(), kLine);
  std::string nine_a;
  for (int i = 0; i < 9; ++i) nine_a += a;
  write_file(backup_path(), nine_a + a);
  auto exact = diagnostics_log::build_system_log_bundle_in(dir_, kCap);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->source_bytes, kCap);  // ends exactly at the cap: complete
  EXPECT_FALSE(exact->truncated);

  // A line that does not fit ends the backup (the one after it would have
  // fitted); the current file still adds what fits.
  write_file(backup_path(), nine_a + line('b', 2 * kLine) + a);
  write_file(log_path(), "{\"small\":1}\n" + line('c', kLine));
  auto capped = diagnostics_log::build_system_log_bundle_in(dir_, kCap);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->file_count, 2u);
  auto lines = unpack(*capped);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[8]["z"].get<std::string>()[0], 'a');
  EXPECT_EQ(lines[9], (json{{"small", 1}}));
}
