#pragma once
// The window layer over Qt 6 Widgets: controls at absolute positions (no
// layouts), modal dialogs that block inside the handler, the Fusion style
// and the program's default font "Segoe UI" mapped to Liberation Sans (else
// DejaVu Sans or Noto Sans; fonts with Cyrillic), drawn with the em square
// that Segoe UI has in a cell of the given height. SIGTERM and SIGINT
// reach the terminate handler on the event loop's thread.

#include <filesystem>
#include <memory>

#include "platform/ui/ui.h"

class QLabel;
class QRect;

namespace platform::ui {

// Null when a Qt application already exists in this process or the
// display cannot be opened. `argc` must outlive the backend.
std::unique_ptr<Backend> make_qt_backend(int& argc, char** argv);

// For tests, before make_qt_backend: the offscreen platform with a
// 1920 x 1080 screen, scale 1, no high-DPI scaling, TZ=UTC, and HOME and the
// XDG folders inside `home` (created; the runtime folder with mode 0700).
void pin_test_environment(const std::filesystem::path& home);

// For tests that read the widgets on a display: a window's top-level
// widget carries the property "kiv_window" (the address of its Window as
// quintptr), and each control's widget "kiv_control_key", "kiv_control_id"
// and "kiv_control_kind" (the ControlKind as int). The client area is the
// widget of the QScrollArea that is the top-level widget's central widget.

// Where a label draws its text: its contents less margin and indent. The
// layer fits captions to it; display tests measure text against it.
QRect label_text_box(const QLabel* label);

// For tests: the folder for screenshots, "screenshots" beside the build's
// program folder KIV_BIN_DIR (else in the current folder); created.
std::filesystem::path test_screenshot_dir();

}  // namespace platform::ui
