/*
 * Exports an office document to PDF in a chain of checked steps, each answering an ExportResult
 * whose first error ends the export. run_plugin reads the command line and reaches export_pdf,
 * which digests the source, finds both programs and makes a work folder. export_pdf_in_temp then
 * runs OfficeCLI, edits its HTML, runs the browser and leaves a staged copy beside the target.
 * That copy is renamed over the target after a second digest of the source equals the first. A
 * failure ends as a code on stderr and an exit status.
 */
#include "office_pdf_exporter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "office_browser_runtime/browser_locations.hpp"
#include "runtime/child_process.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::office_pdf_exporter {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Printed as it stands for --info. The 120 for "export" equals the default ExportLimits::render,
// so the two change together; the "from:" entries match the kinds export_pdf accepts.
constexpr std::string_view kInfo =
    R"({"name":"orvane-officecli-pdf","version":"1.0.0","protocol":1,"kinds":["exporter"],"extensions":[".pdf"],)"
    R"("runtime":"native","idle_timeout_seconds":{"default":60,"verbs":{"export":120}},)"
    R"("supports":["from:docx","from:xlsx","from:pptx"]})";

// The gap between two looks at the growing PDF, and so also the time its size must hold still
// before watch_browser takes it as finished.
constexpr auto kBrowserPoll = 200ms;
constexpr auto kRenderPoll = 20ms;
constexpr std::uint64_t kMinPdfBytes = 512;
constexpr std::size_t kEofWindow = 1024;

// ExportError keeps the code as a view, so pass a literal or other text that outlives the error.
// Status 2 goes with arguments, source reading and file writing, 3 with unsupported kinds and
// failed rendering or printing, 5 with a broken contract, a changed source or no OfficeCLI.
ExportError error(std::string_view code, int status) { return {code, status}; }

std::unexpected<ExportError> failure(std::string_view code, int status) { return std::unexpected(error(code, status)); }

// "Report.DOCX" gives "docx" and a name without an extension gives "". The unsigned char parameter
// matters: tolower is undefined for negative char values.
std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Also true for empty text, so an empty argument is refused like a missing one.
bool is_blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c); });
}

// Unset, empty and not a regular file all give nothing. export_pdf treats that as an error for
// OfficeCLI but goes on to search the system for a browser.
std::optional<fs::path> env_file(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !util::is_regular_file(value)) return std::nullopt;
  return fs::path(value);
}

// The exporter's children come from the one spawner: a process group of their
// own, every standard stream on the null device and no other descriptor. Its
// context is never run: the exporter polls, and dropping a handle kills the
// child's group and reaps it at once.
std::optional<runtime::Child> spawn_quiet(const fs::path& program, const std::vector<std::string>& args,
                                          const std::map<std::string, std::optional<std::string>>& env_changes) {
  // Static, so that the context outlives the child handles made on its executor.
  static boost::asio::io_context children;
  runtime::ChildSpec spec;
  spec.program = program.string();
  spec.args = args;
  // A name with a value is set for the child; a name with nullopt is taken out of its environment.
  for (const auto& [name, value] : env_changes) {
    if (value) spec.env.insert_or_assign(name, *value);
    else spec.env_remove.push_back(name);
  }
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = runtime::Stdio::Null;
  auto child = runtime::Child::spawn(children.get_executor(), spec);
  if (!child) return std::nullopt;
  return std::move(*child);
}

// The exit status once the child ended (reaped); nothing while it runs; an
// error when it cannot be asked.
using Exit = std::expected<std::optional<runtime::ExitStatus>, std::monostate>;
// The result has two layers: test the outer one for a failed query first, then the inner one,
// which is empty while the child still runs.
Exit poll_exit(runtime::Child& child) {
  auto status = child.try_wait();
  if (!status) return std::unexpected(std::monostate{});
  return *status;
}

