/*
 * Finds out whether a Python interpreter can be used by running it, and condenses the findings
 * into one status record. A candidate becomes a child process whose outcome is judged, then parsed
 * into a PythonHealth; the pip check follows only when the first child answered properly. A
 * managed interpreter, sound or broken, settles the status alone, and the system candidates are
 * tried only when there is none. The coroutines take their candidates and paths by value, so these
 * stay alive across each wait. The one piece of shared state is the time limit, read whenever a
 * child is prepared.
 */
#include "python_runtime/probe.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>

#include "platform/shell.hpp"
#include "python_runtime/managed_python.hpp"
#include "runtime/child_process.hpp"
#include "util/ascii.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace orvane::python_runtime {

namespace {

namespace fs = std::filesystem;

// Prints one JSON object with two strings. The slice keeps only the three numeric parts of the
// version, so a release candidate of 3.13.0 reports "3.13.0", which parse_version accepts.
constexpr std::string_view kProbeScript =
    "import json,sys; print(json.dumps({'executable': sys.executable, 'version': "
    "'.'.join(map(str, sys.version_info[:3]))}))";
// These names must match both the keys the script prints and the ones read_probe asks for.
constexpr std::array<std::string_view, 2> kProbeFields = {"executable", "version"};

// In milliseconds. Atomic because a test may change it while probes on other threads read it;
// children already started keep the limit they were given.
std::atomic<std::int64_t> probe_timeout_ms{3000};

std::chrono::milliseconds probe_timeout() { return std::chrono::milliseconds(probe_timeout_ms.load()); }

// The candidate's own arguments go first, so leading {"-3"} with {"-m", "pip", "--version"} runs
// as "-3 -m pip --version". Both streams are piped because judge_probe takes the JSON from one and
// the failure text from the other.
runtime::ChildSpec probe_spec(const PythonCommandCandidate& candidate, std::vector<std::string> args) {
  runtime::ChildSpec spec;
  spec.program = candidate.program;
  spec.args = candidate.leading_args;
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.stdout_mode = runtime::Stdio::Pipe;
  spec.stderr_mode = runtime::Stdio::Pipe;
  return spec;
}

// An Io error is described by the message of its system code; other kinds already carry their text
// in the detail.
std::string system_text(const OrvaneError& error) {
  return error.kind() == OrvaneError::Kind::Io ? error.io_code().message() : error.detail();
}

struct Probe {
  std::string executable;
  std::string version;
};

// Both members must be present as strings. The first error is returned as it is, and judge_probe
// puts it into the health's message.
Result<Probe> read_probe(const std::string& output) {
  auto value = util::parse_strict(output);
  if (!value) return fail(value.error());
  auto reader = util::FieldReader::lenient(*value, "struct PythonProbe", kProbeFields);
  if (!reader) return fail(reader.error());
  auto executable = reader->required<std::string>("executable");
  if (!executable) return fail(executable.error());
  auto version = reader->required<std::string>("version");
  if (!version) return fail(version.error());
  return Probe{std::move(*executable), std::move(*version)};
}

// The probe's verdict: the reported interpreter, or the health's message.
Result<Probe> judge_probe(const Result<runtime::CompletedProcess>& run) {
  // The order of these checks matters: without a completed process there is no status to look at,
  // and a timeout must be told apart before the general test for an unsuccessful exit, or it would
  // be reported as an abnormal return.
  if (!run) return fail(OrvaneError::other("Python 启动失败: " + system_text(run.error())));
  if (run->status.timed_out) return fail(OrvaneError::timeout("Python 启动超时"));
  if (!run->status.success()) {
    // The child may write bytes in any encoding, so they are made valid UTF-8 before they join a
    // message that ends up in JSON. Output of blanks alone counts as no stderr.
    std::string err(util::trim_ascii_space(util::to_valid_utf8(run->stderr_text)));
    return fail(OrvaneError::other("Python 启动返回异常: " + (err.empty() ? std::string("无 stderr") : err)));
  }
  auto probe = read_probe(run->stdout_text);
  if (!probe) return fail(OrvaneError::other("Python 探测输出解析失败: " + probe.error().detail()));
  return probe;
}

// from_chars accepts no leading "+", so one is removed first: "+12" gives 12, while "++1", "-1",
// "" and a number beyond 64 bits give nothing. The end check rejects trailing characters, as in
// "0rc1".
std::optional<std::uint64_t> read_u64(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

// The single test that status_from_health applies to managed and system interpreters alike.
bool usable(const PythonHealth& h) { return h.version_ok && h.pip_ok && !h.message; }

}  // namespace

// These texts go into the status JSON. None leaves the switch and shares the final return; with no
// default label, a compiler can warn about an enumerator that was not handled.
std::string_view as_str(PythonRuntimeSource source) {
  switch (source) {
    case PythonRuntimeSource::Managed: return "managed";
    case PythonRuntimeSource::System: return "system";
    case PythonRuntimeSource::User: return "user";
    case PythonRuntimeSource::None: break;
  }
  return "none";
}

// Blocked takes the final return, as None does above.
std::string_view as_str(PythonRuntimeStatusKind kind) {
  switch (kind) {
    case PythonRuntimeStatusKind::Ready: return "ready";
    case PythonRuntimeStatusKind::ManagedReady: return "managed_ready";
    case PythonRuntimeStatusKind::Checking: return "checking";
    case PythonRuntimeStatusKind::NeedsDownload: return "needs_download";
    case PythonRuntimeStatusKind::DownloadFailed: return "download_failed";
    case PythonRuntimeStatusKind::BrokenManaged: return "broken_managed";
    case PythonRuntimeStatusKind::Blocked: break;
  }
  return "blocked";
}

// The record writer's texts of the two enumerations.
std::string to_json(PythonRuntimeStatusKind kind) { return std::string(as_str(kind)); }
std::string to_json(PythonRuntimeSource source) { return std::string(as_str(source)); }

// A member added to the struct reaches the JSON only once it is listed here as well.
BOOST_DESCRIBE_STRUCT(PythonRuntimeStatus, (),
                      (status, source, message, detail, python_path, version, version_ok, pip_ok, startup_ms,
                       checked_at, target))

nlohmann::ordered_json to_json(const PythonRuntimeStatus& s) { return util::record_json(s, util::JsonKeys::Snake); }

void set_probe_timeout_for_tests(std::chrono::milliseconds timeout) { probe_timeout_ms = timeout.count(); }

std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
  std::string clean(util::trim_ascii_space(text));
  std::array<std::uint64_t, 3> parts{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    auto end = clean.find('.', start);
    // A fourth part is refused before it could be written past the end of the array.
    if (index == 3) return std::nullopt;
    // For the last part, npos as the length means the rest of the text.
    auto part = read_u64(std::string_view(clean).substr(start, end == std::string::npos ? end : end - start));
    if (!part) return std::nullopt;
    parts[index++] = *part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (index != 3) return std::nullopt;
  return parts;
}

// The order is a preference: status_from_health picks the first usable attempt, so "python3" wins
// over "python".
std::vector<PythonCommandCandidate> system_python_candidates() {
  return {PythonCommandCandidate{"python3", {}}, PythonCommandCandidate{"python", {}}};
}

// A launch error and an unsuccessful exit both become false, so the caller learns that pip failed
// but not why.
runtime::Task<bool> run_pip_probe(PythonCommandCandidate candidate) {
  std::vector<std::string> args = {"-m", "pip", "--version"};
  auto spec = probe_spec(candidate, std::move(args));
  auto running = runtime::run_to_completion(std::move(spec), probe_timeout());
  auto run = co_await std::move(running);
  co_return run && run->status.success();
}

// Runs the script, then pip, and always returns a health, never an error. The candidate is copied
// for each child, since the pip check needs it again.
runtime::Task<PythonHealth> probe_python_command(PythonCommandCandidate candidate, PythonRuntimeSource source) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> args = {"-c", std::string(kProbeScript)};
  auto spec = probe_spec(candidate, std::move(args));
  auto running = runtime::run_to_completion(std::move(spec), probe_timeout());
  auto run = co_await std::move(running);
  PythonHealth health;
  health.source = source;
  // Measured before the pip check, so it covers only launching and running the script. It is set
  // for failed runs too.
  health.startup_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  auto probe = judge_probe(run);
  // Without a valid answer pip is not tried; both flags stay false, and executable and version
  // stay absent.
  if (!probe) {
    health.message = probe.error().display();
    co_return health;
  }
  auto pip = run_pip_probe(candidate);
  health.pip_ok = co_await std::move(pip);
  auto version = parse_version(probe->version);
  // The minimum is 3.12: {3, 12, 0} passes and {3, 11, 9} fails, while from major 4 on the minor
  // number is not looked at.
  health.version_ok = version && ((*version)[0] >= 4 || ((*version)[0] == 3 && (*version)[1] >= 12));
  // Only one message is kept, and version problems come before pip. An old Python without pip is
  // therefore reported as too old.
  if (!version) health.message = "Python 版本格式无法解析。";
  else if (!health.version_ok) health.message = "Python 版本过低。";
  else if (!health.pip_ok) health.message = "pip 不可用。";
  // Filled in even when a check above failed, so the status can still show what was found.
  health.executable = std::move(probe->executable);
  health.version = std::move(probe->version);
  co_return health;
}

