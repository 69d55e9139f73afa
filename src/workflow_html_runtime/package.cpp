/*
 * Turns a workflow export request into a folder with a Python file, a manifest and an HTML page,
 * and records that folder in a registry under the data directory. JSON input passes through the
 * readers, which check only shape and types; the content rules are applied separately by the
 * manifest validation. The export chains the steps: build the manifest, validate it, write the
 * files, then register the folder with a digest of the manifest. The registry file is the state
 * shared between exports, and one process-wide mutex covers its update from read to write.
 */
#include "workflow_html_runtime/package.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "chat/text.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/file_write.hpp"
#include "util/json_record.hpp"
#include "util/uuid.hpp"

namespace orvane::workflow_html_runtime {

// These member lists drive the JSON output. The manifest digest is taken over that output, so
// adding, removing or renaming a manifest or step member changes the digest of the same workflow.
// The readers below name their keys and positions by hand and must be kept in step with these
// lists.
BOOST_DESCRIBE_STRUCT(WorkflowHtmlStep, (), (id, user_name, description, action_label, python_entry, input_schema))
BOOST_DESCRIBE_STRUCT(WorkflowHtmlManifest, (), (id, name, version, summary, python_file, package_token_sha256, steps))
BOOST_DESCRIBE_STRUCT(WorkflowHtmlRegisteredPackage, (), (workflow_id, package_dir, manifest_sha256))
BOOST_DESCRIBE_STRUCT(WorkflowHtmlPackageRegistry, (), (packages))
BOOST_DESCRIBE_STRUCT(WorkflowHtmlPackageExportResult, (), (workflow_id, package_dir, html_path, manifest_path))

namespace {

namespace fs = std::filesystem;

// Unwraps a Result into target, or returns its error from the enclosing function, so it fits only
// functions that return a Result. The expression is evaluated once, and the do/while makes the
// macro a single statement. An expression must not mention a variable called taken, since the
// macro's own local would hide it.
#define WHR_TAKE(target, expr)              \
  do {                                      \
    auto taken = (expr);                    \
    if (!taken) return fail(taken.error()); \
    target = std::move(*taken);             \
  } while (0)

// A record member by key (object form) or by position (array form).
const Json* member(const Json& value, std::size_t index, const char* key) {
  // In object form the position is ignored, so key order in the input does not matter.
  if (value.is_object()) {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  }
  // A short array reads as if its trailing fields were missing: a step given as five elements has
  // nothing at position 5, so read_step falls back to the default schema.
  if (value.is_array()) return index < value.size() ? &value[index] : nullptr;
  return nullptr;
}

// Run before any field is read. Without it a plain number or string would be reported as missing
// its first field, because member returns null for scalars.
Result<void> expect_record(const Json& value, std::string_view name) {
  if (value.is_object() || value.is_array()) return {};
  return fail(OrvaneError::serialization(fmt::format("invalid type: expected struct {}", name)));
}

// A key that is present but null is a type error here, not a missing field, because null is not a
// string.
Result<std::string> required_string(const Json& value, std::size_t index, const char* key) {
  const Json* field = member(value, index, key);
  if (field == nullptr) return fail(OrvaneError::serialization(fmt::format("missing field `{}`", key)));
  if (!field->is_string()) return fail(OrvaneError::serialization(fmt::format("invalid type for `{}`, expected a string", key)));
  return field->get<std::string>();
}

// Missing and null both give an empty optional, while an empty string is kept as a real value. Any
// other type is an error, not a silent default.
Result<std::optional<std::string>> optional_string(const Json& value, std::size_t index, const char* key) {
  const Json* field = member(value, index, key);
  if (field == nullptr || field->is_null()) return std::optional<std::string>{};
  if (!field->is_string()) return fail(OrvaneError::serialization(fmt::format("invalid type for `{}`, expected a string", key)));
  return std::optional<std::string>(field->get<std::string>());
}

// Stops at the first step that cannot be read and passes on its error. An empty array is accepted
// here; validate_manifest is what refuses a workflow without steps.
Result<std::vector<WorkflowHtmlStep>> required_steps(const Json& value, std::size_t index) {
  const Json* field = member(value, index, "steps");
  if (field == nullptr) return fail(OrvaneError::serialization("missing field `steps`"));
  if (!field->is_array()) return fail(OrvaneError::serialization("invalid type for `steps`, expected a sequence"));
  std::vector<WorkflowHtmlStep> steps;
  for (const auto& item : *field) {
    auto step = read_step(item);
    if (!step) return fail(step.error());
    steps.push_back(std::move(*step));
  }
  return steps;
}

// A reader never sees a half-written file; a failure carries the system's error.
// Private: the page embeds the runtime's token, the one guard of its endpoint.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
  if (auto ec = util::write_file_replacing(path, bytes, util::Access::Private))
    return fail(OrvaneError::io(ec, path.string()));
  return {};
}

// The JSON library throws when a string is not valid UTF-8, and this turns the exception into a
// Result. An indent of -1 gives the one-line form used for the digest and the page; 2 gives the
// form written to disk.
Result<std::string> dump(const OrderedJson& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const std::exception& e) {
    return fail(OrvaneError::serialization(e.what()));
  }
}

