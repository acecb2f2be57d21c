// The recording backend: window state in maps, dialogs from scripts.

#include "platform/ui/recording_ui.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace platform::ui {

// ---- RecordingPainter ----

namespace {

PaintOp paint_op(PaintOp::Kind kind, const Rect& rect, Color color = {}, int width = 0) {
  PaintOp op;
  op.kind = kind;
  op.rect = rect;
  op.color = color;
  op.width = width;
  return op;
}

// `text` as an edit of `spec` holds it: its first max_length characters
// (code points), never half of one.
std::string held_to_limit(const ControlSpec& spec, std::string_view text) {
  if (spec.kind != ControlKind::edit || spec.max_length <= 0) return std::string(text);
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == spec.max_length) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

}  // namespace

void RecordingPainter::fill(const Rect& rect, Color color) {
  ops.push_back(paint_op(PaintOp::Kind::fill, rect, color));
}

void RecordingPainter::frame(const Rect& rect, Color color, int width) {
  ops.push_back(paint_op(PaintOp::Kind::frame, rect, color, width));
}

void RecordingPainter::line(int x1, int y1, int x2, int y2, Color color, int width) {
  ops.push_back(paint_op(PaintOp::Kind::line, Rect{x1, y1, x2, y2}, color, width));
}

void RecordingPainter::text(const Rect& rect, std::string_view text, Color color, TextAlign align,
                            const std::optional<Font>&) {
  PaintOp op = paint_op(PaintOp::Kind::text, rect, color);
  op.text = std::string(text);
  op.align = align;
  ops.push_back(std::move(op));
}

void RecordingPainter::focus_rect(const Rect& rect) {
  ops.push_back(paint_op(PaintOp::Kind::focus_rect, rect));
}

void RecordingPainter::button_frame(const Rect& rect, bool pressed) {
  ops.push_back(paint_op(PaintOp::Kind::button_frame, rect, Color{}, pressed ? 1 : 0));
}

int RecordingPainter::wrapped_text_height(std::string_view text, int width,
                                          const std::optional<Font>&) {
  const int per_line = std::max(1, width / 7);
  const int chars = static_cast<int>(text.size());
  return 16 * std::max(1, (chars + per_line - 1) / per_line);
}

// ---- RecordingWindow ----

RecordingWindow::RecordingWindow(RecordingBackend& backend, WindowSpec spec,
                                 WindowHandlers handlers)
    : backend_(backend), spec_(std::move(spec)), handlers_(std::move(handlers)) {}

RecordingWindow::~RecordingWindow() { backend_.forget(this); }

const RecordedControl* RecordingWindow::state(Control control) const {
  const auto found = controls_.find(control.key);
  return found == controls_.end() ? nullptr : &found->second;
}

RecordedControl* RecordingWindow::mutable_state(Control control) {
  const auto found = controls_.find(control.key);
  return found == controls_.end() ? nullptr : &found->second;
}

bool RecordingWindow::reachable(Control control) const {
  const RecordedControl* c = state(control);
  return c != nullptr && c->visible && c->enabled && !closed_ && window_enabled_;
}

Control RecordingWindow::add_control(const ControlSpec& spec) {
  const int key = next_key_++;
  RecordedControl& c = controls_[key];
  c.spec = spec;
  c.text = held_to_limit(spec, spec.text);
  c.visible = spec.visible;
  c.password = spec.password;
  c.font = spec.font;
  return Control{key};
}

Control RecordingWindow::find(int id) const {
  for (const auto& [key, c] : controls_) {
    if (c.spec.id == id) return Control{key};
  }
  return Control{};
}

std::vector<Control> RecordingWindow::find_all(int id) const {
  std::vector<Control> out;
  for (const auto& [key, c] : controls_) {
    if (c.spec.id == id) out.push_back(Control{key});
  }
  return out;
}

std::vector<Control> RecordingWindow::controls() const {
  std::vector<Control> out;
  for (const auto& [key, c] : controls_) out.push_back(Control{key});
  return out;
}

