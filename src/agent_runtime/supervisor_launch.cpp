// What a new agent process is started with: its key, the checked launch
// specification, and the command, directory and cleared environment built
// from them; and the screen its standard-error lines pass before storage.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>

#include "agent_runtime/supervisor.hpp"
#include "chat/text.hpp"
#include "runtime/heap.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace orvane::agent_runtime::supervisor {

namespace {

bool blank(std::string_view text) { return chat::trim(text).empty(); }

// The hash is compared and hashed as plain text in the process key, so only one spelling is
// accepted: exactly 64 digits, with a to f in lower case. A hash containing "AB" is refused rather
// than becoming a second key for the same snapshot.
bool is_snapshot_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The only variables copied from the parent. launch_command clears the rest, so an agent that
// needs another variable gets it only if its name is added here or set there.
constexpr std::array<std::string_view, 12> kInheritedNames = {
    "PATH", "LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP", "HOME", "USERPROFILE", "SHELL", "SYSTEMROOT", "WINDIR", "PATHEXT",
};

// The first two must hold absolute paths; the module only has to be non-blank.
constexpr std::string_view kDocAiPython = "ORVANE_DOC_AI_PYTHON";
constexpr std::string_view kDocAiPythonPath = "ORVANE_DOC_AI_PYTHONPATH";
constexpr std::string_view kDocAiModule = "ORVANE_DOC_AI_MODULE";

// Markers must be written in lower case, because sanitize_stderr_line lowers the text before
// searching it; a capital letter here would never match. The space in "bearer " is part of the
// match.
constexpr std::array<std::string_view, 12> kStderrSecretMarkers = {
    "api_key",       "apikey",           "authorization",    "bearer ",       "access_token", "refreshtoken",
    "refresh_token", "capabilitytoken",  "capability_token", "client_secret", "password",     "cookie",
};

constexpr std::string_view kRedactedLine = "[redacted diagnostic]\n";

// dump() throws when a string is not valid UTF-8; the exception becomes an error result here, so
// launch_command can return it instead of unwinding.
Result<std::string> json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(OrvaneError::serialization(util::parse_error_text(e)));
  }
}

// Starting from an explicit array makes an empty list "[]"; a default-constructed json value would
// print "null".
Result<std::string> path_list_text(const std::vector<std::filesystem::path>& paths) {
  auto list = nlohmann::json::array();
  for (const auto& path : paths) list.push_back(path.string());
  return json_text(list);
}

}  // namespace

// Blankness is tested on trimmed text, but the fields are stored untrimmed, so "s1" and "s1 " give
// different keys. The account is not checked: an absent account and an empty one are distinct
// keys.
Result<PiProcessKey> PiProcessKey::make(std::string session_id, std::string working_directory, std::string provider_id,
                                        std::optional<std::string> account_id, std::string snapshot_hash,
                                        chat::ChatPermissionMode permission_mode) {
  if (blank(session_id) || blank(working_directory) || blank(provider_id) || !is_snapshot_hash(snapshot_hash))
    return fail(OrvaneError::validation("process key fields must be non-empty and include a valid snapshot hash"));
  return PiProcessKey{std::move(session_id), std::move(working_directory), std::move(provider_id),
                      std::move(account_id), std::move(snapshot_hash), permission_mode};
}

// Must cover no field that operator== ignores, or equal keys could hash apart. Each step folds in
// the shifted seed, so swapping the texts of two fields normally changes the result.
std::size_t PiProcessKeyHash::operator()(const PiProcessKey& key) const {
  std::size_t seed = 0;
  auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  std::hash<std::string> text;
  mix(text(key.session_id));
  mix(text(key.working_directory));
  mix(text(key.provider_id));
  // An absent account mixes in 0 and a present one its hash plus 1, which keeps an account whose
  // text hashes to 0 apart from no account.
  mix(key.account_id ? text(*key.account_id) + 1 : 0);
  mix(text(key.snapshot_hash));
  mix(static_cast<std::size_t>(key.permission_mode));
  return seed;
}

