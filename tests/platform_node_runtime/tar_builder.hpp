// Builds gzip-compressed tar archives byte by byte, so tests can make exactly
// the entries a hostile or broken archive would hold: names with "..", ".",
// backslashes, links, special types, wrong checksums, oversized declarations.
// Also writes the files of a small fake runtime (a /bin/sh "node") whose
// answers each test chooses.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace orvane::platform_node_runtime::testing {

struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '1' hard link, '2' symlink, '3' char device, '6' FIFO
  std::string content;
  unsigned mode = 0644;
  std::string link;
  std::uint64_t declared_size = UINT64_MAX;  // the header's size; the content's when left
  bool bad_checksum = false;
};

inline TarEntry entry(std::string name, char type, unsigned mode, std::string link = {}) {
  TarEntry e;
  e.name = std::move(name);
  e.type = type;
  e.mode = mode;
  e.link = std::move(link);
  return e;
}
inline TarEntry file(std::string name, std::string content, unsigned mode = 0644) {
  TarEntry e = entry(std::move(name), '0', mode);
  e.content = std::move(content);
  return e;
}
inline TarEntry dir(std::string name) { return entry(std::move(name), '5', 0755); }

// Zero-padded octal digits filling all but the field's last byte (a NUL).
inline void put_octal(char* field, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.name.size() > 100) throw std::invalid_argument("tar_builder: names up to 100 bytes only");
    char header[512] = {};
    std::memcpy(header, e.name.data(), e.name.size());
    put_octal(header + 100, 8, e.mode);
    put_octal(header + 108, 8, 0);
    put_octal(header + 116, 8, 0);
    put_octal(header + 124, 12, e.declared_size == UINT64_MAX ? e.content.size() : e.declared_size);
    put_octal(header + 136, 12, 946684800);
    header[156] = e.type;
    std::memcpy(header + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    if (e.bad_checksum) sum += 1;
    put_octal(header + 148, 7, sum);
    header[155] = ' ';
    out.append(header, sizeof header);
    out += e.content;
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

inline std::string gzip(const std::string& bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string tar_gz(const std::vector<TarEntry>& entries) { return gzip(tar_bytes(entries)); }

// What the fake node answers; its probe answer is printed for "-e".
struct FakeNode {
  std::string version_output = "v22.3.0";
  std::string npm_output = "10.9.0";
  std::string probe_stdout = "{\"ok\":true,\"sharpPngBytes\":91}\n";
  std::string probe_stderr;
  int probe_exit = 0;
  std::string extra_script;  // shell lines run first, on every call
};

inline std::string fake_node_script(const FakeNode& node) {
  auto quoted = [](const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  return "#!/bin/sh\n" + node.extra_script +
         "\ncase \"$1\" in\n"
         "  --version) printf '%s\\n' " + quoted(node.version_output) + " ;;\n"
         "  -e) printf '%s' " + quoted(node.probe_stdout) + "; printf '%s' " + quoted(node.probe_stderr) +
         " >&2; exit " + std::to_string(node.probe_exit) + " ;;\n"
         "  *) printf '%s\\n' " + quoted(node.npm_output) + " ;;\n"
         "esac\n";
}

// The entries of a complete runtime in the test manifest's layout.
inline std::vector<TarEntry> fake_runtime_entries(const FakeNode& node = {}) {
  std::vector<TarEntry> entries = {
      dir("bin/"),
      file("bin/node", fake_node_script(node), 0644),  // extraction must make it executable
      file("bin/npm", "#!/bin/sh\n", 0755),
      dir("lib/node_modules/npm/bin/"),
      file("lib/node_modules/npm/bin/npm-cli.js", "// npm\n"),
      file("lib/node_modules/npm/bin/npx-cli.js", "// npx\n"),
      file("package.json", "{}\n"),
      file("package-lock.json", "{}\n"),
      file("LICENSE", "MIT\n"),
  };
  for (const char* name : {"pptxgenjs", "react", "react-dom", "react-icons", "sharp"})
    entries.push_back(dir(std::string("lib/node_modules/") + name + "/"));
  return entries;
}

// The manifest of the fake runtime, as JSON text with `overrides` replacing
// or adding top-level members (given as JSON texts).
inline std::string fake_manifest_json(const std::map<std::string, std::string>& overrides = {}) {
  std::map<std::string, std::string> members = {
      {"schemaVersion", "1"},
      {"runtimeVersion", "\"1.4.2\""},
      {"target", "\"linux-x64\""},
      {"nodeVersion", "\"22.3.0\""},
      {"archive", "\"node.tar.gz\""},
      {"archiveSha256", "\"" + std::string(64, 'a') + "\""},
      {"archiveSize", "1"},
      {"nodeExecutable", "\"bin/node\""},
      {"nodeModulesPath", "\"lib/node_modules\""},
      {"npmCliPath", "\"lib/node_modules/npm/bin/npm-cli.js\""},
      {"readyMarker", "\".orvane/ready.json\""},
      {"dependencies",
       R"({"pptxgenjs":"4.0.1","react":"19.0.0","react-dom":"19.0.0","react-icons":"5.4.0","sharp":"0.34.1"})"},
  };
  for (const auto& [key, value] : overrides) members[key] = value;
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (value.empty()) continue;  // an empty override drops the member
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

inline void write_text(const std::filesystem::path& path, const std::string& bytes) {
  orvane::testing::write_file(path, bytes);
}
inline std::string read_text(const std::filesystem::path& path) { return orvane::testing::read_file(path); }

// Writes <resource_root>/linux-x64/node.tar.gz and its manifest, whose size
// and SHA-256 match the archive unless `overrides` says otherwise.
inline void write_fake_resource(const std::filesystem::path& resource_root, const std::string& archive,
                                std::map<std::string, std::string> overrides = {}) {
  overrides.try_emplace("archiveSha256", "\"" + util::sha256_hex(archive) + "\"");
  overrides.try_emplace("archiveSize", std::to_string(archive.size()));
  write_text(resource_root / "linux-x64" / "node.tar.gz", archive);
  write_text(resource_root / "linux-x64" / "platform-node-runtime.json", fake_manifest_json(overrides));
}

using orvane::testing::TempDir;

}  // namespace orvane::platform_node_runtime::testing
