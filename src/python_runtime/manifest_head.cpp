/*
 * Reads a ManifestHead through the shared record reader, which takes its fields from the described
 * member list, so a new member must be listed there too.
 */
#include "python_runtime/manifest_head.hpp"

#include "util/json_record.hpp"

namespace orvane::python_runtime {

BOOST_DESCRIBE_STRUCT(ManifestHead, (), (version, min_app_version, platforms))

Result<ManifestHead> read_manifest_head(const nlohmann::json& value, std::string_view expected) {
  return util::read_record<ManifestHead>(
      value, {.expected = expected, .form = util::JsonForm::ObjectOrFullArray, .keys = util::JsonKeys::Snake});
}

}  // namespace orvane::python_runtime
