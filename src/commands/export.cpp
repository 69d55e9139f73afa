/*
 * Saves documents from the page in three passes: decode and check the input, ask for a target per
 * file, then write. Decoded files and chosen targets are two vectors matched by index, so their
 * order must stay the same. The passes must not be merged, or bad input in a later file would
 * surface after an earlier one was already written. Problems become an ExportFailure, which
 * export_write_fault turns into the client fault the page receives.
 */
#include "commands/export.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cctype>

#include "commands/command_names.hpp"
#include "ipc/fault_answer.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/file_write.hpp"

namespace orvane::commands::export_files {

namespace {

constexpr std::string_view kOperation = "file.export.write";
constexpr std::array<std::string_view, 4> kExtensions{"pdf", "docx", "xlsx", "pptx"};

// The text after the last "." of a name; none when the only "." leads it.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and ".pdf" gives none. A trailing dot, as in "report.", gives an empty
  // extension, which validate_export_filename then rejects because it is not in kExtensions.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which bytes above 127 can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Answer fault(ExportFailure kind, std::error_code io = {}) { return ipc::fault_answer(export_write_fault(kind, io)); }

// Stops at the first bad entry and returns its message, dropping the files read so far. Keys other
// than the two known ones are ignored, and an empty array is a valid result that the caller turns
// down.
std::expected<std::vector<ExportSaveRequest>, std::string> read_files(const ipc::Json& value) {
  if (!value.is_array()) return std::unexpected("invalid type: expected a sequence");
  std::vector<ExportSaveRequest> files;
  for (const auto& item : value) {
    if (!item.is_object()) return std::unexpected("invalid type: expected struct ExportSaveRequest");
    ExportSaveRequest file;
    // Pairs each JSON key with the member it fills, so both fields share the same checks. The
    // pointers refer to this iteration's file, which is moved away after the loop is done with
    // them.
    for (auto [key, member] : std::array<std::pair<std::string_view, std::string*>, 2>{
             {{"filename", &file.filename}, {"bytesBase64", &file.bytes_base64}}}) {
      auto it = item.find(key);
      if (it == item.end()) return std::unexpected("missing field `" + std::string(key) + "`");
      if (!it->is_string()) return std::unexpected("invalid type: expected a string for `" + std::string(key) + "`");
      *member = it->get<std::string>();
    }
    files.push_back(std::move(file));
  }
  return files;
}

// One checked file: its name as sent and its body after Base64 decoding.
struct Decoded {
  std::string filename;
  std::string bytes;
};

}  // namespace

std::optional<std::pair<ExportFailure, std::error_code>> write_export_file(const std::filesystem::path& target,
                                                                           const std::string& bytes) {
  struct stat st{};
  // stat follows links, so a link to a folder is refused like the folder itself. A failing stat is
  // no error at this point, as a new file does not exist yet.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::pair(ExportFailure::InvalidTarget, std::error_code{});
  auto parent = target.parent_path();
  // A bare name such as "a.pdf" has an empty parent and means the current folder, so there is
  // nothing to check.
  if (!parent.empty()) {
    if (::stat(parent.c_str(), &st) != 0) {
      // errno is captured at once, before another call can overwrite it.
      std::error_code ec(errno, std::generic_category());
      if (ec == std::errc::no_such_file_or_directory) return std::pair(ExportFailure::ParentMissing, ec);
      return std::pair(ExportFailure::Io, ec);
    }
    // The parent exists but is something else, such as a regular file.
    if (!S_ISDIR(st.st_mode)) return std::pair(ExportFailure::InvalidTarget, std::error_code{});
  }
  if (auto ec = util::write_file_replacing(target, bytes)) return std::pair(ExportFailure::Io, ec);
  return std::nullopt;
}

namespace {

runtime::Task<Answer> export_save_files(Invocation inv) {
  auto files = inv.record_arg("files", read_files);
  if (!files) co_return files.error();
  // Without this check an empty list would pass through the loops below and be answered as a
  // successful save.
  if (files->empty()) co_return fault(ExportFailure::InvalidInput);

  std::vector<Decoded> decoded;
  for (auto& file : *files) {
    if (!validate_export_filename(file.filename)) co_return fault(ExportFailure::InvalidInput);
    auto bytes = util::base64_decode(util::trim_ascii_space(file.bytes_base64));
    if (!bytes) co_return fault(ExportFailure::InvalidInput);
    decoded.push_back({std::move(file.filename), std::move(*bytes)});
  }

  std::vector<std::filesystem::path> targets;
  for (const auto& file : decoded) {
    auto extension = extension_of(file.filename);
    if (!extension) co_return fault(ExportFailure::InvalidTarget);
    platform::SaveDialogOptions options;
    options.default_name = file.filename;
    options.filters = {{ascii_upper(*extension), {std::string(*extension)}}};
    auto chosen = inv.app().save_dialog(options);
    // A dialog that gives no path ends the whole export with false, not a fault. Nothing has been
    // written yet, so targets picked for earlier files are simply dropped.
    if (!chosen) co_return Answer::resolve(false);
    if (!validate_export_target(*chosen, file.filename)) co_return fault(ExportFailure::InvalidTarget);
    targets.push_back(std::move(*chosen));
  }

  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto& target = targets[i];
    const auto& bytes = decoded[i].bytes;
    // The stat calls and the write block, so they run on the blocking executor. The lambda may
    // capture by reference because this coroutine awaits it at once and keeps target and bytes
    // alive meanwhile. Files are written one after another; if the third of three fails, the first
    // two stay saved and the answer is the fault.
    auto failure = co_await boost::asio::co_spawn(
        inv.runtime().blocking(),
        [&]() -> boost::asio::awaitable<std::optional<std::pair<ExportFailure, std::error_code>>> {
          co_return write_export_file(target, bytes);
        },
        boost::asio::use_awaitable);
    if (failure) co_return fault(failure->first, failure->second);
  }
  co_return Answer::resolve(true);
}

constexpr std::array kEntries = {
    ipc::task_command("export_save_files", &export_save_files, "files", "", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

// Accepts a plain name with a known extension in either case. "Report.PDF" passes; "a/b.pdf" fails
// on the separator, "report" on the missing extension and "report.txt" on the list.
bool validate_export_filename(std::string_view filename) {
  auto name = util::trim_ascii_space(filename);
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return false;
  auto extension = extension_of(name);
  if (!extension) return false;
  auto lower = util::ascii_lower(*extension);
  return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

// Checks the requested name again, then the chosen path itself: no component may be "..", and it
// must end in a file name. "/tmp/../a.pdf" and "/tmp/" are both refused.
bool validate_export_target(const std::filesystem::path& chosen, std::string_view requested_filename) {
  if (!validate_export_filename(requested_filename)) return false;
  for (const auto& part : chosen)
    if (part == "..") return false;
  return chosen.has_filename();
}

ClientFaultV1 export_write_fault(ExportFailure kind, std::error_code io) {
  // The starting values are the answer for InvalidTarget and InvalidInput, which is why those
  // cases just break.
  DesktopErrorCode code = DesktopErrorCode::File4003;
  std::string_view source_kind = "validation";
  switch (kind) {
    case ExportFailure::InvalidTarget:
    case ExportFailure::InvalidInput:
      break;
    case ExportFailure::ParentMissing:
      code = DesktopErrorCode::File4002;
      source_kind = "io";
      break;
    case ExportFailure::Io:
      source_kind = "io";
      // errc values compare by meaning, so system error codes match too. EACCES gives File4001,
      // and a full disk (ENOSPC) falls through to File4004. A missing path gives File4002, the
      // same code as ParentMissing.
      if (io == std::errc::no_such_file_or_directory) code = DesktopErrorCode::File4002;
      else if (io == std::errc::permission_denied || io == std::errc::operation_not_permitted)
        code = DesktopErrorCode::File4001;
      else code = DesktopErrorCode::File4004;
      break;
  }
  return ipc::command_fault(code, kOperation, source_kind);
}

}  // namespace orvane::commands::export_files