runtime::Task<PythonHealth> probe_python_path(fs::path interpreter, PythonRuntimeSource source) {
  PythonCommandCandidate candidate{util::to_valid_utf8(interpreter.string()), {}};
  auto probing = probe_python_command(std::move(candidate), source);
  co_return co_await std::move(probing);
}

runtime::Task<PythonHealth> probe_python_candidate(PythonCommandCandidate candidate) {
  auto probing = probe_python_command(std::move(candidate), PythonRuntimeSource::System);
  co_return co_await std::move(probing);
}

// Copies the facts from the health but takes the message from the caller; health.message appears
// only if the caller passes it as the detail.
PythonRuntimeStatus status_payload(PythonRuntimeStatusKind kind, const PythonHealth& health, std::string message,
                                   std::optional<std::string> detail, std::string checked_at,
                                   std::string_view platform_key) {
  PythonRuntimeStatus s;
  s.status = kind;
  s.source = health.source;
  s.message = std::move(message);
  s.detail = std::move(detail);
  if (health.executable) s.python_path = util::to_valid_utf8(*health.executable);
  s.version = health.version;
  s.version_ok = health.version_ok;
  s.pip_ok = health.pip_ok;
  s.startup_ms = health.startup_ms;
  s.checked_at = std::move(checked_at);
  s.target = std::string(platform_key);
  return s;
}

