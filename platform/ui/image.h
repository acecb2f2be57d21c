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

// nullopt with `error` set for data no reader knows or a damaged picture.
std::optional<Image> decode_image(std::span<const std::uint8_t> bytes, std::string* error);
std::optional<Image> read_image_file(const std::string& path, std::string* error);
// False with `error` set when the file cannot be written.
[[nodiscard]] bool write_png_file(const Image& image, const std::string& path, std::string* error);

}  // namespace platform::ui
