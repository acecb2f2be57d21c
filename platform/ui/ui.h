#pragma once
// The window layer: top-level windows with numbered child controls at fixed
// client coordinates, commands by control id, owner drawing, timers, modal
// dialogs and the clipboard. Stands in for the desktop window calls; the Qt
// backend (qt_backend.h) draws real windows and the recording backend
// (recording_ui.h) keeps control state in memory for tests.
//
// Linux differences: texts are UTF-8 at this surface; a control id may be
// shared by several controls (find() gives the first, as the dialog-item
// lookup does); a rectangle frame is drawn inside its rectangle. A font's
// pixel size is the height of its character cell, as the window rectangles
// were measured; a caption (label, value field, button, check box, painted
// line) that its rectangle cannot hold is wrapped (labels) or shortened
// with an ellipsis, and then shows its whole text as tooltip: text is never
// cut off silently. A fixed client area keeps its controls inside. Where
// controls overlap, the one made first lies on top and takes the mouse,
// as the desktop's child windows do; a label or picture that reports no
// clicks (no notify, no gesture handler) lets them through to what lies
// below. A window placed by the program stays inside the screen's
// available area, moved up and left by its overhang. A window opens at its
// client size where the screen's available area (the screen less its
// panels) holds it with its frame, else as large as that area and inside
// it; a client area larger than what the window then leaves (a resizable
// one's minimum, a fixed one's size) keeps its size and its controls'
// places, and scrolls inside the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/link_channel.h"

namespace platform::ui {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
  bool contains(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  // Whether the two share a pixel (an empty rectangle shares none).
  bool intersects(const Rect& other) const {
    return width > 0 && height > 0 && other.width > 0 && other.height > 0 &&
           x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
           other.y < y + height;
  }
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Color&) const = default;
};
constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color{r, g, b}; }
inline constexpr Color kWhite = rgb(255, 255, 255);

// A family ("Segoe UI" falls back to a font with Cyrillic), the height of
// its character cell in pixels (0: the default size) and a weight (400
// normal, 700 bold).
struct Font {
  std::string family = "Segoe UI";
  int pixel_size = 0;
  int weight = 400;
  bool operator==(const Font&) const = default;
};

enum class ControlKind {
  push_button,
  owner_drawn_button,  // painted by the window's draw handler
  check_box,
  label,
  value_field,      // a label with a sunken frame, one line
  edit,             // one line
  multi_line_edit,  // lines separated by CR LF at this surface
  list_box,
  scroll_bar,
  link_label,  // shows `text` as a link to `link_url`
  picture,     // shows an image
  combo_box,   // a drop-down list; the list calls apply, a user's choice is a selection change
  table,       // a report list view: headed columns, rows of cell texts, full-row selection
};

struct ControlSpec {
  ControlKind kind = ControlKind::label;
  int id = 0;
  std::string text;
  Rect rect;
  bool visible = true;
  bool sunken = false;  // client edge
  bool notify = false;  // labels and pictures report clicks as commands
  bool tab_stop = false;
  bool read_only = false;            // edits
  bool password = false;             // edits: U+25CF for each character
  bool digits_only = false;          // edits
  // Edits: at most this many characters (code points), typed or set; a
  // character is never cut in two. 0: no limit.
  int max_length = 0;
  std::string placeholder;           // edits: grey text while empty, also while focused
  bool vertical_scroll_bar = false;  // multi-line edits and list boxes
  bool owner_drawn_items = false;    // list boxes, combo boxes' drop-down lists and tables: items (cells) painted by the draw handler
  int item_height = 0;               // owner-drawn list and combo box items, pixels; 0: the toolkit's
  bool horizontal = true;            // scroll bars
  std::string link_url;              // link labels
  std::optional<Font> font;          // none: the window's default font
  std::string tooltip;               // shown while the pointer rests on the control
  bool centered = false;             // labels and value fields: text centred both ways
  // Edits: while the text starts with this prefix, every character after it
  // shows as U+25CF (text() still gives what was typed).
  std::string masked_after;
};

// A child control of one window; the null handle (key 0) and handles of
// destroyed controls are accepted by every call and change nothing.
struct Control {
  int key = 0;
  explicit operator bool() const { return key != 0; }
  bool operator==(const Control&) const = default;
};

