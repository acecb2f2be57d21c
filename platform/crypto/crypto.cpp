#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace platform::crypto {
namespace {

// Throws with the reasons on OpenSSL's error queue, which it empties.
[[noreturn]] void throw_openssl(const char* what) {
  std::string message = what;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  throw std::runtime_error(message);
}

void check(int ok, const char* what) {
  if (ok != 1) throw_openssl(what);
}

// Owns an OpenSSL object and frees it with `Free`.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MacCtx = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using KdfCtx = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;

// OpenSSL takes non-const pointers in OSSL_PARAM even for inputs; it never
// writes through them.
void* param_bytes(ByteView bytes) {
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

const unsigned char* data_or_empty(ByteView bytes) {
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

char kSha256Name[] = "SHA256";

// Fetched algorithms are kept for the life of the process: fetching is
// far slower than the work for short inputs. Thread-safe static setup.
EVP_KDF* fetch_kdf(const char* name) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  if (kdf == nullptr) throw_openssl("EVP_KDF_fetch");
  return kdf;
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) throw_openssl("EVP_MAC_fetch");
    return m;
  }();
  return mac;
}

Bytes derive(EVP_KDF* kdf, OSSL_PARAM* params, std::size_t length) {
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) throw_openssl("EVP_KDF_CTX_new");
  Bytes out(length);
  if (length == 0) return out;
  check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "EVP_KDF_derive");
  return out;
}

const EVP_CIPHER* aes256_gcm() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) throw_openssl("EVP_CIPHER_fetch");
    return c;
  }();
  return cipher;
}

// The EVP update calls take int lengths; feed longer inputs in pieces.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

template <typename Update>
void update_in_pieces(ByteView in, std::uint8_t* out, Update update, const char* what) {
  std::size_t done = 0;
  while (done < in.size()) {
    int piece = static_cast<int>(std::min(kMaxUpdate, in.size() - done));
    int written = 0;
    check(update(out == nullptr ? nullptr : out + done, &written, in.data() + done, piece), what);
    done += static_cast<std::size_t>(piece);
  }
}

std::optional<Pkey> x25519_private(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(),
                                           private_key.size()));
  if (!key) throw_openssl("EVP_PKEY_new_raw_private_key_ex");
  return key;
}

Bytes raw_public(EVP_PKEY* key) {
  Bytes out(kX25519KeySize);
  std::size_t size = out.size();
  check(EVP_PKEY_get_raw_public_key(key, out.data(), &size), "EVP_PKEY_get_raw_public_key");
  out.resize(size);
  return out;
}

}  // namespace

Bytes sha256(ByteView data) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw_openssl("EVP_MD_CTX_new");
  check(EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex2");
  check(EVP_DigestUpdate(ctx.get(), data_or_empty(data), data.size()), "EVP_DigestUpdate");
  Bytes out(kSha256Size);
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(ctx.get(), out.data(), &size), "EVP_DigestFinal_ex");
  return out;
}

namespace {

// An HMAC-SHA256 context set to its digest once; naming the digest fetches
// it from the provider again, which costs more than a short MAC.
MacCtx new_hmac_sha256() {
  MacCtx ctx(EVP_MAC_CTX_new(hmac()));
  if (!ctx) throw_openssl("EVP_MAC_CTX_new");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", kSha256Name, 0),
                         OSSL_PARAM_construct_end()};
  check(EVP_MAC_CTX_set_params(ctx.get(), params), "EVP_MAC_CTX_set_params");
  return ctx;
}

// Starts a MAC under `key`; a null key restarts under the key set last.
void mac_init(EVP_MAC_CTX* ctx, const std::uint8_t* key, std::size_t size) {
  check(EVP_MAC_init(ctx, key, size, nullptr), "EVP_MAC_init");
}

void mac_update(EVP_MAC_CTX* ctx, ByteView data) {
  if (!data.empty()) check(EVP_MAC_update(ctx, data.data(), data.size()), "EVP_MAC_update");
}

// Writes the kSha256Size bytes of the MAC to `out`.
void mac_final(EVP_MAC_CTX* ctx, std::uint8_t* out) {
  std::size_t size = 0;
  check(EVP_MAC_final(ctx, out, &size, kSha256Size), "EVP_MAC_final");
  if (size != kSha256Size) throw std::runtime_error("EVP_MAC_final: unexpected size");
}

// Wipes a fixed buffer when it goes out of scope.
template <std::size_t N>
struct WipedBlock {
  std::uint8_t bytes[N] = {};
  WipedBlock() = default;
  WipedBlock(const WipedBlock&) = delete;
  WipedBlock& operator=(const WipedBlock&) = delete;
  ~WipedBlock() { secure_zero(bytes, N); }
};

}  // namespace

