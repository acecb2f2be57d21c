#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace platform::crypto {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Crypto, Sha256Vectors) {
  EXPECT_EQ(sha256(as_bytes("abc")),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(sha256(as_bytes("")),
            hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Crypto, HmacSha256Vectors) {
  EXPECT_EQ(hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There")),
            hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

Bytes counting(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// RFC 5869, test cases 1 to 3 (SHA-256).
TEST(Crypto, HkdfSha256Vectors) {
  const struct {
    Bytes salt, ikm, info;
    std::size_t length;
    std::string okm;
  } cases[] = {
      {hex("000102030405060708090a0b0c"), Bytes(22, 0x0b), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x60, 80), counting(0x00, 80), counting(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {{},
       Bytes(22, 0x0b),
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(hkdf_sha256(c.salt, c.ikm, c.info, c.length), hex(c.okm)) << c.okm;
    }
  }
  EXPECT_THROW(hkdf_sha256({}, Bytes(22, 0x0b), {}, 255 * 32 + 1), std::invalid_argument);
}

// The library's own HKDF, one fresh context per call.
Bytes library_hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  static std::uint8_t none = 0;
  auto param = [](ByteView b) {
    return b.empty() ? static_cast<void*>(&none) : const_cast<std::uint8_t*>(b.data());
  };
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string("digest", digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string("key", param(ikm), ikm.size());
  if (!salt.empty()) *p++ = OSSL_PARAM_construct_octet_string("salt", param(salt), salt.size());
  if (!info.empty()) *p++ = OSSL_PARAM_construct_octet_string("info", param(info), info.size());
  *p = OSSL_PARAM_construct_end();
  Bytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("library HKDF failed");
  return out;
}

// Random salts (empty, repeated, short, longer than a block), keys, infos
// and lengths: the composed HKDF gives what the library's gives.
TEST(Crypto, HkdfMatchesTheLibrarysOwnOnRandomInputs) {
  std::mt19937 random(5869);
  auto bytes = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  };
  Bytes salt = bytes(32);
  for (int i = 0; i < 10000; ++i) {
    // Every third call keeps the salt of the one before.
    if (i % 3 != 0) salt = bytes(random() % 4 == 0 ? 0 : random() % 140);
    const Bytes ikm = bytes(random() % 100);
    const Bytes info = bytes(random() % 4 == 0 ? 0 : random() % 200);
    const std::size_t length = 1 + random() % (i % 50 == 0 ? 255 * 32 : 100);
    ASSERT_EQ(hkdf_sha256(salt, ikm, info, length), library_hkdf(salt, ikm, info, length)) << i;
  }
}

// Runs `work` on a thread of its own, whose kept contexts are fresh.
template <typename Work>
auto on_fresh_thread(Work work) {
  decltype(work()) result;
  std::thread([&] { result = work(); }).join();
  return result;
}

TEST(Crypto, HkdfKeptContextFollowsEachCallsSaltAndInfo) {
  const Bytes s1(32, 1), s2(32, 2), s3 = hex("000102030405060708090a0b0c");
  const Bytes i1(40, 7), i2(41, 7), i3 = hex("f0f1f2f3f4f5f6f7f8f9");
  struct Call {
    Bytes salt, ikm, info;
  };
  // Repeats, a changed salt or info alone, an unsalted call between salted ones.
  const std::vector<Call> calls = {
      {s1, Bytes(12, 3), i1},
      {s1, Bytes(12, 4), i1},
      {s1, Bytes(12, 4), i2},
      {s2, Bytes(12, 4), i2},
      {{}, Bytes(12, 4), i2},
      {s2, Bytes(12, 5), i2},
      {{}, Bytes(12, 5), {}},
      {s3, Bytes(22, 0x0b), i3},
      {s3, Bytes(22, 0x0b), {}},
      {s3, Bytes(22, 0x0b), i3},
      {s1, {}, i1},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Call& call : calls) {
      const Bytes expected =
          on_fresh_thread([&] { return hkdf_sha256(call.salt, call.ikm, call.info, 42); });
      EXPECT_EQ(hkdf_sha256(call.salt, call.ikm, call.info, 42), expected);
    }
  }
  EXPECT_EQ(hkdf_sha256(s3, Bytes(22, 0x0b), i3, 42),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                "34007208d5b887185865"));
}

TEST(Crypto, AesGcmKeptContextAfterFailures) {
  const Bytes key = random_bytes(kAesKeySize), other = random_bytes(kAesKeySize);
  const Bytes nonce(kGcmNonceSize, 9), plain(100, 0x42), aad(5, 1);
  const GcmSealed sealed = aes256_gcm_encrypt(key, nonce, plain, aad);
  EXPECT_EQ(sealed.ciphertext,
            on_fresh_thread([&] { return aes256_gcm_encrypt(key, nonce, plain, aad).ciphertext; }));
  EXPECT_FALSE(aes256_gcm_decrypt(other, nonce, sealed.ciphertext, aad, sealed.tag));
  EXPECT_EQ(aes256_gcm_decrypt(key, nonce, sealed.ciphertext, aad, sealed.tag), plain);
  EXPECT_THROW(aes256_gcm_encrypt(key, Bytes(11), plain, aad), std::invalid_argument);
  const GcmSealed again = aes256_gcm_encrypt(key, nonce, plain, aad);
  EXPECT_EQ(again.ciphertext, sealed.ciphertext);
  EXPECT_EQ(again.tag, sealed.tag);
}

TEST(Crypto, RandomPublicBytesNeverRepeatAcrossRefillsOrFork) {
  std::set<Bytes> seen;
  for (std::size_t i = 0; i < 400; ++i) {
    Bytes nonce(12 + i % 3);
    random_public_bytes(nonce);
    EXPECT_TRUE(seen.insert(nonce).second);
  }
  Bytes large(4096);
  random_public_bytes(large);
  EXPECT_NE(large, Bytes(4096, 0));

  // The child must not hand out what the parent's block still holds.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  Bytes first(12);
  random_public_bytes(first);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bytes next(12);
    random_public_bytes(next);
    _exit(write(pipe_ends[1], next.data(), next.size()) == 12 ? 0 : 1);
  }
  Bytes parent_next(12), child_next(12);
  random_public_bytes(parent_next);
  ASSERT_EQ(read(pipe_ends[0], child_next.data(), child_next.size()), 12);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_NE(child_next, parent_next);
}

TEST(Crypto, Pbkdf2HmacSha256Vectors) {
  struct Case {
    std::uint32_t iterations;
    const char* expected;
  };
  const Case cases[] = {
      {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pbkdf2_hmac_sha256(as_bytes("password"), as_bytes("salt"), c.iterations, 32),
              hex(c.expected))
        << c.iterations;
}

struct GcmCase {
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  const char* tag;
};

// Test cases 13 to 16 of the GCM submission (256-bit keys).
const GcmCase kGcmCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Crypto, AesGcmVectorsAndTampering) {
  for (const GcmCase& c : kGcmCases) {
    SCOPED_TRACE(c.tag);
    Bytes key = hex(c.key), nonce = hex(c.nonce), plain = hex(c.plaintext), aad = hex(c.aad);
    GcmSealed sealed = aes256_gcm_encrypt(key, nonce, plain, aad);
    EXPECT_EQ(sealed.ciphertext, hex(c.ciphertext));
    EXPECT_EQ(sealed.tag, hex(c.tag));
    EXPECT_EQ(aes256_gcm_decrypt(key, nonce, sealed.ciphertext, aad, sealed.tag), plain);

    Bytes bad_tag = sealed.tag;
    bad_tag[0] ^= 1;
    EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, sealed.ciphertext, aad, bad_tag));
    Bytes bad_aad = aad;
    bad_aad.push_back(0);
    EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, sealed.ciphertext, bad_aad, sealed.tag));
    if (!sealed.ciphertext.empty()) {
      Bytes bad_text = sealed.ciphertext;
      bad_text.back() ^= 0x80;
      EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, bad_text, aad, sealed.tag));
    }
  }
}

