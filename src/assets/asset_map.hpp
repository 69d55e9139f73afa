// The page's files, embedded in the executable as one packed table, and the
// answer the shells give for a request on the application origin: fallback to
// the boot document, content type, and for HTML documents a fresh nonce per
// response written into both the document and its security policy header.
//
// Pack layout (little-endian, built by tools/asset_pack): an 8-byte magic, the
// entry count, the script-hash count, then per entry four 64-bit words (path
// offset, path length, data offset, data length), then per hash two words
// (offset, length), then the bytes they point at. Offsets count from the pack's
// start; entries are sorted by path so a lookup is one binary search and one
// exact comparison. Every entry's data is one complete Brotli stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::assets {

inline constexpr std::array<char, 8> kPackMagic = {'O', 'R', 'V', 'P', 'A', 'C', 'K', '1'};
inline constexpr std::size_t kPackHeaderSize = 24;
inline constexpr std::size_t kPackEntrySize = 32;
inline constexpr std::size_t kPackHashSize = 16;

// Written into page documents at build time; replaced on every response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ORVANE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ORVANE_STYLE_NONCE__";

// The policy every served document starts from. 'self' is the desktop
// window's orvane: origin or the headless transport's own HTTP origin (its
// WebSocket included). The page makes no network request of its own: the
// update check and every outside call go through the back end.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; "
    "connect-src 'self' orvane:; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: orvane:; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "form-action 'self'";

struct ServedAsset {
  std::string path;          // the table key that answered
  std::string content_type;
  std::string body;          // decoded bytes
  std::optional<std::string> content_security_policy;  // HTML documents only
};

class AssetMap {
 public:
  // A view over packed bytes that must outlive the map; every bound is checked here.
  static Result<AssetMap> from_pack(std::span<const std::byte> pack);
  // The table linked into this executable (empty when the page was not built).
  static const AssetMap& embedded();

  std::size_t size() const { return entry_count_; }
  // Decoded bytes of the asset at exactly this path; nothing when absent or undecodable.
  std::optional<std::string> lookup(std::string_view path) const;
  // Script sources ('sha256-…') added to every served document.
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  // The answer for a request path (a query or fragment is ignored); nothing
  // when not even the boot document exists.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

 private:
  AssetMap() = default;
  std::string_view path_at(std::size_t index) const;

  std::span<const std::byte> pack_;
  std::size_t entry_count_ = 0;
  std::vector<std::string> script_hashes_;
};

// AssetMap::embedded().serve(request_path); what the shells call.
std::optional<ServedAsset> serve(std::string_view request_path);

// Content type by signature, then by extension.
std::string content_type_for(std::string_view path, std::string_view bytes);

// The policy header for a document after its nonces were drawn.
std::string document_policy(std::span<const std::string> script_nonces, std::span<const std::string> style_nonces,
                            std::span<const std::string> script_hashes);

}  // namespace orvane::assets
