// The managed Python runtime from the signed online manifest: the archive for
// this platform is downloaded through the update mirrors, checked for size,
// SHA-256 and its minisign signature in memory, unpacked into a staging
// folder on the blocking pool and switched in through "pending.json". The
// callers hold managed_python_prepare_lock for the whole sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"
#include "http/fwd.hpp"
#include "platform/fwd.hpp"
#include "python_runtime/probe.hpp"
#include "runtime/runtime.hpp"

namespace orvane::python_runtime {

struct PythonRuntimePlatform {
  std::string executable;
  std::string url;
  std::string sha256;
  std::optional<std::string> signature;
  std::uint64_t size = 0;
};

struct PythonRuntimeManifest {
  std::string version;
  std::string min_app_version;
  std::map<std::string, PythonRuntimePlatform> platforms;
};

Result<void> read_json(const nlohmann::json& value, PythonRuntimeManifest& out);

// Helpers of both archive kinds: white space only, a file's whole new
// content, and a record as two-space JSON (or the encoder's text).
bool is_blank(std::string_view text);
Result<void> write_text_file(const std::filesystem::path& path, const std::string& text);
std::expected<std::string, std::string> pretty(const nlohmann::ordered_json& value);

// The archive signing key as base64 of a minisign public-key file; the
// variable ORVANE_PYTHON_SIGNING_KEY replaces the compiled-in one (tests).
std::string signing_key_base64();

// Every request's time limit (manifests whole; archives to the answer, and
// then between two pieces of the body); injectable for tests.
std::chrono::milliseconds request_timeout();
// An archive transfer in all: 30 minutes.
std::chrono::milliseconds archive_timeout();
void set_request_timeout_for_tests(std::chrono::milliseconds timeout);

// Strict standard base64, then UTF-8: the text, or the error's message
// ("<prefix>签名 base64 无效: …" / "<prefix>签名不是 UTF-8: …").
std::expected<std::string, std::string> base64_to_text(std::string_view text, std::string_view prefix);
Result<std::string> base64_to_string(std::string_view text);

// Key, signature text and verification, each failure with `prefix` ("Python
// 运行时" or "Python 组件") as the texts of both archive kinds have it.
std::expected<void, std::string> verify_archive_signature(std::string_view prefix, std::string_view signature_base64,
                                                          std::string_view archive);

runtime::Task<Result<PythonRuntimeManifest>> fetch_python_runtime_manifest(http::Client& client);
Result<PythonRuntimePlatform> select_manifest_platform(const PythonRuntimeManifest& manifest,
                                                       std::string_view platform_key);
Result<void> install_python_archive(const std::filesystem::path& data_dir, const std::string& version,
                                    std::string_view platform_key, const PythonRuntimePlatform& entry,
                                    const std::string& archive);

// Always downloads and installs; the caller holds the preparation lock.
runtime::Task<Result<void>> download_managed_python_in_dir(runtime::Runtime& rt, std::filesystem::path data_dir);
// Under the lock: download, install, then check again.
runtime::Task<Result<PythonRuntimeStatus>> download_managed_python(const platform::Shell& shell, runtime::Runtime& rt);
// Under the lock: the check, and a download only when it is not "managed_ready".
runtime::Task<Result<PythonRuntimeStatus>> ensure_managed_python(const platform::Shell& shell, runtime::Runtime& rt);

}  // namespace orvane::python_runtime
