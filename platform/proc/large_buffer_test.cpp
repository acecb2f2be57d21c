#include "platform/proc/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

namespace platform::proc {
namespace {

TEST(LargeBuffer, SmallAndLargeBlocksHoldWhatIsWritten) {
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                                  (std::size_t{2} << 20) - 1, std::size_t{2} << 20,
                                  (std::size_t{5} << 20) + 3}) {
    auto* block = static_cast<unsigned char*>(allocate_large_buffer(bytes));
    ASSERT_NE(block, nullptr);
    if (bytes >= (std::size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (std::size_t{2} << 20), 0u) << bytes;
    }
    std::memset(block, 0x5a, bytes);
    if (bytes > 0) {
      EXPECT_EQ(block[bytes - 1], 0x5a);
    }
    free_large_buffer(block, bytes);
  }
}

TEST(LargeBuffer, AStreamOverItGrowsPastManyMegabytes) {
  std::basic_ostringstream<char, std::char_traits<char>, LargeBufferAllocator<char>> out;
  const std::string line(1000, 'x');
  for (int i = 0; i < 6000; ++i) out << line << i << '\n';
  const auto text = std::move(out).str();
  EXPECT_GT(text.size(), std::size_t{6000} * 1000);
  EXPECT_EQ(text.substr(text.size() - 5), "5999\n");
}

TEST(LargeBuffer, ASizeBeyondMemoryFails) {
  EXPECT_THROW(allocate_large_buffer(static_cast<std::size_t>(-1) - 10), std::bad_alloc);
}

}  // namespace
}  // namespace platform::proc