std::string format_points(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// The bound is exclusive: 10 is refused and 10.5 passes. A missing, infinite or NaN value fails as
// well, so callers may dereference after a true answer.
bool usable_size(std::optional<double> value) { return value && std::isfinite(*value) && *value > 10; }

// Sizes come in as bare numbers in points. The sheet and each .page-wrapper get the same size with
// no margin, so one document page fills one sheet; the last wrapper drops its page break so that
// it does not force an empty sheet at the end.
std::string docx_style(const std::string& w, const std::string& h) {
  return "@page{size:" + w + "pt " + h + "pt;margin:0}html,body{width:" + w +
         "pt!important;height:auto!important;overflow:visible!important}body{padding:0!important;background:#fff!"
         "important}.page-wrapper{width:" +
         w + "pt!important;height:" + h +
         "pt!important;margin:0!important;break-after:page!important;page-break-after:always!important}.page-"
         "wrapper:last-of-type{break-after:auto!important;page-break-after:auto!important}.page{width:" +
         w + "pt!important;min-height:" + h + "pt!important;height:" + h +
         "pt!important;margin:0!important;box-shadow:none!important;border-radius:0!important;overflow:hidden!"
         "important;transform:none!important}";
}

// Follows the same one-box-per-sheet rule for slides, and also hides the viewer's own parts, such
// as the sidebar, page counter and notes, which would otherwise be printed.
std::string pptx_style(const std::string& w, const std::string& h) {
  return "@page{size:" + w + "pt " + h + "pt;margin:0}html,body{width:" + w +
         "pt!important;height:auto!important;overflow:visible!important;background:#fff!important;display:block!"
         "important}.sidebar,.page-counter,.toggle-zone,.sidebar-toggle,.file-title,.slide-label,.slide-notes{"
         "display:none!important}.main{display:block!important;width:" +
         w +
         "pt!important;height:auto!important;padding:0!important;margin:0!important;overflow:visible!important}."
         "slide-container{display:block!important;width:" +
         w + "pt!important;height:" + h +
         "pt!important;margin:0!important;padding:0!important;break-after:page!important;page-break-after:always!"
         "important}.slide-container:last-of-type{break-after:auto!important;page-break-after:auto!important}."
         "slide-wrapper,.slide{display:block!important;width:" +
         w + "pt!important;height:" + h +
         "pt!important;margin:0!important;padding:0!important;transform:none!important;box-shadow:none!important;"
         "border-radius:0!important}";
}

// Takes no size from the HTML, since a sheet has no page of its own. Height and overflow limits
// are lifted so that long tables flow over several pages; header rows repeat on each, rows are
// kept whole, and each sheet but the last ends with a page break.
constexpr std::string_view kXlsxStyle =
    "@page{size:A4 landscape;margin:18pt}html,body{height:auto!important;min-height:auto!important;overflow:"
    "visible!important;display:block!important;background:#fff!important}.file-title,.sheet-tabs{display:none!"
    "important}.sheet-slider,.sheet-content,.table-wrapper{display:block!important;height:auto!important;min-"
    "height:0!important;overflow:visible!important}.sheet-content{break-after:page!important;page-break-after:"
    "always!important}.sheet-content:last-of-type{break-after:auto!important;page-break-after:auto!important}table{"
    "break-inside:auto!important}thead{display:table-header-group!important}tr{break-inside:avoid!important}";

// The text after the first `marker`, up to the next one or the end.
std::optional<std::string_view> section_after(std::string_view text, std::string_view marker) {
  // With marker "X", "aXbXc" gives "b" and "aXb" gives "b" too, because substr takes everything up
  // to the end when find answers npos. The result is a view into `text` and must not outlive it.
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + marker.size());
  return rest.substr(0, rest.find(marker));
}

// OfficeCLI's render, bounded by the exporter's own deadline.
ExportResult<> render_html(const fs::path& officecli, const fs::path& source, const fs::path& html,
                           std::chrono::milliseconds limit) {
  // The nullopt entry keeps OFFICECLI_PLUGIN_EXPORTER_PDF from reaching this nested OfficeCLI run.
  // With the child's streams on the null device, its exit code and the HTML file are the only
  // signs of success.
  auto child = spawn_quiet(officecli, {"view", source.string(), "html", "--out", html.string(), "--json"},
                           {{"OFFICECLI_SKIP_UPDATE", "1"},
                            {"OFFICECLI_NO_AUTO_RESIDENT", "1"},
                            {"NO_COLOR", "1"},
                            {"OFFICECLI_PLUGIN_EXPORTER_PDF", std::nullopt}});
  if (!child) return failure("office_pdf_exporter_html_spawn_failed", 3);
  // A steady clock, so a change of the system time neither shortens nor stretches the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto status = poll_exit(*child);
    if (!status) return failure("office_pdf_exporter_html_render_failed", 3);
    // The exit is looked at before the deadline, so a child that ended during the last sleep still
    // counts. Exit code 0 without the HTML file is a failure.
    if (*status) {
      if ((*status)->code != 0 || !util::is_regular_file(html)) return failure("office_pdf_exporter_html_render_failed", 3);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) return failure("office_pdf_exporter_html_render_failed", 3);
    std::this_thread::sleep_for(kRenderPoll);
  }
}

