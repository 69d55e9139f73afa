// The PDF exporter as the real thing: build/orvane started with
// ORVANE_OFFICE_PDF_PLUGIN=1, rendering through the stand-in OfficeCLI and
// printing with Debian's Chromium, or with small stand-in browsers for the
// ways a browser can misbehave. The deadlines are run in this process with
// short limits, and the pure helpers are checked in-process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>

#include "fakes/block_on.hpp"
#include "office_browser_runtime/browser_locations.hpp"
#include "office_pdf_exporter.hpp"
#include "office_runtime/office_test_files.hpp"
#include "office_runtime/process_runner.hpp"
#include "runtime/runtime.hpp"
#include "support/binary_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orvane::office_pdf_exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::ScopedEnv;
using namespace office_runtime::testing;

// Checks the PDF exporter at three levels: as a separate process with its exit status and output,
// inside the test process with shortened deadlines, and through its helper functions alone. An
// export checks its arguments, has OfficeCLI render the document to HTML, prints that with a
// browser into a work folder, and puts the result at the target only if the source stayed
// unchanged. The fixture passes the tool paths through the environment and writes small shell
// scripts as browsers. Most export tests also look for work folders or temporary files left
// behind.
constexpr const char* kChromium = "/usr/bin/chromium";
// The exact bytes expected from --info, final newline included, so any change in field order or
// spacing fails the comparison.
constexpr std::string_view kInfoLine =
    R"({"name":"orvane-officecli-pdf","version":"1.0.0","protocol":1,"kinds":["exporter"],"extensions":[".pdf"],"runtime":"native","idle_timeout_seconds":{"default":60,"verbs":{"export":120}},"supports":["from:docx","from:xlsx","from:pptx"]})"
    "\n";

fs::path officecli() { return orvane::testing::tests_dir() / "fakes" / "fake_officecli.sh"; }

// A complete PDF for stand-in browsers: header, padding, "%%EOF" at the end.
std::string complete_pdf() { return "%PDF-1.4\n" + std::string(600, 'x') + "\n%%EOF\n"; }

class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvane::testing::unique_temp_dir("office-pdf");
    // The space in the name is deliberate: paths that are not quoted for a shell or not escaped in
    // a file URL break on it.
    tmp_ = dir_ / "tmp dir";
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A process that does not end within its limit gets status -1. Runs inside the test process
  // leave `out` empty, because only standard error is caught there.
  struct Outcome {
    int status;
    std::string out, err;
  };

  // The exporter with `args`, OfficeCLI and the browser as given.
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
              std::chrono::seconds limit = 100s) {
    // try_emplace keeps a value the caller has already given, which lets a test run the binary
    // with a different plug-in setting.
    env.try_emplace("ORVANE_OFFICE_PDF_PLUGIN", "1");
    env.try_emplace("TMPDIR", tmp_.string());
    env.try_emplace("HOME", dir_.string());
    orvane::testing::BinaryRun process(dir_, std::move(args), std::move(env));
    auto status = process.wait(limit);
    EXPECT_TRUE(status) << "the exporter did not end";
    return {status.value_or(-1), process.out(), process.err()};
  }

  // The plug-in run in this process with `limits` and `env`, its standard
  // error caught in a file.
  Outcome run_in_process(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                         const ExportLimits& limits) {
    env.try_emplace("TMPDIR", tmp_.string());
    // A list builds each guard in place and does not move it when it grows. The names come from a
    // map and are therefore unique, so the order in which the guards are undone does not matter.
    std::list<ScopedEnv> scoped;
    for (const auto& [name, value] : env) scoped.emplace_back(name, value);
    fs::path err = dir_ / "in-process.err";
    // Text still buffered belongs to the old standard error and must leave before the descriptor
    // is switched.
    std::fflush(stderr);
    // Keeps a second handle on the original standard error for the way back. Close-on-exec stops
    // the programs started by the plug-in from inheriting it, while the descriptor made by dup2 is
    // inherited, so their errors land in the file too.
    int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    int status = run_plugin(args, limits);
    // Flushed while the file is still in place; otherwise late output would go to the restored
    // standard error and be absent from the result.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return {status, "", read(err)};
  }

  // The two programs an export needs. Tests replace the browser through the argument, or OfficeCLI
  // by overwriting its entry in the returned map.
  std::map<std::string, std::string> tools(const fs::path& browser = kChromium) {
    return {{"ORVANE_OFFICECLI_BIN", officecli().string()}, {"ORVANE_OFFICE_BROWSER_BIN", browser.string()}};
  }

  Outcome export_to(const fs::path& source, const fs::path& target, const fs::path& browser = kChromium) {
    return run({"export", source.string(), "--out", target.string()}, tools(browser));
  }

  fs::path program(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    write(path, "#!/bin/sh\n" + body + "\n");
    // The file is written without relying on its mode, so the execute permission is set here; a
    // test may take it away again to make the start fail.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Puts a loop before `body` that finds the output path among the browser's arguments: for
  // --print-to-pdf=/t/o.pdf the script sees $out as /t/o.pdf. The body then only has to decide
  // what to write there and how to end.
  fs::path browser(const std::string& name, const std::string& body) {
    const std::string out_arg =
        "for a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; esac; done\n";
    return program(name, out_arg + body);
  }

  // Looks in the folder given to the exporter as TMPDIR, so a match means that a run ended without
  // removing its work folder.
  bool work_folders_left() const {
    for (const auto& entry : fs::directory_iterator(tmp_))
      if (entry.path().filename().string().starts_with("orvane-office-pdf-export-")) return true;
    return false;
  }

  std::vector<std::string> files_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make comparisons stable.
    std::ranges::sort(names);
    return names;
  }

  fs::path dir_, tmp_;
};

