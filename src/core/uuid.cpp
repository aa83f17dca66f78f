/*
 * Builds UUID strings: FormatUUID prints 16 bytes as lower-case hex in the 8-4-4-4-12 grouping,
 * and both generators fill those bytes from OpenSSL (random bytes, or a SHA-1 digest) and stamp
 * the version and variant bits before formatting.
 */
#include "core/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace corvane {

const UUIDBytes kNamespaceURL = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

std::string FormatUUID(const UUIDBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give 32 hex digits plus four hyphens, the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::string NewUUIDv4() {
  UUIDBytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without a working random source no identifier can be trusted to be unique.
    throw std::runtime_error("cryptographic random source failed");
  }
  // The high nibble of byte 6 becomes the version, 4; the top two bits of byte 8 become 10, the
  // RFC 4122 variant.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return FormatUUID(b);
}

std::string NewUUIDv5(const UUIDBytes& ns, std::string_view name) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // The namespace bytes are hashed before the name, so one name in two namespaces gives two
  // different UUIDs.
  EVP_DigestUpdate(ctx, ns.data(), ns.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  UUIDBytes b{};
  // Only the first 16 of SHA-1's 20 digest bytes are kept.
  for (size_t i = 0; i < b.size(); ++i) b[i] = digest[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return FormatUUID(b);
}

}  // namespace corvane
