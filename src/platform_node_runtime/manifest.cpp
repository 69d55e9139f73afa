/*
 * Finds the bundled runtime's resource folder, turns its JSON manifest into a checked struct and
 * loads the archive that the manifest describes. load_bundle calls load_manifest, which leaves
 * field presence and types to parse_manifest and then applies the value rules itself; the archive
 * is opened only after both have passed. The first rule that fails ends the chain with an error
 * code and the name of the check it belongs to, manifest or archive. Nothing is kept between
 * calls, so a repeated call reads the files again.
 */
#include "platform_node_runtime/manifest.hpp"

#include <nlohmann/json.hpp>

#include "bug_report/sanitize.hpp"
#include "platform_node_runtime/file_io.hpp"
#include "util/json_reader.hpp"
#include "util/sha256.hpp"
#include "util/ascii.hpp"

namespace orvane::platform_node_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kCodeManifestInvalid = "manifest_invalid";

// The JSON library stores a non-negative integer as unsigned, so 22 and "22" are both accepted
// here, while -1, 22.5 and null fall through to the error.
Result<RuntimeVersion> read_runtime_version(const json& value) {
  if (value.is_string()) return RuntimeVersion{value.get<std::string>()};
  if (value.is_number_unsigned()) return RuntimeVersion{value.get<std::uint64_t>()};
  return fail(OrvaneError::serialization("data did not match any variant of untagged enum RuntimeVersion"));
}

Result<PlatformNodeRuntimeManifest> parse_manifest(std::string_view bytes) {
  auto value = util::parse_strict(bytes);
  if (!value) return fail(value.error());
  auto fields = util::FieldReader::of(*value, "struct PlatformNodeRuntimeManifest");
  if (!fields) return fail(fields.error());

  PlatformNodeRuntimeManifest m;
  auto schema = fields->required<std::uint32_t>("schemaVersion");
  if (!schema) return fail(schema.error());
  m.schema_version = *schema;
  // Fetched as raw JSON because two types are allowed; read_runtime_version then picks the
  // variant.
  auto version_value = fields->required<json>("runtimeVersion");
  if (!version_value) return fail(version_value.error());
  auto version = read_runtime_version(*version_value);
  if (!version) return fail(version.error());
  m.runtime_version = std::move(*version);

  struct TextField {
    std::string_view key;
    std::string* out;
  };
  // The pointers lead into the local `m`, which outlives the loop. Reading stops at the first bad
  // field, so the order of this list decides which of several problems is reported.
  for (auto [key, out] : {TextField{"target", &m.target}, TextField{"nodeVersion", &m.node_version},
                          TextField{"archive", &m.archive}, TextField{"archiveSha256", &m.archive_sha256}}) {
    auto text = fields->required<std::string>(key);
    if (!text) return fail(text.error());
    *out = std::move(*text);
  }
  auto size = fields->required<std::uint64_t>("archiveSize");
  if (!size) return fail(size.error());
  m.archive_size = *size;
  for (auto [key, out] :
       {TextField{"nodeExecutable", &m.node_executable}, TextField{"nodeModulesPath", &m.node_modules_path},
        TextField{"npmCliPath", &m.npm_cli_path}, TextField{"readyMarker", &m.ready_marker}}) {
    auto text = fields->required<std::string>(key);
    if (!text) return fail(text.error());
    *out = std::move(*text);
  }
  auto deps = fields->required<std::map<std::string, std::string>>("dependencies");
  if (!deps) return fail(deps.error());
  m.dependencies = std::move(*deps);
  return m;
}

// A SHA-256 is 32 bytes, so its hex text has 64 digits. Both cases pass, which is why load_bundle
// lowers the text before it compares.
bool is_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

PlatformNodeRuntimeError manifest_error(std::string_view code, std::string_view message) {
  return PlatformNodeRuntimeError::make(code, check::kResourceManifest, message);
}

fs::path manifest_path(const fs::path& resource_root, std::string_view target) {
  return resource_root / target / kManifestFileName;
}

}  // namespace

std::string_view current_platform_node_runtime_target() { return "linux-x64"; }

// The number 22 and the text " 22 " both give "22". Text of white space alone gives an empty
// string, which load_manifest refuses.
std::string RuntimeVersion::normalized() const {
  if (const auto* number = std::get_if<std::uint64_t>(&value)) return std::to_string(*number);
  return std::string(bug_report::trim_white_space(std::get<std::string>(value)));
}

fs::path resolve_runtime_resource_root(const fs::path& resource_dir, std::string_view target) {
  fs::path direct = resource_dir / kResourceFolderName;
  fs::path nested = resource_dir / "resources" / kResourceFolderName;
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as absent instead of
  // throwing. When neither place has the manifest, the direct root is returned and load_manifest
  // then fails with "manifest_missing" for that path.
  if (fs::is_regular_file(manifest_path(direct, target), ec)) return direct;
  if (fs::is_regular_file(manifest_path(nested, target), ec)) return nested;
  return direct;
}

