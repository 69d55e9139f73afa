/*
 * Runs a tool of an installed Python component as a child process and returns its two output
 * streams with a success flag. The doc-ai and OCR entry points fix the component and tool name and
 * pass through the shell-based runner, which resolves the managed interpreter and the installed
 * component, to the runner that builds the command line and environment. The agent environment
 * comes from the same two lookups but starts no process. The runs share one piece of state, the
 * time limit.
 */
#include "python_components/tool_runner.hpp"

#include <atomic>
#include <cstdlib>

#include "platform/shell.hpp"
#include "python_components/components.hpp"
#include "python_runtime/managed_python.hpp"
#include "runtime/child_process.hpp"
#include "util/utf8.hpp"

namespace orvane::python_components {

namespace {

namespace fs = std::filesystem;

// Milliseconds. Each run loads it once before its child starts, so a new value leaves runs already
// under way alone.
std::atomic<std::int64_t> tool_timeout_ms{120000};

// Downloaded code sees only what it needs of the application's environment.
std::map<std::string, std::string> tool_environment(const fs::path& python_path) {
  std::map<std::string, std::string> env;
  // A name that is unset here stays unset in the child instead of becoming empty; getenv gives
  // null for it, which must not reach std::string.
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"})
    if (const char* value = std::getenv(name)) env[name] = value;
  // "-S" covers only the interpreter it is passed to; this variable is also inherited by Python
  // processes the tool starts itself.
  env["PYTHONNOUSERSITE"] = "1";
  // With "-S" no site-packages folder joins sys.path, so the component's folder has to come in
  // here for "-m" to find the module and its packages.
  env["PYTHONPATH"] = python_path.string();
  // Offline, the Hugging Face libraries use local files only: a missing model ends in an error in
  // the tool, not in a download.
  env["HF_HUB_OFFLINE"] = "1";
  env["TRANSFORMERS_OFFLINE"] = "1";
  env["DOCLING_ARTIFACTS_PATH"] = (python_path / "models" / "docling").string();
  env["PADDLE_PDX_CACHE_HOME"] = (python_path / "models" / "paddleocr").string();
  return env;
}

std::string system_text(const OrvaneError& error) {
  return error.kind() == OrvaneError::Kind::Io ? error.io_code().message() : error.detail();
}

}  // namespace

void set_tool_timeout_for_tests(std::chrono::milliseconds timeout) { tool_timeout_ms = timeout.count(); }

// The parameters are values because the coroutine may still need them after the caller's own
// strings are gone. A tool that exits with a non-zero code is no error here: its output comes back
// with `success` false. Only a failed run or a timeout gives an error.
runtime::Task<Result<PythonComponentToolOutput>> run_python_component_tool_with_runtime(fs::path interpreter,
                                                                                       fs::path python_path,
                                                                                       std::string module,
                                                                                       std::string tool,
                                                                                       std::string argument) {
  runtime::ChildSpec spec;
  spec.program = interpreter.string();
  // "-S" must stand before "-m": Python hands everything after the module name to the module.
  spec.args = {"-S", "-m", module, tool, argument};
  spec.clear_env = true;
  spec.env = tool_environment(python_path);
  spec.stdout_mode = runtime::Stdio::Pipe;
  spec.stderr_mode = runtime::Stdio::Pipe;
  // The output cap below is 2^40, 1,099,511,627,776; the shift needs the std::size_t operand
  // because a 32-bit int cannot be shifted by 40.
  const std::chrono::milliseconds limit(tool_timeout_ms.load());
  // No limit of the runner's own on the output.
  auto running = runtime::run_to_completion(std::move(spec), limit, std::size_t(1) << 40);
  auto run = co_await std::move(running);
  if (!run) co_return fail(OrvaneError::other(tool + " 启动失败: " + system_text(run.error())));
  // Checked before the output is used, so the partial text of a killed run is dropped and not
  // returned as an ordinary unsuccessful result.
  if (run->status.timed_out) co_return fail(OrvaneError::other(tool + " 转换超时"));
  co_return PythonComponentToolOutput{std::move(run->stdout_text), std::move(run->stderr_text),
                                      run->status.success()};
}

// `component` is the lookup key, `label` appears only in the error text. `shell` is held by
// reference and must stay alive while the task uses it.
runtime::Task<Result<PythonComponentToolOutput>> run_python_component_tool(const platform::Shell& shell,
                                                                          std::string component, std::string label,
                                                                          std::string tool, std::string argument) {
  auto interpreter = python_runtime::managed_python_executable_for_app(shell);
  if (!interpreter) co_return fail(interpreter.error());
  // Two layers: a failed Result means the lookup went wrong, an empty optional that no managed
  // interpreter is installed.
  if (!*interpreter)
    co_return fail(OrvaneError::other("Orvane 专用 Python Runtime 未安装，请先在设置里启用运行环境"));
  auto data_dir = shell.app_data_dir();
  if (!data_dir) co_return fail(OrvaneError::other("无法获取 Python 组件目录: " + data_dir.error()));
  auto installed = installed_component_in_dir(*data_dir, component, python_runtime::kPlatformKey);
  if (!installed) co_return fail(OrvaneError::other(label + " 组件未安装，请先更新组件"));
  // The name goes to the interpreter right after "-m", so it is checked before any process starts.
  if (!is_safe_python_module_name(installed->module)) co_return fail(OrvaneError::other("Python 组件模块名不安全"));
  auto running = run_python_component_tool_with_runtime(std::move(**interpreter), installed->python_path,
                                                        installed->module, std::move(tool), std::move(argument));
  co_return co_await std::move(running);
}

runtime::Task<Result<PythonComponentToolOutput>> run_doc_ai_tool(const platform::Shell& shell, std::string tool,
                                                                std::string argument) {
  std::string component(kDocAi);
  std::string label(kDocAi);
  auto running = run_python_component_tool(shell, std::move(component), std::move(label), std::move(tool),
                                           std::move(argument));
  co_return co_await std::move(running);
}

// The command line has a fixed place for an argument after the tool name, so the word is given
// twice: "-S -m <module> health health".
runtime::Task<Result<PythonComponentToolOutput>> run_doc_ai_office_health(const platform::Shell& shell) {
  std::string tool = "health";
  std::string argument = "health";
  auto running = run_doc_ai_tool(shell, std::move(tool), std::move(argument));
  co_return co_await std::move(running);
}

runtime::Task<Result<PythonComponentToolOutput>> run_doc_ai_pdf_text(const platform::Shell& shell,
                                                                    std::string argument) {
  std::string tool = "pdf-text";
  auto running = run_doc_ai_tool(shell, std::move(tool), std::move(argument));
  co_return co_await std::move(running);
}

// Looks up the OCR component, not doc-ai, so an installed doc-ai alone still ends in the "not
// installed" error.
runtime::Task<Result<PythonComponentToolOutput>> run_doc_ai_paddleocr(const platform::Shell& shell,
                                                                     std::string argument) {
  std::string component(kDocAiOcr);
  std::string label(kDocAiOcr);
  std::string tool = "paddleocr";
  auto running = run_python_component_tool(shell, std::move(component), std::move(label), std::move(tool),
                                           std::move(argument));
  co_return co_await std::move(running);
}

// An empty optional means "not ready" and is no failure; errors are kept for lookups that could
// not be made.
Result<std::optional<std::vector<std::pair<std::string, std::string>>>> agent_doc_ai_env_for_app(
    const platform::Shell& shell) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto interpreter = python_runtime::managed_python_executable_for_app(shell);
  if (!interpreter) return fail(interpreter.error());
  if (!*interpreter) return std::optional<Pairs>{};
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return fail(OrvaneError::other("无法获取 Python 组件目录: " + data_dir.error()));
  auto doc_ai = installed_component_in_dir(*data_dir, kDocAi, python_runtime::kPlatformKey);
  if (!doc_ai || !doc_ai_office_packages_ready(*doc_ai)) return std::optional<Pairs>{};
  // POSIX paths may hold arbitrary bytes, so both go through the UTF-8 conversion before they are
  // handed out as text.
  return std::optional<Pairs>(Pairs{{"ORVANE_DOC_AI_PYTHON", util::to_valid_utf8((*interpreter)->string())},
                                    {"ORVANE_DOC_AI_PYTHONPATH", util::to_valid_utf8(doc_ai->python_path.string())},
                                    {"ORVANE_DOC_AI_MODULE", doc_ai->module}});
}

}  // namespace orvane::python_components
