// Readers follow the strict reader's texts; transports are tagged by "type" in
// the same object, or given as an array whose first element is the tag.
#include "mcp/records.hpp"

#include <array>

#include "util/json_record.hpp"

namespace orvane::mcp {

BOOST_DESCRIBE_STRUCT(StdioTransport, (), (command, args, cwd))
BOOST_DESCRIBE_STRUCT(SseTransport, (), (url, headers))
BOOST_DESCRIBE_STRUCT(StreamableHttpTransport, (), (url, auth_token, headers))
BOOST_DESCRIBE_STRUCT(McpServerConfig, (), (name, transport, auto_connect, env, tool_security_policy))
// Present headers must be a map, null included.
ORVANE_JSON_FIELDS(SseTransport, {.null_refused = true})
ORVANE_JSON_FIELDS(StreamableHttpTransport, {.null_refused = true})

// The members that are not records, found by the record reader.
Result<void> read_json(const Json& value, McpTransport& out) { return util::store(read_transport(value), out); }
Result<void> read_json(const Json& value, McpToolSecurityPolicy& out) { return util::store(read_policy(value), out); }

namespace {

using util::FieldReader;

constexpr util::EnumName<McpToolSecurityPolicy> kPolicies[] = {
    {"all_ask", McpToolSecurityPolicy::AllAsk}, {"browser_scoped", McpToolSecurityPolicy::BrowserScoped}};
constexpr std::array<std::string_view, 3> kTags = {"stdio", "sse", "streamable_http"};
constexpr std::string_view kHeaders[] = {"headers"};
constexpr std::string_view kPolicy[] = {"tool_security_policy"};

OrvaneError invalid_length(std::size_t size, std::string_view expected) {
  return OrvaneError::serialization("invalid length " + std::to_string(size) + ", expected " + std::string(expected));
}

// The variant's fields as an object: the tagged object itself, or the array's
// elements after the tag named in field order.
Result<Json> variant_fields(const Json& value, std::span<const std::string_view> fields, std::size_t required,
                            std::string_view expected) {
  if (value.is_object()) return value;
  std::size_t given = value.size() - 1;
  if (given < required || given > fields.size())
    return fail(invalid_length(given, std::string(expected) + " with " + std::to_string(fields.size()) + " elements"));
  Json object = Json::object();
  for (std::size_t i = 0; i < given; ++i) object[std::string(fields[i])] = value[i + 1];
  return object;
}

// One variant, of which the array form must hold the first `required` fields.
template <typename T>
Result<McpTransport> read_variant(const Json& value, std::size_t required, std::string_view expected,
                                  std::span<const std::string_view> defaulted = {}) {
  auto fields = variant_fields(value, util::json_keys<T, util::JsonKeys::Snake>(), required, expected);
  if (!fields) return fail(fields.error());
  auto read = util::read_record<T>(*fields, {.expected = expected, .keys = util::JsonKeys::Snake, .defaulted = defaulted});
  if (!read) return fail(read.error());
  return McpTransport(std::move(*read));
}

}  // namespace

Result<McpTransport> read_transport(const Json& value) {
  std::string tag;
  if (value.is_object()) {
    auto r = FieldReader::of(value, "internally tagged enum McpTransport");
    if (!r) return fail(r.error());
    auto type = r->required<std::string>("type");
    if (!type) return fail(type.error());
    tag = std::move(*type);
  } else if (value.is_array() && !value.empty()) {
    auto type = util::read_as<std::string>(value[0]);
    if (!type) return fail(type.error());
    tag = std::move(*type);
  } else {
    auto r = FieldReader::of(value, "internally tagged enum McpTransport");
    return fail(r.error());
  }
  if (tag == "stdio") return read_variant<StdioTransport>(value, 2, "struct variant McpTransport::Stdio");
  if (tag == "sse") return read_variant<SseTransport>(value, 1, "struct variant McpTransport::Sse", kHeaders);
  if (tag == "streamable_http")
    return read_variant<StreamableHttpTransport>(value, 2, "struct variant McpTransport::StreamableHttp", kHeaders);
  return fail(util::unknown_variant(tag, kTags));
}

Result<McpToolSecurityPolicy> read_policy(const Json& value) {
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return util::read_enum(value.begin().key(), kPolicies);
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  return util::read_enum(*text, kPolicies);
}

Result<McpServerConfig> read_server_config(const Json& value) {
  // The array form holds at least the four members before the policy, checked before any is read.
  if (value.is_array() && value.size() < 4)
    return fail(invalid_length(value.size(), "struct McpServerConfig with 5 elements"));
  return util::read_record<McpServerConfig>(value, {.expected = "struct McpServerConfig",
                                                    .form = util::JsonForm::ObjectOrArray,
                                                    .keys = util::JsonKeys::Snake,
                                                    .defaulted = kPolicy});
}

BOOST_DESCRIBE_STRUCT(McpToolAnnotations, (), (read_only_hint, destructive_hint, idempotent_hint))
BOOST_DESCRIBE_STRUCT(McpToolInfo, (), (name, description, input_schema, annotations))

// The tool's own keys are snake case, its annotations' camel case.
void to_json(nlohmann::ordered_json& j, const McpToolAnnotations& annotations) {
  util::write_record(j, annotations);
}

nlohmann::ordered_json to_json(const McpToolInfo& tool) { return util::record_json(tool, util::JsonKeys::Snake); }

nlohmann::ordered_json to_json(const McpContent& content) {
  nlohmann::ordered_json out;
  if (const auto* text = std::get_if<TextContent>(&content)) {
    out["type"] = "text";
    out["text"] = text->text;
  } else if (const auto* image = std::get_if<ImageContent>(&content)) {
    out["type"] = "image";
    out["data"] = image->data;
    out["mimeType"] = image->mime_type;
  } else {
    const auto& resource = std::get<ResourceContent>(content);
    out["type"] = "resource";
    out["uri"] = resource.uri;
    out["text"] = resource.text ? nlohmann::ordered_json(*resource.text) : nlohmann::ordered_json(nullptr);
  }
  return out;
}

}  // namespace orvane::mcp
