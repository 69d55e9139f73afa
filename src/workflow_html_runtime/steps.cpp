/*
 * Turns the JSON body of an execute request into one run of a Python function and hands back that
 * function's JSON result. The body is first shaped into a request, then the package is checked and
 * resolved into a prepared step, and the prepared step is run in a child process whose output is
 * parsed. No state is kept between calls: what a run needs travels by value in the prepared step.
 * The first failure on the way ends it as an error Result.
 */
#include "workflow_html_runtime/steps.hpp"

#include <fstream>
#include <sstream>

#include "chat/text.hpp"
#include "python_runtime/managed_python.hpp"
#include "runtime/child_process.hpp"
#include "util/utf8.hpp"

namespace orvane::workflow_html_runtime {

namespace {

namespace fs = std::filesystem;

// argv[1] is the script, argv[2] the function; the input arrives on stdin.
constexpr std::string_view kDriver = R"(import importlib.util, json, sys
script_path, entry_name = sys.argv[1], sys.argv[2]
raw = sys.stdin.read()
payload = json.loads(raw if raw else "{}")
spec = importlib.util.spec_from_file_location("orvane_workflow_module", script_path)
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
result = getattr(module, entry_name)(payload)
sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")
)";

// Standard output and error are kept whole; the request itself is at most 1 MiB.
constexpr std::size_t kMaxOutputBytes = 256 * 1024 * 1024;

// An open that fails is reported as a missing file whatever the cause. An empty file gives an
// empty string, which the manifest parse then rejects.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(OrvaneError::io(std::make_error_code(std::errc::no_such_file_or_directory), path.string()));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Takes the request as an object or as an array in field order, so ["/p", "t", "s1", {"a": 1}]
// reads the same as the object with those four fields. Extra keys or elements are ignored.
Result<WorkflowHtmlExecuteRequest> read_execute_request(const Json& value) {
  // The pointer returned points into value, so it is good only while value lives; null means the
  // field is absent.
  auto field = [&](std::size_t index, const char* key) -> const Json* {
    if (value.is_object()) {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    }
    if (value.is_array()) return index < value.size() ? &value[index] : nullptr;
    return nullptr;
  };
  if (!value.is_object() && !value.is_array())
    return fail(OrvaneError::serialization("invalid type: expected struct WorkflowHtmlExecuteRequest"));
  WorkflowHtmlExecuteRequest request;
  const std::pair<const char*, std::string*> texts[] = {
      {"package_dir", &request.package_dir}, {"package_token", &request.package_token}, {"step_id", &request.step_id}};
  // The order of texts is the order of the array form, so reordering the table changes which
  // element fills which field.
  std::size_t index = 0;
  for (const auto& [key, target] : texts) {
    const Json* item = field(index++, key);
    if (item == nullptr) return fail(OrvaneError::serialization(std::string("missing field `") + key + "`"));
    if (!item->is_string())
      return fail(OrvaneError::serialization(std::string("invalid type for `") + key + "`, expected a string"));
    *target = item->get<std::string>();
  }
  // Unlike the three texts, input may be left out and then becomes null. Its array position, 3,
  // follows the last text.
  const Json* input = field(3, "input");
  request.input = input ? *input : Json(nullptr);
  return request;
}

// The response type has no place for a failure, so success and error are constants here; a failed
// step travels as an error Result instead.
Json to_json(const WorkflowHtmlExecuteResponse& response) {
  return Json{{"workflow_id", response.workflow_id}, {"step_id", response.step_id},
              {"user_name", response.user_name},     {"success", true},
              {"output", response.output},           {"error", nullptr},
              {"executed_at", response.executed_at}};
}

// The checks run from the cheapest to the registry: folder, manifest, token, registration, step.
// The registry is therefore read only for a caller who holds the package's token.
Result<WorkflowHtmlPreparedStep> prepare_step_execution(const fs::path& package_dir, std::string_view package_token,
                                                        std::string_view step_id,
                                                        const std::optional<fs::path>& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(package_dir, ec)) return fail(OrvaneError::invalid_input("工作流包目录不存在"));
  auto text = read_text(package_dir / "manifest.json");
  if (!text) return fail(text.error());
  Json parsed;
  try {
    parsed = Json::parse(*text);
  } catch (const Json::exception& e) {
    return fail(OrvaneError::serialization(e.what()));
  }
  auto manifest = read_manifest(parsed);
  if (!manifest) return fail(manifest.error());
  if (auto valid = validate_manifest(*manifest); !valid) return fail(valid.error());
  // The manifest keeps only the SHA-256 of the token, so the presented one is hashed before the
  // comparison.
  if (sha256_hex(package_token) != manifest->package_token_sha256)
    return fail(OrvaneError::security_violation("工作流包 token 不匹配"));
  if (data_dir) {
    auto registry = read_package_registry(*data_dir);
    if (!registry) return fail(registry.error());
    // The registry is matched on this string form of the path, so a registration has to have been
    // stored in the same form.
    const auto key = stable_path_string(package_dir);
    auto digest = manifest_sha256(*manifest);
    if (!digest) return fail(digest.error());
    bool registered = false;
    // One entry must match id, folder and digest together. The digest comes from the manifest as
    // read just now, so a manifest whose digest changed after registration is refused.
    for (const auto& entry : registry->packages)
      registered = registered || (entry.workflow_id == manifest->id && entry.package_dir == key &&
                                  entry.manifest_sha256 == *digest);
    if (!registered) return fail(OrvaneError::security_violation("工作流包未登记，不能从外部 HTML 执行"));
  }
  // Points into manifest->steps. With duplicate ids the first step wins.
  const WorkflowHtmlStep* chosen = nullptr;
  for (const auto& step : manifest->steps)
    if (step.id == step_id) {
      chosen = &step;
      break;
    }
  if (chosen == nullptr) return fail(OrvaneError::invalid_input("未找到要执行的工作流步骤"));
  // The script that runs lies in the folder the check was made on.
  auto canonical = fs::canonical(package_dir, ec);
  const fs::path root = ec ? package_dir : canonical;
  // The initialisers run left to right and the last one still reads python_file, so the manifest
  // is copied, not moved.
  return WorkflowHtmlPreparedStep{*manifest, *chosen, root / manifest->python_file};
}

