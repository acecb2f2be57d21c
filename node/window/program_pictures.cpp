// The Programs page's pictures: a few filled shapes, each pixel covered by
// 4 x 4 samples, laid one over the other on white.

#include "node/window/program_pictures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace node {
namespace {

namespace ui = platform::ui;

constexpr int kSamples = 4;

struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
};

struct Point {
  double x = 0;
  double y = 0;
};

// Whether a point of the picture (pixel units, y down) lies in a shape.
using Shape = std::function<bool(double x, double y)>;

class Canvas {
 public:
  Canvas() : pixels_(kProgramPictureSize * kProgramPictureSize, Colour{255, 255, 255}) {}

  // Lays `colour` over every pixel as far as `shape` covers it.
  void fill(const Shape& shape, Colour colour) {
    for (int py = 0; py < kProgramPictureSize; ++py) {
      for (int px = 0; px < kProgramPictureSize; ++px) {
        int inside = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            inside += shape(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples) ? 1 : 0;
          }
        }
        if (inside == 0) continue;
        const double cover = static_cast<double>(inside) / (kSamples * kSamples);
        Colour& p = pixels_[static_cast<std::size_t>(py * kProgramPictureSize + px)];
        p.red += (colour.red - p.red) * cover;
        p.green += (colour.green - p.green) * cover;
        p.blue += (colour.blue - p.blue) * cover;
      }
    }
  }

  ui::Image image() const {
    ui::Image out;
    out.width = kProgramPictureSize;
    out.height = kProgramPictureSize;
    for (const Colour& p : pixels_) {
      const auto channel = [](double v) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      };
      out.pixels.push_back(ui::argb(255, channel(p.red), channel(p.green), channel(p.blue)));
    }
    return out;
  }

 private:
  std::vector<Colour> pixels_;
};

// Even-odd rule over the polygon's edges.
Shape polygon(std::vector<Point> corners) {
  return [corners = std::move(corners)](double x, double y) {
    bool inside = false;
    for (std::size_t i = 0, j = corners.size() - 1; i < corners.size(); j = i++) {
      const Point& a = corners[i];
      const Point& b = corners[j];
      if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) {
        inside = !inside;
      }
    }
    return inside;
  };
}

Shape rectangle(double left, double top, double right, double bottom) {
  return [=](double x, double y) { return x >= left && x < right && y >= top && y < bottom; };
}

Shape disc(double cx, double cy, double radius) {
  return [=](double x, double y) { return std::hypot(x - cx, y - cy) <= radius; };
}

// The part of a ring between two angles (degrees, 0 to the right, counter
// clockwise as seen on the picture).
Shape arc(double cx, double cy, double inner, double outer, double from, double to) {
  return [=](double x, double y) {
    const double distance = std::hypot(x - cx, y - cy);
    if (distance < inner || distance > outer) return false;
    double angle = std::atan2(cy - y, x - cx) * 180.0 / std::numbers::pi;
    if (angle < 0) angle += 360.0;
    return from <= to ? angle >= from && angle <= to : angle >= from || angle <= to;
  };
}

// A lighthouse on a rock with its lamp lit and waves on both sides.
ui::Image lighthouse(Colour waves) {
  Canvas canvas;
  const Colour red{200, 40, 40};
  const Colour white{255, 255, 255};
  const Colour dark{60, 60, 70};
  const Colour lamp{255, 200, 40};
  for (int side = 0; side < 2; ++side) {
    const double from = side == 0 ? 330 : 150;
    const double to = side == 0 ? 30 : 210;
    canvas.fill(arc(15, 9, 6.5, 8.3, from, to), waves);
    canvas.fill(arc(15, 9, 10.5, 12.3, from, to), waves);
  }
  canvas.fill(polygon({{7, 29}, {23, 29}, {20, 26}, {10, 26}}), dark);
  canvas.fill(polygon({{11, 26}, {19, 26}, {17.6, 12}, {12.4, 12}}), red);
  canvas.fill(polygon({{11.6, 21.5}, {18.4, 21.5}, {18.0, 18.5}, {12.0, 18.5}}), white);
  canvas.fill(polygon({{12.3, 15.8}, {17.7, 15.8}, {17.5, 14.2}, {12.5, 14.2}}), white);
  canvas.fill(rectangle(11.5, 10.5, 18.5, 12), dark);
  canvas.fill(disc(15, 8.5, 2.4), lamp);
  canvas.fill(polygon({{12, 6.5}, {18, 6.5}, {15, 3.5}}), dark);
  return canvas.image();
}

// A tunnel mouth in a hill, a road through it and an arrow along the road.
ui::Image tunnel() {
  Canvas canvas;
  const Colour hill{96, 150, 80};
  const Colour mouth{45, 45, 55};
  const Colour road{130, 130, 140};
  const Colour arrow{105, 68, 190};
  canvas.fill(arc(15, 27, 0, 14, 0, 180), hill);
  canvas.fill(rectangle(1, 26, 29, 29), hill);
  canvas.fill(arc(15, 27, 0, 8.5, 0, 180), mouth);
  canvas.fill(rectangle(6.5, 26, 23.5, 28), mouth);
  canvas.fill(polygon({{11, 29}, {19, 29}, {16.5, 20}, {13.5, 20}}), road);
  canvas.fill(polygon({{2, 13}, {20, 13}, {20, 10}, {27, 15}, {20, 20}, {20, 17}, {2, 17}}), arrow);
  return canvas.image();
}

}  // namespace

ui::Image program_picture(int resource) {
  switch (resource) {
    case kBluetoothPicture:
      return lighthouse(Colour{0, 110, 210});
    case kLanPicture:
      return lighthouse(Colour{30, 160, 80});
    case kRelayPicture:
      return tunnel();
    default:
      return {};
  }
}

}  // namespace node
