// The six Office tools through the registry of a real start, with the
// OfficeCLI stand-in as the verified runtime: formats, the parse cache, new
// copies only, the officecli pass-through and the batch edit's checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "support/scoped_env.hpp"
#include "tools/tool_plugins/tool_plugins_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace tp = orvane::tools::tool_plugins;
using nlohmann::json;
using orvane::office_runtime::testing::read;
using orvane::office_runtime::testing::write;
using Env = orvane::testing::ScopedEnv;
using Runs = std::vector<std::string>;

using tp::testing::kOutsideProject;
const std::string kNewCopy = "非法输入: office_output_must_be_new_copy";

class OfficeToolTest : public tp::testing::ToolPluginsFixture {
 protected:
  // The base SetUp has to come first, since it prepares the project that the canonical root and
  // the default source report.docx depend on. Root is canonical because answers and logged command
  // lines are compared as exact text.
  void SetUp() override {
    ToolPluginsFixture::SetUp();
    install_officecli();
    root = fs::canonical(project);
    write(project / "report.docx", "report\n");
  }
  // Only joins the names, so it also serves for outputs that must not exist yet. An empty name
  // gives the root with a trailing slash.
  std::string in_project(const std::string& name) { return (root / name).string(); }
  // A folder that does not exist gives an empty list, where a directory_iterator would throw.
  // Subfolders are listed too, and the order is unspecified, so callers check counts or emptiness
  // and not positions.
  std::vector<fs::path> cache_files(const std::string& folder) {
    std::vector<fs::path> files;
    if (fs::exists(cache_dir / folder))
      for (const auto& entry : fs::directory_iterator(cache_dir / folder)) files.push_back(entry.path());
    return files;
  }
  fs::path root;
};

TEST_F(OfficeToolTest, OnlyModernFormatsInsideProjectsAreRead) {
  // The upper-case extension is accepted as pptx. The old .ppt has an error code of its own, while
  // .txt and a name with no extension share the general one.
  write(project / "Deck.PPTX", "deck");
  write(project / "old.ppt", "old");
  write(project / "notes.txt", "n");
  write(project / "README", "r");
  write(outside / "other.docx", "o");
  EXPECT_EQ(call_ok("orvane.office.inspect", {{"path", in_project("Deck.PPTX")}})["result"],
            (json{{"mode", "outline"}, {"document", "Deck.PPTX"}}));
  EXPECT_EQ(call_error("orvane.office.inspect", {{"path", in_project("old.ppt")}}),
            "非法输入: legacy_office_format_unsupported");
  EXPECT_EQ(call_error("orvane.office.validate", {{"path", in_project("notes.txt")}}),
            "非法输入: office_format_unsupported");
  EXPECT_EQ(call_error("orvane.office.validate", {{"path", in_project("README")}}), "非法输入: office_format_unsupported");
  EXPECT_EQ(call_error("orvane.office.inspect", {{"path", (outside / "other.docx").string()}}), kOutsideProject);
  EXPECT_EQ(call_error("orvane.office.inspect", {{"path", "  "}}), "非法输入: 缺少 path");
  EXPECT_TRUE(call_error("orvane.office.inspect", {{"path", in_project("missing.docx")}}).starts_with("IO 错误: "));
  // Seven refused calls left no trace: one run is logged, for the accepted file. It also shows
  // that outline is the mode when none is given.
  EXPECT_EQ(officecli_runs(), (Runs{"view " + in_project("Deck.PPTX") + " outline --json"}));
}

