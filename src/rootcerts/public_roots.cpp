/*
 * Decodes the compiled-in public roots from PEM to DER on first use of PublicRoots, and joins each
 * one to its distrust-after date by matching the SHA-256 fingerprint of its DER against the
 * embedded table.
 */
#include "rootcerts/public_roots.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "rootcerts/embedded.h"

namespace corvane::rootcerts {

namespace {

// Reads only the first PEM block. On any failure the result is empty, and NewProcessPool later
// leaves such a root out because it does not parse.
std::string derOf(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::string der;
  if (bio != nullptr && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

std::vector<PublicRoot> decode() {
  std::vector<PublicRoot> roots;
  for (std::string_view pem : EmbeddedPublicRootPEMs()) {
    PublicRoot root{derOf(pem), {}};
    const std::string fingerprint = Fingerprint(root.DER);
    for (const EmbeddedDistrustAfter& row : EmbeddedDistrustAfterDates()) {
      // There is no break, so when several rows share a fingerprint the last one wins.
      if (row.sha256 == fingerprint) root.DistrustAfter = row.date;
    }
    roots.push_back(std::move(root));
  }
  return roots;
}

}  // namespace

const std::vector<PublicRoot>& PublicRoots() {
  // A function-local static, so decoding happens once, and concurrent first calls wait for it to
  // finish.
  static const std::vector<PublicRoot> roots = decode();
  return roots;
}

std::string Fingerprint(const std::string& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace corvane::rootcerts
