/*
 * Turns a page's "plugin:" commands into calls on the Shell and answers them through `respond`.
 * The dispatcher picks a handler by exact name; the handler checks the page's JSON first, then
 * calls the shell or reads the file system, and answers with a value or with a fault built by one
 * shared helper. No state is kept between calls. Two further functions serve file drags: one reads
 * dropped URIs into local paths, the other builds the event payload for the page.
 */
#include "platform/shell_plugins.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <type_traits>

#include "contracts/desktop_fault.hpp"
#include "logging/logger.hpp"
#include "platform/paths.hpp"

namespace orvane::platform::shell_plugins {

namespace {

constexpr std::string_view kShellPluginsLogTarget = "orvane::platform::shell_plugins";
using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

// Builds the JSON fault a rejected command answers with. Badly typed dialog options pass
// "validation" as the source kind; the other refusals keep the default.
nlohmann::ordered_json refusal(DesktopErrorCode code, std::string_view operation,
                               std::string_view source_kind = "shell_plugin") {
  auto fault = ClientFaultV1::for_operation_with_context(code, operation, source_kind, std::nullopt, std::nullopt,
                                                         contracts::desktop_fault::DesktopFaultPhase::Command,
                                                         std::nullopt);
  nlohmann::ordered_json value;
  to_json(value, fault);
  return value;
}

// What a dialog shows of the page's texts (its title, a proposed name, a
// filter's name) is bounded like any other text the page sends.
constexpr std::size_t kDialogTextBytes = 4096;

// The bound counts bytes, not characters: a text of 4096 bytes passes, one of 4097 does not.
bool shown_text(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>().size() <= kDialogTextBytes;
}

// Absent and null take the default; any other type, or a text over the
// bound, refuses the call.
template <class T>
bool read_option(const nlohmann::json& options, const char* key, T& out) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return true;
  // T is either bool or a text type; the text bound applies only to the latter. On a refusal `out`
  // is left as it was.
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!shown_text(*it)) return false;
  }
  out = it->template get<T>();
  return true;
}

void refuse_options(const Respond& respond) {
  logging::warn(kShellPluginsLogTarget, "对话框的选项无效");
  respond(false, refusal(DesktopErrorCode::File4003, "desktop.shell.dialog", "validation"));
}

// A dialog's "options" object (empty when absent or null); anything else is refused.
std::optional<nlohmann::json> dialog_options(const nlohmann::json& args, const Respond& respond) {
  // Starting from an empty object lets callers look up keys without asking whether options were
  // sent at all.
  nlohmann::json options = nlohmann::json::object();
  if (args.is_object())
    if (auto it = args.find("options"); it != args.end() && !it->is_null()) options = *it;
  if (options.is_object()) return options;
  refuse_options(respond);
  return std::nullopt;
}

// The answer's shape follows the request: null when nothing was chosen, one string without
// "multiple", an array with it, even for a single path.
void open_dialog(Shell& shell, const nlohmann::json& args, const Respond& respond) {
  auto options = dialog_options(args, respond);
  // The page has already been answered when no options come back, so answering here again would be
  // a second response.
  if (!options) return;
  OpenDialogOptions dialog;
  if (!read_option(*options, "directory", dialog.directory) || !read_option(*options, "multiple", dialog.multiple) ||
      !read_option(*options, "title", dialog.title)) {
    refuse_options(respond);
    return;
  }
  auto chosen = shell.open_dialog(dialog);
  if (chosen.empty()) {
    respond(true, nullptr);
    return;
  }
  if (!dialog.multiple) {
    respond(true, chosen.front().string());
    return;
  }
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  for (const auto& path : chosen) paths.push_back(path.string());
  respond(true, std::move(paths));
}

