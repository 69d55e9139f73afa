/*
 * Proves that an unpacked runtime works by running its own node three times in a row: for its
 * version, for npm's version and for a dependency probe. run_process_checks builds the paths and
 * the environment, and run_absolute_node turns a failed start, a timeout or a bad exit into an
 * error under the check's name. The first failure ends the sequence. The probe script and
 * parse_probe_line share a small JSON record, so a change to its fields has to be made in both.
 */
#include "platform_node_runtime/process_checks.hpp"

#include <nlohmann/json.hpp>

#include "bug_report/sanitize.hpp"
#include "platform_node_runtime/environment.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "runtime/child_process.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace orvane::platform_node_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

// Packages are loaded by their folder under ORVANE_PLATFORM_NODE_MODULES, so node's usual lookup
// cannot pick another copy. The version is compared before the load, as exact text: an expected
// 1.2.0 does not match 1.2.1. Encoding a pixel makes sharp's native code do real work, which
// loading alone would not show. A thrown error goes to stderr and sets exit code 1, which
// run_absolute_node reports as node_process_failed.
const std::string_view kDependencyProbeScript = R"JS((async () => {
  const fs = require('fs');
  const path = require('path');
  const nodeModules = process.env.ORVANE_PLATFORM_NODE_MODULES;
  const expected = JSON.parse(process.env.ORVANE_AGENT_EXPECTED_NODE_DEPS || '{}');
  for (const name of ['pptxgenjs', 'react', 'react-dom', 'react-icons', 'sharp']) {
    if (!Object.prototype.hasOwnProperty.call(expected, name)) throw new Error('missing expected dependency ' + name);
    const dir = path.join(nodeModules, name);
    const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    if (String(pkg.version) !== String(expected[name])) throw new Error('dependency version mismatch for ' + name);
    require(dir);
  }
  const sharp = require(path.join(nodeModules, 'sharp'));
  const pixel = Buffer.from([255, 0, 0, 255]);
  const png = await sharp(pixel, { raw: { width: 1, height: 1, channels: 4 } }).png().toBuffer();
  if (png.length < 8 || png[0] !== 0x89 || png[1] !== 0x50 || png[2] !== 0x4e || png[3] !== 0x47) {
    throw new Error('sharp did not produce a PNG');
  }
  process.stdout.write(JSON.stringify({ ok: true, sharpPngBytes: png.length }) + '\n');
})().catch((error) => {
  process.stderr.write(String((error && error.stack) || error) + '\n');
  process.exitCode = 1;
});
)JS";

namespace {

constexpr std::size_t kSafeOutputChars = 2000;

std::string system_text(const OrvaneError& error) {
  if (error.kind() == OrvaneError::Kind::Io) return error.io_code().message();
  return error.display();
}

std::string or_empty_marker(std::string text) { return text.empty() ? "<empty>" : text; }

// Loaded packages may print lines of their own, so only the last line with text counts. For
// "note\r\n{"ok":true}\n\n" the loop keeps "note", then the JSON line, and the blank line leaves
// that in place. Blank input gives an empty view.
std::string_view last_non_empty_line(std::string_view text) {
  std::string_view last;
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto trimmed = bug_report::trim_white_space(line);
    if (!trimmed.empty()) last = trimmed;
  }
  return last;
}

// Accepts the record as an object or as a two-element array: {"ok":true,"sharpPngBytes":90} and
// [true,90] read the same. The script writes the object form. A missing field, a wrong type or an
// array of another length fails.
Result<DependencyProbeOutput> parse_probe_line(std::string_view line) {
  auto value = util::parse_strict(line);
  if (!value) return fail(value.error());
  DependencyProbeOutput out;
  if (value->is_array()) {
    if (value->size() != 2)
      return fail(OrvaneError::serialization("invalid length " + std::to_string(value->size()) +
                                             ", expected struct DependencyProbeOutput with 2 elements"));
    auto ok = util::read_as<bool>((*value)[0]);
    if (!ok) return fail(ok.error());
    auto bytes = util::read_as<std::uint64_t>((*value)[1]);
    if (!bytes) return fail(bytes.error());
    return DependencyProbeOutput{*ok, *bytes};
  }
  auto fields = util::FieldReader::of(*value, "struct DependencyProbeOutput");
  if (!fields) return fail(fields.error());
  auto ok = fields->required<bool>("ok");
  if (!ok) return fail(ok.error());
  auto bytes = fields->required<std::uint64_t>("sharpPngBytes");
  if (!bytes) return fail(bytes.error());
  return DependencyProbeOutput{*ok, *bytes};
}

// Built outside the coroutines: GCC 12 mishandles braced lists in them.
template <typename... Texts>
std::vector<std::string> arguments(Texts&&... texts) {
  std::vector<std::string> args;
  (args.emplace_back(std::forward<Texts>(texts)), ...);
  return args;
}

}  // namespace

// The text is made valid before it is cut, so the prefix is taken from well-formed characters, and
// the redaction sees only the part that is kept.
std::string safe_process_output(std::string_view bytes) {
  std::string valid = util::to_valid_utf8(bytes);
  return bug_report::sanitize_diagnostic_text(bug_report::trim_white_space(util::utf8_prefix(valid, kSafeOutputChars)));
}