// Only these reach the command handler: a click (buttons, check boxes,
// menu items, notifying labels and pictures), a change of a list's
// selection by the user, and a double click on a list item.
enum class CommandKind { click, selection_changed, double_click };

struct Command {
  Control control;  // null for menu items
  int id = 0;
  CommandKind kind = CommandKind::click;
};

enum class Key { enter, escape, tab, space, other };

struct KeyEvent {
  Control control;
  int id = 0;
  Key key = Key::other;
};

// What an owner-drawn button or list item needs to paint itself; `rect`
// is where to paint, in the painter's coordinates (the button's own, or
// the list's visible area).
struct DrawItem {
  Control control;
  int id = 0;
  int index = -1;  // list item or table row; -1 for a button
  int column = -1;  // table cell; -1 elsewhere
  Rect rect;
  bool selected = false;
  bool focused = false;
  bool pressed = false;
  bool disabled = false;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// One column of a table.
struct TableColumn {
  std::string heading;
  int width = 100;  // pixels
  bool operator==(const TableColumn&) const = default;
};

enum class MouseButton { left, right };

// A mouse button released over, or double-clicked on, a table, a label, a
// value field or an edit. Tables give the cell under the pointer (row and
// column -1 beside the rows).
struct Gesture {
  Control control;
  int id = 0;
  MouseButton button = MouseButton::left;
  bool double_click = false;
  int row = -1;
  int column = -1;
  Point screen;  // the pointer, in screen coordinates
  Point at;      // the pointer, in the control's own coordinates
};

struct TextAlign {
  enum Horizontal { left, center, right };
  Horizontal horizontal = left;
  bool vertical_center = false;
  bool single_line = true;  // false: break words to the rectangle's width
};

// Draws into one owner-drawn item while the draw handler runs.
class Painter {
 public:
  virtual ~Painter() = default;
  virtual void fill(const Rect& rect, Color color) = 0;
  // An outline `width` pixels wide along the inside of `rect`, no fill.
  virtual void frame(const Rect& rect, Color color, int width) = 0;
  virtual void line(int x1, int y1, int x2, int y2, Color color, int width) = 0;
  // Text on a transparent background, clipped to `rect`.
  virtual void text(const Rect& rect, std::string_view text, Color color, TextAlign align,
                    const std::optional<Font>& font = std::nullopt) = 0;
  // The dotted rectangle that marks keyboard focus.
  virtual void focus_rect(const Rect& rect) = 0;
  // The raised (or, pressed, sunken) frame of a plain push button.
  virtual void button_frame(const Rect& rect, bool pressed) = 0;
  // Height of `text` broken to `width` pixels.
  virtual int wrapped_text_height(std::string_view text, int width,
                                  const std::optional<Font>& font = std::nullopt) = 0;
};

// Callbacks of one window, all on the window's thread. Handlers may
// destroy any control, the one whose event is being delivered included.
struct WindowHandlers {
  std::function<void(const Command& command)> command;
  // True when it painted the item; false leaves the backend's own look.
  std::function<bool(const DrawItem& item, Painter& painter)> draw;
  // A scroll bar moved by the user to `position`.
  std::function<void(Control control, int id, int position)> scroll;
  std::function<void(Control control, int id, const std::string& url)> link;
  // A key pressed in a control; true keeps it from the control.
  std::function<bool(const KeyEvent& key)> key;
  // Set: edits and tables show no context menu of their own, the gesture
  // stands in for it.
  std::function<void(const Gesture& gesture)> gesture;
  std::function<void(int timer_id)> timer;
  // The client area of a resizable window changed size.
  std::function<void(Size client)> resized;
  // The window is going away (closed by the user or by close()); its
  // controls still answer. Called once.
  std::function<void()> destroyed;
};

struct MenuItem {
  int id = 0;
  std::string text;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

class Window;

struct WindowSpec {
  std::string title;
  Size client;  // the client area (below the menu bar)
  bool resizable = false;
  // Resizable windows: the smallest client area the controls are laid out
  // in; a window smaller than that scrolls it.
  std::optional<Size> minimum_client;
  bool minimize_box = true;
  bool maximize_box = false;
  bool tool_window = false;
  Window* owner = nullptr;  // stays above its owner
  std::vector<Menu> menus;
  std::optional<Font> font;         // default font of the controls
  std::optional<Color> background;  // of the client area; none: white
  // The top-left corner of the window's frame on the screen; none: the
  // system's choice.
  std::optional<Point> position;
  // The frame's top-left corner this far right of and below the owner's;
  // takes precedence over `position`.
  std::optional<Point> offset_from_owner;
};

// One top-level window and its controls. One thread: the one that runs
// the backend's event loop (post() aside, which any thread may call).
class Window {
 public:
  virtual ~Window() = default;