TEST_F(ExporterTest, CommandLineProtocol) {
  write(dir_ / "A.DOCX", "plain document");
  // Status 2 stands for bad or unreadable arguments, 3 for an unsupported format and 5 for
  // protocol or setup failures. The rows also fix the order of the checks: missing.doc is refused
  // for its extension although it does not exist, and b.png is refused before the source is read.
  // The last row shows that extensions ignore case and that --options may come before --out; it
  // passes every argument check and stops only for want of OfficeCLI.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  } cases[] = {
      {{}, {}, 5, "office_pdf_exporter_protocol_mismatch\n"},
      {{"--info", "x"}, {}, 5, "office_pdf_exporter_protocol_mismatch\n"},
      {{"foo"}, {}, 5, "office_pdf_exporter_protocol_mismatch\n"},
      {{"export"}, {}, 2, "office_pdf_exporter_source_missing\n"},
      {{"export", "  "}, {}, 2, "office_pdf_exporter_source_missing\n"},
      {{"export", "a.docx"}, {}, 2, "office_pdf_exporter_output_missing\n"},
      {{"export", "a.docx", "--out"}, {}, 2, "office_pdf_exporter_output_missing\n"},
      {{"export", "a.docx", "--out", "b.pdf", "--options"}, {}, 2, "office_pdf_exporter_options_invalid\n"},
      {{"export", (dir_ / "missing.doc").string(), "--out", "b.pdf"}, {}, 3,
       "office_pdf_exporter_source_unsupported\n"},
      {{"export", "a.docx", "--out", "b.png"}, {}, 3, "office_pdf_exporter_target_unsupported\n"},
      {{"export", (dir_ / "missing.docx").string(), "--out", "b.pdf"}, {}, 2,
       "office_pdf_exporter_source_unreadable\n"},
      {{"export", (dir_ / "A.DOCX").string(), "--options", "{}", "--out", (dir_ / "b.PDF").string()}, {}, 5,
       "office_pdf_exporter_officecli_missing\n"},
  };
  for (auto& c : cases) {
    auto outcome = run(c.args, c.env);
    std::string shown = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(outcome.status, c.status) << shown;
    EXPECT_EQ(outcome.err, c.err) << shown;
    // Standard output stays empty on failure; the error code goes to standard error alone.
    EXPECT_EQ(outcome.out, "") << shown;
  }
  auto info = run({"--info"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, kInfoLine);
  EXPECT_FALSE(fs::exists(dir_ / "b.PDF"));
}

TEST_F(ExporterTest, PluginModeNeedsExactlyOne) {
  auto plugin = run({"--runtime-self-check-output"}, {{"ORVANE_OFFICE_PDF_PLUGIN", "1"}});
  EXPECT_EQ(plugin.status, 5);
  // The value is compared without trimming, so " 1" starts the ordinary application, whose error
  // names the argument it did not accept.
  auto app = run({"--runtime-self-check-output"}, {{"ORVANE_OFFICE_PDF_PLUGIN", " 1"}});
  EXPECT_NE(app.err.find("--runtime-self-check-output"), std::string::npos) << app.err;
  EXPECT_EQ(app.err.find("office_pdf_exporter"), std::string::npos) << app.err;
}

