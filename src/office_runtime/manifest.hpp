// The manifest "office-runtime.json" that pins the OfficeCLI build shipped in
// the resources: twelve required keys, read strictly (a repeated key is
// refused, unknown keys are ignored), then checked against fixed rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::office_runtime {

// The OfficeCLI project's public source repository; both URL rules use it.
inline constexpr std::string_view kSourceRepository = "https://github.com/iOfficeAI/OfficeCLI";
inline constexpr std::string_view kLicenseFile = "../LICENSE.OfficeCLI";

struct OfficeRuntimeManifest {
  std::uint32_t schema_version = 0;
  std::string runtime_version;
  std::string target;
  std::string executable;
  std::string sha256;
  std::uint64_t size = 0;
  std::string source_url;
  std::string source_repository;
  std::string license;
  std::string license_file;
  std::string license_sha256;
  bool auto_update = true;
};

// Fails with the JSON reader's error.
Result<OfficeRuntimeManifest> parse_manifest_json(std::string_view bytes);

// "office_runtime_manifest_invalid" when a rule is broken.
Result<void> validate_manifest(const OfficeRuntimeManifest& manifest, std::string_view target);

// Digests compare without regard to ASCII case.
bool same_digest(std::string_view manifest_hex, std::string_view computed_hex);

}  // namespace orvane::office_runtime
