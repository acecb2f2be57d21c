// Fuzz target: picture headers and pictures as other nodes send them. The
// size a header declares is read before anything is decoded; a picture
// that decodes keeps the side limit (a GIF's header names its first frame,
// so the decoded picture may be larger than the header).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/ui/image.h"
#include "tests/support/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::ui;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto header =
      read_image_size(testing_support::write_fuzz_file("input.img", bytes).string(), &error);
  if (header && (header->width < 1 || header->height < 1 || header->width > kMaxImageSide ||
                 header->height > kMaxImageSide)) {
    std::abort();
  }
  const auto image = decode_image(std::span<const std::uint8_t>(data, size), &error);
  if (image && (!header || image->width < 1 || image->height < 1 || image->width > kMaxImageSide ||
                image->height > kMaxImageSide ||
                image->pixels.size() != static_cast<std::size_t>(image->width) *
                                            static_cast<std::size_t>(image->height))) {
    std::abort();
  }
  return 0;
}
