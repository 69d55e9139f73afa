// The resumable download of the managed browser's archive: each attempt
// resumes the partial file from its length with a "Range" request, the body
// goes to disk piece by piece, and only a file of the pinned length and
// digest becomes the complete archive. Every failed attempt keeps what was
// written; only the cases the code names delete the partial file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "office_browser_runtime/managed_browser.hpp"
#include "runtime/runtime.hpp"

namespace orvane::office_browser_runtime {

struct DownloadLimits {
  int attempts_per_url = 20;
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  std::chrono::milliseconds piece{std::chrono::seconds(120)};
  // Checked only when an attempt starts.
  std::chrono::milliseconds total{std::chrono::seconds(7200)};
};

// The path of the complete, checked archive.
runtime::Task<Result<std::filesystem::path>> download_archive_from_urls(std::vector<std::string> urls,
                                                                       std::filesystem::path data_dir,
                                                                       BrowserArtifact artifact);
runtime::Task<Result<std::filesystem::path>> download_archive_with_limits(std::vector<std::string> urls,
                                                                         std::filesystem::path data_dir,
                                                                         BrowserArtifact artifact,
                                                                         DownloadLimits limits);

}  // namespace orvane::office_browser_runtime
