#pragma once
// The recording backend of the window layer, for tests: controls are
// records in memory, the test acts as the user (clicks, selections, typing,
// keys, the close button), ticks timers by hand and scripts the answers of
// dialogs; paint calls are recorded. Needs no display. One thread, except
// that any thread may post to a live window (posted_ guarded by
// posted_mutex_).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/ui/ui.h"

namespace platform::ui {

// One control as the window holds it.
struct RecordedControl {
  ControlSpec spec;  // as added; spec.rect follows move()
  std::string text;
  bool enabled = true;
  bool visible = true;
  bool checked = false;
  bool password = false;
  std::optional<Font> font;
  std::optional<Color> text_color;
  std::vector<std::string> items;  // list boxes
  int selection = -1;
  int top_index = 0;  // list boxes: the first item shown (items 16 pixels high unless set)
  int scroll_minimum = 0;
  int scroll_maximum = 0;
  int scroll_page = 0;
  int scroll_position = 0;
  Image image;
  int redraws = 0;
  int scrolled_to_end = 0;  // scroll_to_end calls
  std::vector<TableColumn> columns;             // tables
  std::vector<std::vector<std::string>> rows;  // tables; selection is the row
  std::map<int, Image> row_images;              // tables, by row
};

// One paint call.
struct PaintOp {
  enum class Kind { fill, frame, line, text, focus_rect, button_frame };
  Kind kind = Kind::fill;
  Rect rect;  // for a line: x, y the start and width, height the end point
  Color color;
  int width = 0;  // frame and line width; 1 for a pressed button frame
  std::string text;
  TextAlign align;
};

class RecordingPainter final : public Painter {
 public:
  void fill(const Rect& rect, Color color) override;
  void frame(const Rect& rect, Color color, int width) override;
  void line(int x1, int y1, int x2, int y2, Color color, int width) override;
  void text(const Rect& rect, std::string_view text, Color color, TextAlign align,
            const std::optional<Font>& font) override;
  void focus_rect(const Rect& rect) override;
  void button_frame(const Rect& rect, bool pressed) override;
  // 16 pixels a line, 7 pixels a character.
  int wrapped_text_height(std::string_view text, int width,
                          const std::optional<Font>& font) override;

  std::vector<PaintOp> ops;
};

class RecordingBackend;

class RecordingWindow final : public Window {
 public:
  RecordingWindow(RecordingBackend& backend, WindowSpec spec, WindowHandlers handlers);
  ~RecordingWindow() override;

  Control add_control(const ControlSpec& spec) override;
  Control find(int id) const override;
  std::vector<Control> find_all(int id) const override;
  int id_of(Control control) const override;
  bool exists(Control control) const override { return state(control) != nullptr; }
  void destroy(Control control) override;
  void destroy_all() override;

  void set_text(Control control, std::string_view text) override;
  std::string text(Control control) const override;
  void set_enabled(Control control, bool enabled) override;
  bool is_enabled(Control control) const override;
  void set_visible(Control control, bool visible) override;
  bool is_visible(Control control) const override;
  void set_focus(Control control) override;
  bool has_focus(Control control) const override;
  Rect rect(Control control) const override;
  void move(Control control, const Rect& rect) override;
  void set_font(Control control, const Font& font) override;
  void set_text_color(Control control, Color color) override;
  void redraw(Control control) override;
  void set_checked(Control control, bool checked) override;
  bool is_checked(Control control) const override;

  void scroll_to_end(Control control) override;
  // 16 pixels a line.
  std::optional<std::string> line_at(Control control, Point at) const override;

  void list_clear(Control control) override;
  int list_add(Control control, std::string_view text) override;
  int list_count(Control control) const override;
  std::string list_text(Control control, int index) const override;
  int list_selection(Control control) const override;
  void list_select(Control control, int index) override;
  int list_top_index(Control control) const override;
  void list_set_top_index(Control control, int index) override;

  void set_scroll_range(Control control, int minimum, int maximum, int page) override;
  int scroll_position(Control control) const override;
  void set_scroll_position(Control control, int position) override;

  void set_image(Control control, const Image& image) override;

