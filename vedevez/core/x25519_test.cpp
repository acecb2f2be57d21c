#include "vedevez/core/x25519.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/crypto/crypto.h"

namespace vedevez {
namespace {

std::string unhex(std::string_view hex) {
  const auto bytes = base::from_hex(hex);
  return {bytes->begin(), bytes->end()};
}

std::string multiply_hex(std::string_view k, std::string_view u) {
  return base::to_hex(x25519_multiply(unhex(k), unhex(u)));
}

// RFC 7748 section 5.2.
TEST(X25519, MatchesRfc7748SingleMultiplications) {
  EXPECT_EQ(multiply_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // The u-coordinate has its top bit set, which must be ignored.
  EXPECT_EQ(multiply_hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// The iterated vector of RFC 7748 section 5.2 after `rounds` rounds.
std::string iterate(int rounds) {
  std::string k(kX25519BasePoint);
  std::string u(kX25519BasePoint);
  for (int i = 0; i < rounds; ++i) {
    std::string next = x25519_multiply(k, u);
    u = std::move(k);
    k = std::move(next);
  }
  return base::to_hex(k);
}

TEST(X25519, MatchesRfc7748Iterations) {
  std::string k(kX25519BasePoint);
  std::string u(kX25519BasePoint);
  for (int i = 1; i <= 1000; ++i) {
    std::string next = x25519_multiply(k, u);
    u = std::move(k);
    k = std::move(next);
    if (i == 1) {
      EXPECT_EQ(base::to_hex(k),
                "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(base::to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1.
TEST(X25519, MatchesRfc7748KeyAgreement) {
  const std::string alice =
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string alice_public = x25519_multiply(alice, kX25519BasePoint);
  const std::string bob_public = x25519_multiply(bob, kX25519BasePoint);
  EXPECT_EQ(base::to_hex(alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(base::to_hex(bob_public),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = x25519_multiply(alice, bob_public);
  EXPECT_EQ(base::to_hex(shared),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(x25519_multiply(bob, alice_public), shared);
  // The caller's secret is not clamped or wiped.
  EXPECT_EQ(base::to_hex(alice),
            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
}

TEST(X25519, RefusesWrongSizesAndGivesZeroForLowOrderPoints) {
  const std::string k(32, '\x42');
  for (const auto& [secret, u] :
       {std::pair{std::string(31, 'a'), std::string(32, 'u')},
        std::pair{std::string(33, 'a'), std::string(32, 'u')}, std::pair{k, std::string(31, 'u')},
        std::pair{k, std::string(33, 'u')}}) {
    try {
      x25519_multiply(secret, u);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid protection channel key");
    }
  }
  EXPECT_EQ(x25519_multiply(k, std::string(32, '\0')), std::string(32, '\0'));
  std::string one(32, '\0');
  one[0] = 1;
  EXPECT_EQ(x25519_multiply(k, one), std::string(32, '\0'));
}

TEST(X25519, UsesCoordinatesOfPOrMoreAsTheyAre) {
  const std::string k(32, '\x42');
  // p + 9 (and the same with the ignored top bit set) is the base point 9.
  std::string p_plus_9(32, '\xff');
  p_plus_9[0] = '\xf6';
  p_plus_9[31] = '\x7f';
  std::string top_bit = p_plus_9;
  top_bit[31] = '\xff';
  const std::string expected = x25519_multiply(k, kX25519BasePoint);
  EXPECT_EQ(x25519_multiply(k, p_plus_9), expected);
  EXPECT_EQ(x25519_multiply(k, top_bit), expected);
  // p itself is 0.
  std::string p(32, '\xff');
  p[0] = '\xed';
  p[31] = '\x7f';
  EXPECT_EQ(x25519_multiply(k, p), std::string(32, '\0'));
}

// A million rounds take minutes under the sanitizers; run it by name with
// --gtest_also_run_disabled_tests.
TEST(X25519, DISABLED_MatchesRfc7748MillionIterations) {
  EXPECT_EQ(iterate(1000000), "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424");
}

// u-coordinates of points of small order, the same with the ignored top bit
// set, p - 1, p and p + 1 (with and without it) and 2^255 - 1, the largest
// value the ladder takes as it is.
const char* const kSpecialPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

// The library's X25519 gives no result where the product is zero; the core
// gives 32 zero bytes there.
std::string library_multiply(const std::string& k, const std::string& u) {
  namespace pc = platform::crypto;
  const auto product = pc::x25519_shared(pc::as_bytes(k), pc::as_bytes(u));
  return product ? std::string(product->begin(), product->end()) : std::string(32, '\0');
}

TEST(X25519, AgreesWithTheLibraryOnRandomAndSpecialInputs) {
  constexpr int kPairs = 100000;
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::atomic<int> next{0};
  std::atomic<int> mismatches{0};
  std::atomic<int> special_seen{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937_64 random(0x7f0dcff3u + static_cast<unsigned>(w));
      std::string k(32, '\0');
      std::string u(32, '\0');
      for (int i = next++; i < kPairs; i = next++) {
        for (char& ch : k) ch = static_cast<char>(random());
        const int kind = i % 64;
        if (kind < static_cast<int>(std::size(kSpecialPoints))) {
          u = unhex(kSpecialPoints[kind]);
          ++special_seen;
        } else {
          for (char& ch : u) ch = static_cast<char>(random());
          // One point in eight lies in [p, 2^255): taken as it is.
          if (kind >= 56) {
            std::fill(u.begin() + 1, u.end(), '\xff');
            u[0] = static_cast<char>(0xed + random() % 19);
            u[31] = '\x7f';
          }
        }
        if (x25519_multiply(k, u) != library_multiply(k, u) && mismatches++ < 5) {
          ADD_FAILURE() << "k=" << base::to_hex(k) << " u=" << base::to_hex(u);
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(special_seen.load(), 0);
}

}  // namespace
}  // namespace vedevez
