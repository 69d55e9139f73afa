/*
 * Checks a path or URL and then gives it to the desktop through GIO. open_path rejects launchable
 * files and builds a file URI, while open_url looks for an application registered for the scheme.
 * Both end in launch, which turns a GError into the returned text.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <array>
#include <memory>

namespace orvane::platform::opener {

namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

std::expected<void, std::string> launch(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    std::string text = error ? error->message : "launch failed";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace

bool is_launchable(const std::filesystem::path& path) {
  struct stat st{};
  // The test for a regular file comes first because folders normally carry execute bits and must
  // stay openable. stat follows links, so a link is judged by its target.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  if (path.extension() == ".desktop") return true;
  gboolean uncertain = FALSE;
  // No data is passed, so the type is guessed from the name alone, without reading the file.
  GString_ type(g_content_type_guess(path.c_str(), nullptr, 0, &uncertain));
  if (!type) return false;
  constexpr std::array<const char*, 5> kLaunchable = {"application/x-desktop", "application/x-executable",
                                                     "application/x-sharedlib", "application/x-shellscript",
                                                     "application/vnd.appimage"};
  for (const char* t : kLaunchable)
    if (g_content_type_is_a(type.get(), t)) return true;
  return false;
}

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  if (is_launchable(path)) return std::unexpected("refusing to open a program or desktop entry");
  GError* error = nullptr;
  // Needs an absolute path; a relative one fails here with GLib's error text.
  GString_ uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) {
    std::string text = error ? error->message : "invalid path";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return launch(uri.get());
}

std::expected<void, std::string> open_url(std::string_view url) {
  std::string text(url);
  GString_ scheme(g_uri_parse_scheme(text.c_str()));
  if (!scheme) return std::unexpected("not a URL");
  if (std::string_view(scheme.get()) == "file") return std::unexpected("file URLs are opened as paths");
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.get());
  if (app == nullptr) return std::unexpected(std::string("no application registered for ") + scheme.get());
  g_object_unref(app);
  return launch(text.c_str());
}

}  // namespace orvane::platform::opener
