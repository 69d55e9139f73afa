#include "office_pdf_exporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane::office_pdf_exporter {

std::optional<int> try_run_from_process_env(int, char**) {
  const char* flag = std::getenv("ORVANE_OFFICE_PDF_PLUGIN");
  if (flag == nullptr || std::strcmp(flag, "1") != 0) return std::nullopt;
  std::fputs("Orvane PDF 导出器尚未在此版本中构建\n", stderr);
  return 2;
}

}  // namespace orvane::office_pdf_exporter
