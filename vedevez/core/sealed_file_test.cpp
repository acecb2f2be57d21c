#include "vedevez/core/sealed_file.h"

#include <gtest/gtest.h>

#include "vedevez/core/crypto.h"
#include "vedevez/core/crypto_labels.h"

namespace vedevez {
namespace {

TEST(SealedFile, HasHeaderSaltAndBlob) {
  const std::string sealed = seal_backup("", "pw", "label");
  ASSERT_EQ(sealed.size(), 56u);
  EXPECT_EQ(sealed.substr(0, 11), "KIVCRYPT/1\n");
  EXPECT_EQ(sealed[27], '\x01');
  const auto opened = open_sealed_backup(sealed, "pw", "label");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");
  // The blob is keyed by the derived key text and bound to prefix + label.
  const std::string key = derive_backup_key("pw", sealed.substr(11, 16));
  EXPECT_TRUE(aes_gcm_decrypt(sealed.substr(27), key, std::string(kSealedValuePrefix) + "label"));
}

TEST(SealedFile, OpensOnlyWithPasswordLabelAndIntactBytes) {
  const std::string plain = "backup bytes \x00\xff";
  const std::string a = seal_backup(plain, "pw", "backup:1");
  const std::string b = seal_backup(plain, "pw", "backup:1");
  EXPECT_NE(a, b);
  EXPECT_EQ(open_sealed_backup(a, "pw", "backup:1"), plain);
  EXPECT_EQ(open_sealed_backup(b, "pw", "backup:1"), plain);
  EXPECT_FALSE(open_sealed_backup(a, "pW", "backup:1"));
  EXPECT_FALSE(open_sealed_backup(a, "pw", "backup:2"));
  std::string version = a;
  version[9] = '2';
  std::string no_lf = a;
  no_lf[10] = ' ';
  std::string salt = a;
  salt[15] ^= 1;
  for (const std::string& bad : {version, no_lf, salt, a.substr(0, 26), a.substr(0, 55)}) {
    EXPECT_NO_THROW(EXPECT_FALSE(open_sealed_backup(bad, "pw", "backup:1")));
  }
}

// The plaintext of `sealed` opened in pieces of `piece` bytes; nullopt
// where the opening refuses it.
std::optional<std::string> opened_in_pieces(std::string sealed, const std::string& key_text,
                                            const std::string& label, std::size_t piece) {
  std::optional<SealedOpening> opening = SealedOpening::begin(sealed, key_text, label);
  if (!opening) return std::nullopt;
  std::span<char> rest =
      std::span<char>(sealed).subspan(std::min(sealed.size(), sealed_prefix_size()));
  for (std::size_t at = 0; at < rest.size(); at += piece) {
    opening->open_piece(rest.subspan(at, std::min(piece, rest.size() - at)));
  }
  if (!opening->finish()) return std::nullopt;
  return sealed.substr(sealed_prefix_size());
}

TEST(SealedFile, InPlaceSealingAndOpeningMatchTheCopyingOnes) {
  const std::string plain = "member bytes \x00\xff of a backup";
  const SealingKey key = new_sealing_key("pw");
  const std::string copied = seal_with_key(plain, key, "backup:1");
  EXPECT_EQ(copied.size(), sealed_size(plain.size()));
  EXPECT_EQ(sealed_size(0), sealed_prefix_size());

  std::string buffer(sealed_prefix_size(), '?');
  buffer += plain;
  seal_in_place(buffer, key, "backup:1");
  // Everything but the nonce and what it changes is the same.
  EXPECT_EQ(buffer.size(), copied.size());
  EXPECT_EQ(buffer.substr(0, 28), copied.substr(0, 28));
  EXPECT_EQ(open_sealed_backup(buffer, "pw", "backup:1"), plain);

  const std::optional<std::string> key_text = opening_key_text(copied, "pw");
  ASSERT_TRUE(key_text);
  EXPECT_EQ(*key_text, key.key_text);
  EXPECT_EQ(opened_in_pieces(copied, *key_text, "backup:1", 4096), plain);
  EXPECT_EQ(opened_in_pieces(copied, *key_text, "backup:2", 4096), std::nullopt);
  EXPECT_FALSE(opening_key_text(copied.substr(0, 26), "pw"));
  std::string header = copied;
  header[0] = 'X';
  EXPECT_FALSE(opening_key_text(header, "pw"));
  EXPECT_EQ(opened_in_pieces(header, *key_text, "backup:1", 4096), std::nullopt);
}

TEST(SealedFile, OpeningInPiecesMatchesOpeningWhole) {
  std::string plain(70000, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7919 >> 3);
  const SealingKey key = new_sealing_key("pw");
  const std::string sealed = seal_with_key(plain, key, "backup:1");
  for (std::size_t piece : {1u, 4096u, 100000u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(opened_in_pieces(sealed, key.key_text, "backup:1", piece), plain);
  }
  EXPECT_EQ(opened_in_pieces(seal_with_key("", key, "l"), key.key_text, "l", 16), "");

  struct Case {
    std::string what;
    std::string sealed;
    std::string label;
  };
  std::vector<Case> refused = {{"another label", sealed, "backup:2"},
                               {"cut short", sealed.substr(0, sealed.size() - 1), "backup:1"},
                               {"prefix only, cut", sealed.substr(0, 55), "backup:1"}};
  for (std::size_t at : {0u, 27u, 30u, 40u, 60u, 69999u}) {
    std::string changed = sealed;
    changed[at] ^= 1;
    refused.push_back({"byte " + std::to_string(at), changed, "backup:1"});
  }
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(opened_in_pieces(c.sealed, key.key_text, c.label, 4096), std::nullopt);
    EXPECT_EQ(open_sealed_backup(c.sealed, "pw", c.label), std::nullopt);
  }
}

}  // namespace
}  // namespace vedevez