  void table_set_columns(Control control, const std::vector<TableColumn>& columns) override;
  void table_set_column(Control control, int column, const TableColumn& value) override;
  std::vector<TableColumn> table_columns(Control control) const override;
  int table_add_row(Control control, const std::vector<std::string>& cells) override;
  int table_row_count(Control control) const override;
  std::string table_cell(Control control, int row, int column) const override;
  void table_set_cell(Control control, int row, int column, std::string_view text) override;
  int table_selection(Control control) const override;
  void table_select(Control control, int row) override;
  void table_set_row_image(Control control, int row, const Image& image) override;

  void set_window_enabled(bool enabled) override { window_enabled_ = enabled; }
  bool is_window_enabled() const override { return window_enabled_; }

  void set_title(std::string_view title) override { spec_.title = std::string(title); }
  std::string title() const override { return spec_.title; }
  Size client_size() const override { return spec_.client; }
  void show() override { shown_ = true; }
  bool is_shown() const override { return shown_ && !closed_; }
  void raise() override { ++raises_; }
  void close() override;
  void start_timer(int timer_id, int milliseconds) override;
  void stop_timer(int timer_id) override;
  void post(std::function<void()> task) override;
  // An empty image: nothing is painted here.
  Image grab() override { return Image{}; }

  // ---- Acting as the user; each returns false when the control is
  // missing, hidden or disabled, as a user could not reach it then ----
  bool click(Control control);
  bool click(int id) { return click(find(id)); }
  // Selects item `index` (-1: none) and sends the selection change.
  bool select(Control control, int index);
  bool double_click(Control control, int index);
  // Replaces the text as typing would.
  bool type(Control control, std::string_view text);
  // The key handler's answer: true when it kept the key.
  bool press(Control control, Key key);
  bool choose_menu(int id);
  bool move_scroll_bar(Control control, int position);
  bool activate_link(Control control);
  // The window's close button.
  void request_close();
  // The user drags a resizable window to a new client size; not held to
  // its minimum, so a test can lay its pages out at any width.
  void resize(Size client);
  // One tick of a running timer; false when it is not running.
  bool tick(int timer_id);
  // A mouse button released over (or double-clicked on) a table cell, a
  // label, a value field or an edit; a table row is selected first. False
  // without a gesture handler or for other kinds.
  bool mouse(Control control, MouseButton button, bool double_click, int row = -1,
             int column = -1, Point screen = {}, Point at = {});
  // Runs the draw handler for one cell of an owner-drawn table.
  bool draw_cell(Control control, Painter& painter, int row, int column, bool selected = false);
  // Runs the draw handler for a control (a list item when index >= 0).
  bool draw(Control control, Painter& painter, int index = -1, bool selected = false,
            bool pressed = false);

  // ---- What the window holds ----
  const RecordedControl* state(Control control) const;
  const RecordedControl* state(int id) const { return state(find(id)); }
  std::vector<Control> controls() const;  // live ones, in creation order
  // An edit's text as the user sees it: U+25CF for each hidden character
  // (password echo, or what follows the control's masked_after prefix).
  std::string shown_text(Control control) const;
  bool has_timer(int timer_id) const { return timers_.count(timer_id) != 0; }
  int timer_interval(int timer_id) const;
  bool is_closed() const { return closed_; }
  int raises() const { return raises_; }
  const WindowSpec& spec() const { return spec_; }

 private:
  RecordedControl* mutable_state(Control control);
  bool reachable(Control control) const;

  RecordingBackend& backend_;
  WindowSpec spec_;
  WindowHandlers handlers_;
  std::map<int, RecordedControl> controls_;
  int next_key_ = 1;
  int focused_ = 0;
  std::map<int, int> timers_;
  bool shown_ = false;
  bool closed_ = false;
  bool window_enabled_ = true;
  int raises_ = 0;
};

struct RecordedMessageBox {
  const Window* owner = nullptr;
  MessageBoxSpec spec;
  MessageAnswer answer = MessageAnswer::ok;
};

struct RecordedPrompt {
  const Window* owner = nullptr;
  TextPromptSpec spec;
};

struct RecordedFileDialog {
  const Window* owner = nullptr;
  bool save = false;
  FileDialogSpec spec;
};

class RecordingBackend final : public Backend, private Dialogs, private Clipboard {
 public:
  RecordingBackend() = default;
  ~RecordingBackend() override;

