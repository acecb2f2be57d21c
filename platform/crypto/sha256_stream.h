#pragma once
// SHA-256 of data that arrives in pieces, over OpenSSL 3 libcrypto. A
// failure of the library throws std::runtime_error.

#include <cstdint>
#include <span>
#include <vector>

namespace platform::crypto {

// One thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const std::uint8_t> data);
  // The 32-byte digest of everything given; the stream is spent afterwards.
  std::vector<std::uint8_t> finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace platform::crypto