Bytes hmac_sha256(ByteView key, ByteView data) {
  thread_local MacCtx ctx = new_hmac_sha256();
  mac_init(ctx.get(), data_or_empty(key), key.size());
  mac_update(ctx.get(), data);
  Bytes out(kSha256Size);
  mac_final(ctx.get(), out.data());
  return out;
}

namespace {

// HKDF composed from the library's HMAC (RFC 5869):
//   extract  PRK = HMAC(salt, IKM)
//   expand   T(i) = HMAC(PRK, T(i-1) | info | i), i from 1, T(0) empty
// with the two HMAC contexts of this thread kept between calls. The extract
// context stays keyed with the last salt, so a salt that repeats (a pair's
// key, for every envelope of the pair) only restarts it; its copy of the
// salt is wiped when it is replaced. The expand context takes each PRK.
struct HkdfContexts {
  MacCtx extract = new_hmac_sha256();
  MacCtx expand = new_hmac_sha256();
  Bytes salt;  // the extract context's key; valid while `is_keyed`
  bool is_keyed = false;

  HkdfContexts() = default;
  HkdfContexts(const HkdfContexts&) = delete;
  HkdfContexts& operator=(const HkdfContexts&) = delete;
  ~HkdfContexts() { forget_salt(); }

  void forget_salt() {
    secure_zero(salt.data(), salt.size());
    salt.clear();
    is_keyed = false;
  }

  void start_extract(ByteView new_salt) {
    if (is_keyed && constant_time_equal(salt, new_salt)) {
      mac_init(extract.get(), nullptr, 0);
      return;
    }
    forget_salt();
    mac_init(extract.get(), new_salt.data(), new_salt.size());
    salt.assign(new_salt.begin(), new_salt.end());
    is_keyed = true;
  }
};

HkdfContexts& hkdf_contexts() {
  thread_local HkdfContexts contexts;
  return contexts;
}

// The RFC's default salt: HashLen zero bytes.
constexpr std::uint8_t kZeroSalt[kSha256Size] = {};

}  // namespace

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  const std::size_t length = out.size();
  if (length > 255 * kSha256Size) throw std::invalid_argument("hkdf_sha256: length too large");
  if (length == 0) return;
  HkdfContexts& contexts = hkdf_contexts();
  WipedBlock<kSha256Size> prk;
  try {
    contexts.start_extract(salt.empty() ? ByteView(kZeroSalt) : salt);
    mac_update(contexts.extract.get(), ikm);
    mac_final(contexts.extract.get(), prk.bytes);
  } catch (...) {
    // A context left half-way is keyed anew next time.
    contexts.forget_salt();
    throw;
  }
  WipedBlock<kSha256Size> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    if (counter == 1) {
      mac_init(contexts.expand.get(), prk.bytes, kSha256Size);
    } else {
      mac_init(contexts.expand.get(), nullptr, 0);
      mac_update(contexts.expand.get(), block.bytes);
    }
    mac_update(contexts.expand.get(), info);
    mac_update(contexts.expand.get(), ByteView(&counter, 1));
    mac_final(contexts.expand.get(), block.bytes);
    const std::size_t take = std::min(kSha256Size, length - done);
    std::memcpy(out.data() + done, block.bytes, take);
    done += take;
  }
}

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  if (length > 255 * kSha256Size) throw std::invalid_argument("hkdf_sha256: length too large");
  Bytes out(length);
  hkdf_sha256(salt, ikm, info, std::span<std::uint8_t>(out));
  return out;
}

Bytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                         std::size_t length) {
  if (iterations == 0) throw std::invalid_argument("pbkdf2_hmac_sha256: zero iterations");
  uint64_t iter = iterations;
  // The SP 800-132 lower bounds (salt, key length) would refuse older records.
  int pkcs5 = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", kSha256Name, 0),
      OSSL_PARAM_construct_octet_string("pass", param_bytes(password), password.size()),
      OSSL_PARAM_construct_octet_string("salt", param_bytes(salt), salt.size()),
      OSSL_PARAM_construct_uint64("iter", &iter),
      OSSL_PARAM_construct_int("pkcs5", &pkcs5),
      OSSL_PARAM_construct_end()};
  static EVP_KDF* kdf = fetch_kdf("PBKDF2");
  return derive(kdf, params, length);
}