fs::path registry_path(const fs::path& data_dir) { return data_dir / "workflow-html-runtime" / "packages.json"; }

// A function-local static is built on first use, even when threads race for it. The mutex is not
// recursive, and read_package_registry does not take it, because register_package calls that
// function with the lock already held.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Plain range checks keep the result independent of the locale and well defined for negative char
// values, which the <cctype> functions do not accept.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(std::string_view text) { return chat::trim(text).empty(); }

// True means the path is refused. It must be relative and end in ".py", and it is then checked
// part by part: "a/../b.py" splits into "a", ".." and "b.py" and is refused for the second part. A
// "." part is refused only in first place, as in "./a.py".
bool unsafe_python_file(std::string_view path) {
  if (path.starts_with('/') || path.size() < 3 || !path.ends_with(".py")) return true;
  bool first = true;
  std::size_t start = 0;
  // For "a.py" no slash is found, so end becomes 4 and start becomes 5, which is past the size and
  // ends the loop after the last part has been checked.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (first && part == ".") return true;
    if (part == "..") return true;
    first = false;
    start = end + 1;
  }
  return false;
}

// The blank check is needed for the empty id, which the character loop alone would let through.
bool valid_step_id(std::string_view id) {
  if (is_blank(id)) return false;
  for (char c : id)
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '_' && c != '-') return false;
  return true;
}

// Accepts the ASCII form of a Python identifier: "run_1" passes, "1run" does not. The empty check
// comes first because entry[0] is read right after it.
bool valid_python_entry(std::string_view entry) {
  if (entry.empty() || (!is_ascii_alpha(entry[0]) && entry[0] != '_')) return false;
  for (char c : entry)
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '_') return false;
  return true;
}

// A JSON string literal, or "" when the text cannot be written.
std::string string_literal(std::string_view text) {
  // Building the value from a std::string makes it a JSON string and does not parse the text, so
  // quotes and backslashes come out escaped. The exception to expect is the one dump throws for
  // invalid UTF-8.
  try {
    return Json(std::string(text)).dump();
  } catch (const std::exception&) {
    return "\"\"";
  }
}

