// The sub-mode in which OfficeCLI starts this executable as its PDF exporter:
// OfficeCLI renders the document as HTML, a print style fitting the document
// kind is inserted, and a headless Chromium prints it. A plain single-threaded
// program: blocking waits, no task runtime, no log, no lock, no settings.
// A target that existed before is replaced only by a finished, checked PDF
// whose source did not change meanwhile; on every failure it stays as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::office_pdf_exporter {

struct ExportError {
  std::string_view code;
  int status;
};

template <typename T = void>
using ExportResult = std::expected<T, ExportError>;

// How long each stage may run before its process group is killed. The render
// gets the idle time-out the plug-in announces for "export".
struct ExportLimits {
  std::chrono::milliseconds render{std::chrono::seconds(120)};
  std::chrono::milliseconds browser{std::chrono::seconds(60)};
};

// The executable OfficeCLI is told to start as its exporter:
// ORVANE_OFFICE_PDF_EXPORTER_BIN when set, else this program when its name
// without extension is "orvane" in any case.
std::optional<std::filesystem::path> exporter_executable();
// A regular file named "orvane", in any case, with any extension.
bool is_exporter_program(const std::filesystem::path& path);

// An exit status when ORVANE_OFFICE_PDF_PLUGIN is exactly "1", else nothing.
std::optional<int> try_run_from_process_env(int argc, char** argv);

// The plug-in's command line, without the program name; the exit status.
int run_plugin(std::span<const std::string> args, const ExportLimits& limits = {});

ExportResult<> export_pdf(const std::filesystem::path& source, const std::filesystem::path& target,
                          const ExportLimits& limits);

// Renders and prints in `work`, then copies the checked PDF into a fresh file
// beside the target; answers that file, which the caller renames or removes.
ExportResult<std::filesystem::path> export_pdf_in_temp(const std::filesystem::path& source,
                                                       const std::filesystem::path& target,
                                                       const std::filesystem::path& officecli,
                                                       const std::filesystem::path& browser,
                                                       const std::filesystem::path& work,
                                                       const ExportLimits& limits);

ExportResult<std::string> file_digest(const std::filesystem::path& path);

// The length of a complete PDF: at least 512 bytes, "%PDF-" first and
// "%%EOF" within the last 1024 bytes.
std::optional<std::uint64_t> pdf_complete_size(const std::filesystem::path& path);

// The number right after the first `marker`, read from the digits and points
// that follow it.
std::optional<double> number_after(std::string_view text, std::string_view marker);

// The page style for the document kind ("docx", "pptx" or "xlsx").
std::optional<std::string> print_style(std::string_view kind, std::string_view html);

std::string file_url(const std::filesystem::path& path);

void heartbeat(std::string_view stage);

}  // namespace orvane::office_pdf_exporter
