// The artifact copy tool: a copy of a project file, a text or a JSON value
// stored under the data directory as
// workflows/<workflow>/runs/<execution>/artifacts/<name>, never over an
// existing file (a taken name is numbered), with its size and SHA-256.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "project_context/fwd.hpp"
#include "storage/fwd.hpp"

namespace orvane::tools::tool_plugins {

// 64 lower-case hexadecimal digits.
std::string sha256_bytes(std::string_view bytes);

Result<nlohmann::json> write_artifact_copy(const std::shared_ptr<storage::StorageEngine>& storage,
                                           const std::shared_ptr<project_context::ProjectContextManager>& projects,
                                           const nlohmann::json& arguments);

}  // namespace orvane::tools::tool_plugins
