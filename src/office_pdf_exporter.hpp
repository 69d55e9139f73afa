// The sub-mode in which OfficeCLI starts this executable as its PDF exporter.
#pragma once

#include <optional>

namespace orvane::office_pdf_exporter {

// An exit status when ORVANE_OFFICE_PDF_PLUGIN is exactly "1", else nothing.
std::optional<int> try_run_from_process_env(int argc, char** argv);

}  // namespace orvane::office_pdf_exporter