namespace {

void fill_random(std::uint8_t* out, std::size_t n) {
  // OpenSSL's DRBG, seeded from getrandom and reseeded after a fork; one
  // system call per nonce would cost more than sealing a small packet.
  std::size_t filled = 0;
  while (filled < n) {
    const int piece = static_cast<int>(std::min<std::size_t>(n - filled, 1 << 20));
    if (RAND_bytes(out + filled, piece) != 1) throw_openssl("RAND_bytes");
    filled += static_cast<std::size_t>(piece);
  }
}

// Bumped in the child of every fork, so no buffer of the parent's is used
// there: parent and child would otherwise hand out the same nonces.
std::atomic<std::uint64_t> fork_generation{0};

void note_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Each RAND_bytes call costs about as much for 12 bytes as for a kilobyte
// (fork check, generator update), so public values come from a per-thread
// block drawn in one call.
struct PublicRandomBuffer {
  static constexpr std::size_t kSize = 1024;
  std::uint8_t bytes[kSize];
  std::size_t used = kSize;
  std::uint64_t generation = 0;
};

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out.data(), n);
  return out;
}

void random_public_bytes(std::span<std::uint8_t> out) {
  static const bool registered = [] {
    if (pthread_atfork(nullptr, nullptr, note_fork_in_child) != 0)
      throw std::runtime_error("pthread_atfork failed");
    return true;
  }();
  (void)registered;
  thread_local PublicRandomBuffer buffer;
  if (out.size() > PublicRandomBuffer::kSize / 4) {
    fill_random(out.data(), out.size());
    return;
  }
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (buffer.generation != generation || PublicRandomBuffer::kSize - buffer.used < out.size()) {
    fill_random(buffer.bytes, PublicRandomBuffer::kSize);
    buffer.used = 0;
    buffer.generation = generation;
  }
  std::memcpy(out.data(), buffer.bytes + buffer.used, out.size());
  // Handed-out bytes are not kept: nothing is given twice.
  secure_zero(buffer.bytes + buffer.used, out.size());
  buffer.used += out.size();
}

std::uint32_t random_u32() {
  Bytes bytes = random_bytes(sizeof(std::uint32_t));
  std::uint32_t value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// AES-256-GCM contexts of this thread, one for each direction, bound to the
// cipher once; each call sets its key and nonce afresh. Making and freeing a
// context per packet costs a third of the cipher's work on 1 KiB.
EVP_CIPHER_CTX* gcm_context(bool encrypt) {
  auto make = [](bool for_encrypt) {
    CipherCtx made(EVP_CIPHER_CTX_new());
    if (!made) throw_openssl("EVP_CIPHER_CTX_new");
    check(EVP_CipherInit_ex2(made.get(), aes256_gcm(), nullptr, nullptr, for_encrypt ? 1 : 0,
                             nullptr),
          "EVP_CipherInit_ex2");
    return made;
  };
  thread_local CipherCtx encrypting = make(true);
  thread_local CipherCtx decrypting = make(false);
  return encrypt ? encrypting.get() : decrypting.get();
}

// Feeds `in` to a decryption: associated data when `out` is null, else
// ciphertext whose plaintext goes to `out` (which may be `in`).
void decrypt_in_pieces(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  update_in_pieces(
      in, out,
      [ctx](std::uint8_t* to, int* written, const std::uint8_t* from, int size) {
        return EVP_DecryptUpdate(ctx, to, written, from, size);
      },
      "EVP_DecryptUpdate");
}

// Ends a GCM decryption: true when `tag` (kGcmTagSize bytes) belongs to
// everything decrypted.
bool is_tag_of_decryption(EVP_CIPHER_CTX* ctx, ByteView tag) {
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                            const_cast<std::uint8_t*>(tag.data())),
        "EVP_CTRL_GCM_SET_TAG");
  std::uint8_t unused[16];
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx, unused, &tail) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace

void aes256_gcm_encrypt_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                 ByteView aad, std::span<std::uint8_t> tag) {
  if (key.size() != kAesKeySize) throw std::invalid_argument("aes256_gcm_encrypt: key size");
  if (nonce.size() != kGcmNonceSize) throw std::invalid_argument("aes256_gcm_encrypt: nonce size");
  if (tag.size() != kGcmTagSize) throw std::invalid_argument("aes256_gcm_encrypt: tag size");
  EVP_CIPHER_CTX* ctx = gcm_context(true);
  check(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr),
        "EVP_EncryptInit_ex2");
  auto update = [&](std::uint8_t* out, int* written, const std::uint8_t* in, int size) {
    return EVP_EncryptUpdate(ctx, out, written, in, size);
  };
  update_in_pieces(aad, nullptr, update, "EVP_EncryptUpdate");
  update_in_pieces(data, data.data(), update, "EVP_EncryptUpdate");
  // GCM is a stream mode: the final call writes nothing.
  std::uint8_t unused[16];
  int tail = 0;
  check(EVP_EncryptFinal_ex(ctx, unused, &tail), "EVP_EncryptFinal_ex");
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()),
        "EVP_CTRL_GCM_GET_TAG");
}

