// Removal of what the retired "memory-ai" component left in the data
// directory: its component folder, then its private store. Nothing is removed
// through a symbolic link: a link at a candidate is removed itself, and a link
// between the data directory and a candidate stops the clean-up.
#pragma once

#include <filesystem>
#include <vector>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"

namespace orvane::python_components {

// The folders removed, in candidate order; Other "无法获取 Python 组件目录: "
// when the data directory cannot be resolved.
Result<std::vector<std::filesystem::path>> remove_retired_memory_ai_data(const platform::Shell& shell);

// SecurityViolation "retired_memory_ai_cleanup_path_rejected" for a candidate
// outside `data_dir` or behind a link; Io when a removal fails (what was
// removed before stays removed).
Result<std::vector<std::filesystem::path>> remove_retired_memory_ai_data_in_dir(const std::filesystem::path& data_dir);

}  // namespace orvane::python_components
