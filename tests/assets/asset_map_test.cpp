// The asset map end to end: a temp folder packed by the real packer binary,
// loaded from its pack bytes, and answered through serve().

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "assets/asset_map.hpp"
#include "support/test_paths.hpp"

// POSIX leaves the declaration of environ to the program. run_packer passes it to posix_spawn so
// that the packer inherits this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using orvane::assets::AssetMap;

namespace {

// The process id keeps test processes that run side by side apart, and the atomic counter keeps
// calls within one process apart. A folder left behind by an earlier process with the same id is
// removed first, so the result starts out empty.
fs::path unique_dir() {
  static std::atomic<int> counter{0};
  fs::path dir = fs::temp_directory_path() /
                 ("orvane-assets-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  // Binary mode and the explicit size keep NUL bytes, as in kPng, intact. The temporary stream
  // closes at the end of the statement, so the bytes are in the file before the packer starts.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run_packer(const fs::path& dist, const fs::path& pack, const fs::path& source) {
  std::string tool = (orvane::testing::binary_path().parent_path() / "orvane_asset_pack").string();
  // posix_spawn takes mutable char pointers, so these named strings own the argument buffers and
  // have to live until the call returns.
  std::string a = dist.string(), b = pack.string(), c = source.string();
  char* argv[] = {tool.data(), a.data(), b.data(), c.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the packer's standard output is dropped; its standard error still reaches the test log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number. A failed start and a death by signal both become -1, so
  // callers need only compare with 0.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds a script hash as it is written in a content security policy. A SHA-256 digest has 32
// bytes, so the buffer gets 4 * ((32 + 2) / 3) = 44 characters. EVP_EncodeBlock also writes a
// closing NUL, which falls on the string's own terminator and is not part of the returned length.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string b64(4 * ((length + 2) / 3), '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length)));
  return "'sha256-" + b64 + "'";
}

// The span only points into s, so s must outlive every use of it. The fixture therefore keeps the
// bytes in pack_, declared before map_ and so destroyed after it.
std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The length 16 is spelled out because the literal holds NUL bytes; without it the string would
// end at the first of them.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, '\x7f');
const std::string kScript = "console.log('orvane');\n//# sourceMappingURL=app-abc123.js.map\n";
// The nonce placeholder is what serving has to replace on each load. The script is referenced by
// its address, yet the policy is expected to carry the hash of its contents.
const std::string kBoot =
    "<!doctype html><html lang=\"zh-CN\"><head><style nonce=\"__ORVANE_STYLE_NONCE__\">body{}</style>"
    "<script type=\"module\" src=\"/assets/app-abc123.js\"></script></head><body><div id=\"root\"></div></body></html>";

class AssetMapTest : public ::testing::Test {
 protected:
  // The files cover the ways a type or path can be awkward: a font signature under a .bin name, no
  // extension, a space, non-ASCII letters and an empty file. A failed ASSERT here skips the test
  // body, so tests can rely on map_ being filled.
  void SetUp() override {
    dir_ = unique_dir();
    fs::path dist = dir_ / "dist";
    write(dist / "index.html", kBoot);
    write(dist / "about.html", "<p>about</p>");
    write(dist / "docs/index.html", "<p>docs</p>");
    write(dist / "assets/app-abc123.js", kScript);
    write(dist / "assets/app-abc123.js.map", "{\"version\":3}");
    write(dist / "assets/card.png", kPng);
    write(dist / "assets/mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    write(dist / "assets/face.bin", "wOF2 not really a font");
    write(dist / "assets/sheet.css", "body{}");
    write(dist / "data.json", "{}");
    write(dist / "notes.md", "# notes");
    write(dist / "LICENSE", "text");
    write(dist / "space file.txt", "spaced");
    write(dist / "\xE4\xB8\xAD.txt", "zhong");
    write(dist / ".gitkeep", "");
    ASSERT_EQ(run_packer(dist, dir_ / "pack.bin", dir_ / "pack.c"), 0);
    pack_ = read(dir_ / "pack.bin");
    auto map = AssetMap::from_pack(bytes_of(pack_));
    ASSERT_TRUE(map.has_value()) << map.error().debug();
    map_.emplace(std::move(*map));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string pack_;
  std::optional<AssetMap> map_;
};

TEST_F(AssetMapTest, AnswersRequestsThroughTheFallbackChain) {
  struct Case {
    std::string_view request;
    std::string_view path;
    std::string_view type;
  };
  // The rows show three fallbacks: /about finds about.html, /docs finds the index.html in that
  // folder, and a path that matches nothing gets the root page. Queries are cut off, escapes are
  // decoded and case matters, so /ASSETS/card.png is a miss.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/?token=abc", "/index.html", "text/html"},
      {"/chat", "/index.html", "text/html"},
      {"/chat/", "/index.html", "text/html"},
      {"/assets/missing-00000000.js", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/app-abc123.js", "/assets/app-abc123.js", "text/javascript"},
      {"/assets/app-abc123.js.map", "/assets/app-abc123.js.map", "text/html"},
      {"/assets/card.png", "/assets/card.png", "image/png"},
      {"/assets/mark.svg", "/assets/mark.svg", "image/svg+xml"},
      {"/assets/face.bin", "/assets/face.bin", "font/woff2"},
      {"/assets/sheet.css", "/assets/sheet.css", "text/css"},
      {"/data.json", "/data.json", "application/json"},
      {"/notes.md", "/notes.md", "text/html"},
      {"/LICENSE", "/LICENSE", "application/octet-stream"},
      {"/.gitkeep", "/.gitkeep", "application/octet-stream"},
      {"/space%20file.txt", "/space file.txt", "text/plain"},
      {"/%E4%B8%AD.txt", "/\xE4\xB8\xAD.txt", "text/plain"},
      {"/%E4%B8.txt", "/index.html", "text/html"},  // broken UTF-8 decodes to U+FFFD: a miss
      {"/%zz", "/index.html", "text/html"},
      {"/ASSETS/card.png", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto asset = map_->serve(c.request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->path, c.path);
    EXPECT_EQ(asset->content_type, c.type);
    // The policy goes with the path, not the content type: /notes.md is answered as text/html but
    // must carry no policy.
    EXPECT_EQ(asset->content_security_policy.has_value(), c.path.ends_with(".html"));
  }
}

TEST_F(AssetMapTest, ReturnsBytesUnchanged) {
  EXPECT_EQ(map_->serve("/assets/card.png")->body, kPng);
  EXPECT_EQ(map_->serve("/assets/app-abc123.js")->body, kScript);
  EXPECT_EQ(map_->serve("/.gitkeep")->body, "");
  // lookup takes the stored path literally, so the %20 form that serve() resolves is a miss here,
  // and so is a folder.
  EXPECT_EQ(map_->lookup("/space file.txt"), "spaced");
  EXPECT_EQ(map_->lookup("/space%20file.txt"), std::nullopt);
  EXPECT_EQ(map_->lookup("/assets"), std::nullopt);
}

TEST_F(AssetMapTest, EveryDocumentLoadGetsItsOwnNonceInBodyAndPolicy) {
  std::string previous;
  for (int load = 0; load < 2; ++load) {
    auto asset = map_->serve("/index.html");
    ASSERT_TRUE(asset && asset->content_security_policy);
    const std::string_view open = "<style nonce=\"";
    std::size_t start = asset->body.find(open) + open.size();
    // find() returning npos makes the sum wrap around: the opening text has 14 characters, so a
    // miss gives 13. The check compares with that same wrapped value, which a real match, at 14 or
    // later, cannot produce.
    ASSERT_NE(start, std::string::npos + open.size());
    std::string nonce = asset->body.substr(start, asset->body.find('"', start) - start);
    ASSERT_FALSE(nonce.empty());
    ASSERT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
    EXPECT_NE(nonce, previous);
    previous = nonce;
    EXPECT_EQ(asset->body.find("__ORVANE_STYLE_NONCE__"), std::string::npos);

    const std::string& policy = *asset->content_security_policy;
    // The separators on both sides pin the nonce as the last source of style-src. The script check
    // below has no closing separator, so more hashes may follow.
    EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'; "), std::string::npos) << policy;
    EXPECT_NE(policy.find("; script-src 'self' " + sha256_source(kScript)), std::string::npos) << policy;
    EXPECT_TRUE(policy.starts_with("default-src 'self'; connect-src 'self' orvane:; "));
  }
}

TEST(AssetPolicyTest, AddsNoncesAndHashesToTheirDirectives) {
  using orvane::assets::document_policy;
  const std::string nonces[] = {"11", "22"};
  const std::string hashes[] = {"'sha256-AAAA'"};
  EXPECT_EQ(document_policy({}, {}, {}), orvane::assets::kBasePolicy);
  // The arguments are script nonces, style nonces and script hashes. A script-src directive is
  // appended only when there is something to put in it, as the last check shows.
  std::string policy = document_policy(nonces, {}, hashes);
  EXPECT_TRUE(policy.ends_with("; form-action 'self'; script-src 'self' 'nonce-11' 'nonce-22' 'sha256-AAAA'"))
      << policy;
  policy = document_policy({}, std::span(nonces, 1), {});
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-11'; img-src"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("script-src"), std::string::npos);
}

TEST_F(AssetMapTest, AnUndecodableRecordIsTreatedAsAbsent) {
  // Overwrite the stored stream of /data.json with bytes that are no Brotli stream.
  std::string broken = pack_;
  // Copies eight bytes out, so the offset needs no alignment. The words of an entry read here are
  // path offset, path length, data offset and data length.
  auto word = [&](std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, broken.data() + at, 8);
    return v;
  };
  for (std::size_t i = 0; i < map_->size(); ++i) {
    std::size_t entry = orvane::assets::kPackHeaderSize + i * orvane::assets::kPackEntrySize;
    // Only the stored data changes while the table stays intact, so from_pack still accepts the
    // pack and the damage shows at lookup.
    if (broken.compare(word(entry), word(entry + 8), "/data.json") == 0)
      std::memset(broken.data() + word(entry + 16), 0xFF, word(entry + 24));
  }
  auto map = AssetMap::from_pack(bytes_of(broken));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->lookup("/data.json"), std::nullopt);
  EXPECT_EQ(map->serve("/data.json")->path, "/index.html");
}

TEST(AssetPackTest, MissingDistGivesAnEmptyTableAndBadPacksAreRefused) {
  fs::path dir = unique_dir();
  ASSERT_EQ(run_packer(dir / "no-dist", dir / "pack.bin", dir / "pack.c"), 0);
  std::string pack = read(dir / "pack.bin");
  auto empty = AssetMap::from_pack(bytes_of(pack));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
  // With no entries there is no root page to fall back on, so even "/" gets no answer.
  EXPECT_FALSE(empty->serve("/").has_value());
  // Written in two pieces: the compiler cache will not store a file whose
  // text holds the assembler directive itself.
  EXPECT_NE(read(dir / "pack.c").find(".inc" "bin"), std::string::npos);

  std::string truncated = pack;
  truncated[8] = 5;  // claims five entries that are not there
  EXPECT_FALSE(AssetMap::from_pack(bytes_of(truncated)).has_value());
  EXPECT_FALSE(AssetMap::from_pack(bytes_of(std::string("garbage"))).has_value());
  fs::remove_all(dir);
}

TEST(EmbeddedAssetsTest, ServesTheBuiltPage) {
  const AssetMap& map = AssetMap::embedded();
  // This ends the test at once, as the checks below need a built page.
  if (map.size() == 0) GTEST_FAIL() << "page not built; the embedded table is empty";
  auto asset = orvane::assets::serve("/chat");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->path, "/index.html");
  EXPECT_NE(asset->body.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_FALSE(map.script_hashes().empty());
}

}  // namespace
