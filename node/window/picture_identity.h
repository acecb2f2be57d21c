#pragma once
// The node's picture identity: a fern-like figure drawn by an iterated
// function system whose maps, colours and random sequence come from the
// 32 hexadecimal digits of a node id, denser as the node's main log grows.
// The same id and log size give the same pixels, bit for bit: the drawing
// and tone mapping are plain code; only the PNG files go through the
// window layer's image writer.

#include <array>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/ui/image.h"

namespace node {

inline constexpr int kIdentityPictureSize = 1024;
inline constexpr int kIdentityPreviewSize = 128;
inline constexpr char kIdentityCacheTag[] = "deterministic-ifs-v1";

struct IdentityPictureState {
  bool ok = false;
  std::string node_id;
  std::uint64_t log_size = 0;
  std::int32_t point_count = 0;
  std::filesystem::path png_path;
  std::filesystem::path preview_path;
  std::string error;
};

struct IdentityFields {
  std::array<int, 4> scale{};   // 0..4095
  std::array<int, 4> angle{};   // 0..4095
  std::array<int, 4> colour{};  // 0..255
};

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
  bool operator==(const Rgb&) const = default;
};

// 1600 x log2(L + 1)^2, held to 4096..1048576.
std::int32_t identity_point_count(std::uint64_t log_size);
// For a 32-hex-digit id.
IdentityFields parse_identity_fields(std::string_view node_id);
std::array<Rgb, 4> identity_map_colours(const IdentityFields& fields);
// FNV-1a of the id and ":ifs-v1"; never 0.
std::uint64_t identity_seed(std::string_view node_id);
// Advances the state; the index of the next map.
int xorshift64_next(std::uint64_t& state);

// The 1024 x 1024 picture of `point_count` points; empty when `stop` was
// requested before the drawing ended.
platform::ui::Image draw_identity_picture(std::string_view node_id, std::int32_t point_count,
                                          std::stop_token stop = {});
// The picture scaled to size x size over transparent.
platform::ui::Image scale_identity_picture(const platform::ui::Image& picture, int size);

// The picture scaled to width x height and laid over opaque white, as a
// picture control shows it.
platform::ui::Image picture_on_white(const platform::ui::Image& picture, int size);

// Both PNG files (each through "<path>.tmp"); true when both were written.
// A stop requested while drawing writes nothing and gives false.
bool build_identity_picture(std::string_view node_id, std::int32_t point_count,
                            const std::filesystem::path& png_path,
                            const std::filesystem::path& preview_path, std::stop_token stop = {});

// In `dir`: "picture_identity" (own) or "picture_identity_simulated"
// files; answers from the ".cache" line when it matches and `force` is off.
// check_identity_picture, then draw_identity_files when it must draw.
IdentityPictureState render_identity_picture(const std::filesystem::path& dir,
                                             std::string_view node_id, std::uint64_t log_size,
                                             bool simulated, bool force);

// A rendering as far as it goes without drawing. `state` is final when it
// is ok (the cache answered) or holds an error (a refused id); otherwise
// `needs_drawing` is set and its files are drawn by draw_identity_files.
// `has_stored_picture`: the files hold this id's picture of another log
// size, fit to be shown until the new one is drawn.
struct IdentityPictureCheck {
  IdentityPictureState state;
  bool needs_drawing = false;
  bool has_stored_picture = false;
};
IdentityPictureCheck check_identity_picture(const std::filesystem::path& dir,
                                            std::string_view node_id, std::uint64_t log_size,
                                            bool simulated, bool force);

// Draws the PNG files of a checked state and rewrites its ".cache" line;
// the state comes back ok, or with the error "PNG rendering failed" (also
// when `stop` ended the drawing). Touches only those files, so any thread
// may run it.
IdentityPictureState draw_identity_files(IdentityPictureState state, std::stop_token stop = {});

}  // namespace node