TEST_F(OfficeToolTest, TheParseCacheAnswersAnUnchangedFileWithoutARun) {
  const json args = {{"path", in_project("report.docx")}, {"mode", "text"}};
  auto first = call_ok("orvane.office.inspect", args);
  EXPECT_EQ(first["cacheHit"], false);
  EXPECT_EQ(first["engineVersion"], "1.0.141");
  // Reading the run log also empties it, so each check sees just the runs since the previous one.
  // The empty log after the second call therefore proves that it started no process.
  EXPECT_EQ(officecli_runs().size(), 1u);
  auto second = call_ok("orvane.office.inspect", args);
  // A hit repeats the stored result and reports 0 ms.
  EXPECT_EQ(second, (json{{"result", first["result"]}, {"elapsedMs", 0}, {"cacheHit", true}, {"engineVersion", "1.0.141"}}));
  EXPECT_TRUE(officecli_runs().empty());
  EXPECT_EQ(logs->with_message("Office parse cache reused").size(), 1u);

  // The content stays the same and only the time moves, so the modification time must be part of
  // what identifies an entry. Setting it 5 seconds ahead avoids relying on a clock tick between
  // two quick writes.
  fs::last_write_time(root / "report.docx", fs::last_write_time(root / "report.docx") + std::chrono::seconds(5));
  EXPECT_EQ(call_ok("orvane.office.inspect", args)["cacheHit"], false) << "touched: a miss";
  // "Stats" runs the outline view but keeps its own entry.
  auto stats = call_ok("orvane.office.inspect", {{"path", in_project("report.docx")}, {"mode", "Stats"}});
  EXPECT_EQ(stats["cacheHit"], false);
  // The default outline misses although "Stats" has just run the same view: the entry follows the
  // mode as requested, not the view that was run.
  EXPECT_EQ(call_ok("orvane.office.inspect", {{"path", in_project("report.docx")}})["cacheHit"], false);
  EXPECT_EQ(officecli_runs(), (Runs{"view " + in_project("report.docx") + " text --json",
                                    "view " + in_project("report.docx") + " outline --json",
                                    "view " + in_project("report.docx") + " outline --json"}));
  auto entries = cache_files("office-runtime/parse");
  // Text before the touch, text after it, Stats and outline make four. The entry for the old
  // modification time is left in place, not replaced.
  EXPECT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) EXPECT_EQ(entry.extension(), ".json");

  // A corrupt entry is a miss and is written again.
  for (const auto& entry : entries) write(entry, "{half");
  // Broken JSON is not passed on to the caller. The first call runs again and rewrites its entry,
  // so the second one hits.
  EXPECT_EQ(call_ok("orvane.office.inspect", args)["cacheHit"], false);
  EXPECT_EQ(call_ok("orvane.office.inspect", args)["cacheHit"], true);
}

TEST_F(OfficeToolTest, ACacheThatCannotBeWrittenDoesNotFailTheInspect) {
  // A plain file at the folder's path makes creating the folder fail. The inspect still answers,
  // and the lost entry shows only as one log message.
  fs::create_directories(cache_dir / "office-runtime");
  write(cache_dir / "office-runtime" / "parse", "a file where the folder goes");
  auto result = call_ok("orvane.office.inspect", {{"path", in_project("report.docx")}});
  EXPECT_EQ(result["cacheHit"], false);
  EXPECT_EQ(result["result"]["mode"], "outline");
  EXPECT_EQ(logs->with_message("Office parse cache not written").size(), 1u);

  // Now the cache root itself points at a regular file. Unlike a parse folder that cannot be
  // written, this fails the call with a code of its own.
  Env no_cache{"XDG_CACHE_HOME", (root / "report.docx").string()};
  EXPECT_TRUE(call_error("orvane.office.inspect", {{"path", in_project("report.docx")}})
                  .starts_with("office_runtime_cache_unavailable: "));
}

