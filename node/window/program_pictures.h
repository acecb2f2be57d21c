#pragma once
// The small pictures of the Programs page, drawn by code: a lighthouse
// sending blue (Bluetooth) or green (local network) waves, and a tunnel
// with a road running through it. Each is 30 x 30 pixels on white and the
// same bits every time.

#include "platform/ui/image.h"

namespace node {

inline constexpr int kProgramPictureSize = 30;
inline constexpr int kBluetoothPicture = 201;
inline constexpr int kLanPicture = 202;
inline constexpr int kRelayPicture = 203;

// The picture of `resource` (201, 202 or 203); empty for any other number.
platform::ui::Image program_picture(int resource);

}  // namespace node