// The zeros are what media_box returns when it finds no page box, and no expected size is near
// them.
struct PageSize {
  double width = 0, height = 0;
};

// The page size Chromium gave the first page of the PDF, in points.
PageSize media_box(const std::string& pdf) {
  auto at = pdf.find("/MediaBox");
  if (at == std::string::npos) return {};
  // If no bracket is found, the search below starts from npos and finds nothing either, so the one
  // test after it covers both.
  auto open = pdf.find('[', at);
  auto close = pdf.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return {};
  // Takes the third and fourth numbers as the size, which is right for a box that starts at the
  // origin: "[0 0 612 792]" gives 612 by 792.
  std::istringstream numbers(pdf.substr(open + 1, close - open - 1));
  double x0 = 0, y0 = 0;
  PageSize size;
  numbers >> x0 >> y0 >> size.width >> size.height;
  return size;
}

// Chromium rounds page sizes to whole CSS pixels.
void expect_page(const PageSize& got, double width, double height, const std::string& name) {
  // A CSS pixel is 0.75 points, so rounding stays within the tolerance: 595.3 points are about
  // 793.7 pixels, and 794 pixels make 595.5 points.
  EXPECT_NEAR(got.width, width, 1.0) << name;
  EXPECT_NEAR(got.height, height, 1.0) << name;
}

TEST_F(ExporterTest, PrintsWithChromiumAtTheDocumentsPageSize) {
  // The page size follows the markup in the source. A width of 8 points is not accepted as a page
  // and gives A4, slides without design variables get 960 by 540, and spreadsheets get A4
  // landscape. The slide variables are read as bare numbers, so 1280px becomes 1280 points.
  struct Case {
    std::string name;
    std::string html;
    double width, height;
  } cases[] = {
      {"letter.docx",
       R"(<html><head></head><body><div class="page" style="width:612pt;min-height:792pt">Letter</div></body></html>)",
       612, 792},
      {"narrow.docx",
       R"(<html><head></head><body><div class="page" style="width:8pt;min-height:792pt">A4</div></body></html>)",
       595.3, 841.9},
      {"plain.pptx", R"(<html><head></head><body><div class="slide">Slide</div></body></html>)", 960, 540},
      {"wide.pptx",
       R"(<html><head><style>:root{--slide-design-w:1280px;--slide-design-h:720px}</style></head><body>S</body></html>)",
       1280, 720},
      {"sheet.xlsx", "", 841.9, 595.3},
  };
  for (const auto& c : cases) {
    fs::path source = dir_ / "in" / c.name;
    write(source, c.html.empty() ? "spreadsheet" : c.html);
    // The parent folder does not exist yet, so the exporter has to create it.
    fs::path target = dir_ / ("out-" + c.name) / "result.pdf";
    auto outcome = export_to(source, target);
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    // One heartbeat line comes before each stage, the render first and the print second, and a
    // good run writes nothing else to standard error.
    EXPECT_EQ(outcome.err, "{\"heartbeat\":true,\"stage\":\"officecli_html\"}\n"
                           "{\"heartbeat\":true,\"stage\":\"browser_pdf\"}\n")
        << c.name;
    std::string pdf = read(target);
    EXPECT_GE(pdf.size(), 512u) << c.name;
    EXPECT_TRUE(pdf.starts_with("%PDF-")) << c.name;
    expect_page(media_box(pdf), c.width, c.height, c.name);
    // The target must be alone in its folder, which rules out a temporary file left beside it.
    EXPECT_EQ(files_in(target.parent_path()), std::vector<std::string>{"result.pdf"}) << c.name;
  }
  EXPECT_FALSE(work_folders_left());
}