// The page's fixed pieces; the values go between them in order.
constexpr std::string_view kPageHead = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
// Closes the title and ends by opening the h1, so the escaped name is inserted both before and
// after this piece.
constexpr std::string_view kPageStyle = R"(</title>
<style>
:root { color-scheme: light; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Noto Sans CJK SC", sans-serif; }
body { margin: 0; background: #f7f5ef; color: #22201c; }
main { max-width: 980px; margin: 0 auto; padding: 32px 20px; }
header { border-bottom: 1px solid #ddd7ca; margin-bottom: 20px; padding-bottom: 12px; }
.status, .step { background: #fffdf7; border: 1px solid #ddd7ca; border-radius: 8px; padding: 14px 16px; }
.steps { display: grid; gap: 12px; margin-top: 12px; }
button { background: #22201c; color: #fff; border: 0; border-radius: 8px; min-height: 38px; padding: 0 16px; cursor: pointer; }
button:disabled { opacity: .55; cursor: wait; }
pre { white-space: pre-wrap; background: #efebe0; border-radius: 8px; padding: 10px; }
</style>
</head>
<body>
<main>
<header>
<h1>)";
constexpr std::string_view kPageSummary = "</h1>\n<p>";
constexpr std::string_view kPageBody = R"(</p>
</header>
<div id="runtime-status" class="status">正在连接本机 Orvane Runtime...</div>
<section id="steps" class="steps"></section>
</main>
<script>
const manifest = )";
// This piece and the next two each end the previous statement and open a new one, so the value
// placed after them must be a complete JavaScript literal, quotes included.
constexpr std::string_view kPageDir = ";\nconst packageDir = ";
constexpr std::string_view kPageToken = ";\nconst packageToken = ";
constexpr std::string_view kPageBase = ";\nconst runtimeBaseUrl = ";
// Step texts reach the page through textContent, so they are shown as text and never parsed as
// markup. The token is sent twice: the runtime compares the header with its own token, and the
// copy in the body goes on to the check of the package itself. Each click sends an empty input
// object.
constexpr std::string_view kPageScript = R"(;

function renderSteps() {
  const section = document.getElementById("steps");
  section.textContent = "";
  (manifest.steps || []).forEach((step, i) => {
    const card = document.createElement("article");
    card.className = "step";
    const title = document.createElement("h2");
    title.textContent = "步骤 " + (i + 1) + "：" + (step.user_name || "");
    const text = document.createElement("p");
    text.textContent = step.description || "这个步骤会调用 Orvane 托管的后端能力。";
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = step.action_label || "执行这一步";
    const output = document.createElement("pre");
    output.hidden = true;
    button.addEventListener("click", async () => {
      button.disabled = true;
      output.hidden = false;
      output.textContent = "正在执行...";
      try {
        const response = await fetch(runtimeBaseUrl + "/api/execute", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-ORVANE-Workflow-Token": packageToken },
          body: JSON.stringify({ package_dir: packageDir, package_token: packageToken, step_id: step.id, input: {} }),
        });
        const body = await response.json();
        output.textContent = JSON.stringify(body, null, 2);
      } catch (error) {
        output.textContent = "无法连接 Orvane Runtime。请先启动 Orvane，再重新打开这个 HTML。\n\n" + String(error);
      } finally {
        button.disabled = false;
      }
    });
    card.append(title, text, button, output);
    section.append(card);
  });
}

async function checkRuntime() {
  const status = document.getElementById("runtime-status");
  try {
    const response = await fetch(runtimeBaseUrl + "/health");
    if (!response.ok) throw new Error(String(response.status));
    status.textContent = "已连接本机 Orvane Runtime，可以执行这个工作流。";
  } catch (error) {
    status.textContent = "未连接本机 Orvane Runtime。请先启动 Orvane，再使用这个 HTML 执行工作流。";
  }
}

renderSteps();
checkRuntime();
</script>
</body>
</html>
)";

}  // namespace

std::string default_python_file() { return "workflow.py"; }
// A braced list made of one pair that starts with a string becomes a JSON object, here
// {"type":"object"}, not a nested array.
Json default_object_schema() { return Json{{"type", "object"}}; }

// The numbers are the positions of the array form and follow the member order of the step record.
// Moving one changes what existing array input means.
Result<WorkflowHtmlStep> read_step(const Json& value) {
  if (auto ok = expect_record(value, "WorkflowHtmlStep"); !ok) return fail(ok.error());
  WorkflowHtmlStep step;
  WHR_TAKE(step.id, required_string(value, 0, "id"));
  WHR_TAKE(step.user_name, required_string(value, 1, "user_name"));
  WHR_TAKE(step.description, optional_string(value, 2, "description"));
  WHR_TAKE(step.action_label, required_string(value, 3, "action_label"));
  WHR_TAKE(step.python_entry, required_string(value, 4, "python_entry"));
  // Only an absent schema gets the default. An explicit null is stored as null, and a value of any
  // type is taken as it is.
  const Json* schema = member(value, 5, "input_schema");
  step.input_schema = schema ? *schema : default_object_schema();
  return step;
}

// Checks structure only. A manifest that reads well can still break the content rules, so callers
// that need those must also run validate_manifest.
Result<WorkflowHtmlManifest> read_manifest(const Json& value) {
  if (auto ok = expect_record(value, "WorkflowHtmlManifest"); !ok) return fail(ok.error());
  WorkflowHtmlManifest manifest;
  WHR_TAKE(manifest.id, required_string(value, 0, "id"));
  WHR_TAKE(manifest.name, required_string(value, 1, "name"));
  WHR_TAKE(manifest.version, required_string(value, 2, "version"));
  WHR_TAKE(manifest.summary, optional_string(value, 3, "summary"));
  // Read through a temporary because the manifest field is a plain string. Missing or null becomes
  // "workflow.py"; an empty string stays empty and is later refused by unsafe_python_file.
  std::optional<std::string> python_file;
  WHR_TAKE(python_file, optional_string(value, 4, "python_file"));
  manifest.python_file = python_file.value_or(default_python_file());
  WHR_TAKE(manifest.package_token_sha256, required_string(value, 5, "package_token_sha256"));
  WHR_TAKE(manifest.steps, required_steps(value, 6));
  return manifest;
}

// The positions differ from those of the manifest: python_source is at 3 and steps at 4. The
// workflow id, the Python file name and the token digest are not read from the request, because
// export_package_to sets them itself.
Result<WorkflowHtmlPackageExportRequest> read_export_request(const Json& value) {
  if (auto ok = expect_record(value, "WorkflowHtmlPackageExportRequest"); !ok) return fail(ok.error());
  WorkflowHtmlPackageExportRequest request;
  WHR_TAKE(request.name, required_string(value, 0, "name"));
  WHR_TAKE(request.version, optional_string(value, 1, "version"));
  WHR_TAKE(request.summary, optional_string(value, 2, "summary"));
  WHR_TAKE(request.python_source, required_string(value, 3, "python_source"));
  WHR_TAKE(request.steps, required_steps(value, 4));
  return request;
}

OrderedJson to_json(const WorkflowHtmlManifest& manifest) { return util::record_json(manifest, util::JsonKeys::Snake); }

OrderedJson to_json(const WorkflowHtmlPackageExportResult& result) {
  return util::record_json(result, util::JsonKeys::Snake);
}

// Returns the first broken rule, checking the package fields before the steps. An export calls
// this before touching the disk.
Result<void> validate_manifest(const WorkflowHtmlManifest& manifest) {
  if (is_blank(manifest.id)) return fail(OrvaneError::invalid_input("工作流 id 不能为空"));
  if (is_blank(manifest.name)) return fail(OrvaneError::invalid_input("工作流名称不能为空"));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Only the length is checked here, not the
  // characters.
  if (manifest.package_token_sha256.size() != 64) return fail(OrvaneError::invalid_input("工作流包 token hash 不合法"));
  if (unsafe_python_file(manifest.python_file)) return fail(OrvaneError::security_violation("Python 文件路径不安全"));
  if (manifest.steps.empty()) return fail(OrvaneError::invalid_input("工作流至少需要一个用户命名步骤"));
  for (const auto& step : manifest.steps) {
    if (!valid_step_id(step.id)) return fail(OrvaneError::invalid_input("步骤 id 只能使用字母、数字、下划线和短横线"));
    if (is_blank(step.user_name)) return fail(OrvaneError::invalid_input("每个步骤都必须有用户命名"));
    if (is_blank(step.action_label)) return fail(OrvaneError::invalid_input("每个步骤都必须有按钮文案"));
    if (!valid_python_entry(step.python_entry)) return fail(OrvaneError::invalid_input("Python 入口函数名不合法"));
  }
  return {};
}

std::string sha256_hex(std::string_view text) { return util::sha256_hex(text); }

// Hashes the compact one-line form of the record, not the indented text of manifest.json, so
// hashing that file directly gives a different value.
Result<std::string> manifest_sha256(const WorkflowHtmlManifest& manifest) {
  auto compact = dump(to_json(manifest), -1);
  if (!compact) return fail(compact.error());
  return sha256_hex(*compact);
}

// Resolves links and relative parts so that one folder has one key however it is reached.
// Canonicalising needs an existing path; when it fails, the path is used as given. Invalid UTF-8
// is replaced because the result has to be serialised as JSON.
std::string stable_path_string(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return util::to_valid_utf8(ec ? path.string() : canonical.string());
}

// Builds "<slug>-<id>" from a free-form name. "Été Plan" becomes "-t--plan", since each accented
// letter and the space give one dash, and trimming leaves "t--plan". The id part keeps folders of
// equally named workflows apart.
std::string package_folder_name(std::string_view name, std::string_view workflow_id) {
  std::string slug;
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      char c = name[i];
      // Setting bit 0x20 lowers an ASCII letter ('A' 0x41 to 'a' 0x61) and leaves a lowercase one
      // unchanged. It is applied to letters only, as it would alter other characters.
      slug += is_ascii_alpha(c) ? static_cast<char>(c | 0x20) : (is_ascii_digit(c) || c == '-' || c == '_') ? c : '-';
      ++i;
      continue;
    }
    // One "-" per character: skip the continuation bytes.
    slug += '-';
    // The lead byte is always stepped over, so the loop advances even on a stray continuation
    // byte.
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  // For "--ab-" first is 2 and the last kept index is 3, so the length is 3 - 2 + 1 = 2 and "ab"
  // remains. Once a first character is found, the search from the end finds one too.
  auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // The slug is pure ASCII by now, so cutting at 48 bytes cannot split a character.
  if (slug.size() > 48) slug.resize(48);
  // Reached when nothing but dashes was produced, for example for a name written wholly in Chinese
  // characters.
  if (slug.empty()) slug = "workflow";
  return fmt::format("{}-{}", slug, workflow_id);
}

