/*
 * Hashes bytes through OpenSSL's EVP interface, in one call or piece by piece, and builds random
 * identifiers from kernel randomness; to_hex renders each result. A piecewise hash goes from
 * constructor through updates to one hexdigest(), after which the finished flag makes both methods
 * throw. OpenSSL failures surface as RuntimeError, a failed getrandom as OSError.
 */
#include "tavrin/common/hash.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "tavrin/common/errors.h"

namespace tavrin::hash {

namespace {

// The high nibble comes first, so byte 0x4F becomes "4f".
std::string to_hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    // A throwing constructor never reaches the destructor, so the context has to be freed here.
    if (impl_->ctx) EVP_MD_CTX_free(impl_->ctx);
    impl_->ctx = nullptr;
    throw RuntimeError("SHA-256 initialisation failed");
  }
}

Sha256::~Sha256() {
  if (impl_ && impl_->ctx) EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::update(std::string_view data) {
  if (impl_->finished) throw RuntimeError("SHA-256 updated after hexdigest()");
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) throw RuntimeError("SHA-256 update failed");
}

std::string Sha256::hexdigest() {
  if (impl_->finished) throw RuntimeError("SHA-256 hexdigest() called twice");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) throw RuntimeError("SHA-256 finalisation failed");
  impl_->finished = true;
  return to_hex(md, len);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 failed");
  return to_hex(md, len);
}

std::string uuid4_hex() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked, so each pass resumes at b + got.
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, std::string("getrandom failed"), true);
    }
    got += static_cast<size_t>(n);
  }
  // Only the high nibble is replaced: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(b, sizeof b);
}

}  // namespace tavrin::hash
