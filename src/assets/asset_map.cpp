// Lookup, decoding and request answering over the packed asset table. Nothing
// is cached: each lookup decodes its Brotli stream afresh, so the table stays
// read-only data and costs no start-up work beyond one bounds check.

#include "assets/asset_map.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "logging/logger.hpp"
#include "util/ascii.hpp"

extern "C" {
extern const unsigned char orvane_asset_pack_start[];
extern const unsigned char orvane_asset_pack_end[];
}

namespace orvane::assets {
namespace {

constexpr std::string_view kLogTarget = "orvane::assets";
constexpr std::size_t kDecodeWindow = 4096;

std::uint64_t read_u64(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t(bytes[offset + i]) << (8 * i);
  return value;
}

struct Range {
  std::uint64_t offset;
  std::uint64_t length;
};

bool within(std::span<const std::byte> pack, Range r) {
  return r.offset <= pack.size() && r.length <= pack.size() - r.offset;
}

std::string_view text_at(std::span<const std::byte> pack, Range r) {
  return {reinterpret_cast<const char*>(pack.data()) + r.offset, static_cast<std::size_t>(r.length)};
}

Range entry_range(std::span<const std::byte> pack, std::size_t index, std::size_t word) {
  std::size_t at = kPackHeaderSize + index * kPackEntrySize + word * 16;
  return {read_u64(pack, at), read_u64(pack, at + 8)};
}

std::optional<std::string> brotli_decode(std::span<const std::byte> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t remaining = stored.size();
  std::uint8_t window[kDecodeWindow];
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    std::size_t chunk = std::min(remaining, kDecodeWindow);
    std::size_t available_in = chunk;
    const std::uint8_t* chunk_in = next_in;
    std::size_t available_out = sizeof window;
    std::uint8_t* next_out = window;
    result = BrotliDecoderDecompressStream(state, &available_in, &chunk_in, &available_out, &next_out, nullptr);
    std::size_t consumed = chunk - available_in;
    next_in += consumed;
    remaining -= consumed;
    out.append(reinterpret_cast<const char*>(window), sizeof window - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && remaining == 0) break;
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end mean the record is not one stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || remaining != 0) return std::nullopt;
  return out;
}

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

// %XX escapes decoded; a '%' without two hex digits stays as it is; bytes
// that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = util::hex_value(text[i + 1]), lo = util::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string_view extension_of(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string_view sniff(std::string_view bytes) {
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  static constexpr Signature kSignatures[] = {
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
      {"OTTO", "font/otf"},
  };
  for (const auto& s : kSignatures)
    if (bytes.starts_with(s.magic)) return s.type;
  return {};
}

std::string_view type_by_extension(std::string_view ext) {
  struct Mapping {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Mapping kTypes[] = {
      {"css", "text/css"},         {"less", "text/css"},         {"sass", "text/css"},
      {"styl", "text/css"},        {"html", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"txt", "text/plain"},       {"bin", "application/octet-stream"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},       {"mp4", "video/mp4"},         {"csv", "text/csv"},
  };
  if (ext.empty()) return "application/octet-stream";
  for (const auto& m : kTypes)
    if (m.ext == ext) return m.type;
  return "text/html";
}

std::optional<std::string> random_nonce() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) return std::nullopt;
  return std::to_string(value);
}

// Replaces each occurrence of the placeholder with its own fresh nonce.
bool replace_nonces(std::string& body, std::string_view placeholder, std::vector<std::string>& nonces) {
  for (std::size_t at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at)) {
    auto nonce = random_nonce();
    if (!nonce) return false;
    body.replace(at, placeholder.size(), *nonce);
    at += nonce->size();
    nonces.push_back(std::move(*nonce));
  }
  return true;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

void extend(std::vector<Directive>& policy, std::string_view name, std::span<const std::string> nonces,
            std::span<const std::string> hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) it = policy.insert(policy.end(), Directive{std::string(name), {}});
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.emplace_back("'self'");
  for (const auto& nonce : nonces) it->sources.push_back("'nonce-" + nonce + "'");
  for (const auto& hash : hashes) it->sources.push_back(hash);
}

}  // namespace

