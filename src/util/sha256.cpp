/*
 * Computes SHA-256 digests and HMACs with OpenSSL, either in one call or fed in parts. Plain
 * hashing takes a started context from new_sha256_ctx, feeds it and closes it with finish, while
 * hmac_sha256 uses OpenSSL's one-shot HMAC. The hex variants pass the raw result through to_hex.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "util/file_read.hpp"

namespace orvane::util {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// EVP fails only on allocation failure or a broken library; neither is a
// condition callers could act on.
MdCtx new_sha256_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return ctx;
}

Sha256Digest finish(EVP_MD_CTX* ctx) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) throw std::bad_alloc();
  return out;
}

}  // namespace

// Each byte gives its high half first, so 0xAF becomes "af" and the output is twice as long as the
// input.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

struct Sha256::State {
  MdCtx ctx = new_sha256_ctx();
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()); }

// Ends the digest: the context is not started again, so call this once and do not call update
// after it.
std::string Sha256::finish_hex() { return to_hex(finish(state_->ctx.get())); }

Sha256Digest sha256(std::string_view bytes) {
  auto ctx = new_sha256_ctx();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish(ctx.get());
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto ctx = new_sha256_ctx();
  auto read = read_file_chunks(path, [&](std::string_view chunk) {
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
  });
  // Leaves before finish, so the digest of a partly read file is never returned.
  if (!read) return fail(std::move(read.error()));
  return to_hex(finish(ctx.get()));
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) ||
      len != out.size())
    throw std::bad_alloc();
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return to_hex(hmac_sha256(key, message));
}

}  // namespace orvane::util
