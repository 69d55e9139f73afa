// The connector's configuration file "config.toml": a fixed header and one
// block per runnable account, rewritten whole. Secrets never stand in it:
// each credential is a reference to an environment variable the connector
// gets at start. The file is private from its first byte and replaced by a
// rename, so it is never half-written.
#pragma once

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/error.hpp"
#include "im_runtime/types.hpp"

namespace orvane::im_runtime::manager {

// A path as UTF-8 text for the files and logs (invalid bytes replaced).
std::string path_text(const std::filesystem::path& path);

// The TOML basic string of a text (JSON-style escapes, U+007F included).
std::string toml_string(std::string_view text);
// Appends one line per option of a JSON object, keys in byte order; values
// that TOML lines cannot carry here (null, objects, mixed arrays) are left out.
void append_toml_options(std::string& out, const nlohmann::json& options);

// The options table of the platform's entry in the project "orvane".
Result<const toml::table*> find_platform_options(const toml::table& config, std::string_view connector_name);
// (public options, secrets) as JSON objects.
Result<std::pair<nlohmann::json, nlohmann::json>> split_platform_options(types::ImPlatform platform,
                                                                         const toml::table& options);

struct ConfigPaths {
  std::filesystem::path data_dir;
  std::filesystem::path home_dir;
  std::filesystem::path adapter_script;
};

// The whole file for these accounts (already filtered to the runnable ones).
std::string managed_config_text(const ConfigPaths& paths, const std::vector<types::ImAccountSummary>& accounts);

// Writes `bytes` through a 0600 temporary file in the same folder, flushed and
// renamed over `path`; the folder is created when missing. Failures are "io".
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvane::im_runtime::manager
