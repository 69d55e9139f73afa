// Agent package operations: each one run of the package bridge on the managed
// Node runtime with a private control server that serves no host tool and no
// credential; every successful change raises the package generation and is
// announced as "agent:package-event".
#include "agent_runtime/adapters/provider_credential_control.hpp"
#include "agent_runtime/adapters/registry_tool_control.hpp"
#include "agent_runtime/service_packages.hpp"
#include "agent_runtime/service_prepare.hpp"
#include "platform/shell.hpp"
#include "storage/engine.hpp"
#include "storage/sqlite.hpp"
#include "util/time.hpp"

namespace orvane::agent_runtime::service {

namespace fs = std::filesystem;
using nlohmann::json;
using packages::PackageScope;
using product::AgentPackageRecord;

namespace {

constexpr std::string_view kBridgeScript = "package-bridge.mjs";
constexpr std::string_view kPackageEvent = "agent:package-event";
constexpr std::string_view kPackageEventVersion = "agent.package_event.v1";
// Counted in bytes, not characters: a source of 4096 bytes passes and one of 4097 is refused.
constexpr std::size_t kMaxSourceBytes = 4096;
constexpr std::size_t kBridgeFrameBytes = 2 * 1024 * 1024;
constexpr std::chrono::seconds kBridgeTimeout{600};

// A directory that already exists is not an error, so callers can run this before each operation.
// Missing parents are created too.
Result<void> create_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(OrvaneError::io(ec, dir.string()));
  return {};
}

Result<void> check_source(std::string_view source) {
  // The length 3 is needed because the set starts with a NUL: built from the bare literal, the
  // view would be empty and no character would be refused.
  if (source.empty() || source.size() > kMaxSourceBytes || source.find_first_of(std::string_view("\0\n\r", 3)) !=
                                                                   std::string_view::npos)
    return fail(OrvaneError::invalid_input("invalid Pi package source"));
  return {};
}

}  // namespace

// Turns a bridge error into the service's own error kinds, so a bad package spec stays an input
// error and a timeout stays a timeout.
OrvaneError map_package_error(const packages::PackageBridgeError& error) {
  using Kind = packages::PackageBridgeError::Kind;
  switch (error.kind) {
    case Kind::InvalidSpec: return OrvaneError::invalid_input(error.message);
    case Kind::Io:
      // An I/O error with a known cause is passed on unchanged; without one it reads the same as a
      // protocol error.
      if (error.cause) return *error.cause;
      return OrvaneError::runtime_unavailable("Pi package bridge returned an invalid result");
    case Kind::Timeout: return OrvaneError::timeout("Pi package operation timed out");
    case Kind::Failed: return OrvaneError::runtime_unavailable("Pi package operation failed: " + error.message);
    case Kind::Protocol: break;
  }
  return OrvaneError::runtime_unavailable("Pi package bridge returned an invalid result");
}

// Splits at the first colon only, since a source may contain colons itself: "user:npm:foo" gives
// the user scope and the source "npm:foo". An empty source, as in "user:", is refused by
// `check_source`.
Result<ParsedPackageId> parse_package_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return fail(OrvaneError::invalid_input("invalid Pi package identifier"));
  const auto scope_text = id.substr(0, colon);
  ParsedPackageId parsed;
  if (scope_text == "user") {
    parsed.scope = PackageScope::User;
  } else if (scope_text == "project") {
    parsed.scope = PackageScope::Project;
  } else {
    return fail(OrvaneError::invalid_input("invalid Pi package scope"));
  }
  parsed.source = std::string(id.substr(colon + 1));
  if (auto checked = check_source(parsed.source); !checked) return fail(checked.error());
  return parsed;
}

// A project package lives in a session's working folder, so without a session there is no project
// to act on. User scope passes either way.
Result<void> require_project_session(bool project_scope, const std::optional<std::string>& session_id) {
  if (project_scope && !session_id)
    return fail(OrvaneError::invalid_input("project-scoped Pi packages require a chat session workspace"));
  return {};
}

// The id of an installed package to change: a project package needs the session's folder.
Result<ParsedPackageId> changed_package_id(std::string_view id, const std::optional<std::string>& session_id) {
  auto parsed = parse_package_id(id);
  if (!parsed) return parsed;
  if (auto required = require_project_session(parsed->scope == PackageScope::Project, session_id); !required)
    return fail(required.error());
  return parsed;
}