// The save chooser: a title, a proposed file name and filters of a name and
// extensions (plain letters and digits); the chosen path or null.
void save_dialog(Shell& shell, const nlohmann::json& args, const Respond& respond) {
  auto options = dialog_options(args, respond);
  if (!options) return;
  SaveDialogOptions dialog;
  if (!read_option(*options, "title", dialog.title) || !read_option(*options, "defaultName", dialog.default_name)) {
    refuse_options(respond);
    return;
  }
  // Filters are treated more leniently than the title: a value that is no array, or an entry
  // without a usable name, is skipped and the dialog still opens.
  if (auto filters = options->find("filters"); filters != options->end() && filters->is_array()) {
    for (const auto& filter : *filters) {
      if (!filter.is_object() || !shown_text(filter.value("name", nlohmann::json()))) continue;
      std::vector<std::string> extensions;
      for (const auto& ext : filter.value("extensions", nlohmann::json::array()))
        if (ext.is_string() && !ext.get<std::string>().empty() &&
            std::ranges::all_of(ext.get<std::string>(), [](unsigned char c) { return std::isalnum(c) != 0; }))
          extensions.push_back(ext.get<std::string>());
      // A filter left with no extension is dropped. For example, "png" and "*.jpg" leave only
      // "png", because "*" and "." are neither letters nor digits.
      if (!extensions.empty()) dialog.filters.emplace_back(filter["name"].get<std::string>(), std::move(extensions));
    }
  }
  auto chosen = shell.save_dialog(dialog);
  respond(true, chosen ? nlohmann::ordered_json(chosen->string()) : nlohmann::ordered_json(nullptr));
}

// The page's own chooser (the headless shell has no native dialog): what a
// typed path is, and the entries of its folder that complete it. Only what a
// native dialog could answer is offered: absolute paths, folders (and files
// unless a folder is asked for), hidden entries only once a "." is typed.
constexpr std::size_t kBrowseEntries = 200;
// Bounds the directory entries looked at, matching or not, so a huge folder cannot keep the call
// busy; the limit of 200 applies later, to the matches.
constexpr std::size_t kBrowseScanned = 5000;
constexpr std::size_t kBrowsePathBytes = 4096;

// Follows symbolic links, so a link to a folder is a "directory". A dangling link, a missing path,
// a device and a path that cannot be read all give "none".
std::string path_kind(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return "none";
  if (std::filesystem::is_directory(status)) return "directory";
  if (std::filesystem::is_regular_file(status)) return "file";
  return "none";
}

// Folds ASCII letters only; bytes of other characters must match exactly. "do" matches
// "Documents", and an empty prefix matches every name.
bool starts_with_folded(std::string_view name, std::string_view prefix) {
  if (prefix.size() > name.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto fold = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    if (fold(name[i]) != fold(prefix[i])) return false;
  }
  return true;
}