// Two failures are told apart: output that does not parse, empty output included, is put down to
// the dependencies, while a parsed record with ok false or too few bytes is put down to sharp. So
// [true,7] fails as sharp_native_smoke_failed and [true,8] passes.
RuntimeResult<DependencyProbeOutput> check_probe_output(std::string_view stdout_text) {
  auto probe = parse_probe_line(last_non_empty_line(stdout_text));
  if (!probe)
    return failure(PlatformNodeRuntimeError::make("dependency_probe_output_invalid", check::kDependencies,
                                                  "Platform Node 依赖自检输出无效: " + probe.error().detail()));
  if (!probe->ok || probe->sharp_png_bytes < 8)
    return failure(PlatformNodeRuntimeError::make("sharp_native_smoke_failed", check::kSharpNative,
                                                  "sharp 1x1 raw-to-PNG 原生自检失败"));
  return *probe;
}


// The arguments are taken by value because the coroutine suspends while the child runs and must
// own them. The exception is check, a view whose text has to outlive the task; the callers here
// pass constants.
runtime::Task<RuntimeResult<std::string>> run_absolute_node(fs::path program, std::vector<std::string> args,
                                                            fs::path cwd, std::map<std::string, std::string> env,
                                                            std::string_view check, std::chrono::milliseconds timeout) {
  if (!program.is_absolute())
    co_return failure(PlatformNodeRuntimeError::make("node_path_not_absolute", check,
                                                     "Platform Node executable 必须是绝对路径"));
  runtime::ChildSpec spec;
  spec.program = program.string();
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  spec.clear_env = true;
  spec.env = node_child_environment(env);
  // The first run after the unpacking reads the program from a disk that
  // may be busy: the limit catches a hung check, not a slow machine.
  spec.deadline_stretches = true;
  auto done = co_await runtime::run_to_completion(std::move(spec), timeout, kMaxCapturedOutput);
  if (!done)
    co_return failure(
        PlatformNodeRuntimeError::make("node_process_start_failed", check, "内置 Node 启动失败: " + system_text(done.error())));
  const auto& status = done->status;
  // Tested before the exit status, so a run stopped by the limit is reported as a timeout and not
  // as a failed exit.
  if (status.timed_out)
    co_return failure(PlatformNodeRuntimeError::make("node_process_timeout", check, "内置 Node 自检超时"));
  if (!status.success()) {
    std::string exit = status.code ? "Some(" + std::to_string(*status.code) + ")" : "None";
    co_return failure(PlatformNodeRuntimeError::make(
        "node_process_failed", check,
        "内置 Node 自检失败 (exit=" + exit + ", stdout=" + or_empty_marker(safe_process_output(done->stdout_text)) +
            ", stderr=" + or_empty_marker(safe_process_output(done->stderr_text)) + ")"));
  }
  co_return std::string(bug_report::trim_white_space(util::to_valid_utf8(done->stdout_text)));
}

// The candidate is held by reference across the suspensions, so the caller must keep it alive
// until the task ends.
runtime::Task<RuntimeResult<ProcessChecks>> run_process_checks(const RuntimeCandidate& candidate,
                                                               std::chrono::milliseconds timeout) {
  const auto& manifest = candidate.manifest;
  fs::path node = candidate.runtime_dir / manifest.node_executable;
  fs::path npm_cli = candidate.runtime_dir / manifest.npm_cli_path;
  fs::path node_modules = candidate.runtime_dir / manifest.node_modules_path;
  auto env = runtime_environment(candidate.runtime_dir, node, node_modules);

  auto node_version = co_await run_absolute_node(node, arguments("--version"), candidate.runtime_dir, env,
                                                 check::kNodeVersion, timeout);
  if (!node_version) co_return failure(std::move(node_version.error()));
  if (normalize_node_version(*node_version) != normalize_node_version(manifest.node_version))
    co_return failure(
        PlatformNodeRuntimeError::make("node_version_mismatch", check::kNodeVersion, "内置 Node 版本与 manifest 不一致"));

  auto npm_version = co_await run_absolute_node(node, arguments(npm_cli.string(), "--version"), candidate.runtime_dir,
                                                env, check::kNpmCli, timeout);
  if (!npm_version) co_return failure(std::move(npm_version.error()));
  if (npm_version->empty())
    co_return failure(PlatformNodeRuntimeError::make("npm_version_missing", check::kNpmCli, "内置 npm CLI 没有返回版本"));

  std::string expected;
  try {
    // dump throws on text that is not valid UTF-8, and the catch turns that into a result like the
    // other failures.
    expected = json(manifest.dependencies).dump();
  } catch (const json::exception& e) {
    co_return failure(PlatformNodeRuntimeError::make("dependency_manifest_invalid", check::kDependencies,
                                                     std::string("序列化 Platform Node 依赖版本失败: ") + e.what()));
  }
  // The names set here must match those the script reads from process.env; they go into a copy of
  // the common environment.
  auto probe_env = env;
  probe_env["ORVANE_AGENT_EXPECTED_NODE_DEPS"] = std::move(expected);
  probe_env["ORVANE_PLATFORM_NODE_MODULES"] = util::to_valid_utf8(node_modules.string());
  auto probe = co_await run_absolute_node(node, arguments("-e", kDependencyProbeScript), candidate.runtime_dir,
                                          std::move(probe_env), check::kDependencies, timeout);
  if (!probe) co_return failure(std::move(probe.error()));
  // Exit code 0 is not enough: the record must parse and report the PNG. Its values are then
  // dropped, since ProcessChecks carries just the two versions.
  if (auto checked = check_probe_output(*probe); !checked) co_return failure(std::move(checked.error()));
  co_return ProcessChecks{std::move(*node_version), std::move(*npm_version)};
}


}  // namespace orvane::platform_node_runtime
