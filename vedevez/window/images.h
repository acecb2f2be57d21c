#pragma once
// Product and request pictures inside the node directory: the large image
// in IMG, the 240 x 360 JPEG thumbnail in SMALLIMG, paths stored relative
// to the node directory with "/" (either separator is read). Shared inside
// vedevez/window only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/image.h"

namespace vedevez {

inline constexpr int kThumbnailWidth = 240;
inline constexpr int kThumbnailHeight = 360;
inline constexpr std::uint64_t kMaxProductImageBytes = 1048576;
inline constexpr std::string_view kLargeImageFolder = "IMG";
inline constexpr std::string_view kThumbnailFolder = "SMALLIMG";

// ".gif", ".jpg", ".jpeg" or ".png", in any letter case.
bool has_image_extension(std::string_view path);

// `path` as a path inside `folder` of the node directory ("IMG/a.png"), or
// nothing: an absolute path is taken relative to the node directory after
// both are made weakly canonical; the result must begin with `folder` (any
// letter case, written as `folder`) and never climb out with "..".
std::optional<std::string> resolve_node_relative_path(const std::filesystem::path& node_directory,
                                                      std::string_view path,
                                                      std::string_view folder);

// The full path of an existing picture of at most 1 MB with an image
// extension; a relative path lies in the node directory. Throws the
// bilingual refusal naming `russian_label` / `english_label`.
std::filesystem::path check_product_image_file(const std::filesystem::path& node_directory,
                                               std::string_view path,
                                               std::string_view russian_label,
                                               std::string_view english_label, bool english);

// The size the picture's header declares. Throws "cannot open image: ..."
// for data no reader knows and "Invalid image dimensions." for a side of 0
// or above 50000.
platform::ui::ImageSize load_product_image_size(const std::filesystem::path& path, bool english);

// Writes the 240 x 360 JPEG (quality 90) of `source` scaled to cover it,
// proportions kept and rounded up, then cropped around the centre; through
// a temporary file, so `target` is either as it was or complete.
void convert_product_image(const std::filesystem::path& source,
                           const std::filesystem::path& target, bool english);

// The Base64 picture (a thumbnail from a peer) decoded under the same
// limits as a file and stretched to `width` x `height`; nothing for text
// that is not a picture.
std::optional<platform::ui::Image> make_thumbnail_bitmap(std::string_view base64, int width,
                                                         int height);

}  // namespace vedevez