  virtual Control add_control(const ControlSpec& spec) = 0;
  // The first live control with `id`, else the null handle.
  virtual Control find(int id) const = 0;
  virtual std::vector<Control> find_all(int id) const = 0;
  virtual int id_of(Control control) const = 0;
  virtual bool exists(Control control) const = 0;
  // Gone at once for every later call; the toolkit object is released
  // after the current event (handlers may destroy their own control).
  virtual void destroy(Control control) = 0;
  virtual void destroy_all() = 0;

  virtual void set_text(Control control, std::string_view text) = 0;
  virtual std::string text(Control control) const = 0;
  virtual void set_enabled(Control control, bool enabled) = 0;
  virtual bool is_enabled(Control control) const = 0;
  virtual void set_visible(Control control, bool visible) = 0;
  virtual bool is_visible(Control control) const = 0;
  virtual void set_focus(Control control) = 0;
  virtual bool has_focus(Control control) const = 0;
  virtual Rect rect(Control control) const = 0;
  virtual void move(Control control, const Rect& rect) = 0;
  virtual void set_font(Control control, const Font& font) = 0;
  // Labels, value fields and edits: the colour of their text.
  virtual void set_text_color(Control control, Color color) = 0;
  // Paints an owner-drawn control again.
  virtual void redraw(Control control) = 0;
  // Check boxes; a change from here sends no command.
  virtual void set_checked(Control control, bool checked) = 0;
  virtual bool is_checked(Control control) const = 0;

  // Edits.
  // Caret after the last character, scrolled into view.
  virtual void scroll_to_end(Control control) = 0;
  // Multi-line edits: the whole line (between line breaks) under `at`, in
  // the control's coordinates; nullopt beside the text.
  virtual std::optional<std::string> line_at(Control control, Point at) const = 0;

  // List boxes. Changing a list from here sends no command.
  virtual void list_clear(Control control) = 0;
  virtual int list_add(Control control, std::string_view text) = 0;
  virtual int list_count(Control control) const = 0;
  virtual std::string list_text(Control control, int index) const = 0;
  virtual int list_selection(Control control) const = 0;  // -1: none
  virtual void list_select(Control control, int index) = 0;
  // The item at the top of a list box's visible rows (0 when empty).
  // Setting it scrolls the list so that `index` (clamped) stands at the top
  // as far as the list can scroll; clearing a list sends it back to 0.
  virtual int list_top_index(Control control) const = 0;
  virtual void list_set_top_index(Control control, int index) = 0;

  // Scroll bars.
  virtual void set_scroll_range(Control control, int minimum, int maximum, int page) = 0;
  virtual int scroll_position(Control control) const = 0;
  virtual void set_scroll_position(Control control, int position) = 0;

  // Pictures; an empty image clears the picture.
  virtual void set_image(Control control, const Image& image) = 0;

  // Tables. Changing a table from here sends no command; a row is a list
  // of cell texts, missing cells are empty.
  virtual void table_set_columns(Control control, const std::vector<TableColumn>& columns) = 0;
  virtual void table_set_column(Control control, int column, const TableColumn& value) = 0;
  virtual std::vector<TableColumn> table_columns(Control control) const = 0;
  virtual int table_add_row(Control control, const std::vector<std::string>& cells) = 0;
  virtual int table_row_count(Control control) const = 0;
  virtual std::string table_cell(Control control, int row, int column) const = 0;
  virtual void table_set_cell(Control control, int row, int column, std::string_view text) = 0;
  virtual int table_selection(Control control) const = 0;  // -1: none
  virtual void table_select(Control control, int row) = 0;
  // A row's small picture, drawn at the start of its first cell at the
  // image's own size; an empty image removes it.
  virtual void table_set_row_image(Control control, int row, const Image& image) = 0;

