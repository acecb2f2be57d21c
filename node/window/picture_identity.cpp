// The node's picture identity.

#include "node/window/picture_identity.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "node/core/text_util.h"

namespace node {
namespace {

namespace ui = platform::ui;

constexpr int kSkippedSteps = 64;

struct Map {
  double a, b, c, d, e, f;
};

constexpr Map kBaseMaps[4] = {{0, 0, 0, 0.16, 0, 0},
                              {0.85, 0.04, -0.04, 0.85, 0, 1.6},
                              {0.2, -0.26, 0.23, 0.22, 0, 1.6},
                              {-0.15, 0.28, 0.26, 0.24, 0, 0.44}};

int hex_value(std::string_view digits) {
  int value = 0;
  for (const char c : digits) {
    int v = 0;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    value = value * 16 + v;
  }
  return value;
}

std::array<Map, 4> identity_maps(const IdentityFields& fields) {
  std::array<Map, 4> maps{};
  for (int i = 0; i < 4; ++i) {
    const Map& m = kBaseMaps[i];
    const double s = 0.94 + 0.1 * fields.scale[i] / 4095.0;
    const double t = (14.0 * fields.angle[i] / 4095.0 - 7.0) * std::numbers::pi / 180.0;
    const double cs = std::cos(t);
    const double sn = std::sin(t);
    maps[i] = Map{s * (m.a * cs - m.c * sn), s * (m.b * cs - m.d * sn), s * (m.a * sn + m.c * cs),
                  s * (m.b * sn + m.d * cs), m.e, m.f};
  }
  return maps;
}

int channel(double value) { return std::clamp(static_cast<int>(std::lround(value * 255.0)), 0, 255); }

// Steps between two looks at a stop request.
constexpr std::int64_t kStepsPerStopCheck = 65536;

// The steps of one pass: calls `visit(x, y, map)` for every point after
// the skipped ones. False when `stop` ended it early.
template <class Visit>
bool run_points(std::string_view node_id, const std::array<Map, 4>& maps, std::int32_t count,
                const std::stop_token& stop, Visit visit) {
  std::uint64_t state = identity_seed(node_id);
  double x = 0;
  double y = 0;
  for (std::int64_t step = 0; step < std::int64_t{count} + kSkippedSteps; ++step) {
    if (step % kStepsPerStopCheck == 0 && stop.stop_requested()) return false;
    const int index = xorshift64_next(state);
    const Map& m = maps[index];
    const double nx = m.a * x + m.b * y + m.e;
    const double ny = m.c * x + m.d * y + m.f;
    x = nx;
    y = ny;
    if (step >= kSkippedSteps) visit(x, y, index);
  }
  return true;
}

bool write_png_replacing(const ui::Image& image, const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  std::string error;
  if (!ui::write_png_file(image, tmp.string(), &error)) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// "<base>.cache" beside "<base>.png".
std::filesystem::path cache_path_of(const IdentityPictureState& state) {
  std::filesystem::path path = state.png_path;
  return path.replace_extension(".cache");
}

// A cache file that cannot be written is ignored.
void write_identity_cache(const std::filesystem::path& path, std::string_view node_id,
                          std::uint64_t log_size, std::int32_t points) {
  std::ofstream cache(path, std::ios::binary | std::ios::trunc);
  cache << kIdentityCacheTag << ' ' << node_id << ' ' << log_size << ' ' << points << '\n';
}

}  // namespace

std::int32_t identity_point_count(std::uint64_t log_size) {
  const double l2 = std::log2(static_cast<double>(log_size) + 1.0);
  const double n = std::trunc(1600.0 * l2 * l2);
  return static_cast<std::int32_t>(std::clamp(n, 4096.0, 1048576.0));
}

IdentityFields parse_identity_fields(std::string_view node_id) {
  IdentityFields fields;
  for (int i = 0; i < 4 && node_id.size() >= static_cast<std::size_t>(8 * i + 8); ++i) {
    const std::string_view group = node_id.substr(static_cast<std::size_t>(8 * i), 8);
    fields.scale[i] = hex_value(group.substr(0, 3));
    fields.angle[i] = hex_value(group.substr(3, 3));
    fields.colour[i] = hex_value(group.substr(6, 2));
  }
  return fields;
}

std::array<Rgb, 4> identity_map_colours(const IdentityFields& fields) {
  std::array<Rgb, 4> colours{};
  for (int i = 0; i < 4; ++i) {
    const double r = fields.colour[i] / 255.0;
    const double g = fields.colour[(i + 1) % 4] / 255.0;
    const double b = fields.colour[(i + 2) % 4] / 255.0;
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    const double delta = max - min;
    double hue = 0;
    if (delta != 0) {
      if (max == r) {
        hue = 60.0 * std::fmod((g - b) / delta, 6.0);
      } else if (max == g) {
        hue = 60.0 * ((b - r) / delta + 2.0);
      } else {
        hue = 60.0 * ((r - g) / delta + 4.0);
      }
    }
    if (hue < 0) hue += 360.0;
    double saturation = max == 0 ? 0 : delta / max;
    double value = max;
    if (!(saturation > 0.62)) saturation = 0.62;
    if (!(value > 0.72)) value = 0.72;
    const double c = value * saturation;
    const double x = c * (1.0 - std::fabs(std::fmod(hue / 60.0, 2.0) - 1.0));
    const double m = value - c;
    double rr = c, gg = 0, bb = x;
    if (hue < 60) {
      rr = c, gg = x, bb = 0;
    } else if (hue < 120) {
      rr = x, gg = c, bb = 0;
    } else if (hue < 180) {
      rr = 0, gg = c, bb = x;
    } else if (hue < 240) {
      rr = 0, gg = x, bb = c;
    } else if (hue < 300) {
      rr = x, gg = 0, bb = c;
    }
    colours[i] = Rgb{channel(rr + m), channel(gg + m), channel(bb + m)};
  }
  return colours;
}

std::uint64_t identity_seed(std::string_view node_id) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
  };
  mix(node_id);
  mix(":ifs-v1");
  return hash == 0 ? 0x9e3779b97f4a7c15ULL : hash;
}