int RecordingWindow::id_of(Control control) const {
  const RecordedControl* c = state(control);
  return c ? c->spec.id : 0;
}

void RecordingWindow::destroy(Control control) {
  if (focused_ == control.key) focused_ = 0;
  controls_.erase(control.key);
}

void RecordingWindow::destroy_all() {
  controls_.clear();
  focused_ = 0;
}

void RecordingWindow::set_text(Control control, std::string_view text) {
  if (RecordedControl* c = mutable_state(control)) c->text = held_to_limit(c->spec, text);
}

std::string RecordingWindow::text(Control control) const {
  const RecordedControl* c = state(control);
  if (c == nullptr) return {};
  if (c->spec.kind == ControlKind::combo_box) {
    return c->selection >= 0 ? c->items[static_cast<std::size_t>(c->selection)] : std::string();
  }
  return c->text;
}

std::string RecordingWindow::shown_text(Control control) const {
  const RecordedControl* c = state(control);
  if (c == nullptr) return {};
  std::size_t hidden_from = std::string::npos;
  if (c->password) {
    hidden_from = 0;
  } else if (!c->spec.masked_after.empty() && c->text.starts_with(c->spec.masked_after)) {
    hidden_from = c->spec.masked_after.size();
  }
  if (hidden_from == std::string::npos) return c->text;
  std::string shown = c->text.substr(0, hidden_from);
  for (std::size_t i = hidden_from; i < c->text.size(); ++i) {
    // One dot per character: continuation bytes of UTF-8 add none.
    if ((static_cast<unsigned char>(c->text[i]) & 0xC0) != 0x80) shown += "\u25CF";
  }
  return shown;
}

void RecordingWindow::set_text_color(Control control, Color color) {
  if (RecordedControl* c = mutable_state(control)) c->text_color = color;
}

void RecordingWindow::set_enabled(Control control, bool enabled) {
  if (RecordedControl* c = mutable_state(control)) c->enabled = enabled;
}

bool RecordingWindow::is_enabled(Control control) const {
  const RecordedControl* c = state(control);
  return c != nullptr && c->enabled;
}

void RecordingWindow::set_visible(Control control, bool visible) {
  if (RecordedControl* c = mutable_state(control)) c->visible = visible;
}

bool RecordingWindow::is_visible(Control control) const {
  const RecordedControl* c = state(control);
  return c != nullptr && c->visible;
}

void RecordingWindow::set_focus(Control control) {
  if (state(control) != nullptr) focused_ = control.key;
}

bool RecordingWindow::has_focus(Control control) const {
  return control.key != 0 && focused_ == control.key && state(control) != nullptr;
}

Rect RecordingWindow::rect(Control control) const {
  const RecordedControl* c = state(control);
  return c ? c->spec.rect : Rect{};
}

void RecordingWindow::move(Control control, const Rect& rect) {
  if (RecordedControl* c = mutable_state(control)) c->spec.rect = rect;
}

void RecordingWindow::set_font(Control control, const Font& font) {
  if (RecordedControl* c = mutable_state(control)) c->font = font;
}

void RecordingWindow::redraw(Control control) {
  if (RecordedControl* c = mutable_state(control)) ++c->redraws;
}

void RecordingWindow::set_checked(Control control, bool checked) {
  if (RecordedControl* c = mutable_state(control)) c->checked = checked;
}

bool RecordingWindow::is_checked(Control control) const {
  const RecordedControl* c = state(control);
  return c != nullptr && c->checked;
}

void RecordingWindow::scroll_to_end(Control control) {
  if (RecordedControl* c = mutable_state(control)) ++c->scrolled_to_end;
}

void RecordingWindow::list_clear(Control control) {
  if (RecordedControl* c = mutable_state(control)) {
    c->items.clear();
    c->selection = -1;
    c->top_index = 0;
  }
}