// Polls the printing browser until its PDF is complete and stable.
// Polls the printing browser until its PDF is complete and stable; the
// browser is gone when this returns.
ExportResult<> watch_browser(std::optional<runtime::Child>& browser, const fs::path& pdf,
                             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::uint64_t> previous;
  // Dropping the handle ends the browser's whole group.
  struct End {
    // A reference, so the destructor empties the caller's optional on each way out, before
    // check_pdf reads the file.
    std::optional<runtime::Child>& browser;
    ~End() { browser.reset(); }
  } end{browser};
  while (true) {
    auto status = poll_exit(*browser);
    if (!status) return failure("office_pdf_exporter_browser_wait_failed", 3);
    if (*status) {
      // Either sign is enough here: after exit code 0, check_pdf still judges the file, and a
      // complete PDF outweighs a non-zero exit code.
      if ((*status)->code == 0 || pdf_complete_size(pdf)) return {};
      return failure("office_pdf_exporter_browser_failed", 3);
    }
    auto complete = pdf_complete_size(pdf);
    // The browser need not exit by itself: two looks in a row with the same complete size end the
    // wait. Looks that find nothing, 40000, 52000 and 52000 bytes return at the fourth.
    if (complete && previous == complete) return {};
    previous = complete;
    // Tested after the file, so a PDF that settles on the last look is a success and not a
    // time-out.
    if (std::chrono::steady_clock::now() >= deadline) return failure("office_pdf_exporter_browser_timeout", 3);
    std::this_thread::sleep_for(kBrowserPoll);
  }
}

// The last gate before staging, with separate codes for a missing, an unreadable and a malformed
// file. It matters most after exit code 0, where watch_browser returns without opening the PDF.
ExportResult<> check_pdf(const fs::path& pdf) {
  std::error_code ec;
  auto metadata = fs::status(pdf, ec);
  if (ec || !fs::exists(metadata)) return failure("office_pdf_exporter_pdf_missing", 3);
  auto bytes = util::read_whole_file(pdf);
  if (!bytes) return failure("office_pdf_exporter_pdf_unreadable", 3);
  if (bytes->size() < kMinPdfBytes || !bytes->starts_with("%PDF-")) return failure("office_pdf_exporter_pdf_invalid", 3);
  return {};
}

// A bare "out.pdf" has an empty parent path; "." names the same folder and can be passed to
// create_directories.
fs::path parent_or_dot(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A copy of the PDF in the target's folder, so that the final rename stays on
// one file system whatever volume the work folder is on.
ExportResult<fs::path> stage_beside_target(const fs::path& pdf, const fs::path& target) {
  // For "report.pdf" the name is ".report.pdf.<uuid>.part". The fresh UUID keeps two exports to
  // one target from sharing a staged file.
  fs::path staged = parent_or_dot(target) / ("." + target.filename().string() + "." + util::new_uuid_v4() + ".part");
  std::error_code ec;
  fs::copy_file(pdf, staged, ec);
  if (ec) {
    // Removes what a broken copy may have left. `ec` is overwritten here, which is fine because
    // the copy's failure is already decided.
    fs::remove(staged, ec);
    return failure("office_pdf_exporter_output_unwritable", 2);
  }
  return staged;
}

// Expects "export", the source, then options in free order, as in: export a.docx --out a.pdf. The
// search begins at the third argument, so a source called "--out" is not taken for the option.
ExportResult<> run_export_command(std::span<const std::string> args, const ExportLimits& limits) {
  if (args.size() < 2 || is_blank(args[1])) return failure("office_pdf_exporter_source_missing", 2);
  auto rest = args.subspan(2);
  auto out = std::ranges::find(rest, "--out");
  // The order of the tests matters: the value after "--out" is dereferenced only once it is known
  // to exist.
  if (out == rest.end() || out + 1 == rest.end() || is_blank(*(out + 1)))
    return failure("office_pdf_exporter_output_missing", 2);
  auto options = std::ranges::find(rest, "--options");
  if (options != rest.end() && options + 1 == rest.end()) return failure("office_pdf_exporter_options_invalid", 2);
  return export_pdf(args[1], *(out + 1), limits);
}

}  // namespace

std::optional<fs::path> exporter_executable() {
  // A non-empty setting is final: if it names no regular file the answer is nothing, with no
  // fallback to this program.
  if (const char* named = std::getenv("ORVANE_OFFICE_PDF_EXPORTER_BIN"); named && *named) {
    if (util::is_regular_file(named)) return fs::path(named);
    return std::nullopt;
  }
  std::error_code ec;
  // Linux points this link at the running executable. Once that file is deleted the link text ends
  // in " (deleted)", which the check below turns down.
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  if (!is_exporter_program(self)) return std::nullopt;
  return self;
}

