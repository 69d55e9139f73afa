/*
 * Runs one package operation in a fresh Node process and turns its outcome into a JSON object or a
 * typed error. The request variant is flattened into a common set of fields, written as one JSON
 * line to standard input, and answered by one line on standard output. The spec and the request
 * are checked before a process is started, and standard error is consulted only when the answer
 * reports a failure without a usable code.
 */
#include "agent_runtime/packages/package_bridge.hpp"

#include <system_error>

#include "agent_runtime/migration/bridge_process.hpp"
#include "util/file_read.hpp"
#include "util/utf8.hpp"

namespace orvane::agent_runtime::packages {

namespace {

namespace fs = std::filesystem;
using Kind = PackageBridgeError::Kind;
using nlohmann::json;
using nlohmann::ordered_json;

PackageBridgeError invalid(std::string message) { return {Kind::InvalidSpec, std::move(message), std::nullopt}; }
PackageBridgeError protocol() { return {Kind::Protocol, {}, std::nullopt}; }

// Carries the cause along for Io alone. The Protocol case leaves the switch, so a fault value
// outside the three also ends as a protocol error.
PackageBridgeError from_bridge(migration::BridgeFailure failure) {
  switch (failure.kind) {
    case migration::BridgeFault::Io:
      return {Kind::Io, {}, std::move(failure.io)};
    case migration::BridgeFault::Timeout:
      return {Kind::Timeout, {}, std::nullopt};
    case migration::BridgeFault::Protocol:
      break;
  }
  return protocol();
}

// The members of a request, in the order they are written.
struct RequestFields {
  std::string_view action;
  std::optional<bool> enabled;
  std::optional<PackageScope> scope;
  std::optional<std::string> source;
};

// One overload per alternative of PackageRequest, picked by std::visit in to_json; a new
// alternative without one does not compile. For list and update the scope may be empty, and for
// update the source too.
RequestFields fields(const ListPackages& r) { return {"list", std::nullopt, r.scope, std::nullopt}; }
RequestFields fields(const InstallPackage& r) { return {"install", std::nullopt, r.scope, r.source}; }
RequestFields fields(const UpdatePackage& r) { return {"update", std::nullopt, r.scope, r.source}; }
RequestFields fields(const RemovePackage& r) { return {"remove", std::nullopt, r.scope, r.source}; }
RequestFields fields(const SetPackageEnabled& r) { return {"set_enabled", r.enabled, r.scope, r.source}; }

// Nothing is returned when "error" is missing, is not an object, or has no string "code"; the
// caller then searches standard error.
std::optional<std::string> error_code_of(const json& result) {
  auto error = result.find("error");
  if (error == result.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace

ordered_json to_json(const PackageRequest& request) {
  auto f = std::visit([](const auto& r) { return fields(r); }, request);
  ordered_json out;
  out["action"] = f.action;
  // This tests presence, not the value: disabling user package "x" still writes
  // {"action":"set_enabled","enabled":false,"scope":"user","source":"x"}.
  if (f.enabled) out["enabled"] = *f.enabled;
  if (f.scope) out["scope"] = scope_name(*f.scope);
  if (f.source) out["source"] = *f.source;
  return out;
}

// The first failed check decides the message. The absolute-path checks come before those that
// touch the file system, so a relative path is never looked up against this process's own working
// directory.
PackageResult<void> validate_spec(const PackageBridgeSpec& spec) {
  if (!spec.node_executable.is_absolute()) return std::unexpected(invalid("node executable must be absolute"));
  if (!spec.bridge_script.is_absolute()) return std::unexpected(invalid("bridge script must be absolute"));
  if (!spec.agent_dir.is_absolute()) return std::unexpected(invalid("agent directory must be absolute"));
  if (!spec.working_directory.is_absolute()) return std::unexpected(invalid("working directory must be absolute"));
  if (spec.timeout.count() == 0) return std::unexpected(invalid("timeout must be greater than zero"));
  // An absent token passes here; a present one needs at least 32 bytes. Whether it comes with an
  // endpoint is checked in execute_package_request.
  if (spec.capability_token && spec.capability_token->size() < 32)
    return std::unexpected(invalid("control capability token is too short"));
  if (!util::is_regular_file(spec.node_executable))
    return std::unexpected(invalid("node executable does not exist"));
  if (!util::is_regular_file(spec.bridge_script)) return std::unexpected(invalid("bridge script does not exist"));
  if (!migration::is_existing_directory(spec.agent_dir) || !migration::is_existing_directory(spec.working_directory))
    return std::unexpected(invalid("agent and working directories must exist"));
  return {};
}

runtime::Task<PackageResult<std::string>> read_bounded(runtime::Child& child, runtime::OutputStream stream,
                                                       std::size_t limit) {
  auto bytes = co_await migration::read_bounded_bytes(child, stream, limit);
  if (!bytes) co_return std::unexpected(from_bridge(std::move(bytes.error())));
  co_return std::move(*bytes);
}

PackageResult<json> parse_single_result(std::string_view bytes) {
  auto line = migration::single_line(bytes);
  if (!line) return std::unexpected(protocol());
  // With exceptions turned off, bad JSON comes back as a discarded value, so a garbled answer
  // becomes a protocol error instead of a throw inside the coroutine.
  auto value = json::parse(*line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(protocol());
  return value;
}

// Walks the lines from the end and stops at the first hit. For {"code":"a"}, then "noise", each
// ended by a newline, the final newline is dropped, "noise" fails to parse, and the line before it
// yields "a".
std::optional<std::string> last_diagnostic_code(std::string_view stderr_bytes) {
  if (!util::is_valid_utf8(stderr_bytes)) return std::nullopt;
  std::string_view rest = stderr_bytes;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  while (true) {
    auto newline = rest.rfind('\n');
    auto line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = json::parse(line, nullptr, false);
    if (!value.is_discarded() && value.is_object()) {
      auto code = value.find("code");
      if (code != value.end() && code->is_string()) return code->get<std::string>();
    }
    if (newline == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, newline);
  }
}

std::string bounded_code(std::string_view code) {
  return migration::bounded_failure_code(code, "package_operation_failed");
}

// The spec and the request are taken by value so that they live in the coroutine frame; references
// could dangle once the task is suspended.
runtime::Task<PackageResult<json>> execute_package_request(PackageBridgeSpec spec, PackageRequest request) {
  if (auto valid = validate_spec(spec); !valid) co_return std::unexpected(std::move(valid.error()));
  if (const auto* update = std::get_if<UpdatePackage>(&request); update && !update->source && update->scope)
    co_return std::unexpected(invalid("scoped update requires an explicit package source"));
  if (spec.control_endpoint.has_value() != spec.capability_token.has_value())
    co_return std::unexpected(invalid("control endpoint and capability token must be provided together"));

  ordered_json line;
  line["agentDir"] = spec.agent_dir.string();
  line["cwd"] = spec.working_directory.string();
  line["request"] = to_json(request);
  line["schemaVersion"] = 1;
  // Invalid UTF-8, possible in a path, is replaced rather than making dump throw. Without
  // indentation dump writes no raw newline, so the one added here is the only line end.
  std::string input = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";

  runtime::ChildSpec child;
  child.program = spec.node_executable.string();
  child.args = {spec.bridge_script.string()};
  child.cwd = spec.working_directory;
  // The child inherits nothing by itself: it sees the copied variables and, when given, the two
  // control ones.
  child.clear_env = true;
  migration::copy_safe_environment(child);
  if (spec.control_endpoint) {
    child.env["ORVANE_AGENT_CONTROL_ENDPOINT"] = *spec.control_endpoint;
    // Reading the token here relies on the earlier check that endpoint and token are both set or
    // both absent.
    child.env["ORVANE_AGENT_CONTROL_TOKEN"] = *spec.capability_token;
  }
  auto output = co_await migration::run_one_shot(std::move(child), std::move(input),
                                                 std::chrono::duration_cast<runtime::Duration>(spec.timeout));
  if (!output) co_return std::unexpected(from_bridge(std::move(output.error())));
  auto result = parse_single_result(output->stdout_bytes);
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto ok = result->find("ok");
  // Success needs the boolean true and exit code 0 together. An "ok" of 1 or "true" is not equal
  // to it, and {"ok":true} with exit code 1 goes on to the failure path.
  if (ok != result->end() && *ok == json(true) && output->status.code == 0) co_return std::move(*result);
  auto code = error_code_of(*result);
  if (!code) code = last_diagnostic_code(output->stderr_bytes);
  co_return std::unexpected(PackageBridgeError{Kind::Failed, bounded_code(code.value_or("")), std::nullopt});
}

}  // namespace orvane::agent_runtime::packages