int xorshift64_next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  const double u = static_cast<double>(state) / 18446744073709551616.0;
  if (u < 0.025) return 0;
  if (u < 0.74) return 1;
  if (u < 0.87) return 2;
  return 3;
}

ui::Image draw_identity_picture(std::string_view node_id, std::int32_t point_count,
                                std::stop_token stop) {
  constexpr int kSize = kIdentityPictureSize;
  const IdentityFields fields = parse_identity_fields(node_id);
  const std::array<Map, 4> maps = identity_maps(fields);
  const std::array<Rgb, 4> colours = identity_map_colours(fields);

  double min_x = std::numeric_limits<double>::infinity();
  double max_x = -min_x;
  double min_y = min_x;
  double max_y = -min_x;
  const bool bounded = run_points(node_id, maps, point_count, stop, [&](double x, double y, int) {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  });
  if (!bounded) return {};
  double pad_x = 0.07 * (max_x - min_x);
  double pad_y = 0.07 * (max_y - min_y);
  if (!(pad_x > 0.001)) pad_x = 0.001;
  if (!(pad_y > 0.001)) pad_y = 0.001;
  const double x0 = min_x - pad_x;
  const double x1 = max_x + pad_x;
  const double y0 = min_y - pad_y;
  const double y1 = max_y + pad_y;
  const double k = std::min(1022.0 / (x1 - x0), 1022.0 / (y1 - y0));
  const double off_x = (kSize - (x1 - x0) * k) / 2.0;
  const double off_y = (kSize - (y1 - y0) * k) / 2.0;

  const std::size_t plane = static_cast<std::size_t>(kSize) * kSize;
  std::vector<std::uint16_t> counts(4 * plane, 0);
  const auto bump = [&](int map, long p, long q) {
    if (p < 0 || q < 0 || p >= kSize || q >= kSize) return;
    std::uint16_t& n = counts[static_cast<std::size_t>(map) * plane +
                              static_cast<std::size_t>(q) * kSize + static_cast<std::size_t>(p)];
    if (n < 65535) ++n;
  };
  const bool counted =
      run_points(node_id, maps, point_count, stop, [&](double x, double y, int map) {
        const long p = std::lround((x - x0) * k + off_x);
        const long q = std::lround((y1 - y) * k + off_y);
        bump(map, p, q);
        bump(map, p + 1, q);
        bump(map, p, q + 1);
      });
  if (!counted) return {};

  ui::Image image;
  image.width = kSize;
  image.height = kSize;
  image.pixels.assign(plane, 0);
  for (std::size_t i = 0; i < plane; ++i) {
    double r = 0, g = 0, b = 0, a = 0;
    bool reached = false;
    for (int l = 0; l < 4; ++l) {
      const std::uint16_t n = counts[static_cast<std::size_t>(l) * plane + i];
      if (n == 0) continue;
      reached = true;
      const double w = 1.0 - std::exp(-0.68 * n);
      r += w * colours[l].red;
      g += w * colours[l].green;
      b += w * colours[l].blue;
      a += 0.86 * w;
    }
    if (!reached) continue;
    const auto tone = [](double v, double power) {
      return std::clamp(static_cast<int>(std::lround(std::pow(std::min(v, 1.0), power) * 255.0)),
                        0, 255);
    };
    image.pixels[i] = ui::argb(static_cast<std::uint8_t>(tone(a, 0.86)),
                               static_cast<std::uint8_t>(tone(r / 255.0, 0.82)),
                               static_cast<std::uint8_t>(tone(g / 255.0, 0.82)),
                               static_cast<std::uint8_t>(tone(b / 255.0, 0.82)));
  }
  return image;
}

