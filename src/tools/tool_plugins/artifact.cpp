/*
 * Writes a payload as a new file into the artifacts directory of one workflow execution and
 * answers with JSON giving its place, size and hash. The ids, the payload and the file name are
 * all checked before the directory is created, so a request refused by those checks leaves nothing
 * on disk. The payload is held in memory throughout, and the calls are synchronous.
 */
#include "tools/tool_plugins/artifact.hpp"

#include <cctype>

#include "auth/unicode_text.hpp"
#include "project_context/project_context_manager.hpp"
#include "storage/engine.hpp"
#include "tools/tool_plugins/files.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::tools::tool_plugins {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The pointer refers into `arguments` and is valid only as long as that object lives unchanged.
const json* member(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// A value of another type counts as missing: a numeric workflowId gets the fallback id.
const std::string* text_member(const json& arguments, std::string_view key) {
  const json* value = member(arguments, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Trimmed, not empty, and every character outside [A-Za-z0-9-] one "_", so
// the id can never climb out of the layout.
Result<std::string> layout_id(const json& arguments, std::string_view key, std::string_view fallback) {
  const std::string* given = text_member(arguments, key);
  // The fallback applies only when no string was given; a string of nothing but white space is an
  // error.
  std::string_view text = auth::trim_white_space(given ? std::string_view(*given) : fallback);
  if (text.empty()) return fail(OrvaneError::invalid_input(std::string(key) + " 不能为空"));
  std::string id;
  for (std::size_t pos = 0; pos < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    // The lead byte gives the length of the UTF-8 character, so "é" (two bytes) becomes one
    // underscore, and ".." becomes "__". Only single-byte characters reach isalnum.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    bool keep = len == 1 && (std::isalnum(c) || c == '-');
    id += keep ? static_cast<char>(c) : '_';
    pos += len;
  }
  return id;
}

struct Source {
  std::string bytes;
  std::string default_name;
};

// The first source present wins, in the order sourcePath, content, json. A sourcePath that is
// refused or unreadable ends the call and does not fall through to content.
Result<Source> read_source(const project_context::ProjectContextManager& projects, const json& arguments) {
  if (const std::string* source_path = text_member(arguments, "sourcePath")) {
    auto authorized = projects.authorize_path(std::string(auth::trim_white_space(*source_path)));
    if (!authorized) return fail(authorized.error());
    auto bytes = util::read_file_bytes(*authorized);
    if (!bytes) return fail(bytes.error());
    std::string name = authorized->filename().string();
    // The name later goes into the JSON answer, where invalid UTF-8 would make serializing throw,
    // so such a name is replaced.
    return Source{std::move(*bytes), util::is_valid_utf8(name) && !name.empty() ? name : "artifact.bin"};
  }
  if (const std::string* content = text_member(arguments, "content")) return Source{*content, "artifact.txt"};
  // An explicit null counts as present and is stored as the text "null".
  if (const json* value = member(arguments, "json")) {
    // dump throws on a string that is not valid UTF-8; the catch turns that into an ordinary error
    // result.
    try {
      return Source{value->dump(2), "artifact.json"};
    } catch (const std::exception& error) {
      return fail(OrvaneError::serialization(error.what()));
    }
  }
  return fail(OrvaneError::invalid_input("缺少 sourcePath、content 或 json"));
}

Result<std::string> checked_name(std::string name) {
  auto last = final_component(name);
  if (!last || !util::is_valid_utf8(*last)) return fail(OrvaneError::invalid_input("产物文件名不合法"));
  // A name that differs from its own final component is refused, not shortened to it.
  if (last != name) return fail(OrvaneError::security_violation("产物文件名不能包含路径"));
  return name;
}

// Candidate names after the first: stem-n.ext for n up to 10000, then a UUID.
std::string numbered(const std::string& name, std::size_t n) {
  // Only the last extension is split off: with n = 1 "report.txt" gives "report-1.txt", "a.tar.gz"
  // gives "a.tar-1.gz" and ".env" gives ".env-1".
  fs::path path(name);
  std::string stem = path.stem().string();
  std::string extension = path.extension().string();
  if (!util::is_valid_utf8(stem)) stem = "artifact";
  std::string suffix = n <= 10000 ? std::to_string(n) : util::new_uuid_v4();
  return stem + "-" + suffix + extension;
}

// Each candidate is created exclusively, so two calls never share a name.
Result<fs::path> write_new(const fs::path& dir, const std::string& name, std::string_view bytes) {
  // n = 0 tries the wanted name itself. Only an outcome other than Created moves on to the next
  // candidate; an error ends the loop at once.
  for (std::size_t n = 0;; ++n) {
    fs::path target = dir / (n == 0 ? name : numbered(name, n));
    auto created = create_new_file(target, bytes, 0644);
    if (!created) return fail(created.error());
    if (*created == CreateOutcome::Created) return target;
  }
}

}  // namespace

std::string sha256_bytes(std::string_view bytes) { return util::sha256_hex(bytes); }

// Both pointers are dereferenced without a check, so they must not be null.
Result<json> write_artifact_copy(const std::shared_ptr<storage::StorageEngine>& storage,
                                 const std::shared_ptr<project_context::ProjectContextManager>& projects,
                                 const json& arguments) {
  auto workflow = layout_id(arguments, "workflowId", "ad-hoc-workflow");
  if (!workflow) return fail(workflow.error());
  auto execution = layout_id(arguments, "executionId", "manual-run");
  if (!execution) return fail(execution.error());
  auto source = read_source(*projects, arguments);
  if (!source) return fail(source.error());

  std::string wanted = source->default_name;
  if (const std::string* file_name = text_member(arguments, "fileName")) {
    auto trimmed = auth::trim_white_space(*file_name);
    // A blank fileName keeps the default name, unlike a blank id, which fails.
    if (!trimmed.empty()) wanted = std::string(trimmed);
  }
  auto name = checked_name(std::move(wanted));
  if (!name) return fail(name.error());

  const fs::path& data = storage->data_dir();
  fs::path dir = data / "workflows" / *workflow / "runs" / *execution / "artifacts";
  std::error_code ec;
  // A directory that already exists is no error, so several artifacts of one execution can share
  // it.
  fs::create_directories(dir, ec);
  if (ec) return fail(OrvaneError::io(ec, dir.string()));
  auto target = write_new(dir, *name, source->bytes);
  if (!target) return fail(target.error());

  // Compares the paths as text without touching the disk. With data "/d" the reference reads
  // "workflows/w/runs/e/artifacts/a.txt"; if no path below the data directory results, the full
  // target path is used instead.
  auto relative = target->lexically_relative(data);
  bool inside = !relative.empty() && *relative.begin() != "..";
  const std::string* step = text_member(arguments, "sourceStep");
  // The data directory may hold bytes that are not UTF-8, so both paths are converted before they
  // enter the JSON. fileName is the name really written, perhaps a numbered one, and the hash is
  // taken from the bytes in memory, not read back.
  return json{{"artifactRef", util::to_valid_utf8(inside ? relative.string() : target->string())},
              {"bytes", source->bytes.size()},
              {"fileName", target->filename().string()},
              {"path", util::to_valid_utf8(target->string())},
              {"sha256", sha256_bytes(source->bytes)},
              {"sourceStep", step ? json(*step) : json(nullptr)}};
}

}  // namespace orvane::tools::tool_plugins
