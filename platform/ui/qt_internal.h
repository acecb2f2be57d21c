#pragma once
// Conversions between our pictures and Qt's, shared by the files of this
// folder only.

#include <QImage>

#include "platform/ui/image.h"

namespace platform::ui {

Image image_from_qt(const QImage& source);
QImage image_to_qt(const Image& image);

}  // namespace platform::ui