// Follows the longer chain: the test starts the fake OfficeCLI, which starts the exporter, which
// calls OfficeCLI again for the HTML and then prints with the browser. The exporter is found
// through its variable and the browser through the active choice.
TEST_F(ExporterTest, StandInOfficeCliExportsThroughThePlugin) {
  runtime::Runtime rt(2, 1);
  ScopedEnv exporter("ORVANE_OFFICE_PDF_EXPORTER_BIN", orvane::testing::binary_path().string());
  ScopedEnv tmp("TMPDIR", tmp_.string());
  ScopedEnv home("HOME", dir_.string());
  office_browser_runtime::set_active_browser_executable(fs::path(kChromium));
  write(dir_ / "report.docx", "report");
  fs::path target = dir_ / "report.pdf";
  auto result = fakes::block_on(
      rt, office_runtime::run_process_args(std::chrono::milliseconds(100000), officecli(),
                                           {"view", (dir_ / "report.docx").string(), "pdf", "--out", target.string(),
                                            "--json"},
                                           std::nullopt, std::nullopt));
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and would let
  // the process-wide choice leak into later tests.
  office_browser_runtime::clear_active_browser();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->success) << result->stderr;
  expect_page(media_box(read(target)), 612, 792, "report.docx");

  auto unsupported = fakes::block_on(
      rt, office_runtime::run_process_args(std::nullopt, officecli(),
                                           {"view", (dir_ / "report.docx").string(), "pdf", "--out",
                                            (dir_ / "report.png").string(), "--json"},
                                           std::nullopt, std::nullopt));
  ASSERT_TRUE(unsupported) << unsupported.error().display();
  // The exporter's own exit status and error code come through OfficeCLI unchanged. The target's
  // extension is refused before a browser is needed.
  EXPECT_EQ(unsupported->exit_code, 3);
  EXPECT_NE(unsupported->stderr.find("office_pdf_exporter_target_unsupported"), std::string::npos);
  EXPECT_FALSE(work_folders_left());
}

TEST_F(ExporterTest, BrowsersThatMisbehave) {
  write(dir_ / "pdf-body", complete_pdf());
  std::string body_path = (dir_ / "pdf-body").string();
  fs::path pids = dir_ / "pids";
  // A complete PDF counts for more than the way the browser ends: the one that never exits and the
  // one that exits with 1 both succeed. The short file holds 400 of the 616 bytes, under the
  // minimum, and is invalid although the exit status is 0. In the next script the end marker is
  // followed by 2000 zero bytes, so the file is not complete and the failing exit status decides
  // the code.
  struct Case {
    std::string name;
    std::string script;
    int status;
    std::string code;
  } cases[] = {
      {"never-exits", "echo $$ >> '" + pids.string() + "'\ncp '" + body_path + "' \"$out\"\nsleep 300 &\nwait", 0, ""},
      {"fails-after-pdf", "cp '" + body_path + "' \"$out\"\nexit 1", 0, ""},
      {"short-file", "head -c 400 '" + body_path + "' > \"$out\"\nexit 0", 3, "office_pdf_exporter_pdf_invalid"},
      {"eof-too-early", "{ printf '%%PDF-1.4\\n%%%%EOF\\n'; head -c 2000 /dev/zero; } > \"$out\"\nexit 1", 3,
       "office_pdf_exporter_browser_failed"},
      {"cannot-start", "", 3, "office_pdf_exporter_browser_spawn_failed"},
  };
  write(dir_ / "in.docx", "document");
  for (const auto& c : cases) {
    fs::path program = browser(c.name, c.script);
    // Without an execute bit the start itself fails, which is reported apart from a browser that
    // ran and failed.
    if (c.script.empty()) fs::permissions(program, fs::perms::owner_read);
    fs::path target = dir_ / "out" / (c.name + ".pdf");
    auto outcome = export_to(dir_ / "in.docx", target, program);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    if (c.status == 0) {
      EXPECT_EQ(read(target), complete_pdf()) << c.name;
    } else {
      // Only the end is compared, since heartbeat lines come before the error code.
      EXPECT_TRUE(outcome.err.ends_with(c.code + "\n")) << c.name << ": " << outcome.err;
      EXPECT_FALSE(fs::exists(target)) << c.name;
    }
  }
  // The script recorded its own process number before waiting on a child, so the test can check
  // that the exporter ended it and did not merely stop waiting.
  std::string pid = recorded_pid(pids);
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(process_alive(std::stoi(pid))) << "the browser that never exits was ended";
  EXPECT_FALSE(work_folders_left());
}

