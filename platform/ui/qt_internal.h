#pragma once
// Conversions between our pictures and Qt's, shared by the files of this
// folder only.

#include <QImage>
#include <memory>
#include <string>

#include "platform/ui/image.h"
#include "platform/ui/link_channel.h"

namespace platform::ui {

Image image_from_qt(const QImage& source);
QImage image_to_qt(const Image& image);

// Listens on link_channel_path(name); null when the socket cannot be made.
std::unique_ptr<LinkChannel> listen_link_socket(const std::string& name, LinkHandler handler);

}  // namespace platform::ui
