// Installation of a downloaded browser archive: checked again for length and
// digest, unpacked with its links and permission bits into "<target>.staging"
// (no entry or link may leave it), given the alias, renamed over the
// component root and verified; the archive goes only after that.
#pragma once

#include <filesystem>

#include "contracts/error.hpp"
#include "office_browser_runtime/managed_browser.hpp"
#include "runtime/runtime.hpp"

namespace orvane::office_browser_runtime {

// The bin folder of the new installation.
runtime::Task<Result<std::filesystem::path>> install_archive(runtime::Runtime& rt, std::filesystem::path archive,
                                                            std::filesystem::path data_dir, BrowserArtifact artifact);

}  // namespace orvane::office_browser_runtime