// Reads one record of the bridge's answer. Source and scope are required; a missing or wrongly
// typed optional member takes its default, so a record without "enabled" counts as enabled.
Result<AgentPackageRecord> package_record(const json& value) {
  const auto text_member = [&](std::string_view key) -> const std::string* {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  // Needs no object check of its own: it is first called after "source" was found, which proves
  // that `value` is an object.
  const auto flag = [&](std::string_view key, bool fallback) {
    auto found = value.find(key);
    return found != value.end() && found->is_boolean() ? found->get<bool>() : fallback;
  };
  const std::string* source = text_member("source");
  if (!source || source->empty()) return fail(OrvaneError::runtime_unavailable("Pi package record has no source"));
  const std::string* scope = text_member("scope");
  AgentPackageRecord record;
  if (scope && *scope == "user") {
    record.scope = PackageScope::User;
  } else if (scope && *scope == "project") {
    record.scope = PackageScope::Project;
  } else {
    return fail(OrvaneError::runtime_unavailable("Pi package record has an invalid scope"));
  }
  // Must keep the form that `parse_package_id` reads, because the page sends this id back to
  // change the package. Scope "project" and source "./tools" give "project:./tools".
  record.package_id = *scope + ":" + *source;
  record.source = *source;
  record.enabled = flag("enabled", true);
  record.filtered = flag("filtered", false);
  if (const std::string* path = text_member("installedPath")) record.installed_path = *path;
  record.compatibility = "unchecked";
  return record;
}

Result<AgentPackageRecord> package_record_field(const json& result) {
  auto found = result.is_object() ? result.find("package") : result.end();
  // The object test must stay first: it short-circuits before the iterator is examined. A null
  // package counts as missing.
  if (!result.is_object() || found == result.end() || found->is_null())
    return fail(OrvaneError::runtime_unavailable("Pi package bridge returned no package record"));
  return package_record(*found);
}

// One bad record fails the whole list, so the caller never gets a partial list that looks
// complete. An empty array is a valid answer.
Result<std::vector<AgentPackageRecord>> package_records(const json& result) {
  auto found = result.is_object() ? result.find("packages") : result.end();
  if (!result.is_object() || found == result.end() || !found->is_array())
    return fail(OrvaneError::runtime_unavailable("Pi package bridge returned no package list"));
  std::vector<AgentPackageRecord> records;
  for (const auto& element : *found) {
    auto record = package_record(element);
    if (!record) return fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

// Resolves a session to the folder its packages belong to: the project's root when that is an
// absolute path to an existing directory, otherwise a shared fallback folder that is created on
// demand. An unknown session is an error and gets no fallback.
runtime::Task<Result<fs::path>> Packages::session_working_directory(std::string session_id) {
  std::optional<std::string> root_path;
  {
    // The lease lives only in this block, so the connection is given back before the file system
    // is touched. The statement is declared after it and so is destroyed first.
    auto lease = co_await services_.storage->pool().acquire();
    if (!lease) co_return fail(lease.error());
    // The LEFT JOIN keeps a session without a project: it yields a row with a null path and takes
    // the fallback, while no row at all means the session does not exist.
    auto row = lease->connection().prepare(
        "SELECT p.root_path FROM chat_sessions s LEFT JOIN chat_projects p ON p.id = s.project_id WHERE s.id = ? "
        "LIMIT 1");
    if (!row) co_return fail(row.error());
    if (auto bound = row->bind_text(1, session_id); !bound) co_return fail(bound.error());
    auto found = row->step();
    if (!found) co_return fail(found.error());
    if (!*found) co_return fail(OrvaneError::invalid_input("chat session does not exist"));
    root_path = row->column_optional_text(0);
  }
  if (root_path) {
    const fs::path root(*root_path);
    std::error_code ec;
    // With the error code overload a failed check returns false instead of throwing, so an
    // unreachable root also ends in the fallback.
    if (root.is_absolute() && fs::is_directory(root, ec)) co_return root;
  }
  auto data = preparation_.agent_data_dir();
  if (!data) co_return fail(data.error());
  auto fallback = *data / "workspaces" / "legacy";
  if (auto created = create_dir(fallback); !created) co_return fail(created.error());
  co_return fallback;
}

// Gives the folders a bridge run works in, which also serve as the key of the list cache. Without
// a session the working folder is a neutral one under the agent data directory, not any project's.
runtime::Task<Result<packages::PackageListCache::Key>> Packages::bridge_folders(std::optional<std::string> session_id) {
  auto data = preparation_.agent_data_dir();
  if (!data) co_return fail(data.error());
  if (auto created = create_dir(*data); !created) co_return fail(created.error());
  // The last member records that there is no session, so a listing without one has its own cache
  // key.
  packages::PackageListCache::Key folders{*data, {}, !session_id};
  if (session_id) {
    auto dir = co_await session_working_directory(*session_id);
    if (!dir) co_return fail(dir.error());
    folders.cwd = std::move(*dir);
  } else {
    folders.cwd = *data / "package-workspace";
    if (auto created = create_dir(folders.cwd); !created) co_return fail(created.error());
  }
  co_return folders;
}

runtime::Task<Result<json>> Packages::execute_package_operation(packages::PackageRequest request,
                                                                std::optional<std::string> session_id) {
  auto folders = co_await bridge_folders(std::move(session_id));
  if (!folders) co_return fail(folders.error());
  co_return co_await run_bridge(std::move(request), *folders);
}

// Runs one request against a control server made for this run alone: the server starts before the
// bridge and is shut down once the bridge is done. The endpoint and token are newly generated each
// time and are not reused by a later operation.
runtime::Task<Result<json>> Packages::run_bridge(packages::PackageRequest request,
                                                 const packages::PackageListCache::Key& folders) {
  auto node = co_await preparation_.prepared_node();
  if (!node) co_return fail(node.error());
  auto root = preparation_.runtime_resource_root();
  if (!root) co_return fail(root.error());

  // Package code gets no host tools and no provider credentials.
  control_server::ControlServerConfig config{control_server::ControlEndpoint::random_for_sidecar(),
                                             control_server::generate_capability_token(), kBridgeFrameBytes};
  // Must be filled before `config` is moved into the server start below, because the bridge needs
  // the same endpoint and token as the server.
  packages::PackageBridgeSpec spec{node->node_executable,
                                   *root / kBridgeScript,
                                   folders.agent_dir,
                                   folders.cwd,
                                   config.endpoint.uri(),
                                   config.capability_token,
                                   kBridgeTimeout};
  control_server::ControlServerDependencies dependencies{
      adapters::RegistryToolControl::for_packages(),
      std::make_shared<adapters::ProviderCredentialControl>(services_.providers, services_.config, std::string(),
                                                            std::set<control_server::CredentialRoute>{}),
      nullptr};
  auto server = co_await control_server::ControlServer::start(std::move(config), std::move(dependencies));
  if (!server) co_return fail(server.error());
  auto outcome = co_await packages::execute_package_request(std::move(spec), std::move(request));
  // The shutdown comes before the outcome is examined, so a failed operation also takes its server
  // down.
  if (auto stopped = co_await server->shutdown(); !stopped) co_return fail(stopped.error());
  if (!outcome) co_return fail(map_package_error(outcome.error()));
  co_return std::move(*outcome);
}

// Announces one change to the page. The id comes from the record when there is one; a removal has
// no record and passes the id itself, leaving "record" null.
void Packages::emit_package_event(std::string_view operation, const AgentPackageRecord* record,
                                  std::optional<std::string> package_id) {
  // Members in name order, the record's too.
  const json record_value = record ? json(product::to_json(*record)) : json(nullptr);
  const std::string id = record ? record->package_id : package_id.value_or("");
  nlohmann::ordered_json payload;
  payload["emittedAt"] = util::now_rfc3339_offset();
  payload["errorCode"] = nullptr;
  payload["operation"] = operation;
  payload["packageId"] = id;
  payload["record"] = record_value;
  payload["version"] = kPackageEventVersion;
  services_.app.shell.emit(kPackageEvent, payload);
}

// The shared path of install, update and enable or disable, whose answers must each carry the
// changed package's record.
runtime::Task<Result<AgentPackageRecord>> Packages::change_package(packages::PackageRequest operation,
                                                                    std::optional<std::string> session_id,
                                                                    std::string_view event) {
  auto result = co_await execute_package_operation(std::move(operation), std::move(session_id));
  if (!result) co_return fail(result.error());
  auto record = package_record_field(*result);
  if (!record) co_return fail(record.error());
  // The generation is raised before the event goes out, so a page that lists again on the event is
  // not answered with the list kept before the change.
  note_package_change();
  emit_package_event(event, &*record, std::nullopt);
  co_return std::move(*record);
}

runtime::Task<Result<AgentPackageRecord>> Packages::install_package(
    product::AgentPackageInstallRequest request) {
  // Installing can run the package's code, so consent is checked before a folder is created or a
  // process started.
  if (!request.trust_confirmed)
    co_return fail(OrvaneError::validation("Pi package installation requires explicit code-execution trust"));
  if (auto required = require_project_session(request.scope == PackageScope::Project, request.session_id); !required)
    co_return fail(required.error());
  // An install names a source instead of a package id, so the check that `parse_package_id` makes
  // for the other operations has to be made here.
  if (auto checked = check_source(request.source); !checked) co_return fail(checked.error());
  packages::PackageRequest operation = packages::InstallPackage{request.source, request.scope};
  co_return co_await change_package(std::move(operation), request.session_id, "installed");
}

runtime::Task<Result<AgentPackageRecord>> Packages::update_package(
    product::AgentPackageMutationRequest request) {
  auto id = changed_package_id(request.package_id, request.session_id);
  if (!id) co_return fail(id.error());
  packages::PackageRequest operation = packages::UpdatePackage{id->source, id->scope};
  co_return co_await change_package(std::move(operation), request.session_id, "updated");
}

// Does not go through `change_package`, which fails without a package record in the answer; a
// removed package is announced by its id alone.
runtime::Task<Result<void>> Packages::remove_package(product::AgentPackageMutationRequest request) {
  auto id = changed_package_id(request.package_id, request.session_id);
  if (!id) co_return fail(id.error());
  packages::PackageRequest operation = packages::RemovePackage{id->source, id->scope};
  auto result = co_await execute_package_operation(std::move(operation), request.session_id);
  if (!result) co_return fail(result.error());
  note_package_change();
  emit_package_event("removed", nullptr, request.package_id);
  co_return Result<void>{};
}

runtime::Task<Result<AgentPackageRecord>> Packages::set_package_enabled(
    product::AgentPackageStateRequest request) {
  auto id = changed_package_id(request.package_id, request.session_id);
  if (!id) co_return fail(id.error());
  packages::PackageRequest operation = packages::SetPackageEnabled{id->source, id->scope, request.enabled};
  // The event is named after the requested state, not after the flag in the returned record.
  co_return co_await change_package(std::move(operation), request.session_id, request.enabled ? "enabled" : "disabled");
}

// A kept list answers at once; otherwise the bridge lists and its answer is
// kept when nothing moved meanwhile.
runtime::Task<Result<std::vector<AgentPackageRecord>>> Packages::list_packages(
    std::optional<std::string> session_id) {
  // The id is copied, not moved, because the scope choice below still needs to know whether a
  // session was given.
  auto folders = co_await bridge_folders(session_id);
  if (!folders) co_return fail(folders.error());
  if (auto kept = lists_.find(*folders, package_generation())) co_return std::move(*kept);
  // Taken before the bridge runs, so `store` can compare it with the generation afterwards. If an
  // install raises the generation from 5 to 6 while the bridge lists, the answer is still returned
  // but not kept, as it may lack the new package.
  const auto before = packages::PackageListCache::read(*folders, package_generation());
  packages::ListPackages list;
  // Without a session there is no project folder to look in, so only user packages are asked for.
  // With a session the scope keeps its default.
  if (!session_id) list.scope = PackageScope::User;
  // Named: g++ 12 mishandles temporaries converted inside co_await.
  packages::PackageRequest operation = std::move(list);
  auto result = co_await run_bridge(std::move(operation), *folders);
  if (!result) co_return fail(result.error());
  auto records = package_records(*result);
  // Only a list that parsed is kept; an error goes to the caller, and the next call asks the
  // bridge again.
  if (records) lists_.store(*folders, before, package_generation(), *records);
  co_return records;
}

}  // namespace orvane::agent_runtime::service