int RecordingWindow::list_add(Control control, std::string_view text) {
  RecordedControl* c = mutable_state(control);
  if (c == nullptr) return -1;
  c->items.emplace_back(text);
  return static_cast<int>(c->items.size()) - 1;
}

int RecordingWindow::list_count(Control control) const {
  const RecordedControl* c = state(control);
  return c ? static_cast<int>(c->items.size()) : 0;
}

std::string RecordingWindow::list_text(Control control, int index) const {
  const RecordedControl* c = state(control);
  if (c == nullptr || index < 0 || index >= static_cast<int>(c->items.size())) return {};
  return c->items[static_cast<std::size_t>(index)];
}

int RecordingWindow::list_selection(Control control) const {
  const RecordedControl* c = state(control);
  return c ? c->selection : -1;
}

void RecordingWindow::list_select(Control control, int index) {
  RecordedControl* c = mutable_state(control);
  if (c == nullptr) return;
  c->selection = index >= 0 && index < static_cast<int>(c->items.size()) ? index : -1;
}

int RecordingWindow::list_top_index(Control control) const {
  const RecordedControl* c = state(control);
  return c ? c->top_index : 0;
}

void RecordingWindow::list_set_top_index(Control control, int index) {
  RecordedControl* c = mutable_state(control);
  if (c == nullptr || c->spec.kind != ControlKind::list_box) return;
  const int item_height = c->spec.item_height > 0 ? c->spec.item_height : 16;
  const int rows = std::max(1, c->spec.rect.height / item_height);
  const int last_top = std::max(0, static_cast<int>(c->items.size()) - rows);
  c->top_index = std::clamp(index, 0, last_top);
}

void RecordingWindow::set_scroll_range(Control control, int minimum, int maximum, int page) {
  if (RecordedControl* c = mutable_state(control)) {
    c->scroll_minimum = minimum;
    c->scroll_maximum = maximum;
    c->scroll_page = page;
    c->scroll_position = std::clamp(c->scroll_position, minimum, std::max(minimum, maximum));
  }
}

int RecordingWindow::scroll_position(Control control) const {
  const RecordedControl* c = state(control);
  return c ? c->scroll_position : 0;
}

void RecordingWindow::set_scroll_position(Control control, int position) {
  if (RecordedControl* c = mutable_state(control)) c->scroll_position = position;
}

void RecordingWindow::set_image(Control control, const Image& image) {
  if (RecordedControl* c = mutable_state(control)) c->image = image;
}

void RecordingWindow::close() {
  post([this] { request_close(); });
}

void RecordingWindow::start_timer(int timer_id, int milliseconds) {
  timers_[timer_id] = milliseconds;
}

void RecordingWindow::stop_timer(int timer_id) { timers_.erase(timer_id); }

int RecordingWindow::timer_interval(int timer_id) const {
  const auto found = timers_.find(timer_id);
  return found == timers_.end() ? 0 : found->second;
}

void RecordingWindow::post(std::function<void()> task) {
  platform::MutexLock lock(backend_.posted_mutex_);
  backend_.posted_.push_back(RecordingBackend::Posted{this, std::move(task)});
}

bool RecordingWindow::click(Control control) {
  const RecordedControl* c = state(control);
  if (!reachable(control)) return false;
  const ControlKind kind = c->spec.kind;
  const bool clickable = kind == ControlKind::push_button ||
                         kind == ControlKind::owner_drawn_button ||
                         kind == ControlKind::check_box ||
                         ((kind == ControlKind::label || kind == ControlKind::value_field ||
                           kind == ControlKind::picture) &&
                          c->spec.notify);
  if (!clickable) return false;
  if (kind == ControlKind::check_box) mutable_state(control)->checked = !c->checked;
  if (handlers_.command) handlers_.command(Command{control, c->spec.id, CommandKind::click});
  return true;
}