TEST_F(OfficeToolTest, RenderWritesOnlyNewCopiesAndRemovesAFailedOne) {
  write(project / "deck.pptx", "deck");
  write(project / "taken.html", "keep");
  const std::string source = in_project("report.docx");
  // An output that exists is refused even when it is the source itself. The checks after these
  // refusals show that no process ran and that the old content is intact.
  EXPECT_EQ(call_error("orvane.office.render", {{"path", source}, {"outputPath", in_project("taken.html")}}), kNewCopy);
  EXPECT_EQ(call_error("orvane.office.render", {{"path", source}, {"outputPath", source}}), kNewCopy);
  // The link's target is never created, so a test for existence that follows links would call the
  // name free. The refusal has to come from resolving the link and gating where it leads.
  fs::create_symlink(outside / "elsewhere.html", project / "link.html");
  EXPECT_EQ(call_error("orvane.office.render", {{"path", source}, {"outputPath", in_project("link.html")}}),
            kOutsideProject)
      << "a link out of the project is no way out";
  EXPECT_EQ(call_error("orvane.office.render", {{"path", source}, {"outputPath", in_project("o.svg")}, {"format", "svg"}}),
            "非法输入: office_render_svg_requires_pptx");
  EXPECT_EQ(call_error("orvane.office.render", {{"path", source}, {"outputPath", (outside / "o.html").string()}}),
            kOutsideProject);
  EXPECT_TRUE(officecli_runs().empty());
  EXPECT_EQ(read(project / "taken.html"), "keep");

  // The format is compared by exact case: "SVG" is not svg, so the docx is rendered as HTML
  // instead of failing as an SVG request for a document that is not a pptx.
  auto html = call_ok("orvane.office.render", {{"path", source}, {"outputPath", in_project("r.html")}, {"format", "SVG"}});
  EXPECT_EQ(html["outputPath"], in_project("r.html"));
  EXPECT_EQ(html["bytes"], fs::file_size(root / "r.html"));
  {
    Env stdout_svg{"FAKE_OFFICECLI_SVG_STDOUT", "1"};
    auto svg = call_ok("orvane.office.render",
                       {{"path", in_project("deck.pptx")}, {"outputPath", in_project("d.svg")}, {"format", "svg"}});
    EXPECT_EQ(read(root / "d.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>Slide 1</text></svg>\n");
    EXPECT_EQ(svg["bytes"], fs::file_size(root / "d.svg"));
  }
  EXPECT_EQ(officecli_runs(), (Runs{"view " + source + " html --out " + in_project("r.html"),
                                    "view " + in_project("deck.pptx") + " svg --out " + in_project("d.svg")}));
  {
    Env failing{"FAKE_OFFICECLI_EXIT", "1"};
    Env stderr_text{"FAKE_OFFICECLI_STDERR", "renderer crashed"};
    EXPECT_EQ(call_error("orvane.office.render", {{"path", source}, {"outputPath", in_project("f.html")}}),
              "office_render_failed: renderer crashed");
  }
  // Left behind, the failed output would make the next call fail as an existing file. The retry
  // below works because the two failure variables ended with their block.
  EXPECT_FALSE(fs::exists(root / "f.html")) << "a retry with the same output can succeed";
  EXPECT_EQ(call_ok("orvane.office.render", {{"path", source}, {"outputPath", in_project("f.html")}})["outputPath"],
            in_project("f.html"));
}

TEST_F(OfficeToolTest, ValidateAndRouteAnswerAfterThePreparedRuntime) {
  write(project / "bad.docx", "ERROR one\nERROR two\n");
  EXPECT_EQ(call_ok("orvane.office.validate", {{"path", in_project("bad.docx")}})["result"],
            (json{{"errors", {"e0", "e1"}}}));
  EXPECT_EQ(officecli_runs(), (Runs{"validate " + in_project("bad.docx") + " --json"}));
  {
    // A validator that answers in plain text and exits with 1 still gives a successful call: its
    // output is kept under raw and the exit code becomes success false.
    Env text_form{"FAKE_OFFICECLI_VALIDATE_FORM", "text"};
    Env failing{"FAKE_OFFICECLI_EXIT", "1"};
    EXPECT_EQ(call_ok("orvane.office.validate", {{"path", in_project("bad.docx")}})["result"],
              (json{{"raw", "2 errors\n"}, {"success", false}}));
  }
  // The request meets the Python writer's conditions with 30 items, but readiness is taken from
  // the installed components, so it is routed to officecli.
  auto route = call_ok("orvane.office.route",
                       {{"format", "docx"}, {"operation", "bulk_template"}, {"hasTemplate", true}, {"itemCount", 30}});
  EXPECT_EQ(route["pythonOfficeReady"], false) << "no doc-ai component installed";
  EXPECT_EQ(route["officecliVersion"], "1.0.141");
  EXPECT_EQ(route["engine"], "officecli");
}

TEST_F(OfficeToolTest, OfficecliPassesItsArgumentsThroughAndGatesOnlyItsFolder) {
  // The folder lies inside the project but is a file, so it fails as a working directory. The
  // second case is a real folder outside and fails at the gate. Neither starts a process.
  EXPECT_EQ(call_error("orvane.office.officecli", {{"command", "view a.docx"}, {"cwd", in_project("report.docx")}}),
            "非法输入: office_runtime_working_directory_invalid");
  EXPECT_EQ(call_error("orvane.office.officecli", {{"command", "view a.docx"}, {"cwd", outside.string()}}),
            kOutsideProject);
  EXPECT_TRUE(officecli_runs().empty());
  {
    Env exit_three{"FAKE_OFFICECLI_EXIT", "3"};
    Env stderr_text{"FAKE_OFFICECLI_STDERR", "warned"};
    // The folder is trimmed before use. Exit code 3 does not fail the tool call: success false,
    // the code and both streams go back to the caller, who has to look at them.
    auto run = call_ok("orvane.office.officecli",
                       {{"command", "officecli view report.docx text --json"}, {"cwd", " " + in_project("") + " "}});
    EXPECT_EQ(run["success"], false);
    EXPECT_EQ(run["exitCode"], 3);
    EXPECT_EQ(run["stdout"], "{\"mode\":\"text\",\"document\":\"report.docx\"}\n") << "relative to the folder";
    EXPECT_EQ(run["stderr"], "warned");
    EXPECT_EQ(run["engineVersion"], "1.0.141");
  }
  auto unknown = call_ok("orvane.office.officecli", {{"argv", {"frobnicate", "/etc/passwd"}}, {"cwd", "  "}});
  EXPECT_EQ(unknown["exitCode"], 64);
  EXPECT_EQ(officecli_runs(), (Runs{"view report.docx text --json", "frobnicate /etc/passwd"}));

  // Against a stand-in that answers after 2 s, all calls at once: only a whole
  // number of seconds is a deadline, anything else the 60-second default.
  Env slow{"FAKE_OFFICECLI_SLEEP", "2"};
  struct Case {
    json timeout;
    bool times_out;
  } cases[] = {{1, true}, {2.5, false}, {"1", false}, {0, false}};
  // The calls are started together and collected afterwards, so the test waits for about one slow
  // answer and not for four in a row.
  std::vector<std::future<orvane::Result<orvane::tools::ToolResult>>> calls;
  for (const auto& c : cases)
    calls.push_back(boost::asio::co_spawn(
        harness.runtime().executor(),
        registry->execute("orvane.office.officecli", "call-" + c.timeout.dump(),
                          {{"argv", {"validate", "x", "--json"}}, {"timeoutSeconds", c.timeout}}),
        boost::asio::use_future));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(cases[i].timeout.dump());
    auto result = calls[i].get();
    ASSERT_TRUE(result) << result.error().display();
    // A passed deadline is a failure of the tool itself, with an error code. A run that ends by
    // itself is a successful call, whatever its exit code.
    if (cases[i].times_out) {
      EXPECT_FALSE(result->success);
      EXPECT_EQ(result->error.value_or(""), "office_runtime_timeout");
    } else {
      EXPECT_TRUE(result->success && result->output["success"] == true)
          << "the 60-second default: " << result->output.dump();
    }
  }
}

