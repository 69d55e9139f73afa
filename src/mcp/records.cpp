// Readers follow the strict reader's texts; transports are tagged by "type" in
// the same object, or given as an array whose first element is the tag.
#include "mcp/records.hpp"

#include <array>

#include "util/json_record.hpp"

namespace orvane::mcp {

namespace {

using util::FieldReader;

constexpr util::EnumName<McpToolSecurityPolicy> kPolicies[] = {
    {"all_ask", McpToolSecurityPolicy::AllAsk}, {"browser_scoped", McpToolSecurityPolicy::BrowserScoped}};
constexpr std::array<std::string_view, 3> kTags = {"stdio", "sse", "streamable_http"};

constexpr std::array<std::string_view, 3> kStdioFields = {"command", "args", "cwd"};
constexpr std::array<std::string_view, 2> kSseFields = {"url", "headers"};
constexpr std::array<std::string_view, 3> kHttpFields = {"url", "auth_token", "headers"};
constexpr std::array<std::string_view, 5> kConfigFields = {"name", "transport", "auto_connect", "env",
                                                           "tool_security_policy"};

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

Result<McpTransport> read_stdio(const Json& value) {
  auto fields = variant_fields(value, kStdioFields, 2, "struct variant McpTransport::Stdio");
  if (!fields) return fail(fields.error());
  auto r = FieldReader::of(*fields, "struct variant McpTransport::Stdio");
  if (!r) return fail(r.error());
  auto command = r->required<std::string>("command");
  if (!command) return fail(command.error());
  auto args = r->required<std::vector<std::string>>("args");
  if (!args) return fail(args.error());
  auto cwd = r->optional<std::string>("cwd");
  if (!cwd) return fail(cwd.error());
  return StdioTransport{std::move(*command), std::move(*args), std::move(*cwd)};
}

Result<McpTransport> read_sse(const Json& value) {
  auto fields = variant_fields(value, kSseFields, 1, "struct variant McpTransport::Sse");
  if (!fields) return fail(fields.error());
  auto r = FieldReader::of(*fields, "struct variant McpTransport::Sse");
  if (!r) return fail(r.error());
  auto url = r->required<std::string>("url");
  if (!url) return fail(url.error());
  auto headers = r->or_default<StringMap>("headers", {});
  if (!headers) return fail(headers.error());
  return SseTransport{std::move(*url), std::move(*headers)};
}

Result<McpTransport> read_http(const Json& value) {
  auto fields = variant_fields(value, kHttpFields, 2, "struct variant McpTransport::StreamableHttp");
  if (!fields) return fail(fields.error());
  auto r = FieldReader::of(*fields, "struct variant McpTransport::StreamableHttp");
  if (!r) return fail(r.error());
  auto url = r->required<std::string>("url");
  if (!url) return fail(url.error());
  auto token = r->optional<std::string>("auth_token");
  if (!token) return fail(token.error());
  auto headers = r->or_default<StringMap>("headers", {});
  if (!headers) return fail(headers.error());
  return StreamableHttpTransport{std::move(*url), std::move(*token), std::move(*headers)};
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
  if (tag == "stdio") return read_stdio(value);
  if (tag == "sse") return read_sse(value);
  if (tag == "streamable_http") return read_http(value);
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
  Json object = value;
  if (value.is_array()) {
    if (value.size() < 4 || value.size() > 5)
      return fail(invalid_length(value.size(), "struct McpServerConfig with 5 elements"));
    object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kConfigFields[i])] = value[i];
  }
  auto r = FieldReader::of(object, "struct McpServerConfig");
  if (!r) return fail(r.error());
  McpServerConfig config;
  auto name = r->required<std::string>("name");
  if (!name) return fail(name.error());
  config.name = std::move(*name);
  auto transport = r->required<Json>("transport");
  if (!transport) return fail(transport.error());
  auto read = read_transport(*transport);
  if (!read) return fail(read.error());
  config.transport = std::move(*read);
  auto auto_connect = r->required<bool>("auto_connect");
  if (!auto_connect) return fail(auto_connect.error());
  config.auto_connect = *auto_connect;
  auto env = r->optional<StringMap>("env");
  if (!env) return fail(env.error());
  config.env = std::move(*env);
  if (auto policy = r->optional<Json>("tool_security_policy"); !policy) {
    return fail(policy.error());
  } else if (*policy) {
    auto p = read_policy(**policy);
    if (!p) return fail(p.error());
    config.tool_security_policy = *p;
  }
  return config;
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
