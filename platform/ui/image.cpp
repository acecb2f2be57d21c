// Image files through Qt's readers and writers; works without a running
// application.

#include "platform/ui/image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <utility>

#include "platform/ui/qt_internal.h"

namespace platform::ui {
Image image_from_qt(const QImage& source) {
  const QImage argb = source.convertToFormat(QImage::Format_ARGB32);
  Image image;
  image.width = argb.width();
  image.height = argb.height();
  image.pixels.resize(static_cast<std::size_t>(image.width) *
                      static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(argb.constScanLine(y));
    std::copy(row, row + image.width,
              image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * image.width);
  }
  return image;
}

QImage image_to_qt(const Image& image) {
  if (image.empty() || image.pixels.size() != static_cast<std::size_t>(image.width) *
                                                  static_cast<std::size_t>(image.height)) {
    return QImage();
  }
  QImage out(image.width, image.height, QImage::Format_ARGB32);
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
    std::copy(image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * image.width,
              image.pixels.begin() + static_cast<std::ptrdiff_t>(y + 1) * image.width, row);
  }
  return out;
}

namespace {

bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// Both sides of a picture between 1 and kMaxImageSide.
bool is_side_in_range(int width, int height, std::string* error) {
  if (width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide) return true;
  return fail(error, "image dimensions out of range");
}

// The header's size, checked against the side limits.
std::optional<ImageSize> header_size(QImageReader& reader, std::string* error) {
  if (!reader.canRead()) {
    fail(error, "cannot read image: " + reader.errorString().toStdString());
    return std::nullopt;
  }
  const QSize size = reader.size();
  if (!size.isValid()) {
    fail(error, "cannot read image: no size in its header");
    return std::nullopt;
  }
  if (!is_side_in_range(size.width(), size.height(), error)) return std::nullopt;
  return ImageSize{size.width(), size.height()};
}

std::optional<Image> read_from(QImageReader& reader, std::string* error) {
  reader.setAllocationLimit(kImageAllocationLimitMiB);
  if (!header_size(reader, error)) return std::nullopt;
  QImage image;
  if (!reader.read(&image) || image.isNull()) {
    if (error != nullptr) *error = "cannot read image: " + reader.errorString().toStdString();
    return std::nullopt;
  }
  // A GIF's header names its first frame, the picture is its whole screen.
  if (!is_side_in_range(image.width(), image.height(), error)) return std::nullopt;
  return image_from_qt(image);
}

}  // namespace

std::optional<Image> decode_image(std::span<const std::uint8_t> bytes, std::string* error) {
  QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  return read_from(reader, error);
}

std::optional<ImageSize> read_image_size(const std::string& path, std::string* error) {
  QImageReader reader(QString::fromStdString(path));
  return header_size(reader, error);
}

std::optional<Image> read_image_file(const std::string& path, std::string* error) {
  QImageReader reader(QString::fromStdString(path));
  return read_from(reader, error);
}

bool write_png_file(const Image& image, const std::string& path, std::string* error) {
  const QImage out = image_to_qt(image);
  if (out.isNull()) {
    if (error != nullptr) *error = "write " + path + ": empty image";
    return false;
  }
  QImageWriter writer(QString::fromStdString(path), "png");
  if (!writer.write(out)) {
    if (error != nullptr) *error = "write " + path + ": " + writer.errorString().toStdString();
    return false;
  }
  return true;
}

std::optional<std::string> encode_jpeg(const Image& image, int quality, std::string* error) {
  const QImage out = image_to_qt(image).convertToFormat(QImage::Format_RGB888);
  if (out.isNull()) {
    fail(error, "encode JPEG: empty image");
    return std::nullopt;
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  if (!writer.write(out)) {
    fail(error, "encode JPEG: " + writer.errorString().toStdString());
    return std::nullopt;
  }
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

Image scale_image(const Image& image, int width, int height) {
  if (width < 1 || height < 1) return {};
  const QImage source = image_to_qt(image);
  if (source.isNull()) return {};
  return image_from_qt(
      source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

Image crop_image(const Image& image, int x, int y, int width, int height) {
  if (x < 0 || y < 0 || width < 1 || height < 1 || x > image.width - width ||
      y > image.height - height) {
    return {};
  }
  return image_from_qt(image_to_qt(image).copy(x, y, width, height));
}

}  // namespace platform::ui