Bytes aes256_gcm_encrypt_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                  ByteView aad) {
  Bytes tag(kGcmTagSize);
  aes256_gcm_encrypt_in_place(key, nonce, data, aad, std::span<std::uint8_t>(tag));
  return tag;
}

GcmSealed aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  GcmSealed sealed;
  sealed.ciphertext.assign(plaintext.begin(), plaintext.end());
  sealed.tag = aes256_gcm_encrypt_in_place(key, nonce, sealed.ciphertext, aad);
  return sealed;
}

bool aes256_gcm_decrypt_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                 ByteView aad, ByteView tag) {
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize || tag.size() != kGcmTagSize)
    return false;
  EVP_CIPHER_CTX* ctx = gcm_context(false);
  check(EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr),
        "EVP_DecryptInit_ex2");
  decrypt_in_pieces(ctx, aad, nullptr);
  decrypt_in_pieces(ctx, data, data.data());
  if (!is_tag_of_decryption(ctx, tag)) {
    secure_zero(data.data(), data.size());
    return false;
  }
  return true;
}

std::optional<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext,
                                        ByteView aad, ByteView tag) {
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize || tag.size() != kGcmTagSize)
    return std::nullopt;
  Bytes plain(ciphertext.begin(), ciphertext.end());
  if (!aes256_gcm_decrypt_in_place(key, nonce, plain, aad, tag)) return std::nullopt;
  return plain;
}

struct GcmDecryption::State {
  CipherCtx ctx;
};

GcmDecryption::GcmDecryption(ByteView key, ByteView nonce, ByteView aad)
    : state_(std::make_unique<State>()) {
  if (key.size() != kAesKeySize) throw std::invalid_argument("aes256_gcm_decrypt: key size");
  if (nonce.size() != kGcmNonceSize) throw std::invalid_argument("aes256_gcm_decrypt: nonce size");
  state_->ctx.reset(EVP_CIPHER_CTX_new());
  if (!state_->ctx) throw_openssl("EVP_CIPHER_CTX_new");
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  check(EVP_DecryptInit_ex2(ctx, aes256_gcm(), key.data(), nonce.data(), nullptr),
        "EVP_DecryptInit_ex2");
  decrypt_in_pieces(ctx, aad, nullptr);
}

GcmDecryption::~GcmDecryption() = default;
GcmDecryption::GcmDecryption(GcmDecryption&& other) noexcept = default;

void GcmDecryption::update(std::span<std::uint8_t> piece) {
  decrypt_in_pieces(state_->ctx.get(), piece, piece.data());
}

bool GcmDecryption::finish(ByteView tag) {
  return tag.size() == kGcmTagSize && is_tag_of_decryption(state_->ctx.get(), tag);
}

X25519KeyPair x25519_generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (!ctx) throw_openssl("EVP_PKEY_CTX_new_from_name");
  check(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init");
  EVP_PKEY* raw = nullptr;
  check(EVP_PKEY_keygen(ctx.get(), &raw), "EVP_PKEY_keygen");
  Pkey key(raw);
  X25519KeyPair pair;
  pair.private_key.resize(kX25519KeySize);
  std::size_t size = pair.private_key.size();
  check(EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &size),
        "EVP_PKEY_get_raw_private_key");
  pair.public_key = raw_public(key.get());
  return pair;
}

std::optional<Bytes> x25519_public_key(ByteView private_key) {
  auto key = x25519_private(private_key);
  if (!key) return std::nullopt;
  return raw_public(key->get());
}

std::optional<Bytes> x25519_shared(ByteView private_key, ByteView peer_public_key) {
  auto key = x25519_private(private_key);
  if (!key || peer_public_key.size() != kX25519KeySize) return std::nullopt;
  Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public_key.data(),
                                           peer_public_key.size()));
  if (!peer) throw_openssl("EVP_PKEY_new_raw_public_key_ex");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx) throw_openssl("EVP_PKEY_CTX_new_from_pkey");
  check(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init");
  check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), "EVP_PKEY_derive_set_peer");
  Bytes secret(kX25519KeySize);
  std::size_t size = secret.size();
  // OpenSSL refuses a small-order peer key (all-zero result) at this step.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  secret.resize(size);
  std::uint8_t acc = 0;
  for (std::uint8_t b : secret) acc |= b;
  if (acc == 0 || size != kX25519KeySize) return std::nullopt;
  return secret;
}

void secure_zero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace platform::crypto