void browse(const nlohmann::json& args, const Respond& respond) {
  // The pointer stays null for a missing or non-text path, which is refused below; an empty text
  // is valid and means the home folder.
  const auto* typed = args.is_object() && args.contains("path") && args["path"].is_string() ? &args["path"] : nullptr;
  const auto* directory = args.is_object() && args.contains("directory") ? &args["directory"] : nullptr;
  if (!typed || (directory && !directory->is_boolean())) {
    respond(false, refusal(DesktopErrorCode::Core9001, "desktop.shell.dialog"));
    return;
  }
  const bool folders_only = directory && directory->get<bool>();
  std::string text = typed->get<std::string>();
  // The added "/" makes the listing show what is inside the home folder. Without it the split
  // below would take the home folder's own name as a prefix to complete in its parent.
  if (text.empty()) text = paths::home_dir().value_or("/").string() + "/";
  if (text.front() != '/' || text.find('\0') != std::string::npos || text.size() > kBrowsePathBytes) {
    respond(false, refusal(DesktopErrorCode::File4002, "desktop.shell.dialog"));
    return;
  }
  // The folder is what comes before the last "/", the start of a name what follows it.
  const std::filesystem::path path = std::filesystem::path(text).lexically_normal();
  // The split uses the text as typed, since normalizing first could change its last part.
  // "/home/u/Do" gives the folder "/home/u/" and the prefix "Do"; "/home/u/" gives the same folder
  // and an empty prefix.
  const auto slash = text.rfind('/');
  const std::filesystem::path folder = std::filesystem::path(text.substr(0, slash + 1)).lexically_normal();
  const std::string prefix = text.substr(slash + 1);

  struct Entry {
    std::string name;
    bool directory;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened sets `ec`, so the loop never starts and the page gets an empty
  // list rather than a fault. An error while advancing ends the loop and keeps the entries found
  // so far.
  for (std::size_t scanned = 0; !ec && it != std::filesystem::directory_iterator() && scanned < kBrowseScanned;
       it.increment(ec), ++scanned) {
    std::string name = it->path().filename().string();
    if (name.front() == '.' && !prefix.starts_with('.')) continue;
    if (!starts_with_folded(name, prefix)) continue;
    // This asks the file system about the entry, so it comes after the cheaper name checks.
    const std::string kind = path_kind(it->path());
    if (kind == "none" || (folders_only && kind != "directory")) continue;
    entries.push_back({std::move(name), kind == "directory"});
  }
  // Folders come first, then names in byte order, so "Z" sorts before "a". Sorting must precede
  // the cut below, or the entries kept would depend on the order the directory returns them.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.directory != b.directory ? a.directory : a.name < b.name;
  });
  const bool truncated = entries.size() > kBrowseEntries;
  if (truncated) entries.resize(kBrowseEntries);

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries)
    list.push_back({{"name", entry.name}, {"path", (folder / entry.name).string()}, {"directory", entry.directory}});
  std::string shown = path.string();
  // "/home/u/" is shown as "/home/u", while the root stays "/".
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  respond(true, {{"path", shown},
                 {"kind", path_kind(path)},
                 {"folder", folder.string()},
                 {"entries", std::move(list)},
                 {"truncated", truncated}});
}

// What a native save dialog could answer: an absolute path in its normal
// form, of a regular file or of none yet, in a folder that exists.
bool savable(const std::string& text) {
  // The emptiness test must come first, because front() on an empty string is undefined.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos || text.size() > kBrowsePathBytes)
    return false;
  const std::filesystem::path path(text);
  // Comparing with the normal form rejects "/a/../b" and "/a//b". "/a/" is already normal, but it
  // has no file name and fails the second test.
  if (path.lexically_normal().string() != text || !path.has_filename()) return false;
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link is refused even when it leads
  // to a regular file.
  const auto status = std::filesystem::symlink_status(path, ec);
  // Absence is read from the status type and tested before `ec`, because a missing file may set
  // the error code too and must still be accepted.
  const bool absent = status.type() == std::filesystem::file_type::not_found;
  if (!absent && (ec || !std::filesystem::is_regular_file(status))) return false;
  return path_kind(path.parent_path()) == "directory";
}

// A page's answer to a save dialog the back end opened in the headless shell:
// the request's id and the chosen path, or null for a cancel. An answer the
// dialog could not have given cancels the dialog and is refused.
void answer_save(Shell& shell, const nlohmann::json& args, const Respond& respond) {
  const auto* id = args.is_object() && args.contains("id") ? &args["id"] : nullptr;
  // Reading the id as signed also refuses unsigned values above the signed 64-bit maximum, which
  // turn negative here.
  if (!id || !id->is_number_integer() || id->get<std::int64_t>() <= 0) {
    respond(false, refusal(DesktopErrorCode::Core9001, "desktop.shell.dialog"));
    return;
  }
  const auto request = id->get<std::uint64_t>();
  // Indexing `args` needs no further type check: an id was found, so it is an object.
  const auto* path = args.contains("path") ? &args["path"] : nullptr;
  std::optional<std::filesystem::path> chosen;
  // An absent path counts like null, as a cancel: `chosen` stays empty.
  if (path && !path->is_null()) {
    if (!path->is_string() || !savable(path->get<std::string>())) {
      logging::warn(kShellPluginsLogTarget, "页面给出的保存路径无效，对话框按取消处理");
      shell.answer_save_dialog(request, std::nullopt);
      respond(false, refusal(DesktopErrorCode::File4002, "desktop.shell.dialog"));
      return;
    }
    chosen = path->get<std::string>();
  }
  // The answer value is the shell's own result, so the page learns whether a dialog was waiting
  // for this id.
  respond(true, shell.answer_save_dialog(request, std::move(chosen)));
}