TEST(Crypto, AesGcmDecryptionInPieces) {
  const Bytes key = random_bytes(kAesKeySize), nonce = random_bytes(kGcmNonceSize);
  const Bytes plain = random_bytes(100000), aad(7, 3);
  const GcmSealed sealed = aes256_gcm_encrypt(key, nonce, plain, aad);
  // Decrypts `text` in pieces of `piece` bytes and checks `tag`.
  const auto opened = [&](Bytes text, std::size_t piece, const Bytes& tag) -> std::optional<Bytes> {
    GcmDecryption decryption(key, nonce, aad);
    for (std::size_t at = 0; at < text.size(); at += piece) {
      decryption.update(
          std::span<std::uint8_t>(text).subspan(at, std::min(piece, text.size() - at)));
    }
    if (!decryption.finish(tag)) return std::nullopt;
    return text;
  };
  for (std::size_t piece : {1u, 15u, 16u, 4096u, 65537u, 200000u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(opened(sealed.ciphertext, piece, sealed.tag), plain);
  }
  Bytes changed = sealed.ciphertext;
  changed[70000] ^= 1;
  EXPECT_FALSE(opened(changed, 4096, sealed.tag));
  Bytes bad_tag = sealed.tag;
  bad_tag[15] ^= 1;
  EXPECT_FALSE(opened(sealed.ciphertext, 4096, bad_tag));
  EXPECT_FALSE(opened(sealed.ciphertext, 4096, Bytes(12)));
  EXPECT_FALSE(
      opened(Bytes(sealed.ciphertext.begin(), sealed.ciphertext.end() - 1), 4096, sealed.tag));
  EXPECT_THROW(GcmDecryption(Bytes(16), nonce, aad), std::invalid_argument);
}

TEST(Crypto, AesGcmWrongSizes) {
  Bytes key(32), nonce(12), tag(16);
  EXPECT_THROW(aes256_gcm_encrypt(Bytes(16), nonce, {}, {}), std::invalid_argument);
  EXPECT_THROW(aes256_gcm_encrypt(key, Bytes(16), {}, {}), std::invalid_argument);
  EXPECT_FALSE(aes256_gcm_decrypt(Bytes(31), nonce, {}, {}, tag));
  EXPECT_FALSE(aes256_gcm_decrypt(key, Bytes(8), {}, {}, tag));
  EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, {}, {}, Bytes(12)));
}

