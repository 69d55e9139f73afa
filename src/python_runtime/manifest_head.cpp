#include "python_runtime/manifest_head.hpp"

#include <array>

#include "util/json_reader.hpp"

namespace orvane::python_runtime {

namespace {

constexpr std::array<std::string_view, 3> kHeadFields = {"version", "min_app_version", "platforms"};

}  // namespace

Result<ManifestHead> read_manifest_head(const nlohmann::json& value, std::string_view expected) {
  auto r = util::FieldReader::lenient(value, expected, kHeadFields);
  if (!r) return fail(r.error());
  auto version = r->required<std::string>("version");
  if (!version) return fail(version.error());
  auto min_app = r->required<std::string>("min_app_version");
  if (!min_app) return fail(min_app.error());
  auto platforms = r->required<nlohmann::json>("platforms");
  if (!platforms) return fail(platforms.error());
  return ManifestHead{std::move(*version), std::move(*min_app), std::move(*platforms)};
}

}  // namespace orvane::python_runtime