runtime::Task<Result<Json>> run_python_step(const platform::Shell& shell, WorkflowHtmlPreparedStep prepared,
                                            Json input) {
  std::error_code ec;
  if (!fs::is_regular_file(prepared.script_path, ec))
    co_return fail(OrvaneError::invalid_input("工作流 Python 文件不存在"));
  // There are two ways to have no interpreter: the lookup itself failed, or it worked and found
  // none installed. Each gets its own error.
  auto interpreter = python_runtime::managed_python_executable_for_app(shell);
  if (!interpreter) co_return fail(interpreter.error());
  if (!*interpreter) co_return fail(OrvaneError::other("Orvane 专用 Python Runtime 未安装，无法执行 HTML 工作流"));
  fs::path executable = **interpreter;
  std::chrono::steady_clock::duration timeout = kPythonStepTimeout;
  co_return co_await run_python_step_with_executable(std::move(executable), std::move(prepared), std::move(input),
                                                     timeout);
}

// Being a coroutine, it takes its arguments by value so that they outlive the suspension while the
// child runs.
runtime::Task<Result<Json>> run_python_step_with_executable(fs::path interpreter, WorkflowHtmlPreparedStep prepared,
                                                            Json input, std::chrono::steady_clock::duration timeout) {
  runtime::ChildSpec spec;
  spec.program = interpreter.string();
  // With -c Python sets sys.argv[0] to "-c", which is why the script path arrives as argv[1] and
  // the function name as argv[2].
  spec.args = {"-c", std::string(kDriver), prepared.script_path.string(), prepared.step.python_entry};
  // Keeps the user's own site-packages off the import path.
  spec.env["PYTHONNOUSERSITE"] = "1";
  std::optional<std::string> stdin_text;
  // dump throws when a string in the input is not valid UTF-8.
  try {
    stdin_text = input.dump();
  } catch (const std::exception& e) {
    co_return fail(OrvaneError::serialization(e.what()));
  }
  // The deadline kills the interpreter's whole process group.
  auto done = co_await runtime::run_to_completion(std::move(spec), timeout, kMaxOutputBytes, std::move(stdin_text));
  if (!done) co_return fail(OrvaneError::other("Python 工作流启动失败: " + done.error().display()));
  // Tested before success(), since a killed child is unsuccessful too and would otherwise be
  // reported as a failure of the step.
  if (done->status.timed_out) co_return fail(OrvaneError::timeout("Python 工作流执行超时"));
  if (!done->status.success()) {
    const std::string stderr_text = util::to_valid_utf8(done->stderr_text);
    co_return fail(OrvaneError::node_execution(prepared.step.id, std::string(chat::trim(stderr_text))));
  }
  // The whole of standard output must be one JSON text. A script that prints "hi" itself yields
  // "hi" before the result and fails here, as does a NaN in the result, which Python writes as a
  // bare NaN.
  try {
    co_return Json::parse(done->stdout_text);
  } catch (const Json::exception& e) {
    co_return fail(OrvaneError::serialization(e.what()));
  }
}

}  // namespace orvane::workflow_html_runtime
