#pragma once
// SHA-256 (lower-case hex, OpenSSL) and random UUID v4 hex.
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::hash {

std::string sha256_hex(std::string_view data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Final digest in lower-case hex; the object must not be updated afterwards.
  std::string hexdigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 lower-case hex digits of a random version-4 UUID (uuid.uuid4().hex), from getrandom.
std::string uuid4_hex();

}  // namespace tavrin::hash