Result<AssetMap> AssetMap::from_pack(std::span<const std::byte> pack) {
  auto bad = [](std::string_view why) { return fail(OrvaneError::internal("asset pack " + std::string(why))); };
  if (pack.size() < kPackHeaderSize || std::memcmp(pack.data(), kPackMagic.data(), kPackMagic.size()) != 0)
    return bad("has no header");
  std::uint64_t entries = read_u64(pack, 8), hashes = read_u64(pack, 16);
  std::uint64_t room = pack.size() - kPackHeaderSize;
  if (entries > room / kPackEntrySize || hashes > (room - entries * kPackEntrySize) / kPackHashSize)
    return bad("is truncated");

  AssetMap map;
  map.pack_ = pack;
  map.entry_count_ = static_cast<std::size_t>(entries);
  std::string_view previous;
  for (std::size_t i = 0; i < map.entry_count_; ++i) {
    Range path = entry_range(pack, i, 0), data = entry_range(pack, i, 1);
    if (!within(pack, path) || !within(pack, data)) return bad("has an entry out of bounds");
    std::string_view name = text_at(pack, path);
    if (i > 0 && !(previous < name)) return bad("is not sorted");
    previous = name;
  }
  std::size_t hashes_at = kPackHeaderSize + map.entry_count_ * kPackEntrySize;
  for (std::size_t i = 0; i < hashes; ++i) {
    Range r{read_u64(pack, hashes_at + i * kPackHashSize), read_u64(pack, hashes_at + i * kPackHashSize + 8)};
    if (!within(pack, r)) return bad("has a hash out of bounds");
    map.script_hashes_.emplace_back(text_at(pack, r));
  }
  return map;
}

const AssetMap& AssetMap::embedded() {
  static const AssetMap map = [] {
    std::span<const std::byte> pack(reinterpret_cast<const std::byte*>(orvane_asset_pack_start),
                                    static_cast<std::size_t>(orvane_asset_pack_end - orvane_asset_pack_start));
    auto parsed = from_pack(pack);
    if (parsed) return std::move(*parsed);
    logging::error(kLogTarget, "embedded asset pack unreadable", {{"error", std::string_view(parsed.error().debug())}});
    return AssetMap{};
  }();
  return map;
}

std::string_view AssetMap::path_at(std::size_t index) const { return text_at(pack_, entry_range(pack_, index, 0)); }

std::optional<std::string> AssetMap::lookup(std::string_view path) const {
  std::size_t lo = 0, hi = entry_count_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (path_at(mid) < path) lo = mid + 1;
    else hi = mid;
  }
  if (lo == entry_count_ || path_at(lo) != path) return std::nullopt;
  Range data = entry_range(pack_, lo, 1);
  return brotli_decode(pack_.subspan(static_cast<std::size_t>(data.offset), static_cast<std::size_t>(data.length)));
}

std::optional<ServedAsset> AssetMap::serve(std::string_view request_path) const {
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  ServedAsset asset;
  std::optional<std::string> bytes;
  for (const auto& candidate : candidates) {
    if ((bytes = lookup(candidate))) {
      asset.path = candidate;
      break;
    }
  }
  if (!bytes) return std::nullopt;
  if (asset.path != candidates[0])
    logging::debug(kLogTarget, "asset fallback", {{"requested", std::string_view(path)}, {"served", std::string_view(asset.path)}});
  asset.body = std::move(*bytes);

  asset.content_type = content_type_for(asset.path, asset.body);

  if (asset.path.ends_with(".html")) {
    std::vector<std::string> script_nonces, style_nonces;
    if (!replace_nonces(asset.body, kScriptNoncePlaceholder, script_nonces) ||
        !replace_nonces(asset.body, kStyleNoncePlaceholder, style_nonces)) {
      logging::error(kLogTarget, "no randomness for a document nonce", {{"path", std::string_view(asset.path)}});
      return std::nullopt;
    }
    asset.content_security_policy = document_policy(script_nonces, style_nonces, script_hashes_);
  }
  return asset;
}

std::optional<ServedAsset> serve(std::string_view request_path) { return AssetMap::embedded().serve(request_path); }

std::string content_type_for(std::string_view path, std::string_view bytes) {
  std::string_view ext = extension_of(path);
  if (ext == "svg") return std::string(type_by_extension(ext));
  if (std::string_view sniffed = sniff(bytes); !sniffed.empty()) return std::string(sniffed);
  return std::string(type_by_extension(ext));
}

std::string document_policy(std::span<const std::string> script_nonces, std::span<const std::string> style_nonces,
                            std::span<const std::string> script_hashes) {
  std::vector<Directive> policy;
  std::string_view rest = kBasePolicy;
  while (!rest.empty()) {
    std::size_t end = rest.find("; ");
    std::string_view text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    Directive d;
    while (!text.empty()) {
      std::size_t space = std::min(text.find(' '), text.size());
      std::string_view word = text.substr(0, space);
      text.remove_prefix(std::min(space + 1, text.size()));
      if (word.empty()) continue;
      if (d.name.empty()) d.name = word;
      else d.sources.emplace_back(word);
    }
    policy.push_back(std::move(d));
  }
  extend(policy, "script-src", script_nonces, script_hashes);
  extend(policy, "style-src", style_nonces, {});

  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
  }
  return out;
}

}  // namespace orvane::assets
