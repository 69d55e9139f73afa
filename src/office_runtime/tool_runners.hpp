// The OfficeCLI runs that only the Office tools start: a JSON view of a
// document, a rendering into a new file and a batch of edits applied to a
// copy. Each logs its stage timing and returns the run whatever its exit.
#pragma once

#include <filesystem>
#include <string_view>

#include "contracts/error.hpp"
#include "office_runtime/preparation.hpp"
#include "office_runtime/process_runner.hpp"
#include "runtime/runtime.hpp"

namespace orvane::office_runtime {

// "view <path> <mode> --json"; stage "parse".
runtime::Task<Result<OfficeProcessOutput>> inspect(const PreparedOfficeRuntime& runtime,
                                                   const std::filesystem::path& path, std::string_view mode);

// "view <source> html|svg --out <output>"; stage "render".
runtime::Task<Result<OfficeProcessOutput>> render(const PreparedOfficeRuntime& runtime,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& output, bool svg);

// "batch <output> --input <operations> --stop-on-error --json"; stage "write".
runtime::Task<Result<OfficeProcessOutput>> batch_edit(const PreparedOfficeRuntime& runtime,
                                                      const std::filesystem::path& output,
                                                      const std::filesystem::path& operations);

}  // namespace orvane::office_runtime
