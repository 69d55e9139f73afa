/*
 * Turns JSON bodies into request records and checks what JSON typing cannot: session ids and
 * attached paths. parse_body picks the read_record overload by the record's type, and the
 * overloads share one reader that walks the described members. The checks are separate calls, so a
 * handler must make them itself after parsing.
 */
#include "im_runtime/bridge/requests.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "chat/text.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace orvane::im_runtime::bridge {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// Unknown keys skipped; the array form holds every member in order.
template <typename Record>
Result<void> read_body(const json& value, std::string_view name, Record& out,
                       std::span<const std::string_view> defaulted = {}) {
  return util::read_record(value, {.expected = name, .form = util::JsonForm::ObjectOrFullArray, .defaulted = defaulted},
                           out);
}

// One message for a relative, missing, outside or non-regular path, so the error does not tell
// which it was.
OrvaneError attachment_invalid() { return OrvaneError::invalid_input("im_acp_attachment_invalid"); }

// `inner` is `root` or below it; both are resolved paths.
bool is_within(const fs::path& inner, const fs::path& root) {
  // Compares whole path components, not characters: /data/files2 is not inside /data/files. The
  // second test needs a component left over, so the root itself gives false.
  auto [root_end, inner_end] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
  return root_end == root.end() && inner_end != inner.end();
}

}  // namespace

// The order of members here is the order the array form must follow, so moving one changes what
// such a body means.
BOOST_DESCRIBE_STRUCT(SessionRequest, (), (session_id))
BOOST_DESCRIBE_STRUCT(SessionCancelRequest, (), (session_id))
BOOST_DESCRIBE_STRUCT(SessionPromptRequest, (), (session_id, prompt, file_references))
BOOST_DESCRIBE_STRUCT(SessionModeRequest, (), (session_id, mode_id))
BOOST_DESCRIBE_STRUCT(EventsRequest, (), (session_id, execution_id, after))
BOOST_DESCRIBE_STRUCT(PermissionResponseRequest, (), (id, allowed, value))
// A defaulted member given as null is refused.
ORVANE_JSON_FIELDS(SessionPromptRequest, {.null_refused = true})
ORVANE_JSON_FIELDS(EventsRequest, {.null_refused = true})

Result<void> read_record(const json& value, SessionRequest& out) {
  return read_body(value, "struct SessionRequest", out);
}

Result<void> read_record(const json& value, SessionCancelRequest& out) {
  return read_body(value, "struct SessionCancelRequest", out);
}

Result<void> read_record(const json& value, SessionPromptRequest& out) {
  // Named by its JSON key, not the member name. When the key is left out, the list stays empty.
  static constexpr std::string_view kDefaulted[] = {"fileReferences"};
  return read_body(value, "struct SessionPromptRequest", out, kDefaulted);
}

Result<void> read_record(const json& value, SessionModeRequest& out) {
  return read_body(value, "struct SessionModeRequest", out);
}

Result<void> read_record(const json& value, EventsRequest& out) {
  // Without the key the record keeps 0, which asks for events from the start of the buffer.
  static constexpr std::string_view kDefaulted[] = {"after"};
  return read_body(value, "struct EventsRequest", out, kDefaulted);
}

Result<void> read_record(const json& value, PermissionResponseRequest& out) {
  return read_body(value, "struct PermissionResponseRequest", out);
}

Result<void> validate_session_id(std::string_view id) {
  // Counts bytes: 42 three-byte characters make 126 and pass, 43 make 129 and fail. The trim
  // serves only this test; callers go on with the id and its outer spaces.
  if (id.size() > kMaxSessionIdBytes || chat::trim(id).empty())
    return fail(OrvaneError::invalid_input("im_acp_session_invalid"));
  return {};
}

Result<std::vector<agent_runtime::product::AgentFileReference>> validate_file_references(
    const std::vector<std::string>& paths, const fs::path& data_folder) {
  if (paths.size() > kMaxAttachments) return fail(OrvaneError::invalid_input("im_acp_attachment_limit"));
  std::vector<agent_runtime::product::AgentFileReference> out;
  // Leaves before the folder is resolved, so a prompt without files works even when the folder
  // does not exist.
  if (paths.empty()) return out;
  std::error_code error;
  // The root is resolved as well; if it were reached through a link, resolved file paths would not
  // begin with it.
  const fs::path root = fs::canonical(data_folder, error);
  if (error) return fail(attachment_invalid());
  for (const auto& text : paths) {
    const fs::path path(text);
    if (!path.is_absolute()) return fail(attachment_invalid());
    const fs::path resolved = fs::canonical(path, error);
    // canonical fails for a path that does not exist, and with links and ".." resolved the
    // containment test sees the real place. A failing is_regular_file returns false and is refused
    // too.
    if (error || !is_within(resolved, root) || !fs::is_regular_file(resolved, error)) return fail(attachment_invalid());
    const auto size = fs::file_size(resolved, error);
    if (error) return fail(OrvaneError::io(error, "IM ACP attachment size"));
    if (size > kMaxAttachmentBytes) return fail(OrvaneError::invalid_input("im_acp_attachment_too_large"));
    // Comes from the path as sent, so a link shows its own name and not its target's.
    std::string filename = path.filename().string();
    if (filename.empty() || !util::is_valid_utf8(filename)) filename = "attachment";
    out.push_back({std::move(filename), util::to_valid_utf8(text), std::string(mime_for_path(text))});
  }
  return out;
}

std::string_view mime_for_path(std::string_view path) {
  std::string extension = fs::path(path).extension().string();
  // A name such as ".md" counts as having no extension. "Report.PDF" gives ".PDF", then "pdf" and
  // application/pdf; "a.tar.gz" gives "gz", which is not in the table.
  if (extension.empty()) return "application/octet-stream";
  extension.erase(0, 1);
  for (auto& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/plain"},         {"txt", "text/plain"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"webp", "image/webp"},       {"pdf", "application/pdf"}, {"zip", "application/zip"},
      {"json", "application/json"},
  };
  for (const auto& [name, type] : kTypes)
    if (name == extension) return type;
  return "application/octet-stream";
}

}  // namespace orvane::im_runtime::bridge