TEST(Crypto, X25519Vectors) {
  // Scalar multiplication with an arbitrary u-coordinate.
  EXPECT_EQ(x25519_shared(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                          hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
            hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));

  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes alice_pub = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Bytes bob_pub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(x25519_public_key(alice), alice_pub);
  EXPECT_EQ(x25519_public_key(bob), bob_pub);
  EXPECT_EQ(x25519_shared(alice, bob_pub), shared);
  EXPECT_EQ(x25519_shared(bob, alice_pub), shared);
}

TEST(Crypto, X25519RejectsBadInput) {
  X25519KeyPair pair = x25519_generate();
  ASSERT_EQ(pair.private_key.size(), kX25519KeySize);
  EXPECT_EQ(x25519_public_key(pair.private_key), pair.public_key);
  EXPECT_FALSE(x25519_public_key(Bytes(31)));
  EXPECT_FALSE(x25519_shared(pair.private_key, Bytes(31)));
  // Small-order points give an all-zero secret.
  EXPECT_FALSE(x25519_shared(pair.private_key, Bytes(32, 0)));
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(x25519_shared(pair.private_key, one));

  X25519KeyPair other = x25519_generate();
  EXPECT_EQ(x25519_shared(pair.private_key, other.public_key),
            x25519_shared(other.private_key, pair.public_key));
}

TEST(Crypto, EmptyInputs) {
  // HMAC with an empty key and message, HKDF without salt (RFC 5869 case 3).
  EXPECT_EQ(hmac_sha256({}, {}),
            hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
  EXPECT_EQ(hkdf_sha256({}, Bytes(22, 0x0b), {}, 42),
            hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                "9d201395faa4b61a96c8"));
  EXPECT_TRUE(hkdf_sha256({}, Bytes(1), {}, 0).empty());
}

TEST(Crypto, RandomAndCompare) {
  Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, ByteView(a).first(31)));
  EXPECT_TRUE(constant_time_equal({}, {}));

  Bytes secret = random_bytes(16);
  secure_zero(secret.data(), secret.size());
  EXPECT_EQ(secret, Bytes(16, 0));
}

}  // namespace
}  // namespace platform::crypto