class OfficeBatchEditTest : public OfficeToolTest {
 protected:
  // Operations are taken as any JSON value and not as an array, so that a test can also send the
  // wrong shape.
  json edit(const std::string& output, json operations) {
    return {{"inputPath", in_project("report.docx")}, {"outputPath", in_project(output)}, {"operations", operations}};
  }
  const json plain_op = json::array({{{"command", "set"}, {"path", "/body/p[1]"}, {"props", {{"text", "fine"}}}}});
  const json faulty_op = json::array({{{"command", "add"}, {"parent", "/body"}, {"props", {{"text", "ERROR"}}}}});
};

TEST_F(OfficeBatchEditTest, AnAcceptedEditIsANewValidatedCopy) {
  // The source starts with three errors and the edited copy has three as well. An edit is judged
  // by whether the count rises, not by whether the copy is free of errors.
  write(project / "report.docx", "ERROR\nERROR\nERROR\n");
  // The extensions are compared without regard to case, so a .DOCX copy of a .docx source is
  // accepted.
  auto done = call_ok("orvane.office.batch_edit", edit("report-2.DOCX", plain_op));
  EXPECT_EQ(done["outputPath"], in_project("report-2.DOCX"));
  EXPECT_EQ(done["bytes"], fs::file_size(root / "report-2.DOCX"));
  EXPECT_EQ(done["batch"], (json{{"applied", true}}));
  EXPECT_EQ(done["validation"]["errors"].size(), 3u);
  EXPECT_TRUE(done["elapsedMs"].contains("write") && done["elapsedMs"].contains("validate"));
  EXPECT_EQ(read(root / "report-2.DOCX"), "ERROR\nERROR\nERROR\n" + plain_op.dump() + "\n");
  EXPECT_EQ(read(root / "report.docx"), "ERROR\nERROR\nERROR\n") << "the source is never written";
  auto runs = officecli_runs();
  // The order matters: the source is validated first to get the count to compare with, the batch
  // then works on the copy, and the copy is validated last. The operations travel in a temporary
  // file, not on the command line.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], "validate " + in_project("report.docx") + " --json");
  EXPECT_TRUE(runs[1].starts_with("batch " + in_project("report-2.DOCX") + " --input " + (cache_dir / "office-runtime" / "batch-").string()));
  EXPECT_TRUE(runs[1].ends_with(".json --stop-on-error --json"));
  EXPECT_EQ(runs[2], "validate " + in_project("report-2.DOCX") + " --json");
  EXPECT_TRUE(cache_files("office-runtime").empty()) << "the operations file is gone";

  // In this form the errors appear only as a count inside data. The comparison still finds 3
  // against 3, and the validator's answer is returned in its own shape.
  Env count_form{"FAKE_OFFICECLI_VALIDATE_FORM", "data"};
  EXPECT_EQ(call_ok("orvane.office.batch_edit", edit("report-3.docx", plain_op))["validation"],
            (json{{"data", {{"errorCount", 3}}}}));
}