// A managed health decides the outcome by itself, and the attempts are then not looked at.
PythonRuntimeStatus status_from_health(const std::optional<PythonHealth>& managed,
                                       const std::vector<PythonHealth>& attempts, std::string_view platform_key) {
  std::string now = util::now_rfc3339_offset();
  if (managed) {
    if (usable(*managed))
      return status_payload(PythonRuntimeStatusKind::ManagedReady, *managed, "Orvane 专用 Python 已准备好。",
                            std::nullopt, std::move(now), platform_key);
    return status_payload(PythonRuntimeStatusKind::BrokenManaged, *managed, "Orvane 专用 Python 损坏，需要重新下载。",
                          managed->message, std::move(now), platform_key);
  }
  for (const auto& attempt : attempts)
    if (usable(attempt))
      return status_payload(PythonRuntimeStatusKind::Ready, attempt, "已找到可用的系统 Python。", std::nullopt,
                            std::move(now), platform_key);
  // Collects one line per attempt, its message or else its version. If "python3" is too old and
  // "python" fails to start, the detail holds those two messages in that order; with nothing
  // collected it is absent.
  std::string detail;
  for (const auto& attempt : attempts) {
    const auto& part = attempt.message ? attempt.message : attempt.version;
    if (!part) continue;
    if (!detail.empty()) detail += "\n";
    detail += *part;
  }
  // A blank health keeps the record from pointing at a rejected interpreter: source "none", no
  // path, no version, both flags false.
  PythonHealth none;
  return status_payload(PythonRuntimeStatusKind::NeedsDownload, none,
                        "没有找到稳定可用的 Python，建议启用 Orvane 专用 Python。",
                        detail.empty() ? std::nullopt : std::optional<std::string>(std::move(detail)), std::move(now),
                        platform_key);
}

runtime::Task<Result<PythonRuntimeStatus>> check_python_runtime_in_dir(fs::path data_dir) {
  auto candidate = managed_python_candidate(data_dir);
  std::optional<PythonHealth> managed;
  std::vector<PythonHealth> attempts;
  if (auto* found = std::get_if<ManagedPythonFound>(&candidate)) {
    auto probing = probe_python_path(found->path, PythonRuntimeSource::Managed);
    managed = co_await std::move(probing);
  } else if (auto* broken = std::get_if<ManagedPythonBroken>(&candidate)) {
    // A broken installation starts no child. The health is built by hand so that
    // status_from_health reports BrokenManaged with this message as the detail.
    PythonHealth health;
    health.message = broken->message;
    health.source = PythonRuntimeSource::Managed;
    managed = std::move(health);
  } else {
    // The candidates run one after the other, and the second is probed even if the first is
    // usable. With two children each at 3 s, this can take about 12 s.
    for (auto& c : system_python_candidates()) {
      auto probing = probe_python_candidate(std::move(c));
      attempts.push_back(co_await std::move(probing));
    }
  }
  co_return status_from_health(managed, attempts, kPlatformKey);
}

// The shell is held by reference, so it must live until the body has asked it for the directory.
runtime::Task<Result<PythonRuntimeStatus>> check_python_runtime(const platform::Shell& shell) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) co_return fail(OrvaneError::runtime_unavailable("无法获取运行时目录: " + data_dir.error()));
  auto checking = check_python_runtime_in_dir(std::move(*data_dir));
  co_return co_await std::move(checking);
}

}  // namespace orvane::python_runtime