// Checks form only: is_absolute looks at the path's text, not at the disk, so a missing script
// passes. launch_command does not repeat these checks. A token of 31 bytes fails in the first
// test, one of 32 passes.
Result<void> validate_launch_spec(const SidecarLaunchSpec& spec) {
  if (!spec.node_executable.is_absolute() || !spec.script.is_absolute() || !spec.data_dir.is_absolute() ||
      blank(spec.control_endpoint) || spec.timeout_ms == 0 || spec.capability_token.size() < 32)
    return fail(OrvaneError::validation("sidecar launch paths, control endpoint, and timeout must be explicit"));
  if (spec.existing_session_path && !spec.existing_session_path->is_absolute())
    return fail(OrvaneError::validation("existing agent session path must be absolute"));
  if (spec.response_locale != "zh-CN" && spec.response_locale != "en-US")
    return fail(OrvaneError::validation("sidecar response locale must be zh-CN or en-US"));
  // launch_command copies these entries over variables it has already set, so this list of names
  // is what stops an entry such as "PATH" from replacing the inherited value.
  for (const auto& [name, value] : spec.doc_ai_environment) {
    if ((name != kDocAiPython && name != kDocAiPythonPath && name != kDocAiModule) || blank(value))
      return fail(OrvaneError::security_violation("sidecar doc-ai environment contains an unsupported entry"));
  }
  for (auto name : {kDocAiPython, kDocAiPythonPath}) {
    auto it = spec.doc_ai_environment.find(std::string(name));
    if (it != spec.doc_ai_environment.end() && !std::filesystem::path(it->second).is_absolute())
      return fail(OrvaneError::validation("sidecar doc-ai paths must be absolute"));
  }
  if (!spec.control_endpoint.starts_with("unix://") && !spec.control_endpoint.starts_with("npipe://"))
    return fail(OrvaneError::security_violation("sidecar control endpoint must use unix:// or npipe://"));
  return {};
}

std::vector<std::pair<std::string, std::string>> safe_inherited_environment() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto name : kInheritedNames) {
    const char* value = std::getenv(std::string(name).c_str());
    // An unset variable gives null and is skipped; a value that is not valid UTF-8 is dropped, not
    // repaired. The value is copied at once, since a later change to the environment may
    // invalidate getenv's pointer.
    if (value && util::is_valid_utf8(value)) kept.emplace_back(std::string(name), value);
  }
  return kept;
}

// V8's heap sized for one desktop conversation, measured on an agent that
// answered a message (1 MiB semi-spaces: the young generation otherwise holds
// tens of MiB that an agent's pauses never need; the old space bounded well
// above what a long conversation uses), and the collector exposed, so that an
// idle agent gives back what its last run used. No top-tier optimising
// compiler and no background compile or collector tasks: an agent mostly
// waits on the model, and the compiler's code pages and the helper threads'
// allocations were 6 MiB of an answered agent, while its cold start took no
// longer.
std::vector<std::string> node_options() {
  return {"--max-semi-space-size=1", "--max-old-space-size=512", "--expose-gc", "--max-opt=2", "--single-threaded"};
}

