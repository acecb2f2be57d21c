// Image files through Qt's readers and writers; works without a running
// application.

#include "platform/ui/image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>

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

std::optional<Image> read_from(QImageReader& reader, std::string* error) {
  reader.setAllocationLimit(kImageAllocationLimitMiB);
  QImage image;
  if (!reader.read(&image) || image.isNull()) {
    if (error != nullptr) *error = "cannot read image: " + reader.errorString().toStdString();
    return std::nullopt;
  }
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

}  // namespace platform::ui
