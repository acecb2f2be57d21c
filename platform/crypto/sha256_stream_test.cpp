#include "platform/crypto/sha256_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/crypto.h"

namespace platform::crypto {
namespace {

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  Sha256Stream stream;
  stream.update(as_bytes(std::string_view(text).substr(0, 10)));
  stream.update({});
  stream.update(as_bytes(std::string_view(text).substr(10)));
  EXPECT_EQ(stream.finish(), sha256(as_bytes(text)));
}

}  // namespace
}  // namespace platform::crypto
