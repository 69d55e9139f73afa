/*
 * Pushes raw stderr text, with the secrets to hide, into fresh captures and reads back what they
 * keep. The tests cover the dependency signal drawn from the captured lines, the cleaning and
 * redaction of each line, and the limits on line length, line count and total size. Each test
 * builds its own captures, so no state passes between them.
 */
#include <gtest/gtest.h>

#include "mcp/sdk_client/stderr_capture.hpp"

namespace orvane::mcp::sdk_client {
namespace {

TEST(McpStderrCapture, DependencySignalOfTheNewestMatchingLine) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::optional<std::string>> signal;  // outer: any signal; inner: the name
  };
  // An empty inner optional still expects a signal, only without a name, as for the scoped package
  // or the 129-character name; std::nullopt expects no signal. With two matching lines the later
  // one wins, so "new" is reported and "old" is not.
  const Case cases[] = {
      {{"Traceback", "ModuleNotFoundError: No module named 'yaml'"}, std::optional<std::string>("yaml")},
      {{"Error: Cannot find module 'express'"}, std::optional<std::string>("express")},
      {{"Error: Cannot find module '@scope/x'"}, std::optional<std::string>()},
      {{"sh: uvx: command not found"}, std::optional<std::string>()},
      {{"code: 'MODULE_NOT_FOUND'"}, std::optional<std::string>()},
      {{"Cannot find module '" + std::string(129, 'a') + "'"}, std::optional<std::string>()},
      {{"No module named 'old'", "Cannot find module 'new'"}, std::optional<std::string>("new")},
      {{"all fine", "listening"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SanitizedStderrCapture capture;
    for (const auto& line : c.lines) capture.push(line + "\n", {});
    auto signal = capture.dependency_signal();
    ASSERT_EQ(signal.has_value(), c.signal.has_value()) << c.lines.back();
    if (!signal) continue;
    EXPECT_EQ(signal->code, "dependency_missing");
    EXPECT_EQ(signal->name, *c.signal) << c.lines.back();
  }
}

TEST(McpStderrCapture, LinesAreCleanedAndRedacted) {
  SanitizedStderrCapture capture;
  const std::vector<std::string> secrets = {"", "s3cr3t-token"};
  capture.push("\x1b[31mtoken=s3cr3t-token\x1b[0m failed\r\n", secrets);
  // The colour code splits the secret in two. Escapes must be removed before secrets are searched
  // for, otherwise neither half would match and both would stay readable.
  capture.push("s3cr3t\x1b[1m-token split by colour\n", secrets);
  // Nothing is left of this line after cleaning, so it is not stored: five pushes give four lines.
  capture.push(" \t\x1b[2K\x07 \n", secrets);
  capture.push("bell\x07 and\x1bX esc\n", {});
  // The secret starts 5 bytes before the 4,096-byte edge: the cut piece goes too.
  std::string cut(4091, 'a');
  cut.append("s3cr3t-token tail\n");
  capture.push(cut, secrets);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "token=[REDACTED] failed");
  EXPECT_EQ(lines[1], "[REDACTED] split by colour");
  EXPECT_EQ(lines[2], "bell andX esc");
  // The mark replaces the whole secret and " tail" is dropped. The kept line is 4,091 + 10 = 4,101
  // bytes, so a mark at the edge may run past 4,096.
  cut.resize(4091);
  cut.append("[REDACTED]");
  EXPECT_EQ(lines[3], cut);
  for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(McpStderrCapture, TailKeepsTheNewestLinesWithinItsBounds) {
  SanitizedStderrCapture by_count;
  for (int i = 0; i < 201; ++i) by_count.push("line " + std::to_string(i) + "\n", {});
  auto lines = by_count.lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 200");

  SanitizedStderrCapture by_bytes;
  // Each line is cut from 10,000 to 4,096 bytes, and 16 of those make 65,536. Of the letters 'a'
  // to 't' the oldest four go, which leaves 'e' first.
  for (int i = 0; i < 20; ++i) {
    std::string line(10001, 'x');
    line.front() = static_cast<char>('a' + i);
    line.back() = '\n';
    by_bytes.push(line, {});
  }
  lines = by_bytes.lines();
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines.front().size(), 4096u);
  EXPECT_EQ(lines.front()[0], 'e');
  EXPECT_EQ(lines.back()[0], 't');
}

}  // namespace
}  // namespace orvane::mcp::sdk_client
