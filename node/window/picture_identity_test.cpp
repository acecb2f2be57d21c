// The picture identity: point counts, map colours, the seed, the drawing
// that repeats bit for bit, and the files with their cache line.

#include "node/window/picture_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stop_token>
#include <string>

#include "node/core/test_temp_dir.h"
#include "platform/ui/image.h"

namespace node {
namespace {

constexpr char kId[] = "3fa0c1d2e4b59687a1b2c3d4e5f60718";

TEST(PictureIdentityTest, PointCountsFollowTheLogSize) {
  const struct {
    std::uint64_t size;
    std::int32_t points;
  } cases[] = {{0, 4096},          {1, 4096},          {2, 4096},          {3, 6400},
               {4095, 230400},     {1048576, 640000},  {50859007, 1048575}, {50859008, 1048576},
               {~std::uint64_t{0}, 1048576}};
  for (const auto& c : cases) EXPECT_EQ(identity_point_count(c.size), c.points) << c.size;
}

TEST(PictureIdentityTest, MapColoursFromTheColourSeeds) {
  IdentityFields fields;
  EXPECT_EQ(identity_map_colours(fields)[2], (Rgb{184, 70, 70}));
  fields.colour = {255, 255, 255, 255};
  EXPECT_EQ(identity_map_colours(fields)[0], (Rgb{255, 97, 97}));
  fields.colour = {255, 0, 0, 0};
  EXPECT_EQ(identity_map_colours(fields),
            (std::array<Rgb, 4>{Rgb{255, 0, 0}, Rgb{184, 70, 70}, Rgb{0, 0, 255}, Rgb{0, 255, 0}}));
  const IdentityFields parsed = parse_identity_fields("0010ff3c00000000000000000000000a");
  EXPECT_EQ(parsed.scale[0], 0x001);
  EXPECT_EQ(parsed.angle[0], 0x0ff);
  EXPECT_EQ(parsed.colour[0], 0x3c);
  EXPECT_EQ(parsed.colour[3], 0x0a);
}

TEST(PictureIdentityTest, CaseChangesTheSeedButNotTheMaps) {
  const std::string lower = kId;
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(identity_map_colours(parse_identity_fields(lower)),
            identity_map_colours(parse_identity_fields(upper)));
  EXPECT_NE(identity_seed(lower), identity_seed(upper));
  std::uint64_t state = 1;
  EXPECT_EQ(xorshift64_next(state), 0);  // a small state is below 2.5 %
  EXPECT_EQ(state, 0x40822041u);
}

TEST(PictureIdentityTest, TwoRenderingsGiveTheSamePixelsAndTheCacheAnswersTheSecond) {
  testing::TempDir dir;
  const IdentityPictureState first = render_identity_picture(dir.path(), kId, 5000, false, false);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.point_count, identity_point_count(5000));
  EXPECT_EQ(dir.read("picture_identity.cache"),
            std::string("deterministic-ifs-v1 ") + kId + " 5000 " +
                std::to_string(first.point_count) + "\n");
  std::string error;
  const auto large = platform::ui::read_image_file(first.png_path.string(), &error);
  const auto preview = platform::ui::read_image_file(first.preview_path.string(), &error);
  ASSERT_TRUE(large && preview) << error;
  EXPECT_EQ(large->width, 1024);
  EXPECT_EQ(large->height, 1024);
  EXPECT_EQ(preview->width, 128);
  const platform::ui::Image again = draw_identity_picture(kId, first.point_count);
  EXPECT_EQ(again.pixels, large->pixels);  // also what the PNG holds
  EXPECT_NE(std::count(again.pixels.begin(), again.pixels.end(), 0u),
            static_cast<long>(again.pixels.size()));

