// The six Office tools over the verified OfficeCLI runtime: the engine route,
// inspect with its parse cache, validate, render and batch edit into new
// copies only, and the officecli pass-through. Paths from the arguments pass
// the project gate first; the tools' own files live in the cache folder.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "office_runtime/preparation.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"
#include "tools/tool_plugins/doc_ai.hpp"

namespace orvane::tools::tool_plugins {

runtime::Task<Result<nlohmann::json>> run_office_tool(const platform::Shell& shell, DocAiAuthorization authorization,
                                                      std::string short_name, nlohmann::json arguments);

Result<std::filesystem::path> authorized_modern_office_read(const DocAiAuthorization& authorization,
                                                            const std::string& path);

// ASCII lower case; empty without an extension or when it is not UTF-8.
std::string extension(const std::filesystem::path& path);

// "<cache>/office-runtime/parse/<sha>.json" for this content, modification
// time, runtime version and mode.
Result<std::filesystem::path> office_parse_cache_path(const std::filesystem::path& source,
                                                      std::string_view runtime_version, std::string_view mode);

Result<nlohmann::json> office_engine_route(const nlohmann::json& arguments, bool python_office_ready,
                                           std::string_view runtime_version);

runtime::Task<Result<nlohmann::json>> run_office_batch_edit(DocAiAuthorization authorization,
                                                            nlohmann::json arguments,
                                                            office_runtime::PreparedOfficeRuntime runtime);

std::uint64_t validation_error_count(const nlohmann::json& value);

}  // namespace orvane::tools::tool_plugins