TEST_F(OfficeBatchEditTest, RefusalsBeforeTheCopyWriteNothing) {
  // The output must have the source's format; a name with no extension fails the same way.
  EXPECT_EQ(call_error("orvane.office.batch_edit", edit("report-2.xlsx", plain_op)),
            "非法输入: office_output_format_mismatch");
  EXPECT_EQ(call_error("orvane.office.batch_edit", edit("report-2", plain_op)), "非法输入: office_output_format_mismatch");
  EXPECT_EQ(call_error("orvane.office.batch_edit", edit("report.docx", plain_op)), kNewCopy);
  // These braces build an object and not a list, so the operations have the wrong type.
  EXPECT_EQ(call_error("orvane.office.batch_edit", edit("o.docx", {{"command", "set"}})), "非法输入: operations 必须是数组");
  EXPECT_EQ(call_error("orvane.office.batch_edit", edit("o.docx", json::array())),
            "非法输入: office_operations_count_invalid");
  EXPECT_EQ(call_error("orvane.office.batch_edit", {{"outputPath", in_project("o.docx")}}), "非法输入: 缺少 inputPath");
  // Not even the validation of the source has run, so each of these refusals comes before the
  // first process and before the copy.
  EXPECT_TRUE(officecli_runs().empty());
  EXPECT_FALSE(fs::exists(root / "report-2.xlsx") || fs::exists(root / "report-2") || fs::exists(root / "o.docx"));
}

TEST_F(OfficeBatchEditTest, AFailedEditRemovesItsCopySoTheSameOutputCanBeRetried) {
  write(project / "report.docx", "ERROR\nERROR\nERROR\n");
  // The source has three errors and the added line makes four, so the edit is refused although the
  // batch itself succeeded.
  EXPECT_EQ(call_error("orvane.office.batch_edit", edit("out.docx", faulty_op)), "office_validation_regression");
  EXPECT_FALSE(fs::exists(root / "out.docx"));
  {
    Env batch_exit{"FAKE_OFFICECLI_BATCH_EXIT", "1"};
    Env stderr_text{"FAKE_OFFICECLI_STDERR", "bad path /body/p[9]"};
    EXPECT_EQ(call_error("orvane.office.batch_edit", edit("out.docx", plain_op)),
              "office_batch_edit_failed: bad path /body/p[9]");
  }
  EXPECT_FALSE(fs::exists(root / "out.docx"));
  {
    // The variable names the source, which is disturbed while the batch runs. The copy may no
    // longer match its source, so the edit is given up even though both processes succeeded.
    Env touch{"FAKE_OFFICECLI_BATCH_TOUCH", in_project("report.docx")};
    EXPECT_EQ(call_error("orvane.office.batch_edit", edit("out.docx", plain_op)), "安全沙箱违规: office_source_changed");
  }
  EXPECT_FALSE(fs::exists(root / "out.docx"));
  // Puts the source back to its known three errors before the last attempt. That attempt reuses
  // out.docx, which would be refused as an existing file if one of the three failures had left its
  // copy.
  write(project / "report.docx", "ERROR\nERROR\nERROR\n");
  EXPECT_EQ(call_ok("orvane.office.batch_edit", edit("out.docx", plain_op))["outputPath"], in_project("out.docx"));
  EXPECT_TRUE(cache_files("office-runtime").empty()) << "no operations file outlives its call";
}

TEST_F(OfficeToolTest, WithoutTheRuntimeEveryOfficeToolFailsWithItsCode) {
  // The runtime is removed after SetUp installed it. The calls pass no arguments, yet none
  // complains about a missing format, path or command, so the runtime is checked before the
  // arguments.
  fs::remove_all(dir.path() / "resources");
  for (const char* tool : {"orvane.office.route", "orvane.office.validate", "orvane.office.officecli"})
    EXPECT_EQ(call_error(tool, json::object()), "office_runtime_manifest_missing") << tool;
}

}  // namespace
