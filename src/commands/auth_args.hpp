// Reading an account command's argument record: a JSON object (unknown keys
// ignored) or an array of the field values in declaration order. Errors are
// the JSON reader's texts naming the record ("struct LoginRequest", and for
// the array form "struct LoginRequest with 4 elements").
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string_view>

#include "contracts/error.hpp"
#include "util/json_reader.hpp"

namespace orvane::commands::auth {

// The record as an object, ready for a FieldReader.
Result<nlohmann::json> record_object(const nlohmann::json& arg, std::string_view record,
                                     std::initializer_list<std::string_view> fields);

}  // namespace orvane::commands::auth
