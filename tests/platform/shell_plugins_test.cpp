// The shell's own "plugin:" commands: the dialog's options and answers, the
// completion under the page's own chooser, the
// opener that admits no path, the web-address opener, refusal of every other
// name, the drop target's URI-list reading, and the headless transport's
// scripted dialog answers through the real binary.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_shell.hpp"
#include "platform/shell_plugins.hpp"
#include "support/binary_runner.hpp"
#include "support/shell_client.hpp"

namespace {

namespace plugins = orvane::platform::shell_plugins;
namespace fs = std::filesystem;
using orvane::testing::FakeShell;

// Keeps "never answered" apart from "answered with a refusal", since ok is false in both cases.
struct PluginAnswer {
  bool called = false;
  bool ok = false;
  nlohmann::ordered_json value;
};

// The callback writes into a local variable, so this fits only commands that answer before
// dispatch returns. The checks are EXPECT because an ASSERT cannot be used in a function that
// returns a value.
PluginAnswer call_plugin(FakeShell& shell, std::string_view command, const nlohmann::json& args) {
  PluginAnswer answer;
  const bool handled = plugins::dispatch(shell, command, args, [&](bool ok, nlohmann::ordered_json value) {
    answer.called = true;
    answer.ok = ok;
    answer.value = std::move(value);
  });
  EXPECT_TRUE(handled) << command;
  EXPECT_TRUE(answer.called) << command;
  return answer;
}

TEST(ShellPluginsTest, DialogPassesItsOptionsAndAnswersPathsOrNull) {
  FakeShell shell;
  // One entry for each dialog, in order: two paths come back as an array, the single folder as a
  // bare string, and the empty entry, a cancel, as null.
  shell.open_answers = {{"/home/a/one.txt", "/home/a/two.txt"}, {"/home/a/proj"}, {}};
  auto files = call_plugin(shell, "plugin:dialog|open", {{"options", {{"multiple", true}, {"title", "文件和文件夹"}}}});
  EXPECT_TRUE(files.ok);
  EXPECT_EQ(files.value, nlohmann::ordered_json::array({"/home/a/one.txt", "/home/a/two.txt"}));
  auto folder = call_plugin(shell, "plugin:dialog|open", {{"options", {{"directory", true}, {"title", "添加本地项目"}}}});
  EXPECT_EQ(folder.value, "/home/a/proj");
  // The options may be missing altogether; the request then has multiple off, as checked below.
  auto cancelled = call_plugin(shell, "plugin:dialog|open", nlohmann::json::object());
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  ASSERT_EQ(shell.open_requests.size(), 3u);
  EXPECT_TRUE(shell.open_requests[0].multiple);
  EXPECT_FALSE(shell.open_requests[0].directory);
  EXPECT_EQ(shell.open_requests[0].title, "文件和文件夹");
  EXPECT_TRUE(shell.open_requests[1].directory);
  EXPECT_FALSE(shell.open_requests[2].multiple);
  // Options of the wrong type are refused, not treated as missing.
  EXPECT_FALSE(call_plugin(shell, "plugin:dialog|open", {{"options", "folder"}}).ok);
}

TEST(ShellPluginsTest, SaveDialogPassesNameAndFiltersAndAnswersThePathOrNull) {
  FakeShell shell;
  shell.save_answers = {std::filesystem::path("/home/a/memory.json"), std::nullopt};
  // The filters mix good and bad input. "JSON" keeps json and loses "../x" and the empty text,
  // "none" has only "*" and so nothing left, and "bad" is not an object at all.
  const nlohmann::json options = {
      {"title", "备份记忆"},
      {"defaultName", "orvane-memory.json"},
      {"filters", {{{"name", "JSON"}, {"extensions", {"json", "../x", ""}}}, {{"name", "none"}, {"extensions", {"*"}}}, "bad"}}};
  auto chosen = call_plugin(shell, "plugin:dialog|save", {{"options", options}});
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.value, "/home/a/memory.json");
  auto cancelled = call_plugin(shell, "plugin:dialog|save", {{"options", options}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  ASSERT_EQ(shell.save_requests.size(), 2u);
  EXPECT_EQ(shell.save_requests[0].title, "备份记忆");
  EXPECT_EQ(shell.save_requests[0].default_name, "orvane-memory.json");
  // Only plain extensions pass; a filter left without one is dropped.
  using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Of the three entries given, one survives, with one of its three extensions.
  EXPECT_EQ(shell.save_requests[0].filters, (Filters{{"JSON", {"json"}}}));
  EXPECT_FALSE(call_plugin(shell, "plugin:dialog|save", {{"options", 3}}).ok);
}

// A dialog shows no text longer than a page text may be: the call is refused
// and no dialog opens.
TEST(ShellPluginsTest, DialogTextsOverTheirBoundAreRefusedAndNoDialogOpens) {
  FakeShell shell;
  // 10 << 20 is 10,485,760 characters, far over the bound, while the text of 4096 below must still
  // pass.
  const std::string huge(10 << 20, 't');
  const std::string longest(4096, 't');
  struct Case {
    std::string_view command;
    nlohmann::json options;
    bool ok;
  };
  const Case cases[] = {
      {"plugin:dialog|open", {{"title", huge}}, false},
      {"plugin:dialog|save", {{"title", huge}}, false},
      {"plugin:dialog|save", {{"defaultName", huge}}, false},
      {"plugin:dialog|open", {{"title", longest}}, true},
      {"plugin:dialog|save", {{"defaultName", longest}}, true},
  };
  for (const auto& c : cases) {
    auto answer = call_plugin(shell, c.command, {{"options", c.options}});
    // Prints the size of the options and not their text, which would put ten million characters
    // into a failure message.
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.options.dump().size();
    if (!c.ok) {
      EXPECT_EQ(answer.value["code"], "OVX-FILE-4003");
    }
  }
  // Two of the five cases are accepted, one open and one save, so a total above two means that a
  // refused call still reached the shell.
  EXPECT_EQ(shell.open_requests.size() + shell.save_requests.size(), 2u) << "a refused dialog was opened";
  // A filter whose name is over the bound is dropped like any malformed filter.
  call_plugin(shell, "plugin:dialog|save", {{"options", {{"filters", {{{"name", huge}, {"extensions", {"json"}}}}}}}});
  // One request comes from the accepted save in the loop and one from the call above: the bad
  // filter is dropped but the dialog still opens.
  ASSERT_EQ(shell.save_requests.size(), 2u);
  EXPECT_TRUE(shell.save_requests[1].filters.empty());
}

// The page's answer to a save dialog the back end opened: a path is taken only
// as a native dialog would give it; any other answer cancels the dialog.
TEST(ShellPluginsTest, PageAnswerToASaveDialogTakesOnlyWhatANativeDialogCouldGive) {
  const fs::path dir = orvane::testing::unique_temp_dir("save-answer");
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "old.json") << "{}";
  // The link's target is a file that is accepted under its own name, so a refusal of the link is
  // due to the link itself.
  fs::create_symlink(dir / "old.json", dir / "link.json");
  struct Case {
    std::string path;
    bool taken;
  };
  // Only a new name in an existing folder and an existing regular file are taken. The length 10
  // keeps the null byte and the ".json" after it inside the string. The last path has 5001
  // characters, more than the 4096 bytes Linux allows for a path.
  const std::vector<Case> cases = {
      {(dir / "new.json").string(), true},
      {(dir / "old.json").string(), true},  // an overwrite the page confirmed
      {"new.json", false},
      {(dir / "folder" / ".." / "new.json").string(), false},
      {(dir / "folder").string(), false},
      {(dir / "folder").string() + "/", false},
      {(dir / "missing" / "new.json").string(), false},
      {(dir / "link.json").string(), false},
      {dir.string() + std::string("/new\0.json", 10), false},
      {"/" + std::string(5000, 'a'), false},
  };
  // Counted up before use, so the ids start at 1; an id of 0 is refused, as the bad answers below
  // show.
  std::uint64_t request = 0;
  for (const auto& c : cases) {
    // A new shell for each case, so exactly one recorded answer belongs to the path under test.
    FakeShell shell;
    shell.waiting_saves = {++request};
    const std::string& path = c.path;
    auto answer = call_plugin(shell, "plugin:dialog|answer", {{"id", request}, {"path", path}});
    EXPECT_EQ(answer.ok, c.taken) << c.path;
    ASSERT_EQ(shell.save_page_answers.size(), 1u) << c.path;
    EXPECT_EQ(shell.save_page_answers[0].first, request);
    // A refused path still settles the dialog: the shell is given an empty answer, which means
    // cancel, while the page's own call fails. The back end is thus not left waiting for a better
    // path.
    EXPECT_EQ(shell.save_page_answers[0].second, c.taken ? std::optional<fs::path>(path) : std::nullopt) << c.path;
    if (c.taken) {
      EXPECT_EQ(answer.value, true);
    }
  }
  FakeShell shell;
  shell.waiting_saves = {7};
  auto cancelled = call_plugin(shell, "plugin:dialog|answer", {{"id", 7}, {"path", nullptr}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, true);
  EXPECT_EQ(shell.save_page_answers.back().second, std::nullopt);
  // A dialog already answered (by another page) waits no more.
  EXPECT_EQ(call_plugin(shell, "plugin:dialog|answer", {{"id", 7}, {"path", nullptr}}).value, false);
  // The id is missing, zero, negative or a string. Each is refused before the shell hears of it.
  for (const auto& bad : {nlohmann::json{{"path", nullptr}}, nlohmann::json{{"id", 0}}, nlohmann::json{{"id", -1}},
                          nlohmann::json{{"id", "7"}}})
    EXPECT_FALSE(call_plugin(shell, "plugin:dialog|answer", bad).ok) << bad.dump();
  // The two are the cancel and the late answer after it, which the fake records although its
  // result was false.
  EXPECT_EQ(shell.save_page_answers.size(), 2u) << "an answer without a request's id touches no dialog";
  fs::remove_all(dir);
}

// The completion under the page's own chooser: what the typed path is, and
// the entries of its folder that start with its last part (case aside),
// folders first; hidden ones once a "." is typed; folders only when asked.
TEST(ShellPluginsTest, BrowseCompletesATypedPathWithTheEntriesOfItsFolder) {
  // The names differ in case on purpose: Docs, data and Data.csv all have to match a typed "d".
  const fs::path dir = orvane::testing::unique_temp_dir("browse");
  fs::create_directories(dir / "Docs");
  fs::create_directories(dir / "data");
  fs::create_directories(dir / ".hidden");
  std::ofstream(dir / "notes.txt") << "x";
  std::ofstream(dir / "Data.csv") << "x";
  FakeShell shell;
  auto browse = [&](const std::string& path, bool directory) {
    auto answer = call_plugin(shell, "plugin:dialog|browse", {{"path", path}, {"directory", directory}});
    EXPECT_TRUE(answer.ok) << path << answer.value.dump();
    return answer.value;
  };
  // Puts a slash after folder names, so one string in the expected lists shows both the name and
  // the kind.
  auto names = [](const nlohmann::ordered_json& answer) {
    std::vector<std::string> out;
    for (const auto& entry : answer["entries"]) out.push_back(entry["name"].get<std::string>() + (entry["directory"] ? "/" : ""));
    return out;
  };
  const std::string root = dir.string();
  struct Case {
    std::string typed;
    bool directory;
    std::string kind;
    std::vector<std::string> entries;
  };
  // With "/d" the kind is none, because nothing is called exactly "d", yet three entries match.
  // With "/." the path is the folder itself, while the dot as last part brings up the hidden
  // entry. With Docs/../notes.txt the kind is still file, but the list is empty because only
  // folders were asked for. Docs stands before data, as in byte order, although matching ignores
  // case.
  const std::vector<Case> cases = {
      {root + "/", false, "directory", {"Docs/", "data/", "Data.csv", "notes.txt"}},
      {root + "/", true, "directory", {"Docs/", "data/"}},
      {root + "/d", false, "none", {"Docs/", "data/", "Data.csv"}},
      {root + "/.", false, "directory", {".hidden/"}},
      {root + "/notes.txt", false, "file", {"notes.txt"}},
      {root + "/Docs/../notes.txt", true, "file", {}},
      {root + "/missing/x", false, "none", {}},
  };
  for (const auto& c : cases) {
    auto answer = browse(c.typed, c.directory);
    EXPECT_EQ(answer["kind"], c.kind) << c.typed;
    EXPECT_EQ(names(answer), c.entries) << c.typed;
  }
  // The ".." is resolved in both answers. The path loses its closing slash, while the folder,
  // whose entries are listed, keeps one.
  auto normal = browse(root + "/Docs/../data/", false);
  EXPECT_EQ(normal["path"], root + "/data");
  EXPECT_EQ(normal["folder"], root + "/data/");
  // Each entry carries its full path, so "Do" leads straight to the path of Docs.
  EXPECT_EQ(browse(root + "/Do", false)["entries"][0]["path"], root + "/Docs");
  // In turn: a relative path, a path with a null byte (length 4 keeps it), a path that is a
  // number, and a directory flag that is not a boolean.
  for (const nlohmann::json& bad : {nlohmann::json{{"path", "relative/x"}}, nlohmann::json{{"path", std::string("/a\0b", 4)}},
                                    nlohmann::json{{"path", 3}}, nlohmann::json{{"path", "/"}, {"directory", "yes"}}}) {
    EXPECT_FALSE(call_plugin(shell, "plugin:dialog|browse", bad).ok) << bad.dump();
  }
  fs::remove_all(dir);
}

TEST(ShellPluginsTest, OpenerAdmitsNoPathAndOtherNamesAreRefused) {
  FakeShell shell;
  // /tmp exists on the machine and is refused with the same code as the others, so the answer does
  // not depend on what the path names.
  for (const char* path : {"/home/a/report.pdf", "/tmp", "relative.txt", ""}) {
    auto answer = call_plugin(shell, "plugin:opener|open_path", {{"path", path}});
    EXPECT_FALSE(answer.ok) << path;
    EXPECT_EQ(answer.value["code"], "OVX-FILE-4001") << path;
  }
  // The refusal comes before the shell is asked to open anything.
  EXPECT_TRUE(shell.opened_paths.empty());
  // Every name with the plugin: prefix counts as handled, even an unknown one or the bare prefix:
  // call_plugin checks that dispatch returned true, and the page gets an error.
  for (const char* name : {"plugin:window|start_dragging", "plugin:fs|read_file", "plugin:shell|execute", "plugin:"}) {
    auto answer = call_plugin(shell, name, nlohmann::json::object());
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value["code"], "OVX-CORE-9001") << name;
  }
  // A name without the prefix is left to the caller. Dispatch returns false and must not answer,
  // or the command could be answered twice.
  bool answered = false;
  EXPECT_FALSE(plugins::dispatch(shell, "get_app_info", {}, [&](bool, nlohmann::ordered_json) { answered = true; }));
  EXPECT_FALSE(answered);
}

TEST(ShellPluginsTest, ShellOpensOnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool handed_over;
  };
  // The scheme is compared without regard to case, a scheme with nothing after it is refused, and
  // so is an address with a line break in it.
  const Case cases[] = {
      {"https://example.com/a?b=c", true}, {"HTTP://example.com", true},   {"mailto:a@example.com", true},
      {"tel:+86123", true},                {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},           {"smb://host/share", false},    {"https:", false},
      {"mailto:", false},                  {"http://a\nb", false},         {"vscode://open", false},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    shell.accepted_schemes = {"https", "HTTP"};
    auto answer = call_plugin(shell, "plugin:shell|open", {{"path", c.url}});
    // For an admitted address only the attempt is checked, not the result, since the schemes set
    // above include neither mailto nor tel.
    EXPECT_EQ(shell.tried_urls.size(), c.handed_over ? 1u : 0u) << c.url;
    // The predicate must agree with the command for every address, so it too says yes to mailto
    // and tel.
    EXPECT_EQ(plugins::is_web_address(c.url), c.handed_over) << c.url;
    if (!c.handed_over) {
      EXPECT_EQ(answer.value["code"], "OVX-FILE-4001") << c.url;
    }
  }
  // This shell has no accepted scheme, so an address that passes the check still fails to open,
  // and the page must be told.
  FakeShell refused;
  auto failed = call_plugin(refused, "plugin:shell|open", {{"path", "https://example.com"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(call_plugin(refused, "plugin:shell|open", {{"path", 5}}).ok);
}

TEST(ShellPluginsTest, UriListGivesAbsoluteLocalPaths) {
  // Seven lines give three paths. The comment, the blank line, the web address and the plain text
  // are skipped. Both line endings work, spaces around a line are cut, %20 becomes a space, the
  // six escaped bytes become two UTF-8 characters, and the closing slash of the folder stays.
  const std::string list =
      "# dragged from the file manager\r\n"
      "file:///home/a/My%20Docs/report.pdf\r\n"
      "file:///home/a/%E6%95%B0%E6%8D%AE.xlsx\n"
      "https://example.com/x.pdf\n"
      "\n"
      "  file:///tmp/folder/  \n"
      "not a uri\n";
  EXPECT_EQ(plugins::paths_from_uri_list(list),
            (std::vector<fs::path>{"/home/a/My Docs/report.pdf", "/home/a/数据.xlsx", "/tmp/folder/"}));
  EXPECT_TRUE(plugins::paths_from_uri_list("").empty());
  auto payload = plugins::file_drop_payload("drop", {"/home/a/x.txt"});
  // Comparing the text also fixes the order of the keys, type before paths, which a comparison of
  // JSON objects would let pass.
  EXPECT_EQ(payload.dump(), R"({"type":"drop","paths":["/home/a/x.txt"]})");
}

TEST(ShellPluginsTest, HeadlessDialogAnswersComeFromTheScriptedFile) {
  const fs::path dir = orvane::testing::unique_temp_dir("open-answers");
  const fs::path answers = dir / "answers.txt";
  // One line answers one dialog, with tabs between paths. The empty second line is a cancel, and
  // the third gives the folder.
  std::ofstream(answers) << "/home/a/one.txt\t/home/a/two words.txt\n\n/home/a/proj\n";
  auto env = orvane::testing::headless_env(dir);
  env["ORVANE_HEADLESS_OPEN_ANSWERS"] = answers.string();
  {
    // The inner block ends the page's socket and the run before their folder is removed.
    orvane::testing::BinaryRun run(dir, {}, env);
    auto url = orvane::testing::shell_url(run);
    ASSERT_TRUE(url) << run.err();
    orvane::testing::ShellSocket page(*url, url->token, url->origin());
    ASSERT_TRUE(page.connected);
    auto several = page.invoke(1, "plugin:dialog|open", {{"options", {{"multiple", true}}}});
    EXPECT_EQ(several["value"], nlohmann::json::array({"/home/a/one.txt", "/home/a/two words.txt"}));
    auto cancelled = page.invoke(2, "plugin:dialog|open", {{"options", {{"multiple", true}}}});
    EXPECT_EQ(cancelled["kind"], "resolve");
    EXPECT_TRUE(cancelled["value"].is_null());
    EXPECT_EQ(page.invoke(3, "plugin:dialog|open", {{"options", {{"directory", true}}}})["value"], "/home/a/proj");
    // The three lines are used up by now, and a dialog past the end of the file counts as
    // cancelled.
    EXPECT_TRUE(page.invoke(4, "plugin:dialog|open", nlohmann::json::object())["value"].is_null());
    EXPECT_EQ(page.invoke(5, "plugin:opener|open_path", {{"path", "/tmp"}})["kind"], "reject");
  }
  fs::remove_all(dir);
}

// Without scripted answers the headless shell asks its pages: every page is
// sent the request, the first answer counts and every page hears it closed.
TEST(ShellPluginsTest, HeadlessSaveDialogIsDrawnByThePagesAndTheFirstAnswerCounts) {
  const fs::path dir = orvane::testing::unique_temp_dir("save-pages");
  auto env = orvane::testing::headless_env(dir);
  orvane::testing::BinaryRun run(dir, {}, env);
  auto url = orvane::testing::shell_url(run);
  ASSERT_TRUE(url) << run.err();
  orvane::testing::ShellSocket asking(*url, url->token, url->origin());
  orvane::testing::ShellSocket other(*url, url->token, url->origin());
  ASSERT_TRUE(asking.connected && other.connected);
  // The second page is in the set once it answers a command.
  ASSERT_EQ(other.invoke(1, "plugin:dialog|browse", {{"path", dir.string() + "/"}})["kind"], "resolve");
  // Drops every other message on the way to the named event, so it must not be used while a reply
  // that matters may still be waiting on that socket.
  auto next_event = [](orvane::testing::ShellSocket& page, std::string_view name) {
    for (;;) {
      auto msg = page.read();
      if (msg.value("kind", "") == "event" && msg.value("event", "") == name) return msg["payload"];
    }
  };
  // Only writes the call and does not wait. Its reply comes after the dialog is answered, and this
  // same thread has to give that answer, so waiting here would never end.
  const auto export_file = [&](int id, const std::string& name) {
    const nlohmann::json file = {{"filename", name}, {"bytesBase64", "JVBERi0="}};
    asking.write(nlohmann::json{{"kind", "invoke"}, {"id", id}, {"cmd", "export_save_files"}, {"args", {{"files", {file}}}}}.dump());
  };
  int closed_seen = 0;
  // Waits for the reply to one call and counts the close events it passes, which next_event would
  // drop without a trace.
  auto answered = [&](int id) {
    for (;;) {
      auto msg = asking.read();
      if (msg.value("event", "") == "shell:save-dialog-closed") ++closed_seen;
      if (msg.contains("id") && msg["id"] == id) return msg;
    }
  };

  export_file(10, "report.pdf");
  // Read from the page that did not ask, which shows that the request goes to every page. The
  // default name is the file's own, and the filter below follows from its pdf ending.
  auto request = next_event(other, "shell:save-dialog");
  EXPECT_EQ(request["defaultName"], "report.pdf");
  EXPECT_EQ(request["filters"], nlohmann::json::parse(R"([{"name":"PDF","extensions":["pdf"]}])"));
  // Both pages see the same id, so either one can answer the dialog.
  EXPECT_EQ(next_event(asking, "shell:save-dialog")["id"], request["id"]);
  // Differs from the suggested report.pdf, so the file found below proves that the page's path was
  // used.
  const std::string target = (dir / "chosen.pdf").string();
  // The close is sent from the thread that waited for the answer, so it may
  // reach the answering page before or after the answer of its own call.
  other.write(nlohmann::json{{"kind", "invoke"}, {"id", 2}, {"cmd", "plugin:dialog|answer"},
                             {"args", {{"id", request["id"]}, {"path", target}}}}
                  .dump());
  // Filled in whichever order the two messages arrive; the loop ends once both are there.
  std::optional<nlohmann::json> taken, closed;
  while (!taken || !closed) {
    auto msg = other.read();
    if (msg.value("event", "") == "shell:save-dialog-closed") closed = msg["payload"];
    if (msg.contains("id") && msg["id"] == 2) taken = msg;
  }
  EXPECT_EQ((*taken)["value"], true);
  EXPECT_EQ((*closed)["id"], request["id"]);
  EXPECT_EQ(answered(10)["value"], true);
  // The count is taken while answered(10) reads towards its reply, so a close arriving after the
  // reply would not be in it.
  EXPECT_EQ(closed_seen, 1) << "the page that asked hears it closed, before the answer";
  // Read only after the export has answered true, when the file has been written. Its text is the
  // decoded form of bytesBase64.
  std::ifstream written(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "%PDF-");
  // Answered already: a late answer from the other page changes nothing.
  EXPECT_EQ(asking.invoke(3, "plugin:dialog|answer", {{"id", request["id"]}, {"path", nullptr}})["value"], false);

  // A cancel, and an answer no dialog could give, both leave nothing saved.
  for (const nlohmann::json& path : {nlohmann::json(nullptr), nlohmann::json(dir.string())}) {
    // Both rounds can use id 11, because answered(11) takes the first reply off the socket before
    // the second call is sent.
    export_file(11, "again.pdf");
    auto again = next_event(other, "shell:save-dialog");
    // Each dialog has an id of its own, so a late answer to the first one cannot settle this one.
    EXPECT_NE(again["id"], request["id"]);
    // The reply is not checked, since it differs between the rounds: the cancel is accepted, while
    // the folder path is refused.
    other.invoke(4, "plugin:dialog|answer", {{"id", again["id"]}, {"path", path}});
    // An export that ends without a file answers false and not an error, whichever way the dialog
    // was cancelled.
    EXPECT_EQ(answered(11)["value"], false) << path.dump();
  }
  fs::remove_all(dir);
}

}  // namespace