bool RecordingWindow::select(Control control, int index) {
  RecordedControl* c = mutable_state(control);
  if (!reachable(control) ||
      (c->spec.kind != ControlKind::list_box && c->spec.kind != ControlKind::combo_box)) {
    return false;
  }
  if (index >= static_cast<int>(c->items.size())) return false;
  const int before = c->selection;
  c->selection = index < 0 ? -1 : index;
  if (before != c->selection && handlers_.command) {
    handlers_.command(Command{control, c->spec.id, CommandKind::selection_changed});
  }
  return true;
}

bool RecordingWindow::double_click(Control control, int index) {
  const RecordedControl* c = state(control);
  if (!reachable(control) || c->spec.kind != ControlKind::list_box) return false;
  if (index < 0 || index >= static_cast<int>(c->items.size())) return false;
  const int id = c->spec.id;
  (void)select(control, index);
  if (exists(control) && handlers_.command) {
    handlers_.command(Command{control, id, CommandKind::double_click});
  }
  return true;
}

bool RecordingWindow::type(Control control, std::string_view text) {
  RecordedControl* c = mutable_state(control);
  if (!reachable(control)) return false;
  if (c->spec.kind != ControlKind::edit && c->spec.kind != ControlKind::multi_line_edit) {
    return false;
  }
  if (c->spec.read_only) return false;
  c->text = held_to_limit(c->spec, text);
  focused_ = control.key;
  return true;
}

bool RecordingWindow::press(Control control, Key key) {
  if (!reachable(control) || !handlers_.key) return false;
  return handlers_.key(KeyEvent{control, id_of(control), key});
}

bool RecordingWindow::choose_menu(int id) {
  bool known = false;
  for (const Menu& menu : spec_.menus) {
    for (const MenuItem& item : menu.items) known = known || item.id == id;
  }
  if (!known || closed_) return false;
  if (handlers_.command) handlers_.command(Command{Control{}, id, CommandKind::click});
  return true;
}

bool RecordingWindow::move_scroll_bar(Control control, int position) {
  RecordedControl* c = mutable_state(control);
  if (!reachable(control) || c->spec.kind != ControlKind::scroll_bar) return false;
  c->scroll_position =
      std::clamp(position, c->scroll_minimum, std::max(c->scroll_minimum, c->scroll_maximum));
  if (handlers_.scroll) handlers_.scroll(control, c->spec.id, c->scroll_position);
  return true;
}

bool RecordingWindow::activate_link(Control control) {
  const RecordedControl* c = state(control);
  if (!reachable(control) || c->spec.kind != ControlKind::link_label) return false;
  if (handlers_.link) handlers_.link(control, c->spec.id, c->spec.link_url);
  return true;
}

void RecordingWindow::request_close() {
  if (closed_) return;
  closed_ = true;
  timers_.clear();
  if (handlers_.destroyed) handlers_.destroyed();
}

void RecordingWindow::resize(Size client) {
  if (closed_ || !spec_.resizable) return;
  spec_.client = client;
  if (handlers_.resized) handlers_.resized(client);
}

bool RecordingWindow::tick(int timer_id) {
  if (closed_ || timers_.count(timer_id) == 0) return false;
  if (handlers_.timer) handlers_.timer(timer_id);
  return true;
}

bool RecordingWindow::draw(Control control, Painter& painter, int index, bool selected,
                           bool pressed) {
  const RecordedControl* c = state(control);
  if (c == nullptr || !handlers_.draw) return false;
  const int item_height = c->spec.item_height > 0 ? c->spec.item_height : 16;
  DrawItem item;
  item.control = control;
  item.id = c->spec.id;
  item.index = index;
  item.rect = index < 0 ? Rect{0, 0, c->spec.rect.width, c->spec.rect.height}
                        : Rect{0, item_height * index, c->spec.rect.width, item_height};
  item.selected = selected;
  item.focused = has_focus(control);
  item.pressed = pressed;
  item.disabled = !c->enabled;
  return handlers_.draw(item, painter);
}

// ---- RecordingBackend ----

RecordingBackend::~RecordingBackend() = default;

