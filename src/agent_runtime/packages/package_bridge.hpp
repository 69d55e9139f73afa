// Agent package operations through the one-shot bridge "package-bridge.mjs":
// the request vocabulary, the launch description with its checks, and one
// run that writes the request line, reads bounded output under the deadline
// and accepts exactly one JSON object line. A failure the bridge reports
// becomes a short code of at most 80 characters from [A-Za-z0-9_-].
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_runtime/packages/scope.hpp"
#include "contracts/error.hpp"
#include "runtime/child_process.hpp"

namespace orvane::agent_runtime::packages {

struct ListPackages {
  std::optional<PackageScope> scope;
};
struct InstallPackage {
  std::string source;
  PackageScope scope = PackageScope::User;
};
struct UpdatePackage {
  std::optional<std::string> source;
  std::optional<PackageScope> scope;
};
struct RemovePackage {
  std::string source;
  PackageScope scope = PackageScope::User;
};
struct SetPackageEnabled {
  std::string source;
  PackageScope scope = PackageScope::User;
  bool enabled = false;
};

using PackageRequest = std::variant<ListPackages, InstallPackage, UpdatePackage, RemovePackage, SetPackageEnabled>;

// "action", "enabled", "scope", "source"; absent optional members left out.
nlohmann::ordered_json to_json(const PackageRequest& request);

struct PackageBridgeSpec {
  std::filesystem::path node_executable;
  std::filesystem::path bridge_script;
  std::filesystem::path agent_dir;
  std::filesystem::path working_directory;
  std::optional<std::string> control_endpoint;
  std::optional<std::string> capability_token;
  std::chrono::nanoseconds timeout{0};
};

struct PackageBridgeError {
  enum class Kind { InvalidSpec, Io, Timeout, Protocol, Failed };
  Kind kind = Kind::Protocol;
  std::string message;               // InvalidSpec: the check's message; Failed: the code
  std::optional<OrvaneError> cause;  // Io
};

template <typename T>
using PackageResult = std::expected<T, PackageBridgeError>;

runtime::Task<PackageResult<nlohmann::json>> execute_package_request(PackageBridgeSpec spec, PackageRequest request);

PackageResult<void> validate_spec(const PackageBridgeSpec& spec);
runtime::Task<PackageResult<std::string>> read_bounded(runtime::Child& child, runtime::OutputStream stream,
                                                       std::size_t limit);
PackageResult<nlohmann::json> parse_single_result(std::string_view bytes);
// The "code" of the last standard-error line that is JSON with a string
// "code"; nothing when the bytes are not UTF-8 or no line has one.
std::optional<std::string> last_diagnostic_code(std::string_view stderr_bytes);
// The first 80 of its ASCII letters, digits, "-" and "_";
// "package_operation_failed" when none is left.
std::string bounded_code(std::string_view code);

}  // namespace orvane::agent_runtime::packages
