#include "platform/crypto/sha256_stream.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace platform::crypto {
namespace {

EVP_MD_CTX* md(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

void check(int ok, const char* what) {
  if (ok == 1) return;
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error(std::string(what) + ": " + reason);
}

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::runtime_error("EVP_MD_CTX_new failed");
  if (EVP_DigestInit_ex2(md(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md(ctx_));
    throw std::runtime_error("EVP_DigestInit_ex2 failed");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(md(ctx_)); }

void Sha256Stream::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  check(EVP_DigestUpdate(md(ctx_), data.data(), data.size()), "EVP_DigestUpdate");
}

std::vector<std::uint8_t> Sha256Stream::finish() {
  std::vector<std::uint8_t> out(32);
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(md(ctx_), out.data(), &size), "EVP_DigestFinal_ex");
  return out;
}

}  // namespace platform::crypto
