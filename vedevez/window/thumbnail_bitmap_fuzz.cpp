// Fuzz target: the Base64 thumbnails that come with other nodes' market
// results, made into the bitmaps the window shows. The first byte is a
// mode: bits 0-1 the bitmap's size (24 x 36, 120 x 180, 240 x 360 or
// 1 x 1); bit 2 clear, the rest is the text as received; bit 2 set, the
// next three bytes (little-endian) are a count of zero bytes put after the
// picture in the rest, and the text is the Base64 of both (bit 3: without
// its "=" padding; bit 4: a line break and more Base64 after it), so that
// decoded pictures reach the 1 MiB bound and pass it by a byte. A bitmap
// must come exactly when a reading of the text of our own (the lenient
// decoding: groups of four up to the first character outside the
// alphabet) gives bytes, at most 1 MiB of them, that decode as a picture;
// it has the size asked for, and a picture of one opaque colour stays
// that colour.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "platform/ui/image.h"
#include "vedevez/window/images.h"

namespace {

namespace ui = platform::ui;

constexpr std::size_t kLargestPad = vedevez::kMaxProductImageBytes + 64;

struct Size {
  int width;
  int height;
};
constexpr Size kSizes[] = {{24, 36}, {120, 180}, {240, 360}, {1, 1}};

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string lenient_base64(std::string_view text) {
  std::string out;
  std::uint32_t group = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) break;
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8 & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      count = 0;
    }
  }
  if (count == 2) out += static_cast<char>(group >> 4);
  if (count == 3) {
    out += static_cast<char>(group >> 10);
    out += static_cast<char>(group >> 2 & 0xff);
  }
  return out;
}

// The text the mode builds from `rest`.
std::string built_text(std::uint8_t mode, std::string_view rest) {
  if (rest.size() < 3) return {};
  const std::size_t pad = std::min<std::size_t>(
      static_cast<std::uint8_t>(rest[0]) | static_cast<std::uint8_t>(rest[1]) << 8 |
          static_cast<std::size_t>(static_cast<std::uint8_t>(rest[2])) << 16,
      kLargestPad);
  std::string bytes(rest.substr(3));
  bytes.append(pad, '\0');
  std::string text = base::encode_base64(bytes);
  if (mode & 8) text.erase(text.find_last_not_of('=') + 1);
  if (mode & 16) text += "\nAAAA";
  return text;
}

[[noreturn]] void differ(const char* what, std::size_t decoded) {
  std::fprintf(stderr, "thumbnail bitmap: %s (%zu bytes decoded)\n", what, decoded);
  std::abort();
}

bool is_one_opaque_colour(const ui::Image& image) {
  return !image.pixels.empty() && (image.pixels[0] >> 24) == 0xff &&
         std::all_of(image.pixels.begin(), image.pixels.end(),
                     [&](std::uint32_t p) { return p == image.pixels[0]; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string text = (mode & 4) ? built_text(mode, rest) : std::string(rest);
  const Size wanted = kSizes[mode & 3];

  const std::string decoded = lenient_base64(text);
  std::optional<ui::Image> picture;
  if (!decoded.empty() && decoded.size() <= vedevez::kMaxProductImageBytes) {
    std::string error;
    picture = ui::decode_image(
        std::span(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size()), &error);
  }
  const std::optional<ui::Image> bitmap =
      vedevez::make_thumbnail_bitmap(text, wanted.width, wanted.height);
  if (bitmap.has_value() != picture.has_value()) {
    differ(bitmap ? "a bitmap from text that is no picture within the bound"
                  : "no bitmap from a picture within the bound",
           decoded.size());
  }
  if (!bitmap) return 0;
  if (bitmap->width != wanted.width || bitmap->height != wanted.height ||
      bitmap->pixels.size() != static_cast<std::size_t>(wanted.width) * wanted.height) {
    differ("the bitmap is not of the size asked for", decoded.size());
  }
  if (is_one_opaque_colour(*picture) &&
      !std::all_of(bitmap->pixels.begin(), bitmap->pixels.end(),
                   [&](std::uint32_t p) { return p == picture->pixels[0]; })) {
    differ("a picture of one colour changed colour", decoded.size());
  }
  return 0;
}
