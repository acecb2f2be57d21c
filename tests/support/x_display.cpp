// Xvfb (with openbox when asked for) for the display tests, and a look at
// its windows through xwininfo.

#include "tests/support/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/time_scale.h"

namespace tests {
namespace {

constexpr auto kStartTime = std::chrono::seconds(20);

// Property `name` of `window` where it is of `type`: its bytes (8-bit
// items) and its 32-bit items (as Xlib gives them, longs), at most
// `most` items; nullopt without it.
struct PropertyValue {
  std::string bytes;
  std::vector<long> items;
};

std::optional<PropertyValue> read_property(Display* display, Window window, const char* name,
                                           Atom type, long most) {
  const Atom property = XInternAtom(display, name, False);
  Atom found_type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<PropertyValue> value;
  if (XGetWindowProperty(display, window, property, 0, most, False, type, &found_type, &format,
                         &count, &after, &data) == Success &&
      found_type == type && data != nullptr) {
    value.emplace();
    if (format == 8) value->bytes.assign(reinterpret_cast<const char*>(data), count);
    if (format == 32) {
      const auto* longs = reinterpret_cast<const long*>(data);
      value->items.assign(longs, longs + count);
    }
  }
  if (data != nullptr) XFree(data);
  return value;
}

// The first `count` CARDINALs of property `name` of `window`; empty when
// it has fewer.
std::vector<long> cardinals(Display* display, Window window, const char* name,
                            unsigned long count) {
  const std::optional<PropertyValue> value =
      read_property(display, window, name, XA_CARDINAL, static_cast<long>(count));
  if (!value || value->items.size() < count) return {};
  return value->items;
}

// The title of `window`: its _NET_WM_NAME (UTF-8), else its WM_NAME;
// nullopt when it has neither.
std::optional<std::string> window_title(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (const std::optional<PropertyValue> title =
          read_property(display, window, "_NET_WM_NAME", utf8, 1024)) {
    return title->bytes;
  }
  char* name = nullptr;
  std::optional<std::string> title;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = std::string(name);
    XFree(name);
  }
  return title;
}

// The viewable window below `window` (itself included) titled `title`; 0
// when there is none.
Window find_viewable(Display* display, Window window, const std::string& title) {
  if (const std::optional<std::string> name = window_title(display, window)) {
    const bool is_it = title == *name;
    XWindowAttributes attributes;
    if (is_it && XGetWindowAttributes(display, window, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      return window;
    }
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    found = find_viewable(display, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::string run_xwininfo(const std::string& display, const std::vector<std::string>& arguments) {
  platform::proc::SpawnOptions options;
  options.argv = {"xwininfo", "-display", display};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.search_path = true;
  options.stdout_target.mode = platform::proc::Output::pipe;
  options.stderr_target.mode = platform::proc::Output::discard;
  std::optional<platform::proc::ChildProcess> child = platform::proc::ChildProcess::spawn(options);
  if (!child) return {};
  (void)child->wait(scaled(std::chrono::seconds(10)));
  return child->take_stdout();
}

// Whether a window manager announced itself on the root window of `display`
// and has finished its start: it says where windows go (a panel mapped
// before that gets no room).
bool has_window_manager(const std::string& display) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return false;
  const Window root = DefaultRootWindow(connection);
  const std::optional<PropertyValue> check =
      read_property(connection, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1);
  const bool started =
      check && check->items.size() == 1 && !cardinals(connection, root, "_NET_WORKAREA", 4).empty();
  XCloseDisplay(connection);
  return started;
}

ScreenRect screen_work_area(Display* display) {
  const Window root = DefaultRootWindow(display);
  const std::vector<long> area = cardinals(display, root, "_NET_WORKAREA", 4);
  if (area.size() == 4) {
    return ScreenRect{static_cast<int>(area[0]), static_cast<int>(area[1]),
                      static_cast<int>(area[2]), static_cast<int>(area[3])};
  }
  return ScreenRect{0, 0, DisplayWidth(display, DefaultScreen(display)),
                    DisplayHeight(display, DefaultScreen(display))};
}

}  // namespace

XDisplay::XDisplay(const XScreen& screen) {
  platform::proc::SpawnOptions options;
  // The server writes its display number on standard output once it
  // listens.
  const std::string size =
      std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
  options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp", "-noreset"};
  options.search_path = true;
  options.stdout_target.mode = platform::proc::Output::pipe;
  options.stderr_target.mode = platform::proc::Output::discard;
  std::string error;
  server_ = platform::proc::ChildProcess::spawn(options, &error);
  if (!server_) throw std::runtime_error("cannot start Xvfb: " + error);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + scaled(kStartTime);
  while (number.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !server_->is_running()) {
      throw std::runtime_error("Xvfb did not report its display");
    }
    server_->read_output(std::chrono::milliseconds(100));
    number += server_->take_stdout();
  }
  name_ = ":" + number.substr(0, number.find('\n'));
  if (!screen.window_manager) return;
  platform::proc::SpawnOptions manager;
  manager.argv = {"openbox", "--sm-disable"};
  manager.search_path = true;
  manager.extra_environment = {"DISPLAY=" + name_};
  manager.stdout_target.mode = platform::proc::Output::discard;
  manager.stderr_target.mode = platform::proc::Output::discard;
  window_manager_ = platform::proc::ChildProcess::spawn(manager, &error);
  if (!window_manager_) throw std::runtime_error("cannot start openbox: " + error);
  while (!has_window_manager(name_)) {
    if (std::chrono::steady_clock::now() > deadline || !window_manager_->is_running()) {
      throw std::runtime_error("openbox did not take the display");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (screen.bottom_panel > 0) map_bottom_panel(screen);
}

void XDisplay::map_bottom_panel(const XScreen& screen) {
  Display* connection = XOpenDisplay(name_.c_str());
  if (connection == nullptr) throw std::runtime_error("cannot open the display for the panel");
  panel_connection_ = connection;
  const int height = screen.bottom_panel;
  XSetWindowAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.background_pixel = 0x404850;
  const Window panel =
      XCreateWindow(connection, DefaultRootWindow(connection), 0, screen.height - height,
                    static_cast<unsigned>(screen.width), static_cast<unsigned>(height), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
  XStoreName(connection, panel, "panel");
  // Where it asks to be, not where the window manager would place it.
  XSizeHints hints;
  std::memset(&hints, 0, sizeof hints);
  hints.flags = USPosition | PPosition | USSize | PSize;
  hints.x = 0;
  hints.y = screen.height - height;
  hints.width = screen.width;
  hints.height = height;
  XSetWMNormalHints(connection, panel, &hints);
  const Atom dock = XInternAtom(connection, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(connection, panel, XInternAtom(connection, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
  // Left, right, top and bottom, then each side's extent along its edge.
  const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen.width - 1};
  XChangeProperty(connection, panel, XInternAtom(connection, "_NET_WM_STRUT_PARTIAL", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut),
                  12);
  XChangeProperty(connection, panel, XInternAtom(connection, "_NET_WM_STRUT", False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
  const auto deadline = std::chrono::steady_clock::now() + scaled(kStartTime);
  // A window manager still starting may take the panel without its strut;
  // mapped again, it is taken anew.
  while (true) {
    XMapWindow(connection, panel);
    XSync(connection, False);
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (screen_work_area(connection).height > screen.height - height &&
           std::chrono::steady_clock::now() < again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (screen_work_area(connection).height <= screen.height - height) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the window manager keeps no room for the panel");
    }
    XUnmapWindow(connection, panel);
    XSync(connection, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

XDisplay::~XDisplay() {
  if (panel_connection_ != nullptr) XCloseDisplay(panel_connection_);
  if (window_manager_) {
    (void)window_manager_->terminate();
    if (!window_manager_->wait(scaled(std::chrono::seconds(5)))) (void)window_manager_->kill();
  }
  if (!server_) return;
  (void)server_->terminate();
  if (!server_->wait(scaled(std::chrono::seconds(5)))) (void)server_->kill();
}

std::string viewable_window_size(const std::string& display, const std::string& title) {
  const std::string tree = run_xwininfo(display, {"-root", "-tree"});
  std::istringstream lines(tree);
  std::string line;
  const std::string quoted = "\"" + title + "\"";
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(quoted);
    if (at == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    const std::string info = run_xwininfo(display, {"-id", id});
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    const auto value = [&info](const std::string& key) {
      const std::size_t k = info.find(key);
      if (k == std::string::npos) return std::string();
      std::istringstream rest(info.substr(k + key.size()));
      std::string v;
      rest >> v;
      return v;
    };
    return value("Width:") + "x" + value("Height:");
  }
  return {};
}

std::optional<WindowPlace> viewable_window_place(const std::string& display,
                                                 const std::string& title) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return std::nullopt;
  std::optional<WindowPlace> place;
  const Window root = DefaultRootWindow(connection);
  const Window window = find_viewable(connection, root, title);
  XWindowAttributes attributes;
  Window child = 0;
  int x = 0;
  int y = 0;
  if (window != 0 && XGetWindowAttributes(connection, window, &attributes) != 0 &&
      XTranslateCoordinates(connection, window, root, 0, 0, &x, &y, &child) != 0) {
    place = WindowPlace{window, x, y, attributes.width, attributes.height};
  }
  XCloseDisplay(connection);
  return place;
}

std::optional<ScreenRect> work_area(const std::string& display) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return std::nullopt;
  const ScreenRect area = screen_work_area(connection);
  XCloseDisplay(connection);
  return area;
}

std::optional<ScreenRect> framed_window_place(const std::string& display,
                                              const std::string& title) {
  const std::optional<WindowPlace> place = viewable_window_place(display, title);
  if (!place) return std::nullopt;
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return std::nullopt;
  ScreenRect framed{place->x, place->y, place->width, place->height};
  // Left, right, top and bottom.
  const std::vector<long> extents = cardinals(connection, place->id, "_NET_FRAME_EXTENTS", 4);
  if (extents.size() == 4) {
    framed.x -= static_cast<int>(extents[0]);
    framed.y -= static_cast<int>(extents[2]);
    framed.width += static_cast<int>(extents[0] + extents[1]);
    framed.height += static_cast<int>(extents[2] + extents[3]);
  }
  XCloseDisplay(connection);
  return framed;
}

bool request_window_close(const std::string& display, const std::string& title) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return false;
  const Window window = find_viewable(connection, DefaultRootWindow(connection), title);
  if (window != 0) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(connection, window, False, NoEventMask, &event);
    XSync(connection, False);
  }
  XCloseDisplay(connection);
  return window != 0;
}

bool send_click(const std::string& display, int x, int y, XButton button, int clicks) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return false;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  const bool has_xtest =
      XTestQueryExtension(connection, &event_base, &error_base, &major, &minor) != 0;
  if (has_xtest) {
    XTestFakeMotionEvent(connection, -1, x, y, CurrentTime);
    for (int i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(connection, static_cast<unsigned>(button), True, CurrentTime);
      XTestFakeButtonEvent(connection, static_cast<unsigned>(button), False, CurrentTime);
    }
    XSync(connection, False);
  }
  XCloseDisplay(connection);
  return has_xtest;
}

}  // namespace tests