// A missing or non-text path becomes an empty string, which the address check then refuses like
// any other unsuitable address.
void open_address(Shell& shell, const nlohmann::json& args, const Respond& respond) {
  const auto* path = args.is_object() && args.contains("path") && args["path"].is_string() ? &args["path"] : nullptr;
  const std::string url = path ? path->get<std::string>() : std::string();
  if (!is_web_address(url)) {
    logging::warn(kShellPluginsLogTarget, "拒绝打开非网页地址");
    respond(false, refusal(DesktopErrorCode::File4001, "desktop.shell.open"));
    return;
  }
  if (auto opened = shell.open_url(url); !opened) {
    // The system's error text goes to the log only; the page gets a coded fault.
    logging::warn(kShellPluginsLogTarget, "网页地址无法交给系统", {{"error", opened.error()}});
    respond(false, refusal(DesktopErrorCode::Core9001, "desktop.shell.open"));
    return;
  }
  respond(true, nullptr);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

bool is_web_address(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  // Control characters are refused anywhere in the address, line breaks and tabs included.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  return (scheme == "mailto" || scheme == "tel") && !rest.empty();
}

// The result says whether the name belonged here, not whether the command succeeded: a refused
// command also returns true. On false, `respond` has not been called, so the caller must still
// handle the command.
bool dispatch(Shell& shell, std::string_view command, const nlohmann::json& args, const Respond& respond) {
  if (!command.starts_with("plugin:")) return false;
  if (command == "plugin:dialog|open") {
    open_dialog(shell, args, respond);
  } else if (command == "plugin:dialog|save") {
    save_dialog(shell, args, respond);
  } else if (command == "plugin:dialog|answer") {
    answer_save(shell, args, respond);
  } else if (command == "plugin:dialog|browse") {
    browse(args, respond);
  } else if (command == "plugin:shell|open") {
    open_address(shell, args, respond);
  } else if (command == "plugin:opener|open_path") {
    // The opener has no path scope: no path is admitted.
    respond(false, refusal(DesktopErrorCode::File4001, "desktop.shell.open_path"));
  } else {
    logging::warn(kShellPluginsLogTarget, "拒绝未开放的外壳插件命令", {{"command", command}});
    respond(false, refusal(DesktopErrorCode::Core9001, "desktop.shell.plugin"));
  }
  return true;
}

// Takes one line at a time, accepting both CRLF and LF endings, and keeps the order of the list;
// duplicates are not removed.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text) {
  std::vector<std::filesystem::path> paths;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline the rest was the last line, so the text becomes empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string uri(line);
    GError* error = nullptr;
    std::unique_ptr<char, decltype(&g_free)> file(g_filename_from_uri(uri.c_str(), nullptr, &error), &g_free);
    if (error) g_error_free(error);
    if (file && file.get()[0] == '/') paths.emplace_back(file.get());
  }
  return paths;
}

// An empty path list still yields a "paths" array, so the page can read that member for every drag
// type.
nlohmann::ordered_json file_drop_payload(std::string_view type, const std::vector<std::filesystem::path>& paths) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& path : paths) list.push_back(path.string());
  return {{"type", type}, {"paths", std::move(list)}};
}

}  // namespace orvane::platform::shell_plugins
