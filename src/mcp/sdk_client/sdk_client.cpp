/*
 * Connects to an MCP server over one of three transports and maps its JSON answers to the plain
 * records. connect() hands the chosen transport to RunningService::serve, which performs the
 * handshake, and stores the resulting service and, for stdio, the process tree. list_tools and
 * call_tool work on that stored service and fail if connect() has not succeeded or disconnect()
 * has run. Each operation has its own time limit; handshakes over streamable HTTP and tool
 * listings there are also retried after transient failures.
 */
#include "mcp/sdk_client/sdk_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <filesystem>

#include "mcp/sdk_client/streamable_http.hpp"
#include "runtime/timer.hpp"

namespace orvane::mcp::sdk_client {

namespace {

// Whole seconds, rounded down: 1500 ms reads "1s".
std::string seconds_text(Millis limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

// For an I/O error only the system's message is used, without what display() would put around it.
std::string os_text(const OrvaneError& e) {
  return e.kind() == OrvaneError::Kind::Io ? e.io_code().message() : e.display();
}

// Never negative, so callers can test for exactly zero once the deadline has passed.
Millis remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
  return std::max(left, Millis(0));
}

// Only transport failures qualify; an error the server answered with is final.
bool retryable(const ServiceError& error) {
  return error.kind == ServiceError::Kind::Transport && error.transport &&
         is_retryable_http_transport_error(*error.transport);
}

// A missing key and a value that is not a boolean both count as no hint, never as false.
std::optional<bool> hint(const Json& annotations, const char* key) {
  if (!annotations.is_object()) return std::nullopt;
  auto it = annotations.find(key);
  if (it == annotations.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

McpToolInfo map_tool(const Json& tool) {
  McpToolInfo info;
  info.name = tool.value("name", "");
  if (auto d = tool.find("description"); d != tool.end() && d->is_string()) info.description = d->get<std::string>();
  // A missing or malformed schema becomes {}, so input_schema is an object for each mapped tool.
  if (auto s = tool.find("inputSchema"); s != tool.end() && s->is_object()) info.input_schema = *s;
  else info.input_schema = Json::object();
  if (auto a = tool.find("annotations"); a != tool.end()) {
    info.annotations = {hint(*a, "readOnlyHint"), hint(*a, "destructiveHint"), hint(*a, "idempotentHint")};
  }
  return info;
}

// Maps one content item and loses none: an item of unknown type, or a known type without its
// required field, is kept as the text of its own JSON. {"type":"audio"} thus becomes a TextContent
// holding exactly that object.
McpContent map_content(const Json& item) {
  const std::string type = item.is_object() ? item.value("type", "") : "";
  if (type == "text" && item.value("text", Json()).is_string()) return TextContent{item["text"].get<std::string>()};
  if (type == "image" && item.value("data", Json()).is_string())
    return ImageContent{item["data"].get<std::string>(), item.value("mimeType", "")};
  if (type == "resource" && item.value("resource", Json()).is_object()) {
    // The key is known to exist from the test above; operator[] on a const object is undefined for
    // a missing key.
    const auto& resource = item["resource"];
    std::optional<std::string> text;
    if (auto t = resource.find("text"); t != resource.end() && t->is_string()) text = t->get<std::string>();
    return ResourceContent{resource.value("uri", ""), std::move(text)};
  }
  return TextContent{item.dump()};
}

// Falls back field by field: the configured server name, version "unknown" and null capabilities
// stand wherever the initialize result gives nothing.
McpServerCapabilities capabilities_of(const Json& init, const std::string& server_name) {
  if (!init.is_object()) return {server_name, "unknown", nullptr};
  McpServerCapabilities caps{server_name, "unknown", nullptr};
  if (auto info = init.find("serverInfo"); info != init.end() && info->is_object()) {
    caps.name = info->value("name", server_name);
    caps.version = info->value("version", "unknown");
  }
  if (auto c = init.find("capabilities"); c != init.end()) caps.capabilities = *c;
  return caps;
}

}  // namespace

Millis stdio_startup_deadline(const std::string& command, const SdkClientOptions& options,
                              const std::vector<std::string>& args) {
  // The stem drops directory and extension, so /usr/bin/npx and npx.cmd both count as npx. The
  // second test finds npx started through node with npx-cli.js as first argument. Launchers get
  // their own limit because they may have to download the package before the server starts.
  const std::string stem = std::filesystem::path(command).stem().string();
  const bool managed_npx = !args.empty() && std::filesystem::path(args.front()).filename() == "npx-cli.js";
  return stem == "npx" || stem == "uvx" || managed_npx ? options.stdio_launcher_startup : options.stdio_startup;
}

// A destructor cannot await, so it only triggers the shutdown: the process tree first, then the
// service's token. disconnect() is the way to end the connection and learn of errors.
SdkMcpClient::~SdkMcpClient() {
  if (tree_) tree_->terminate_on_drop();
  if (service_) service_->cancel_token();
}

void SdkMcpClient::kill_process_group(const std::shared_ptr<StdioProcessTree>& tree) {
  if (tree) (void)tree->kill_group();
}

runtime::Task<Result<McpServerCapabilities>> SdkMcpClient::connect(const McpServerConfig& config) {
  server_name_ = config.name;
  http_retry_ = std::holds_alternative<StreamableHttpTransport>(config.transport);
  // Result has to start with some value; one of the branches below replaces this one.
  Result<Connection> connection = fail(OrvaneError::internal("unreachable"));
  if (const auto* stdio = std::get_if<StdioTransport>(&config.transport))
    connection = co_await connect_stdio_with_timeout(config, *stdio);
  else if (const auto* http = std::get_if<StreamableHttpTransport>(&config.transport))
    connection = co_await connect_http(*http);
  else
    connection = co_await connect_sse(std::get<SseTransport>(config.transport));
  if (!connection) co_return fail(connection.error());
  // Read while the connection still owns the service, which is moved away just below.
  auto caps = capabilities_of(connection->service->initialize_result(), server_name_);
  // A previous service is cancelled only now that the new handshake has succeeded; after a failed
  // connect it stays in place.
  if (service_) service_->cancel_token();
  service_ = std::move(connection->service);
  tree_ = std::move(connection->tree);
  connected_ = true;
  co_return caps;
}

runtime::Task<Result<SdkMcpClient::Connection>> SdkMcpClient::connect_stdio_with_timeout(const McpServerConfig& config,
                                                                                        const StdioTransport& stdio) {
  const Millis deadline = stdio_startup_deadline(stdio.command, options_, stdio.args);
  runtime::ChildSpec spec;
  spec.program = stdio.command;
  // The policy runs before the configured variables are inserted, so a configured name overrides
  // what the policy set.
  apply_stdio_env_policy(spec);
  spec.args = stdio.args;
  if (stdio.cwd) spec.cwd = *stdio.cwd;
  std::vector<std::string> redactions;
  if (config.env) {
    for (const auto& [name, value] : *config.env) {
      spec.env.insert_or_assign(name, value);
      // Configured values may be secrets, so they are also handed to the transport as redactions.
      redactions.push_back(value);
    }
  }
  auto spawned = BoundedStdioTransport::spawn(co_await boost::asio::this_coro::executor, std::move(spec),
                                              std::move(redactions), options_.stdio_close);
  if (!spawned) co_return fail(OrvaneError::internal("启动 MCP 服务器进程失败: " + os_text(spawned.error())));
  // Both handles are taken before the transport is moved into serve, because the failure paths
  // below need them when no service exists.
  auto tree = spawned->tree;
  auto capture = spawned->capture;
  auto served = co_await runtime::with_timeout(RunningService::serve(std::move(spawned->transport)), deadline);
  if (!served) {
    // On failure no Connection is returned to own the process, so its group is killed here before
    // the error goes out.
    kill_process_group(tree);
    co_return fail(OrvaneError::timeout("MCP 初始化超时 (" + seconds_text(deadline) + ")"));
  }
  if (!*served) {
    kill_process_group(tree);
    // The group is gone, so the drain reaches the end of standard error soon.
    (void)co_await runtime::with_timeout(capture.wait_drained(), options_.stdio_close.drain);
    // A dependency problem recognised in the captured output explains more than a broken
    // handshake, so it takes precedence. Code C with name foo gives "MCP process_startup C
    // module=foo"; without a name the last part is left out.
    if (auto signal = capture.dependency_signal()) {
      std::string text = "MCP process_startup " + signal->code;
      if (signal->name) text += " module=" + *signal->name;
      co_return fail(OrvaneError::internal(text));
    }
    co_return fail(OrvaneError::internal("MCP 初始化失败: " + served->error().text));
  }
  co_return Connection{std::move(**served), std::move(tree)};
}

runtime::Task<Result<SdkMcpClient::Connection>> SdkMcpClient::connect_http(const StreamableHttpTransport& http) {
  auto target = co_await resolve_http_target(http.url, options_.resolver);
  if (!target) co_return fail(target.error());
  StreamableHttpConfig config{target->url.text, std::nullopt, {}, target->pinned()};
  // An empty token is treated as absent, so no bearer token is configured from it.
  if (http.auth_token && !http.auth_token->empty()) config.bearer_token = http.auth_token;
  if (!http.headers.empty()) {
    auto headers = convert_configured_headers(http.headers);
    if (!headers) co_return fail(headers.error());
    config.extra_headers = std::move(*headers);
  }
  std::shared_ptr<http::Client> client;
  try {
    client = std::make_shared<http::Client>();
  } catch (const std::exception& e) {
    co_return fail(OrvaneError::config("MCP HTTP client 初始化失败: " + std::string(e.what())));
  }
  const auto timeout_error = OrvaneError::timeout("MCP HTTP 初始化超时 (" + seconds_text(options_.remote_initialize) + ")");
  // One deadline covers all three attempts and the pauses between them. With 10 s allowed and 4 s
  // used up, the next attempt gets at most 6 s.
  const auto deadline = std::chrono::steady_clock::now() + options_.remote_initialize;
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    const Millis left = remaining(deadline);
    if (left == Millis(0)) co_return fail(timeout_error);
    // serve takes ownership of its transport, so each attempt needs a new one; the HTTP client is
    // shared between them.
    auto transport = std::make_unique<StreamableHttpClientTransport>(config, client);
    auto served = co_await runtime::with_timeout(RunningService::serve(std::move(transport)), left);
    if (!served) co_return fail(timeout_error);
    if (*served) co_return Connection{std::move(**served), nullptr};
    // Pauses follow the first and second attempts only, so indexes 0 and 1 of the pause list are
    // used. A third failure, or one that is not transient, leaves the loop for the general error
    // below.
    if (attempt < 2 && retryable(served->error())) {
      co_await runtime::sleep_for(options_.http_retry_pauses[attempt]);
      continue;
    }
    break;
  }
  co_return fail(OrvaneError::internal("MCP HTTP 初始化失败"));
}

runtime::Task<Result<SdkMcpClient::Connection>> SdkMcpClient::connect_sse(const SseTransport& sse) {
  auto transport = co_await LegacySseTransport::connect(sse, options_.resolver, options_.sse);
  if (!transport) co_return fail(transport.error());
  // The limit covers the handshake alone; address resolution has its own time-out inside connect.
  // This transport gets a single attempt.
  auto served = co_await runtime::with_timeout(RunningService::serve(std::move(*transport)), options_.remote_initialize);
  if (!served)
    co_return fail(OrvaneError::timeout("MCP SSE 初始化超时 (" + seconds_text(options_.remote_initialize) + ")"));
  if (!*served) co_return fail(OrvaneError::internal("MCP SSE 初始化失败: " + served->error().text));
  co_return Connection{std::move(**served), nullptr};
}

runtime::Task<Result<void>> SdkMcpClient::disconnect() {
  connected_ = false;
  // exchange empties the member before the await, so a second disconnect() finds nothing to close
  // and succeeds.
  if (auto service = std::exchange(service_, nullptr)) {
    if (auto ended = co_await service->cancel(); !ended)
      co_return fail(OrvaneError::internal("关闭 MCP 连接失败: " + ended.error()));
  }
  // The process group is killed only after the service has been cancelled, which lets the session
  // end first.
  if (auto tree = std::exchange(tree_, nullptr)) {
    if (auto killed = tree->kill_group(); !killed)
      co_return fail(OrvaneError::internal("关闭 MCP 进程树失败: " + os_text(killed.error())));
  }
  co_return Result<void>{};
}

runtime::Task<Result<std::vector<McpToolInfo>>> SdkMcpClient::list_tools() {
  // The local copy keeps the service alive across the awaits, even if disconnect() clears the
  // member meanwhile.
  auto service = service_;
  if (!service) co_return fail(OrvaneError::internal("MCP 客户端未连接"));
  const auto deadline = std::chrono::steady_clock::now() + options_.list_tools;
  // A time-out gives up the whole connection, not just this request: the process group, if there
  // is one, is killed and the service is cancelled.
  auto timed_out = [&]() -> Result<std::vector<McpToolInfo>> {
    kill_process_group(tree_);
    service->cancel_token();
    return fail(OrvaneError::timeout("读取 MCP 工具列表超时 (" + seconds_text(options_.list_tools) + ")"));
  };
  // The deadline spans all attempts. Streamable HTTP sends at most three requests, since attempts
  // 0 and 1 may be repeated; the other transports send one.
  for (std::size_t attempt = 0;; ++attempt) {
    const Millis left = remaining(deadline);
    if (left == Millis(0)) co_return timed_out();
    auto listed = co_await runtime::with_timeout(service->list_all_tools(), left);
    if (!listed) co_return timed_out();
    if (*listed) {
      std::vector<McpToolInfo> tools;
      tools.reserve((*listed)->size());
      for (const auto& tool : **listed) tools.push_back(map_tool(tool));
      co_return tools;
    }
    if (http_retry_ && attempt < 2 && retryable(listed->error())) {
      co_await runtime::sleep_for(options_.http_retry_pauses[attempt]);
      continue;
    }
    co_return fail(OrvaneError::internal("读取 MCP 工具列表失败"));
  }
}

runtime::Task<Result<McpToolResult>> SdkMcpClient::call_tool(std::string name, Json arguments) {
  auto service = service_;
  if (!service) co_return fail(OrvaneError::internal("MCP 客户端未连接"));
  // Null means no arguments and leaves the member out of the request; an array, string or number
  // is refused before anything is sent.
  if (!arguments.is_object() && !arguments.is_null())
    co_return fail(OrvaneError::invalid_input("MCP 工具参数必须是对象: " + arguments.dump()));
  Json params = {{"name", std::move(name)}};
  if (arguments.is_object()) params["arguments"] = std::move(arguments);
  // Unlike the listing, a failed call is not sent again: the server may already have run the tool.
  auto answer = co_await service->request("tools/call", std::move(params), {options_.call_tool});
  if (!answer) co_return fail(OrvaneError::internal("调用 MCP 工具失败: " + answer.error().text));
  // The object test must come first, because indexing a string or number by key throws. A missing
  // "content" reads as null and so fails the array test.
  if (!answer->is_object() || !(*answer)["content"].is_array())
    co_return fail(OrvaneError::internal("调用 MCP 工具返回了意外响应"));
  McpToolResult result;
  // A failure reported by the tool is passed on as a flag with its content; only a failed exchange
  // becomes an error.
  if (auto flag = answer->find("isError"); flag != answer->end() && flag->is_boolean()) result.is_error = *flag;
  for (const auto& item : (*answer)["content"]) result.content.push_back(map_content(item));
  co_return result;
}

// Each client made gets its own copy of the options and still has to be connected.
McpClientFactory sdk_client_factory(SdkClientOptions options) {
  return [options = std::move(options)]() -> std::unique_ptr<McpClient> {
    return std::make_unique<SdkMcpClient>(options);
  };
}

}  // namespace orvane::mcp::sdk_client