  // Input to the whole window (a modal child turns its owner's off).
  virtual void set_window_enabled(bool enabled) = 0;
  virtual bool is_window_enabled() const = 0;

  virtual void set_title(std::string_view title) = 0;
  virtual std::string title() const = 0;
  virtual Size client_size() const = 0;
  virtual void show() = 0;
  virtual bool is_shown() const = 0;
  // Brings a minimised window back and to the front.
  virtual void raise() = 0;
  // Closes the window after the current event, as its close button does.
  virtual void close() = 0;
  virtual void start_timer(int timer_id, int milliseconds) = 0;
  virtual void stop_timer(int timer_id) = 0;
  // Runs `task` on the window's thread after the current event. Any
  // thread may call it while the window lives; a task still waiting when
  // the window goes is dropped.
  virtual void post(std::function<void()> task) = 0;
  // The client area as it is painted now.
  virtual Image grab() = 0;
};

enum class MessageIcon { none, information, warning, error, question };
enum class MessageButtons { ok, ok_cancel, yes_no, yes_no_cancel };
enum class MessageAnswer { ok, cancel, yes, no };

struct MessageBoxSpec {
  std::string text;
  std::string title;
  MessageIcon icon = MessageIcon::none;
  MessageButtons buttons = MessageButtons::ok;
  MessageAnswer default_answer = MessageAnswer::ok;
};

struct FileFilter {
  std::string name;                   // "All files"
  std::vector<std::string> patterns;  // "*.*"
};

struct FileDialogSpec {
  std::string title;
  std::vector<FileFilter> filters;
  std::string initial_path;
};

// A modal dialog that asks for one text: a caption, a prompt line, an edit
// (hidden characters when `hidden`), OK as the default button and Cancel.
struct TextPromptSpec {
  std::string title;
  std::string prompt;
  bool hidden = true;
};

// Modal dialogs; each returns when the user has answered. The current
// handler waits, timers and other events go on meanwhile.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual MessageAnswer message_box(Window* owner, const MessageBoxSpec& spec) = 0;
  // The chosen path; nullopt when cancelled.
  virtual std::optional<std::string> open_file(Window* owner, const FileDialogSpec& spec) = 0;
  virtual std::optional<std::string> save_file(Window* owner, const FileDialogSpec& spec) = 0;
  // The entered text (possibly empty) on OK; nullopt on Cancel or when the
  // dialog cannot be shown. A hidden text is wiped from the toolkit's
  // buffers before return; the caller wipes its copy.
  virtual std::optional<std::string> prompt_text(Window* owner, const TextPromptSpec& spec) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // True when the clipboard holds `text` afterwards.
  virtual bool set_text(std::string_view text) = 0;
  virtual std::string text() = 0;
};

// The toolkit of one program: its windows, dialogs, clipboard and event
// loop. One per process, used from the thread that made it.
class Backend {
 public:
  virtual ~Backend() = default;
  // Null when the window cannot be made.
  virtual std::unique_ptr<Window> create_window(const WindowSpec& spec,
                                                WindowHandlers handlers) = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Clipboard& clipboard() = 0;
  // Takes the hand-over records of `name` (link_channel.h) until the
  // channel goes; null when it cannot listen.
  virtual std::unique_ptr<LinkChannel> listen_links(const std::string& name,
                                                    LinkHandler handler) = 0;
  // Runs the event loop until quit(); returns quit's code.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
  // Runs the event loop for about `milliseconds` and returns (at once once
  // quit() was called): a wait during which windows still paint and take
  // their close requests. Timers and commands run too, so a caller keeps
  // its own handlers from starting what it waits for.
  virtual void run_for(int milliseconds) = 0;
  // Called on the event loop's thread when the process is asked to end
  // (SIGTERM, SIGINT): a window program closes its window then.
  virtual void set_terminate_handler(std::function<void()> handler) = 0;
};

}  // namespace platform::ui