// An average over each target pixel's source block, weighted by alpha (a
// high-quality reduction for the whole-number factor 1024 / 128).
ui::Image scale_identity_picture(const ui::Image& picture, int size) {
  ui::Image out;
  if (picture.empty() || size <= 0) return out;
  out.width = size;
  out.height = size;
  out.pixels.assign(static_cast<std::size_t>(size) * size, 0);
  for (int ty = 0; ty < size; ++ty) {
    const int sy0 = ty * picture.height / size;
    const int sy1 = std::max(sy0 + 1, (ty + 1) * picture.height / size);
    for (int tx = 0; tx < size; ++tx) {
      const int sx0 = tx * picture.width / size;
      const int sx1 = std::max(sx0 + 1, (tx + 1) * picture.width / size);
      std::uint64_t sa = 0, sr = 0, sg = 0, sb = 0, n = 0;
      for (int y = sy0; y < sy1; ++y) {
        for (int x = sx0; x < sx1; ++x) {
          const std::uint32_t p = picture.pixel(x, y);
          const std::uint32_t alpha = p >> 24;
          sa += alpha;
          sr += alpha * ((p >> 16) & 0xff);
          sg += alpha * ((p >> 8) & 0xff);
          sb += alpha * (p & 0xff);
          ++n;
        }
      }
      if (sa == 0) continue;
      const auto div = [](std::uint64_t v, std::uint64_t d) {
        return static_cast<std::uint8_t>((v + d / 2) / d);
      };
      out.pixels[static_cast<std::size_t>(ty) * size + tx] =
          ui::argb(div(sa, n), div(sr, sa), div(sg, sa), div(sb, sa));
    }
  }
  return out;
}

ui::Image picture_on_white(const ui::Image& picture, int size) {
  ui::Image out = scale_identity_picture(picture, size);
  for (std::uint32_t& p : out.pixels) {
    const std::uint32_t a = p >> 24;
    const auto over = [a](std::uint32_t c) {
      return static_cast<std::uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
    };
    p = ui::argb(255, over((p >> 16) & 0xff), over((p >> 8) & 0xff), over(p & 0xff));
  }
  return out;
}

bool build_identity_picture(std::string_view node_id, std::int32_t point_count,
                            const std::filesystem::path& png_path,
                            const std::filesystem::path& preview_path, std::stop_token stop) {
  const ui::Image picture = draw_identity_picture(node_id, point_count, std::move(stop));
  if (picture.empty() || !write_png_replacing(picture, png_path)) return false;
  return write_png_replacing(scale_identity_picture(picture, kIdentityPreviewSize), preview_path);
}

IdentityPictureCheck check_identity_picture(const std::filesystem::path& dir,
                                            std::string_view node_id, std::uint64_t log_size,
                                            bool simulated, bool force) {
  IdentityPictureCheck check;
  IdentityPictureState& result = check.state;
  result.node_id = std::string(node_id);
  result.log_size = log_size;
  if (!is_node_id(node_id)) {
    result.error = "node_id must contain 32 hexadecimal characters";
    return check;
  }
  const std::string base = simulated ? "picture_identity_simulated" : "picture_identity";
  result.png_path = dir / (base + ".png");
  result.preview_path = dir / (base + "_preview.png");
  result.point_count = identity_point_count(log_size);
  check.needs_drawing = true;
  std::error_code ec;
  if (force || !std::filesystem::exists(result.png_path, ec) ||
      !std::filesystem::exists(result.preview_path, ec)) {
    return check;
  }
  std::ifstream cache(cache_path_of(result), std::ios::binary);
  std::string tag, id;
  std::uint64_t size = 0;
  std::int32_t points = 0;
  if (!(cache >> tag >> id >> size >> points) || tag != kIdentityCacheTag || id != node_id) {
    return check;
  }
  check.has_stored_picture = true;
  if (size == log_size) {
    result.ok = true;
    result.point_count = points;
    check.needs_drawing = false;
  } else if (points == result.point_count) {
    // The drawing depends on the id and the point count alone: files drawn
    // for another log size of the same count are these bits already.
    write_identity_cache(cache_path_of(result), node_id, log_size, points);
    result.ok = true;
    check.needs_drawing = false;
  }
  return check;
}

IdentityPictureState draw_identity_files(IdentityPictureState state, std::stop_token stop) {
  if (!build_identity_picture(state.node_id, state.point_count, state.png_path, state.preview_path,
                              std::move(stop))) {
    state.error = "PNG rendering failed";
    return state;
  }
  write_identity_cache(cache_path_of(state), state.node_id, state.log_size, state.point_count);
  state.ok = true;
  return state;
}

IdentityPictureState render_identity_picture(const std::filesystem::path& dir,
                                             std::string_view node_id, std::uint64_t log_size,
                                             bool simulated, bool force) {
  IdentityPictureCheck check = check_identity_picture(dir, node_id, log_size, simulated, force);
  if (!check.needs_drawing) return check.state;
  return draw_identity_files(std::move(check.state));
}

}  // namespace node