TEST_F(ExporterTest, BrowserThatWritesNothingTimesOut) {
  write(dir_ / "in.pptx", "slides");
  auto start = std::chrono::steady_clock::now();
  // Runs inside the test process because the limits are passed as an argument. Only the browser
  // deadline is shortened, so the render before it keeps its normal time.
  auto outcome = run_in_process({"export", (dir_ / "in.pptx").string(), "--out", (dir_ / "out.pdf").string()},
                                tools(browser("silent", orvane::testing::hanging_body(dir_))), {.browser = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.status, 3);
  EXPECT_TRUE(outcome.err.ends_with("office_pdf_exporter_browser_timeout\n")) << outcome.err;
  // The lower bound shows that the deadline was really waited for and that the browser did not
  // fail early.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s) << "ended by the deadline, not by the browser";
  EXPECT_TRUE(orvane::testing::stand_ins_gone(dir_)) << "the browser's whole group was killed";
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
  EXPECT_FALSE(work_folders_left());
}

TEST_F(ExporterTest, HungRenderEndsAtTheRenderDeadline) {
  write(dir_ / "in.docx", "document");
  auto env = tools();
  // Replaces only OfficeCLI. The browser setting stays usable, so the failure can come only from
  // the render.
  env["ORVANE_OFFICECLI_BIN"] = program("hung-officecli", orvane::testing::hanging_body(dir_)).string();
  auto start = std::chrono::steady_clock::now();
  auto outcome = run_in_process({"export", (dir_ / "in.docx").string(), "--out", (dir_ / "out.pdf").string()}, env,
                                {.render = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.status, 3);
  // The second heartbeat is absent, so the browser stage was not begun. A render that runs out of
  // time reports the general render failure, not a code of its own.
  EXPECT_EQ(outcome.err, "{\"heartbeat\":true,\"stage\":\"officecli_html\"}\n"
                         "office_pdf_exporter_html_render_failed\n");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s) << "ended by the deadline, not by OfficeCLI";
  EXPECT_TRUE(orvane::testing::stand_ins_gone(dir_)) << "the render's whole group was killed";
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
  EXPECT_FALSE(work_folders_left());
}

TEST_F(ExporterTest, ChangedSourceLeavesTheTargetAsItWas) {
  fs::path source = dir_ / "in.docx";
  write(source, "document");
  // The browser itself changes the source while the export is running and still delivers a
  // complete PDF with status 0, so the changed source is the only reason to refuse.
  std::string touch = "echo changed >> '" + source.string() + "'\ncp '" + (dir_ / "pdf-body").string() +
                      "' \"$out\"\nexit 0";
  write(dir_ / "pdf-body", complete_pdf());
  fs::path changer = browser("changer", touch);

  fs::path fresh = dir_ / "fresh" / "new.pdf";
  auto first = export_to(source, fresh, changer);
  EXPECT_EQ(first.status, 5);
  EXPECT_TRUE(first.err.ends_with("office_pdf_exporter_modified_source\n")) << first.err;
  // The target's folder may have been created by then, but nothing may remain in it.
  EXPECT_TRUE(files_in(dir_ / "fresh").empty()) << "no target and no temporary file";

  fs::path existing = dir_ / "kept" / "old.pdf";
  write(existing, "the user's earlier PDF");
  auto second = export_to(source, existing, changer);
  EXPECT_EQ(second.status, 5);
  // The old target must survive a refused export, so it cannot be opened or truncated before the
  // source has been checked again.
  EXPECT_EQ(read(existing), "the user's earlier PDF");
  EXPECT_EQ(files_in(dir_ / "kept"), std::vector<std::string>{"old.pdf"});

  // The source still holds the lines added by the earlier runs. This succeeds because a run
  // compares the source only with its state at its own start.
  auto replaced = export_to(source, existing, browser("good", "cp '" + (dir_ / "pdf-body").string() + "' \"$out\""));
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(read(existing), complete_pdf());
  EXPECT_EQ(files_in(dir_ / "kept"), std::vector<std::string>{"old.pdf"});
  EXPECT_FALSE(work_folders_left());
}

TEST(ExporterHelpersTest, ProductionDeadlines) {
  ExportLimits defaults;
  // Parses the expected text, not the program's output; the command line test ties the two
  // together.
  auto announced = nlohmann::json::parse(kInfoLine)["idle_timeout_seconds"];
  EXPECT_EQ(announced["verbs"]["export"], 120);
  EXPECT_EQ(defaults.render, 120s) << "the render gets the idle time-out announced for export";
  EXPECT_EQ(defaults.browser, 60s);
}

TEST(ExporterHelpersTest, PageStyles) {
  // The size is taken from the first element of class "page" only: without that class, or when the
  // first such element has no size, A4 is used even if a later one has it. One unreadable slide
  // value discards both, so "h: 720" with a space leads to 960 by 540.
  struct Case {
    std::string kind;
    std::string html;
    std::string prefix;
  } cases[] = {
      {"docx", R"(<div class="page" style="width:612pt;min-height:792pt">)", "@page{size:612.00pt 792.00pt;margin:0}"},
      {"docx", R"(<div class="page" style="width:8pt;min-height:792pt">)", "@page{size:595.30pt 841.90pt;margin:0}"},
      {"docx", R"(<div style="width:612pt;min-height:792pt">)", "@page{size:595.30pt 841.90pt;margin:0}"},
      {"docx", R"(<i class="page" style="x">a</i><i class="page" style="width:612pt;min-height:792pt">)",
       "@page{size:595.30pt 841.90pt;margin:0}"},
      {"pptx", "<div>", "@page{size:960.00pt 540.00pt;margin:0}"},
      {"pptx", "--slide-design-w:1280;--slide-design-h:720", "@page{size:1280.00pt 720.00pt;margin:0}"},
      {"pptx", "--slide-design-w:1280;--slide-design-h: 720", "@page{size:960.00pt 540.00pt;margin:0}"},
      {"xlsx", "<table>", "@page{size:A4 landscape;margin:18pt}html,body{"},
  };
  for (const auto& c : cases) {
    auto style = print_style(c.kind, c.html);
    ASSERT_TRUE(style) << c.kind;
    EXPECT_TRUE(style->starts_with(c.prefix)) << c.kind << " " << c.html << "\n" << *style;
  }
  EXPECT_EQ(print_style("doc", "<div>"), std::nullopt);
  // This text is not valid HTML and has no units, which shows that the markup is searched as plain
  // text. The accepted size is also forced onto the .page element, with a fixed height besides the
  // minimum.
  auto letter = print_style("docx", R"(class="page" width:612 min-height:792)");
  EXPECT_NE(letter->find(".page{width:612.00pt!important;min-height:792.00pt!important;height:792.00pt!important;"),
            std::string::npos);
}

TEST(ExporterHelpersTest, NumbersAfterMarkers) {
  // The number must follow the marker directly, and what comes after it, such as a unit, is
  // ignored. All digits and dots are taken together, so "1.2.3" is no number. Only the first
  // marker counts: in "width:width:5" it is followed by a letter, and the second is not tried.
  struct Case {
    std::string text;
    std::optional<double> number;
  } cases[] = {
      {"width:612pt", 612},  {"width:612.5pt", 612.5}, {"width:1.2.3", std::nullopt},
      {"width: 612", std::nullopt}, {"height:612", std::nullopt}, {"width:pt", std::nullopt},
      {"width:width:5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(number_after(c.text, "width:"), c.number) << c.text;
}

TEST(ExporterHelpersTest, FileUrls) {
  EXPECT_EQ(file_url("/tmp/a b/officecli-print.html"), "file:///tmp/a%20b/officecli-print.html");
  // Escaping works on UTF-8 bytes, so one letter becomes two escapes, while "~", "_", "-" and "."
  // stay as they are.
  EXPECT_EQ(file_url("/tmp/Ü~x_y-z.html"), "file:///tmp/%C3%9C~x_y-z.html");
  // A bare "#" or "?" would end the path in a URL, and a bare "%" would be read as the start of an
  // escape.
  EXPECT_EQ(file_url("/tmp/50%#?.html"), "file:///tmp/50%25%23%3F.html");
}

TEST(ExporterHelpersTest, CompletePdfs) {
  auto dir = orvane::testing::unique_temp_dir("office-pdf-complete");
  // The end marker must lie within the last 1024 bytes. With 1020 bytes after it, the file has
  // 1034 bytes and the window starts at offset 10, one past the marker's start at 9. With 1019
  // bytes after it, 5 + 1019 = 1024 and the marker just fits. The "short" file has both header and
  // marker but only 15 bytes.
  struct Case {
    std::string name;
    std::string bytes;
    bool complete;
  } cases[] = {
      {"complete", complete_pdf(), true},
      {"short", "%PDF-1.4\n%%EOF\n", false},
      {"no header", std::string(600, 'x') + "%%EOF", false},
      {"eof too early", "%PDF-1.4\n%%EOF" + std::string(1020, 'x'), false},
      {"eof just inside", "%PDF-1.4\n" + std::string(600, 'x') + "%%EOF" + std::string(1019, 'x'), true},
  };
  for (const auto& c : cases) {
    write(dir / c.name, c.bytes);
    auto size = pdf_complete_size(dir / c.name);
    EXPECT_EQ(size.has_value(), c.complete) << c.name;
    if (size) {
      EXPECT_EQ(*size, c.bytes.size()) << c.name;
    }
  }
  // A file that does not exist counts as not complete and raises no error, so the function can be
  // called before the browser has written anything.
  EXPECT_EQ(pdf_complete_size(dir / "missing"), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::office_pdf_exporter