// stem drops just the last extension: "Orvane.bin" passes, while "orvane.1.2" leaves "orvane.1"
// and fails.
bool is_exporter_program(const fs::path& path) {
  std::string stem = path.stem().string();
  std::ranges::transform(stem, stem.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return stem == "orvane" && util::is_regular_file(path);
}

std::optional<int> try_run_from_process_env(int argc, char** argv) {
  const char* flag = std::getenv("ORVANE_OFFICE_PDF_PLUGIN");
  if (flag == nullptr || std::strcmp(flag, "1") != 0) return std::nullopt;
  // Skips the program name; with argc 0 the minimum gives an empty range instead of one that
  // starts past its end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  return run_plugin(args);
}

int run_plugin(std::span<const std::string> args, const ExportLimits& limits) {
  if (args.size() == 1 && args[0] == "--info") {
    std::fwrite(kInfo.data(), 1, kInfo.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }
  // Stands for an empty command line or an unknown verb; "export" overwrites it with its own
  // result.
  ExportResult<> result = failure("office_pdf_exporter_protocol_mismatch", 5);
  if (!args.empty() && args[0] == "export") result = run_export_command(args, limits);
  if (result) return 0;
  std::fwrite(result.error().code.data(), 1, result.error().code.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return result.error().status;
}

ExportResult<> export_pdf(const fs::path& source, const fs::path& target, const ExportLimits& limits) {
  std::string kind = lower_extension(source);
  if (kind != "docx" && kind != "xlsx" && kind != "pptx") return failure("office_pdf_exporter_source_unsupported", 3);
  if (lower_extension(target) != "pdf") return failure("office_pdf_exporter_target_unsupported", 3);
  std::error_code ec;
  // Resolves symbolic links once, so both digests and the render use the same path even if a link
  // is pointed elsewhere meanwhile.
  auto canonical = fs::canonical(source, ec);
  if (ec || !util::is_regular_file(canonical)) return failure("office_pdf_exporter_source_unreadable", 2);
  // Taken before OfficeCLI touches the source, as the reference for the comparison after printing.
  auto before = file_digest(canonical);
  if (!before) return std::unexpected(before.error());
  auto officecli = env_file("ORVANE_OFFICECLI_BIN");
  if (!officecli) return failure("office_pdf_exporter_officecli_missing", 5);
  auto browser = env_file("ORVANE_OFFICE_BROWSER_BIN");
  if (!browser) browser = office_browser_runtime::find_system_chromium();
  if (!browser) return failure("office_pdf_exporter_browser_missing", 3);

  fs::create_directories(parent_or_dot(target), ec);
  if (ec) return failure("office_pdf_exporter_output_unwritable", 2);
  fs::path work = fs::temp_directory_path(ec) / ("orvane-office-pdf-export-" + util::new_uuid_v4());
  if (ec) return failure("office_pdf_exporter_temp_unavailable", 2);
  fs::create_directories(work, ec);
  if (ec) return failure("office_pdf_exporter_temp_unavailable", 2);

  auto staged = export_pdf_in_temp(canonical, target, *officecli, *browser, work, limits);
  // Runs before the result is looked at, so the work folder is cleared on failure too. The staged
  // file lies beside the target and survives this; a failed removal does not fail the export.
  fs::remove_all(work, ec);
  if (!staged) return std::unexpected(staged.error());

  auto after = file_digest(canonical);
  // Starts as success. The rename is the last branch of the chain, so it runs only when the second
  // digest was read and equals the first.
  ExportResult<> outcome;
  if (!after) outcome = std::unexpected(after.error());
  else if (*after != *before) outcome = failure("office_pdf_exporter_modified_source", 5);
  else if (fs::rename(*staged, target, ec); ec) outcome = failure("office_pdf_exporter_output_unwritable", 2);
  // Covers all three failures above, a failed rename included, so that no staged copy is left
  // beside the target.
  if (!outcome) fs::remove(*staged, ec);
  return outcome;
}

ExportResult<fs::path> export_pdf_in_temp(const fs::path& source, const fs::path& target, const fs::path& officecli,
                                          const fs::path& browser, const fs::path& work,
                                          const ExportLimits& limits) {
  heartbeat("officecli_html");
  fs::path render = work / "officecli-render.html";
  if (auto rendered = render_html(officecli, source, render, limits.render); !rendered)
    return std::unexpected(rendered.error());
  auto html = util::read_whole_file(render);
  if (!html || !util::is_valid_utf8(*html)) return failure("office_pdf_exporter_html_unreadable", 3);
  auto style = print_style(lower_extension(source), *html);
  if (!style) return failure("office_pdf_exporter_source_unsupported", 3);
  // The style goes in just before the first "</head>", after the styles already in the head, so it
  // wins over equally strong rules. The 7 below is the length of "</head>".
  auto head_end = html->find("</head>");
  if (head_end == std::string::npos) return failure("office_pdf_exporter_html_contract_changed", 5);
  html->replace(head_end, 7, "<style>" + *style + "</style></head>");
  fs::path page = work / "officecli-print.html";
  {
    std::ofstream out(page, std::ios::binary | std::ios::trunc);
    out << *html;
    // Closing flushes the buffer, so a full disk shows up in the test below and the browser does
    // not get a cut-off page.
    out.close();
    if (!out) return failure("office_pdf_exporter_temp_unwritable", 2);
  }

  heartbeat("browser_pdf");
  fs::path pdf = work / "officecli-output.pdf";
  std::vector<std::string> args{"--headless=new", "--disable-gpu", "--allow-file-access-from-files",
                                "--no-pdf-header-footer"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.push_back("--print-to-pdf=" + pdf.string());
  args.push_back(file_url(page));
  auto printing = spawn_quiet(browser, args, {});
  if (!printing) return failure("office_pdf_exporter_browser_spawn_failed", 3);
  if (auto watched = watch_browser(printing, pdf, limits.browser); !watched) return std::unexpected(watched.error());
  if (auto checked = check_pdf(pdf); !checked) return std::unexpected(checked.error());
  return stage_beside_target(pdf, target);
}

// Gives the same error code whether the first or the second reading of the source fails.
ExportResult<std::string> file_digest(const fs::path& path) {
  auto digest = util::sha256_file_hex(path);
  if (!digest) return failure("office_pdf_exporter_source_unreadable", 2);
  return *digest;
}

std::optional<std::uint64_t> pdf_complete_size(const fs::path& path) {
  auto bytes = util::read_whole_file(path);
  if (!bytes || bytes->size() < kMinPdfBytes || !bytes->starts_with("%PDF-")) return std::nullopt;
  std::string_view tail(*bytes);
  // The minimum keeps the unsigned subtraction from wrapping: a 600-byte file is searched whole, a
  // 5000-byte file from offset 3976.
  tail = tail.substr(tail.size() - std::min(tail.size(), kEofWindow));
  if (tail.find("%%EOF") == std::string_view::npos) return std::nullopt;
  return bytes->size();
}

// "width:595.3pt" gives 595.3. Spaces are not skipped, so "width: 595" gives nothing.
std::optional<double> number_after(std::string_view text, std::string_view marker) {
  auto section = section_after(text, marker);
  if (!section) return std::nullopt;
  auto end = std::ranges::find_if_not(*section, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
  std::string_view run(section->data(), static_cast<std::size_t>(end - section->begin()));
  if (run.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  // The whole run must be one number: for "1.2.3" parsing stops at the second point and the answer
  // is nothing.
  if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
  return value;
}

std::optional<std::string> print_style(std::string_view kind, std::string_view html) {
  if (kind == "xlsx") return std::string(kXlsxStyle);
  if (kind == "docx") {
    std::optional<double> w, h;
    // Looks only behind the first page element, so that a width in the style sheet before it is
    // not mistaken for the page's.
    if (auto page = section_after(html, R"(class="page")")) {
      w = number_after(*page, "width:");
      h = number_after(*page, "min-height:");
    }
    // Both sizes are taken or neither: a width of 612 without a usable height prints at 595.30 by
    // 841.90, never at a mix of the two.
    bool fits = usable_size(w) && usable_size(h);
    return docx_style(format_points(fits ? *w : 595.3), format_points(fits ? *h : 841.9));
  }
  if (kind == "pptx") {
    auto w = number_after(html, "--slide-design-w:");
    auto h = number_after(html, "--slide-design-h:");
    bool fits = usable_size(w) && usable_size(h);
    return pptx_style(format_points(fits ? *w : 960), format_points(fits ? *h : 540));
  }
  return std::nullopt;
}

std::string file_url(const fs::path& path) {
  std::string text = util::to_valid_utf8(path.string());
  std::ranges::replace(text, '\\', '/');
  std::string url = "file://";
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-._~/:", c) != nullptr) {
      url.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

// Flushed at once so that the line is out before the long stage it announces. The stage is put
// into the JSON unescaped, so pass plain words without quotes or backslashes.
void heartbeat(std::string_view stage) {
  std::string line = R"({"heartbeat":true,"stage":")" + std::string(stage) + "\"}\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvane::office_pdf_exporter