  std::unique_ptr<Window> create_window(const WindowSpec& spec, WindowHandlers handlers) override;
  Dialogs& dialogs() override { return *this; }
  Clipboard& clipboard() override { return *this; }
  // Calls the driver (when set), then runs posted tasks until none is
  // left; returns quit's code, or kNoQuit when nothing called quit.
  int run() override;
  void quit(int code) override;
  // Calls on_run_for (when set) and runs the posted tasks, then sleeps
  // `milliseconds`.
  void run_for(int milliseconds) override;
  void set_terminate_handler(std::function<void()> handler) override {
    terminate_handler_ = std::move(handler);
  }

  static constexpr int kNoQuit = -1000;

  // What run() does before it drains the posted tasks.
  void set_driver(std::function<void()> driver) { driver_ = std::move(driver); }
  // Runs every posted task, also those that tasks post.
  void run_posted();
  // As a SIGTERM would.
  void request_terminate();

  // Windows still alive, oldest first.
  const std::vector<RecordingWindow*>& windows() const { return windows_; }
  RecordingWindow* last_window() const { return windows_.empty() ? nullptr : windows_.back(); }
  int windows_created() const { return windows_created_; }
  std::optional<int> quit_code() const { return quit_code_; }

  // Scripted answers, taken in order. No answer left: a message box gets
  // its default answer, a prompt and a file dialog are cancelled.
  std::deque<MessageAnswer> message_answers;
  std::deque<std::optional<std::string>> prompt_answers;
  std::deque<std::optional<std::string>> file_answers;
  // What was asked.
  std::vector<RecordedMessageBox> message_boxes;
  std::vector<RecordedPrompt> prompts;
  std::vector<RecordedFileDialog> file_dialogs;
  // Called while a message box or prompt is open (the user looks at it).
  std::function<void()> on_dialog;
  // Called at each run_for (the user looks at the windows meanwhile).
  std::function<void()> on_run_for;
  int run_for_calls = 0;

  // The hand-over: listen_links keeps its handler here (by name) while the
  // channel lives; a test delivers records through deliver_link.
  std::unique_ptr<LinkChannel> listen_links(const std::string& name,
                                            LinkHandler handler) override;
  // False when nobody listens on `name` or the listener refused.
  bool deliver_link(const std::string& name, std::uint32_t tag, std::string_view data);
  std::map<std::string, LinkHandler> link_listeners;

  // The screen's available area: a resizable window opens no larger.
  Rect screen_area{0, 0, 1920, 1080};
  bool fail_window_creation = false;
  bool clipboard_fails = false;
  std::string clipboard_text;
  int clipboard_writes = 0;

 private:
  friend class RecordingWindow;

  MessageAnswer message_box(Window* owner, const MessageBoxSpec& spec) override;
  std::optional<std::string> open_file(Window* owner, const FileDialogSpec& spec) override {
    return file_dialog(owner, false, spec);
  }
  std::optional<std::string> save_file(Window* owner, const FileDialogSpec& spec) override {
    return file_dialog(owner, true, spec);
  }
  std::optional<std::string> file_dialog(Window* owner, bool save, const FileDialogSpec& spec);
  std::optional<std::string> prompt_text(Window* owner, const TextPromptSpec& spec) override;
  bool set_text(std::string_view text) override;
  std::string text() override { return clipboard_text; }

  void forget(RecordingWindow* window);

  struct Posted {
    RecordingWindow* window = nullptr;
    std::function<void()> task;
  };
  platform::Mutex posted_mutex_;
  std::deque<Posted> posted_ GUARDED_BY(posted_mutex_);
  std::vector<RecordingWindow*> windows_;
  int windows_created_ = 0;
  std::optional<int> quit_code_;
  std::function<void()> driver_;
  std::function<void()> terminate_handler_;
};

}  // namespace platform::ui