// A registry that does not exist yet reads as empty, which lets the first export start one. A file
// that cannot be opened or parsed is an error instead, so register_package stops and does not
// replace it with a list holding only the new entry.
Result<WorkflowHtmlPackageRegistry> read_package_registry(const fs::path& data_dir) {
  const auto path = registry_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return WorkflowHtmlPackageRegistry{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(OrvaneError::io(std::make_error_code(std::errc::io_error), path.string()));
  std::stringstream text;
  text << in.rdbuf();
  Json parsed;
  try {
    parsed = Json::parse(text.str());
  } catch (const Json::exception& e) {
    return fail(OrvaneError::serialization(e.what()));
  }
  if (auto ok = expect_record(parsed, "WorkflowHtmlPackageRegistry"); !ok) return fail(ok.error());
  const Json* list = member(parsed, 0, "packages");
  if (list == nullptr) return fail(OrvaneError::serialization("missing field `packages`"));
  if (!list->is_array()) return fail(OrvaneError::serialization("invalid type for `packages`, expected a sequence"));
  WorkflowHtmlPackageRegistry registry;
  for (const auto& item : *list) {
    if (auto ok = expect_record(item, "WorkflowHtmlRegisteredPackage"); !ok) return fail(ok.error());
    WorkflowHtmlRegisteredPackage entry;
    WHR_TAKE(entry.workflow_id, required_string(item, 0, "workflow_id"));
    WHR_TAKE(entry.package_dir, required_string(item, 1, "package_dir"));
    WHR_TAKE(entry.manifest_sha256, required_string(item, 2, "manifest_sha256"));
    registry.packages.push_back(std::move(entry));
  }
  return registry;
}

Result<void> register_package(const fs::path& data_dir, const fs::path& package_dir,
                              const WorkflowHtmlManifest& manifest) {
  // Held until the new file is written. If the read were outside the lock, two exports could start
  // from the same list and the later write would drop the other's entry.
  std::lock_guard lock(registry_mutex());
  auto registry = read_package_registry(data_dir);
  if (!registry) return fail(registry.error());
  // The folder must already exist for this key to be the resolved path, which is why the export
  // registers after creating it.
  const auto key = stable_path_string(package_dir);
  auto digest = manifest_sha256(manifest);
  if (!digest) return fail(digest.error());
  // The old entry goes and the new one is appended, so registering a folder again moves it to the
  // end and leaves one entry with one digest.
  std::erase_if(registry->packages, [&](const auto& entry) { return entry.package_dir == key; });
  registry->packages.push_back({manifest.id, key, *digest});

  auto text = dump(util::record_json(*registry, util::JsonKeys::Snake), 2);
  if (!text) return fail(text.error());
  const auto path = registry_path(data_dir);
  // The first registration may find no directory, and the file cannot be written without it.
  if (auto ec = util::create_private_directories(path.parent_path()))
    return fail(OrvaneError::io(ec, path.parent_path().string()));
  return write_file(path, *text);
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_json_for_script(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (text.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      // The character takes three bytes; two are skipped here and the loop's own increment skips
      // the third.
      i += 2;
    } else if (text.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Each value is escaped for the place it lands in: HTML escaping for the title, heading and
// summary, script escaping for the four constants. Swapping the two would show wrong text or break
// the script.
std::string render_workflow_html(const WorkflowHtmlManifest& manifest, const fs::path& package_dir,
                                 std::string_view token, std::string_view base_url) {
  auto compact = dump(to_json(manifest), -1);
  const std::string name = escape_html(manifest.name);
  std::string page;
  page += kPageHead;
  page += name;
  page += kPageStyle;
  page += name;
  page += kPageSummary;
  page += manifest.summary ? escape_html(*manifest.summary) : "打开这个页面后，按步骤执行已归档的文档工作流。";
  page += kPageBody;
  // With "{}" the page still loads, and its script draws no steps. In an export the same manifest
  // has already been serialised once, so a failure has ended the export before this point.
  page += escape_json_for_script(compact ? *compact : "{}");
  page += kPageDir;
  // Cleaned to valid UTF-8 first; otherwise one bad byte in the path would make string_literal
  // return an empty string.
  page += escape_json_for_script(string_literal(util::to_valid_utf8(package_dir.string())));
  page += kPageToken;
  page += escape_json_for_script(string_literal(token));
  page += kPageBase;
  page += escape_json_for_script(string_literal(base_url));
  page += kPageScript;
  return page;
}

Result<WorkflowHtmlPackageExportResult> export_package_to(const fs::path& data_dir,
                                                          const WorkflowHtmlPackageExportRequest& request,
                                                          std::string_view token, std::string_view base_url) {
  // The fresh id gives each export its own folder, even for a repeated name. The manifest stores
  // only the digest of the token; the token itself goes into the page.
  WorkflowHtmlManifest manifest{.id = util::new_uuid_v4(),
                                .name = request.name,
                                .version = request.version.value_or("0.1.0"),
                                .summary = request.summary,
                                .python_file = default_python_file(),
                                .package_token_sha256 = sha256_hex(token),
                                .steps = request.steps};
  // Checked before anything is created, so a refused export leaves nothing.
  if (auto valid = validate_manifest(manifest); !valid) return fail(valid.error());
  const auto folder = data_dir / "workflow-html-packages" / package_folder_name(request.name, manifest.id);
  if (auto ec = util::create_private_directories(folder)) return fail(OrvaneError::io(ec, folder.string()));
  if (auto written = write_file(folder / manifest.python_file, request.python_source); !written)
    return fail(written.error());
  auto text = dump(to_json(manifest), 2);
  if (!text) return fail(text.error());
  if (auto written = write_file(folder / "manifest.json", *text); !written) return fail(written.error());
  if (auto written = write_file(folder / "workflow.html", render_workflow_html(manifest, folder, token, base_url));
      !written)
    return fail(written.error());
  // Last on purpose: a failed write returns earlier, so the registry gains no entry for a folder
  // that lacks one of its files.
  if (auto registered = register_package(data_dir, folder, manifest); !registered) return fail(registered.error());
  // These paths are built from data_dir as given, while the registry stores the resolved folder,
  // so the two texts can differ when data_dir contains a link.
  return WorkflowHtmlPackageExportResult{.workflow_id = manifest.id,
                                         .package_dir = util::to_valid_utf8(folder.string()),
                                         .html_path = util::to_valid_utf8((folder / "workflow.html").string()),
                                         .manifest_path = util::to_valid_utf8((folder / "manifest.json").string())};
}

}  // namespace orvane::workflow_html_runtime