namespace {

class RecordingLinkChannel final : public LinkChannel {
 public:
  RecordingLinkChannel(std::map<std::string, LinkHandler>& listeners, std::string name)
      : listeners_(listeners), name_(std::move(name)) {}
  ~RecordingLinkChannel() override { listeners_.erase(name_); }

 private:
  std::map<std::string, LinkHandler>& listeners_;
  std::string name_;
};

}  // namespace

std::unique_ptr<LinkChannel> RecordingBackend::listen_links(const std::string& name,
                                                            LinkHandler handler) {
  if (link_listeners.contains(name)) return nullptr;
  link_listeners[name] = std::move(handler);
  return std::make_unique<RecordingLinkChannel>(link_listeners, name);
}

bool RecordingBackend::deliver_link(const std::string& name, std::uint32_t tag,
                                    std::string_view data) {
  const auto listener = link_listeners.find(name);
  return listener != link_listeners.end() && listener->second(tag, data);
}

std::unique_ptr<Window> RecordingBackend::create_window(const WindowSpec& spec,
                                                        WindowHandlers handlers) {
  if (fail_window_creation) return nullptr;
  WindowSpec placed = spec;
  if (placed.resizable) {
    // As large as the screen's area at most, no frame here.
    const Size floor = placed.minimum_client.value_or(Size{});
    placed.client.width = std::max(std::min(placed.client.width, screen_area.width), floor.width);
    placed.client.height =
        std::max(std::min(placed.client.height, screen_area.height), floor.height);
  }
  auto window = std::make_unique<RecordingWindow>(*this, placed, std::move(handlers));
  windows_.push_back(window.get());
  ++windows_created_;
  return window;
}

void RecordingBackend::forget(RecordingWindow* window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  platform::MutexLock lock(posted_mutex_);
  posted_.erase(std::remove_if(posted_.begin(), posted_.end(),
                               [window](const Posted& p) { return p.window == window; }),
                posted_.end());
}

int RecordingBackend::run() {
  if (driver_) driver_();
  run_posted();
  return quit_code_.value_or(kNoQuit);
}

void RecordingBackend::quit(int code) {
  if (!quit_code_) quit_code_ = code;
}

void RecordingBackend::run_for(int milliseconds) {
  ++run_for_calls;
  if (on_run_for) on_run_for();
  run_posted();
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void RecordingBackend::run_posted() {
  for (;;) {
    Posted next;
    {
      platform::MutexLock lock(posted_mutex_);
      if (posted_.empty()) return;
      next = std::move(posted_.front());
      posted_.pop_front();
    }
    next.task();
  }
}

void RecordingBackend::request_terminate() {
  if (terminate_handler_) terminate_handler_();
}

MessageAnswer RecordingBackend::message_box(Window* owner, const MessageBoxSpec& spec) {
  MessageAnswer answer = spec.default_answer;
  if (!message_answers.empty()) {
    answer = message_answers.front();
    message_answers.pop_front();
  }
  message_boxes.push_back(RecordedMessageBox{owner, spec, answer});
  if (on_dialog) on_dialog();
  return answer;
}

std::optional<std::string> RecordingBackend::file_dialog(Window* owner, bool save,
                                                         const FileDialogSpec& spec) {
  file_dialogs.push_back(RecordedFileDialog{owner, save, spec});
  if (file_answers.empty()) return std::nullopt;
  std::optional<std::string> answer = std::move(file_answers.front());
  file_answers.pop_front();
  return answer;
}

std::optional<std::string> RecordingBackend::prompt_text(Window* owner,
                                                         const TextPromptSpec& spec) {
  prompts.push_back(RecordedPrompt{owner, spec});
  if (on_dialog) on_dialog();
  if (prompt_answers.empty()) return std::nullopt;
  std::optional<std::string> answer = std::move(prompt_answers.front());
  prompt_answers.pop_front();
  return answer;
}

bool RecordingBackend::set_text(std::string_view text) {
  ++clipboard_writes;
  if (clipboard_fails) return false;
  clipboard_text = std::string(text);
  return true;
}

}  // namespace platform::ui
