#pragma once
// Pictures in memory and as PNG, JPEG or GIF files, decoded and written
// through Qt's image readers (stand-in for the desktop imaging library).
// Pixels are 0xAARRGGBB, not premultiplied.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::ui {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // row by row, width * height

  bool empty() const { return width <= 0 || height <= 0; }
  // 0 outside the picture.
  std::uint32_t pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

inline constexpr std::uint32_t argb(std::uint8_t a, std::uint8_t r, std::uint8_t g,
                                    std::uint8_t b) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) |
         std::uint32_t{b};
}

// Refuses pictures whose decoded size would pass this many bytes.
inline constexpr int kImageAllocationLimitMiB = 256;
// Pictures whose header declares a side of 0 or above this are refused
// before any pixel is decoded.
inline constexpr int kMaxImageSide = 50000;

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The size the header of the first frame declares, read without decoding
// the pixels; nullopt with `error` set when no reader knows the data.
// "image dimensions out of range" for a side outside 1..kMaxImageSide.
std::optional<ImageSize> read_image_size(const std::string& path, std::string* error);

// Decoding checks the header's size first (as read_image_size) and sets
// the allocation limit. nullopt with `error` set for data no reader knows,
// a damaged picture or one out of those limits.
std::optional<Image> decode_image(std::span<const std::uint8_t> bytes, std::string* error);
std::optional<Image> read_image_file(const std::string& path, std::string* error);
// False with `error` set when the file cannot be written.
[[nodiscard]] bool write_png_file(const Image& image, const std::string& path, std::string* error);
// The bytes of a baseline JPEG of the colour channels (alpha dropped),
// `quality` 0..100; nullopt with `error` set for an empty image.
std::optional<std::string> encode_jpeg(const Image& image, int quality, std::string* error);

// Resampled to exactly `width` x `height` with an area-averaging filter
// (the proportions are not kept); empty for an empty image or size.
Image scale_image(const Image& image, int width, int height);
// The part at (x, y) of `width` x `height`; empty unless it lies inside.
Image crop_image(const Image& image, int x, int y, int width, int height);

}  // namespace platform::ui
