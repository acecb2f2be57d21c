#include "vedevez/core/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "platform/crypto/crypto.h"
#include "vedevez/core/crypto_internal.h"

namespace vedevez {
namespace {

TEST(GcmBlob, HasTheLayoutAndOpensOnlyWithTheSameInputs) {
  for (const std::size_t n : {0u, 1u, 100u}) {
    const std::string plain(n, 'p');
    const std::string blob = aes_gcm_encrypt(plain, "key", "aad");
    ASSERT_EQ(blob.size(), 29 + n);
    EXPECT_EQ(blob[0], '\x01');
    const auto opened = aes_gcm_decrypt(blob, "key", "aad");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST(GcmBlob, IsTheGcmOfTheKeyTextsDigest) {
  const std::string blob = aes_gcm_encrypt("hello", "node", "ad");
  const std::string key = sha256_digest("node");
  const auto plain = platform::crypto::aes256_gcm_decrypt(
      platform::crypto::as_bytes(key), platform::crypto::as_bytes(blob.substr(1, 12)),
      platform::crypto::as_bytes(blob.substr(29)), platform::crypto::as_bytes("ad"),
      platform::crypto::as_bytes(blob.substr(13, 16)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(platform::crypto::to_string(*plain), "hello");
}

TEST(GcmBlob, RefusesWithoutThrowing) {
  const std::string blob = aes_gcm_encrypt("secret", "key", "aad");
  const std::string other = aes_gcm_encrypt("secret", "key", "aad");
  EXPECT_NE(blob.substr(1, 12), other.substr(1, 12));
  EXPECT_NE(blob.substr(13), other.substr(13));
  std::string version = blob;
  version[0] = '\x02';
  EXPECT_FALSE(aes_gcm_decrypt(blob.substr(0, 28), "key", "aad"));
  EXPECT_FALSE(aes_gcm_decrypt(version, "key", "aad"));
  EXPECT_FALSE(aes_gcm_decrypt(blob, "Key", "aad"));  // case matters
  EXPECT_FALSE(aes_gcm_decrypt(blob, "key", "aae"));
  EXPECT_FALSE(aes_gcm_decrypt(blob, "key", ""));
  std::string in_place = blob;
  EXPECT_FALSE(aes_gcm_decrypt_in_place(in_place, "key", "aae"));
  EXPECT_NE(in_place.substr(29), "secret");  // no plaintext left behind
  for (std::size_t i = 1; i < blob.size(); ++i) {
    std::string changed = blob;
    changed[i] ^= 0x01;
    EXPECT_NO_THROW(EXPECT_FALSE(aes_gcm_decrypt(changed, "key", "aad")) << i);
  }
}

TEST(Digests, Sha256AndRandomIds) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::to_hex(sha256_digest("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string id = random_hex_id("env");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.substr(0, 4), "env-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(random_hex_id("env"), id);
  EXPECT_EQ(random_hex_id("").size(), 33u);
}

// RFC 7914 section 11 and the widely published PBKDF2-HMAC-SHA256 vectors.
TEST(BackupKey, Pbkdf2MatchesPublishedVectors) {
  namespace pc = platform::crypto;
  EXPECT_EQ(
      base::to_hex(pc::pbkdf2_hmac_sha256(pc::as_bytes("passwd"), pc::as_bytes("salt"), 1, 64)),
      "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
      "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(base::to_hex(
                pc::pbkdf2_hmac_sha256(pc::as_bytes("password"), pc::as_bytes("salt"), 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // 250000 iterations, 32 bytes, lowercase hex.
  EXPECT_EQ(derive_backup_key("password", "salt"),
            "485fb4210c882c6b3b412edb8363f111afcc4fe46723fe98816459e87e458317");
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, DecoderIsStrictWhereBaseIsLenient) {
  const struct {
    const char* text;
    std::optional<std::string> finance;
    std::string base;  // base::decode_base64_text of the same text
  } cases[] = {
      {"", std::string(), ""},
      {"Zg", std::nullopt, "f"},   // length not a multiple of 4
      {"Z===", std::nullopt, ""},  // "=" second
      {"Zg==", std::string("f"), "f"},
      {"Zg==Zg==", std::string("ff"), "f"},  // padding inside the text
      {"Zm9v\nZm9v", std::nullopt, "foo"},   // a line break
      {"Zm9v Zg==", std::nullopt, "foo"},
      {"Zm9v\nZg=", std::nullopt, "foo"},  // a line break in a text of whole groups
      {"Zm9vZ g=", std::nullopt, "foo"},
      {"Zm*v", std::nullopt, "f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.finance) << c.text;
    EXPECT_EQ(base::decode_base64_text(c.text), c.base) << c.text;
  }
  // "=" third with a letter fourth gives the first and third bytes, c3 as 0.
  EXPECT_EQ(base64_decode("Zm=v"), std::string("f") + static_cast<char>(0x2f));
}

}  // namespace
}  // namespace vedevez
