/*
 * Brings an argument record given as an object or as a positional array into one object form, so
 * later code can read fields by name only.
 */
#include "commands/auth_args.hpp"

#include <string>

namespace orvane::commands::auth {

Result<nlohmann::json> record_object(const nlohmann::json& arg, std::string_view record,
                                     std::initializer_list<std::string_view> fields) {
  std::string name = "struct " + std::string(record);
  if (arg.is_object()) return arg;
  if (!arg.is_array()) {
    auto reader = util::FieldReader::of(arg, name);
    return fail(reader.error());
  }
  // For two fields and a record named "X", a one-element array fails with "invalid length 1,
  // expected struct X with 2 elements"; nothing is filled in.
  if (arg.size() != fields.size()) {
    auto n = fields.size();
    return fail(OrvaneError::serialization("invalid length " + std::to_string(arg.size()) + ", expected " + name +
                                           " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
  }
  nlohmann::json object = nlohmann::json::object();
  std::size_t i = 0;
  for (auto field : fields) object[std::string(field)] = arg[i++];
  return object;
}

}  // namespace orvane::commands::auth
