#pragma once
// An X display of a test's own: an Xvfb server started with the display
// number it picks itself (and a window manager on it when asked for), ended
// with the object. The windows a test opens there are real: mapped by the
// server, drawn, and read back from it.

#include <optional>
#include <string>

#include "platform/proc/proc.h"

struct _XDisplay;  // Xlib's Display

namespace tests {

struct XScreen {
  int width = 1920;
  int height = 1080;
  // A window manager (openbox) on the display, which frames the windows
  // (title bar and borders) and places them as a desktop does.
  bool window_manager = false;
  // A panel along the bottom edge this many pixels high: a dock window
  // whose strut the window manager keeps free of other windows, so the
  // screen's available area ends above it. 0: none.
  int bottom_panel = 0;
};

class XDisplay {
 public:
  // Starts Xvfb (a screen of `screen`'s size in 24-bit colour, no TCP),
  // and the window manager when asked for, and waits until they take
  // clients. Throws std::runtime_error when it cannot.
  explicit XDisplay(const XScreen& screen = {});
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":<number>", for DISPLAY.
  const std::string& name() const { return name_; }

 private:
  // Maps the panel and waits until the window manager's work area leaves
  // it free.
  void map_bottom_panel(const XScreen& screen);

  std::optional<platform::proc::ChildProcess> server_;
  std::optional<platform::proc::ChildProcess> window_manager_;
  std::string name_;
  // The connection that holds the panel window.
  ::_XDisplay* panel_connection_ = nullptr;
};

// Whether a top-level window titled `title` is viewable on `display` and
// its size: "<width>x<height>" as xwininfo reports it, empty when none is.
std::string viewable_window_size(const std::string& display, const std::string& title);

// Where a viewable top-level window lies on the screen, in pixels; `id` is
// its X window (for QScreen::grabWindow).
struct WindowPlace {
  unsigned long id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// The viewable window titled `title` on `display`; nullopt when none is.
std::optional<WindowPlace> viewable_window_place(const std::string& display,
                                                 const std::string& title);

// A rectangle of the screen in the server's pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool contains(const ScreenRect& other) const {
    return other.x >= x && other.y >= y && other.x + other.width <= x + width &&
           other.y + other.height <= y + height;
  }
};

// The screen's area less the panels, as the window manager announces it
// (_NET_WORKAREA of the first desktop); without one, the whole screen.
std::optional<ScreenRect> work_area(const std::string& display);

// Where the viewable window titled `title` lies with the frame the window
// manager gave it (_NET_FRAME_EXTENTS; none without one).
std::optional<ScreenRect> framed_window_place(const std::string& display, const std::string& title);

// Asks the viewable window titled `title` on `display` to close, as a
// window manager does for its close button (WM_DELETE_WINDOW). False when
// no such window is there.
bool request_window_close(const std::string& display, const std::string& title);

enum class XButton { left = 1, right = 3 };

// Real input on `display` through the XTest extension, as a person's mouse
// gives it: the pointer moves to (`x`, `y`) on the screen, then `button`
// goes down and up `clicks` times in a row (2: a double click). False when
// the display or the extension cannot be had.
bool send_click(const std::string& display, int x, int y, XButton button, int clicks = 1);

}  // namespace tests
