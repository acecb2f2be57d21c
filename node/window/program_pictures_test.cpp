// The Programs page's pictures: 30 x 30 on white, the same bits at every
// call, one of their own for each entry.

#include "node/window/program_pictures.h"

#include <gtest/gtest.h>

#include <set>

namespace node {
namespace {

TEST(ProgramPicturesTest, EachEntryHasAPictureOfItsOwnDrawnTheSameEveryTime) {
  std::set<std::vector<std::uint32_t>> seen;
  for (const int resource : {kBluetoothPicture, kLanPicture, kRelayPicture}) {
    const platform::ui::Image picture = program_picture(resource);
    ASSERT_EQ(picture.width, kProgramPictureSize) << resource;
    ASSERT_EQ(picture.height, kProgramPictureSize) << resource;
    EXPECT_EQ(picture.pixel(0, 0), platform::ui::argb(255, 255, 255, 255)) << resource;
    EXPECT_EQ(program_picture(resource).pixels, picture.pixels) << resource;
    const std::set<std::uint32_t> colours(picture.pixels.begin(), picture.pixels.end());
    EXPECT_GT(colours.size(), 8u) << resource;
    seen.insert(picture.pixels);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(program_picture(204).empty());
}

}  // namespace
}  // namespace node