RuntimeResult<PlatformNodeRuntimeManifest> load_manifest(const fs::path& resource_root, std::string_view target) {
  auto bytes = read_file(manifest_path(resource_root, target));
  if (!bytes)
    return failure(PlatformNodeRuntimeError::io("manifest_missing", check::kResourceManifest,
                                                "读取 Platform Node manifest 失败", bytes.error()));
  auto parsed = parse_manifest(*bytes);
  if (!parsed) return failure(manifest_error(kCodeManifestInvalid, "Platform Node manifest 无效: " + parsed.error().detail()));
  auto& m = *parsed;

  // Parsing has already demanded every field, so a manifest of another schema that lacks one is
  // reported as "manifest_invalid" and never gets here.
  if (m.schema_version != 1)
    return failure(manifest_error("manifest_schema_unsupported", "Platform Node manifest schemaVersion 不受支持"));
  // The folder was chosen by `target`, so this catches a manifest that lies in the folder of a
  // different target. The comparison is exact, including case.
  if (m.target != target)
    return failure(manifest_error("manifest_target_mismatch", "Platform Node manifest 平台与当前应用不匹配"));
  if (m.runtime_version.normalized().empty() || bug_report::trim_white_space(m.node_version).empty())
    return failure(
        manifest_error("manifest_version_missing", "Platform Node manifest 缺少 runtimeVersion 或 nodeVersion"));
  if (m.archive_size == 0 || !is_hex_sha256(m.archive_sha256))
    return failure(manifest_error("manifest_archive_metadata_invalid", "Platform Node manifest archive 元数据无效"));

  struct PathField {
    std::string_view key;
    const std::string* value;
  };
  // These values are later joined to a folder with operator/, where an absolute right side
  // replaces the left one: "/root" / "/etc/x" is "/etc/x". A ".." would likewise lead out of the
  // folder, so both forms are refused before any join.
  for (auto [key, value] : {PathField{"archive", &m.archive}, PathField{"nodeExecutable", &m.node_executable},
                            PathField{"nodeModulesPath", &m.node_modules_path},
                            PathField{"npmCliPath", &m.npm_cli_path}, PathField{"readyMarker", &m.ready_marker}}) {
    if (!is_safe_relative_path(*value))
      return failure(manifest_error("manifest_path_unsafe",
                                    "Platform Node manifest " + std::string(key) + " 路径不安全"));
  }
  // Only the presence of a non-blank version is required; the version text is not interpreted, and
  // additional dependencies are allowed.
  for (auto name : kExpectedDependencies) {
    auto it = m.dependencies.find(std::string(name));
    if (it == m.dependencies.end() || bug_report::trim_white_space(it->second).empty())
      return failure(manifest_error("manifest_dependency_missing",
                                    "Platform Node manifest 缺少依赖 " + std::string(name)));
  }
  return std::move(*parsed);
}

RuntimeResult<RuntimeBundle> load_bundle(const fs::path& resource_root, std::string_view target) {
  auto manifest = load_manifest(resource_root, target);
  if (!manifest) return failure(std::move(manifest.error()));
  std::string version = manifest->runtime_version.normalized();

  auto archive = read_file(resource_root / target / manifest->archive);
  if (!archive)
    return failure(PlatformNodeRuntimeError::io("archive_missing", check::kArchiveIntegrity,
                                                "读取 Platform Node runtime archive 失败", archive.error()));
  // Size first: a truncated or padded archive is refused without hashing it.
  if (archive->size() != manifest->archive_size)
    return failure(PlatformNodeRuntimeError::make("archive_size_mismatch", check::kArchiveIntegrity,
                                                  "Platform Node runtime archive 大小校验失败"));
  // The computed digest is compared with a lower-cased copy, so a manifest written with upper-case
  // digits still matches.
  if (util::sha256_hex(*archive) != util::ascii_lower(manifest->archive_sha256))
    return failure(PlatformNodeRuntimeError::make("archive_sha256_mismatch", check::kArchiveIntegrity,
                                                  "Platform Node runtime archive SHA256 校验失败"));
  // `version` is a string of its own, so moving the manifest first leaves it intact. The archive
  // is moved as well, to avoid a second copy of the whole file in memory.
  return RuntimeBundle{std::move(*manifest), std::move(version), std::move(*archive)};
}

// For example " v22.1.0 " gives "22.1.0", whereas "V22" keeps its capital and "vv1" gives "v1".
std::string_view normalize_node_version(std::string_view version) {
  version = bug_report::trim_white_space(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

// Works on the text alone, so the path need not exist. "a//./b" splits into "a", "", "." and "b"
// and passes; "./a" fails on its first piece; "a/../b" fails although it would resolve inside the
// folder.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  bool first = true;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (piece.empty()) continue;
    if (piece == "..") return false;
    // Only a leading "." survives the platform's path splitting as its own component.
    if (piece == "." && first) return false;
    first = false;
  }
  return true;
}

}  // namespace orvane::platform_node_runtime
