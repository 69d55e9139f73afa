/*
 * Turns the manifest's bytes into a record and decides whether that record is acceptable. Parsing
 * only proves that the keys are there with usable types; the values are judged by the separate
 * validation, so a caller needs both, in that order. The digest comparison serves the later step
 * that hashes the real files.
 */
#include "office_runtime/manifest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "util/json_reader.hpp"

namespace orvane::office_runtime {

namespace {

// Must name the same twelve keys that parse_manifest_json takes below; a new field has to be added
// in both places.
constexpr std::string_view kFields[] = {
    "schemaVersion", "runtimeVersion",   "target",  "executable",  "sha256",        "size",
    "sourceUrl",     "sourceRepository", "license", "licenseFile", "licenseSha256", "autoUpdate",
};

// A SHA-256 digest is 32 bytes, hence 64 hex digits, in either case. The cast is needed because
// isxdigit is undefined for negative char values.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Plain names only: no root, no "..", nothing that starts with ".".
bool is_plain_relative(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '.') return false;
  // Compares whole path components, so "bin/../x" is refused while "bin/a..b" passes.
  for (const auto& part : std::filesystem::path(text)) {
    if (part == "..") return false;
  }
  return true;
}

template <typename T>
Result<void> take(const util::FieldReader& reader, std::string_view key, T& out) {
  auto value = reader.required<T>(key);
  if (!value) return fail(value.error());
  out = std::move(*value);
  return {};
}

}  // namespace

Result<OfficeRuntimeManifest> parse_manifest_json(std::string_view bytes) {
  auto json = util::parse_strict(bytes);
  if (!json) return fail(json.error());
  auto reader = util::FieldReader::lenient(*json, "struct OfficeRuntimeManifest", kFields);
  if (!reader) return fail(reader.error());
  OfficeRuntimeManifest m;
  // A braced list is evaluated left to right, so all twelve reads run before the loop looks at
  // one. The first failure in this order is returned: with "target" and "size" both missing, the
  // error is the one for "target".
  for (auto step : {take(*reader, "schemaVersion", m.schema_version), take(*reader, "runtimeVersion", m.runtime_version),
                    take(*reader, "target", m.target), take(*reader, "executable", m.executable),
                    take(*reader, "sha256", m.sha256), take(*reader, "size", m.size),
                    take(*reader, "sourceUrl", m.source_url), take(*reader, "sourceRepository", m.source_repository),
                    take(*reader, "license", m.license), take(*reader, "licenseFile", m.license_file),
                    take(*reader, "licenseSha256", m.license_sha256), take(*reader, "autoUpdate", m.auto_update)}) {
    if (!step) return fail(step.error());
  }
  return m;
}

Result<void> validate_manifest(const OfficeRuntimeManifest& m, std::string_view target) {
  // The added slash keeps out a repository whose name merely begins with the same text.
  std::string url_prefix = std::string(kSourceRepository) + "/";
  // The licence path must match exactly because it starts with ".." and could not pass
  // is_plain_relative. The size and runtime version are not judged here; preparation compares them
  // with the program itself.
  bool valid = m.schema_version == 1 && m.target == target && m.license == "Apache-2.0" &&
               m.license_file == kLicenseFile && is_hex_digest(m.sha256) && is_hex_digest(m.license_sha256) &&
               is_plain_relative(m.executable) && !m.auto_update && m.source_url.starts_with(url_prefix) &&
               m.source_repository == kSourceRepository;
  if (!valid) return fail(OrvaneError::other("office_runtime_manifest_invalid"));
  return {};
}

bool same_digest(std::string_view manifest_hex, std::string_view computed_hex) {
  return std::ranges::equal(manifest_hex, computed_hex, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace orvane::office_runtime
