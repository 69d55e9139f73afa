/*
 * Checks files that the page wants to attach to a chat and reports for each path whether it is
 * accepted, with its details or an error code. The command handler walks the paths in order and
 * runs preflight_one for each on the blocking pool, since file system calls can stall. The results
 * keep the order of the input, one per path, and a refused file doesn't stop the rest. to_json
 * shapes each result for the page.
 */
#include "commands/chat_attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "commands/command_names.hpp"
#include "document_markdown/document_markdown.hpp"
#include "util/path_text.hpp"
#include "util/utf8.hpp"

namespace orvane::commands::chat_attachments {

namespace {

namespace fs = std::filesystem;

// These get their own error code in preflight_one, so the page can tell an image from a type that
// is simply not supported.
constexpr std::array<std::string_view, 5> kImages = {"png", "jpg", "jpeg", "gif", "webp"};

struct MimeRow {
  std::string_view extension;
  std::string_view mime;
};
// Extensions are compared exactly, so rows must be in lower case and without the dot. The first
// match wins.
constexpr MimeRow kMime[] = {
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"ini", "text/plain"},
    {"pdf", "application/pdf"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
};

// A file without an extension is in no set.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, const std::optional<std::string>& ext) {
  return ext && std::find(set.begin(), set.end(), *ext) != set.end();
}

ChatAttachmentPreflightResult refused(const std::string& input, std::string_view code) {
  return {.input_path = input, .error_code = std::string(code)};
}

runtime::Task<Answer> chat_preflight_attachments(Invocation inv) {
  auto paths = inv.arg<std::vector<std::string>>("paths");
  if (!paths) co_return paths.error();
  ipc::AnswerJson out = ipc::AnswerJson::array();
  for (std::size_t i = 0; i < paths->size(); ++i) {
    const std::string& input = (*paths)[i];
    // Paths past the limit are refused without touching the disk, but still get an entry each.
    // Index kMaxFiles is the first one refused.
    if (i >= kMaxFiles) {
      out.push_back(refused(input, "too_many_files"));
      continue;
    }
    // One path at a time on the blocking pool.
    // Named first: g++ 12 destroys temporaries inside a co_await twice.
    auto check = [input]() -> runtime::Task<ChatAttachmentPreflightResult> { co_return preflight_one(input); };
    auto on_pool = boost::asio::co_spawn(inv.runtime().blocking().get_executor(), check, boost::asio::use_awaitable);
    auto result = co_await std::move(on_pool);
    out.push_back(std::move(result));
  }
  co_return Answer::resolve(std::move(out));
}

constexpr std::array kEntries = {
    ipc::task_command("chat_preflight_attachments", &chat_preflight_attachments, "paths", "", false),
};

}  // namespace

// Absent optional fields are left out of the object instead of being written as null.
void to_json(nlohmann::ordered_json& j, const ChatAttachmentPreflightResult& r) {
  j = nlohmann::ordered_json::object();
  j["inputPath"] = r.input_path;
  j["accepted"] = r.accepted;
  if (r.path) j["path"] = *r.path;
  if (r.filename) j["filename"] = *r.filename;
  if (r.size_bytes) j["sizeBytes"] = *r.size_bytes;
  if (r.mime_type) j["mimeType"] = *r.mime_type;
  if (r.error_code) j["errorCode"] = *r.error_code;
}

std::span<const ipc::CommandEntry> entries() { return kEntries; }

// The first check that fails decides the error code, so the order matters: an oversized image is
// reported as file_too_large, not image_unsupported.
ChatAttachmentPreflightResult preflight_one(const std::string& input) {
  if (!util::is_absolute_path_text(input)) return refused(input, "unreadable");
  std::error_code ec;
  fs::path given(input);
  // status follows symbolic links, so a link to a regular file passes and a link to a directory is
  // refused as not_regular_file.
  auto status = fs::status(given, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    bool missing = status.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory;
    return refused(input, missing ? "not_found" : "unreadable");
  }
  if (status.type() != fs::file_type::regular) return refused(input, "not_regular_file");
  auto size = fs::file_size(given, ec);
  if (ec) return refused(input, "unreadable");
  // A file of exactly kMaxFileBytes is still accepted.
  if (size > kMaxFileBytes) return refused(input, "file_too_large");
  // Links are resolved before the type is judged, so a link "notes.txt" that points to "a.pdf" is
  // treated, named and returned as "a.pdf".
  auto canonical = fs::canonical(given, ec);
  if (ec) return refused(input, "unreadable");
  // Status and size can be read without read permission on the file itself, so only opening it
  // shows that it is readable.
  int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refused(input, "unreadable");
  ::close(fd);

  auto ext = document_markdown::lower_extension(canonical);
  if (in(kImages, ext)) return refused(input, "image_unsupported");
  if (!document_markdown::is_plain_text_ext(ext) && !document_markdown::is_markdown_convertible(ext))
    return refused(input, "unsupported_type");

  std::string name = canonical.filename().string();
  ChatAttachmentPreflightResult r{.input_path = input, .accepted = true};
  // JSON text must be valid UTF-8 while file names can hold other bytes. The path is converted,
  // whereas a name that isn't valid is replaced by "untitled".
  r.path = util::to_valid_utf8(canonical.string());
  r.filename = name.empty() || !util::is_valid_utf8(name) ? std::string("untitled") : name;
  r.size_bytes = size;
  r.mime_type = mime_type(ext);
  return r;
}

// Falls back to text/plain for a missing extension or one without a row, which covers accepted
// text files that kMime doesn't list.
std::string mime_type(const std::optional<std::string>& ext) {
  if (ext)
    for (const auto& row : kMime)
      if (row.extension == *ext) return std::string(row.mime);
  return "text/plain";
}

}  // namespace orvane::commands::chat_attachments
