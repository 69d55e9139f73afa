// A managed-browser archive made at test time: a zip (written with
// libarchive) whose "chrome-headless-shell-linux64/chrome-headless-shell" is a
// script that runs Debian's Chromium with its arguments, and the artifact
// that pins exactly that zip and that script.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "office_browser_runtime/managed_browser.hpp"
#include "util/sha256.hpp"

namespace orvane::office_browser_runtime::testing {

struct ZipEntry {
  std::string path;
  std::string content;  // a link's target when `link`
  unsigned mode = 0644;
  bool link = false;
};

inline const std::string kBrowserScript = "#!/bin/sh\nexec /usr/bin/chromium \"$@\"\n";
inline const std::string kExecutableRelpath = "chrome-headless-shell-linux64/chrome-headless-shell";

inline std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  std::unique_ptr<::archive, int (*)(::archive*)> writer(archive_write_new(), &archive_write_free);
  archive_write_set_format_zip(writer.get());
  std::vector<char> buffer(4u << 20);
  std::size_t used = 0;
  archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    std::unique_ptr<::archive_entry, void (*)(::archive_entry*)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    if (e.link) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), e.content.c_str());
      archive_entry_set_size(entry.get(), 0);
    } else {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(writer.get(), entry.get());
    if (!e.link) archive_write_data(writer.get(), e.content.data(), e.content.size());
  }
  archive_write_close(writer.get());
  return std::string(buffer.data(), used);
}

// Bytes that do not compress, so the zip is several kilobytes long.
inline std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 12345;
  for (auto& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

inline std::vector<ZipEntry> browser_entries() {
  return {{kExecutableRelpath, kBrowserScript, 0755},
          {"chrome-headless-shell-linux64/resources.pak", noise(6000), 0644}};
}

inline BrowserArtifact artifact_for(const std::string& zip, const std::string& executable = kBrowserScript) {
  return {"linux-x64", "linux64",         util::sha256_hex(zip), kExecutableRelpath, util::sha256_hex(executable),
          "chromium",  zip.size(), executable.size()};
}

}  // namespace orvane::office_browser_runtime::testing