// Builds the description only and starts nothing. Everything that can fail as JSON is turned into
// text first, so an error returns before any of the child specification is filled in.
Result<runtime::ChildSpec> launch_command(const PiProcessKey& key, const SidecarLaunchSpec& spec) {
  nlohmann::json account_map(spec.provider_account_map);
  nlohmann::json provider_configs = nlohmann::json::object();
  for (const auto& [provider, config] : spec.provider_configs) provider_configs[provider] = config;
  auto account_text = json_text(account_map);
  if (!account_text) return fail(account_text.error());
  auto configs_text = json_text(provider_configs);
  if (!configs_text) return fail(configs_text.error());
  // Stays empty when there is no managed configuration, and the variable is then left unset
  // instead of being set to an empty text.
  std::optional<std::string> managed_text;
  if (spec.managed_provider_config) {
    auto text = json_text(*spec.managed_provider_config);
    if (!text) return fail(text.error());
    managed_text = std::move(*text);
  }
  // The order here is tied to the indices 0 to 3 used below: extensions, skills, prompts, themes.
  std::array<Result<std::string>, 4> path_texts = {path_list_text(spec.extension_paths), path_list_text(spec.skill_paths),
                                                   path_list_text(spec.prompt_paths), path_list_text(spec.theme_paths)};
  for (const auto& text : path_texts)
    if (!text) return fail(text.error());

  runtime::ChildSpec child;
  child.program = spec.node_executable.string();
  child.args = node_options();
  // The script comes after Node's options, because Node hands whatever follows the script path to
  // the script itself.
  child.args.push_back(spec.script.string());
  child.cwd = key.working_directory;
  child.clear_env = true;
  // Inherited values go in first, so any later assignment to the same name wins.
  for (auto& [name, value] : safe_inherited_environment()) child.env[name] = std::move(value);
  // The back end's own threshold: a settled agent kept 10 MiB of heap freed
  // after it read the package's compiled code.
  child.env["MALLOC_MMAP_THRESHOLD_"] = std::to_string(runtime::heap::kMmapThreshold);
  child.env["ORVANE_AGENT_CWD"] = key.working_directory;
  child.env["ORVANE_AGENT_DATA_DIR"] = spec.data_dir.string();
  child.env["ORVANE_AGENT_CONTROL_ENDPOINT"] = spec.control_endpoint;
  child.env["ORVANE_AGENT_CONTROL_TOKEN"] = spec.capability_token;
  child.env["ORVANE_PROVIDER_ACCOUNT_MAP"] = std::move(*account_text);
  child.env["ORVANE_PROVIDER_CONFIGS"] = std::move(*configs_text);
  child.env["ORVANE_RESPONSE_LOCALE"] = spec.response_locale;
  child.env["ORVANE_PERMISSION_MODE"] = std::string(chat::as_str(key.permission_mode));
  child.env["ORVANE_ADDITIONAL_EXTENSION_PATHS"] = std::move(*path_texts[0]);
  child.env["ORVANE_ADDITIONAL_SKILL_PATHS"] = std::move(*path_texts[1]);
  child.env["ORVANE_ADDITIONAL_PROMPT_PATHS"] = std::move(*path_texts[2]);
  child.env["ORVANE_ADDITIONAL_THEME_PATHS"] = std::move(*path_texts[3]);
  for (const auto& [name, value] : spec.doc_ai_environment) child.env[name] = value;
  if (spec.existing_session_path) child.env["ORVANE_AGENT_SESSION_PATH"] = spec.existing_session_path->string();
  if (managed_text) child.env["ORVANE_MANAGED_PROVIDER_CONFIG"] = std::move(*managed_text);
  // All three streams are piped. Both output pipes must be drained while the agent runs, since a
  // full pipe blocks the child's next write.
  child.stdin_mode = runtime::Stdio::Pipe;
  child.stdout_mode = runtime::Stdio::Pipe;
  child.stderr_mode = runtime::Stdio::Pipe;
  child.kill_on_drop = true;
  return child;
}

// Works on a repaired copy for searching and returns either the marker or the original line. For
// example, "Authorization: x" is lowered, matches "authorization" and is replaced as a whole, not
// just the value.
std::string sanitize_stderr_line(std::string_view line, std::string_view capability_token) {
  std::string text = util::to_valid_utf8(line);
  // The token is searched before lowering, because it may contain capitals. The emptiness test
  // matters: an empty text is found in every string, so each line would be redacted.
  if (!capability_token.empty() && text.find(capability_token) != std::string::npos) return std::string(kRedactedLine);
  // Lowers ASCII letters only, which leaves the bytes of multi-byte characters intact and does not
  // depend on the locale.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (auto marker : kStderrSecretMarkers)
    if (text.find(marker) != std::string::npos) return std::string(kRedactedLine);
  // The original bytes go back, with their case and any invalid UTF-8, so the caller cannot assume
  // valid text.
  return std::string(line);
}

}  // namespace orvane::agent_runtime::supervisor