  const std::string png = dir.read("picture_identity.png");
  // Same id and size: answered from the cache, the file untouched.
  std::ofstream(first.png_path, std::ios::app) << "x";
  ASSERT_TRUE(render_identity_picture(dir.path(), kId, 5000, false, false).ok);
  EXPECT_EQ(dir.read("picture_identity.png"), png + "x");
  // Forced: drawn again, byte for byte the first file.
  ASSERT_TRUE(render_identity_picture(dir.path(), kId, 5000, false, true).ok);
  EXPECT_EQ(dir.read("picture_identity.png"), png);
  // A simulation writes only its own files.
  ASSERT_TRUE(render_identity_picture(dir.path(), kId, 7, true, false).ok);
  EXPECT_EQ(dir.read("picture_identity.png"), png);
  EXPECT_FALSE(dir.read("picture_identity_simulated_preview.png").empty());
}

TEST(PictureIdentityTest, AnotherLogSizeOfTheSamePointCountIsAnsweredFromTheFiles) {
  testing::TempDir dir;
  ASSERT_EQ(identity_point_count(1), identity_point_count(2));
  ASSERT_TRUE(render_identity_picture(dir.path(), kId, 1, false, false).ok);
  const std::string png = dir.read("picture_identity.png");
  std::ofstream(dir / "picture_identity.png", std::ios::app) << "x";
  const IdentityPictureState state = render_identity_picture(dir.path(), kId, 2, false, false);
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.point_count, identity_point_count(2));
  // Not drawn again: the picture of that count is already there.
  EXPECT_EQ(dir.read("picture_identity.png"), png + "x");
  EXPECT_EQ(dir.read("picture_identity.cache"), std::string("deterministic-ifs-v1 ") + kId + " 2 " +
                                                    std::to_string(identity_point_count(2)) + "\n");
  // A count of its own is drawn.
  ASSERT_TRUE(render_identity_picture(dir.path(), kId, 3, false, false).ok);
  EXPECT_NE(dir.read("picture_identity.png"), png + "x");
}

TEST(PictureIdentityTest, TheCheckTellsWhatMustBeDrawnAndAStoppedDrawingWritesNothing) {
  testing::TempDir dir;
  IdentityPictureCheck check = check_identity_picture(dir.path(), kId, 5000, false, false);
  EXPECT_TRUE(check.needs_drawing);
  EXPECT_FALSE(check.has_stored_picture);
  EXPECT_FALSE(check.state.ok);
  std::stop_source stopped;
  stopped.request_stop();
  const IdentityPictureState cut = draw_identity_files(check.state, stopped.get_token());
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.error, "PNG rendering failed");
  EXPECT_FALSE(dir.exists("picture_identity.png"));
  EXPECT_FALSE(dir.exists("picture_identity.png.tmp"));
  EXPECT_FALSE(dir.exists("picture_identity.cache"));

  ASSERT_TRUE(draw_identity_files(check.state).ok);
  // The same size: answered; another count of the same id: drawn, with the
  // stored picture fit to show meanwhile; another id: drawn, nothing fit.
  check = check_identity_picture(dir.path(), kId, 5000, false, false);
  EXPECT_TRUE(check.state.ok);
  EXPECT_FALSE(check.needs_drawing);
  check = check_identity_picture(dir.path(), kId, 50000, false, false);
  EXPECT_TRUE(check.needs_drawing);
  EXPECT_TRUE(check.has_stored_picture);
  check = check_identity_picture(dir.path(), std::string(31, '0') + "1", 5000, false, false);
  EXPECT_TRUE(check.needs_drawing);
  EXPECT_FALSE(check.has_stored_picture);
  EXPECT_TRUE(check_identity_picture(dir.path(), kId, 5000, false, true).needs_drawing);
}

TEST(PictureIdentityTest, AnIdThatIsNotThirtyTwoHexDigitsIsRefused) {
  testing::TempDir dir;
  for (const std::string& id : {std::string(kId).substr(0, 31), std::string(kId) + "0",
                                std::string(kId).substr(0, 31) + "g"}) {
    const IdentityPictureState state = render_identity_picture(dir.path(), id, 0, true, false);
    EXPECT_FALSE(state.ok);
    EXPECT_EQ(state.error, "node_id must contain 32 hexadecimal characters");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "picture_identity_simulated.png"));
}

}  // namespace
}  // namespace node
