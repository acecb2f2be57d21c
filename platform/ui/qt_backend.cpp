// The Qt backend of the window layer.
//
// Each window is a QMainWindow whose central widget is a scroll area
// holding the client area; controls are the client area's children,
// placed with setGeometry. A control's handle is a key into the window's
// table; destroying a control removes it from the table at once and hands
// the widget to deleteLater, so a handler may destroy the control whose
// signal it is running in. Only clicks,
// selection changes made by the user and double clicks become commands:
// programmatic changes run with the widget's signals blocked.

#include "platform/ui/qt_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/ui/qt_internal.h"

namespace platform::ui {

QRect label_text_box(const QLabel* label) {
  QRect box = label->contentsRect();
  const int margin = label->margin();
  box.adjust(margin, margin, -margin, -margin);
  int indent = label->indent();
  if (indent < 0 && label->frameWidth() > 0) {
    indent = label->fontMetrics().horizontalAdvance(QChar('x')) / 2 - margin;
  }
  if (indent > 0) {
    const Qt::Alignment align =
        QStyle::visualAlignment(label->layoutDirection(), label->alignment());
    if (align & Qt::AlignLeft) box.setLeft(box.left() + indent);
    if (align & Qt::AlignRight) box.setRight(box.right() - indent);
    if (align & Qt::AlignTop) box.setTop(box.top() + indent);
    if (align & Qt::AlignBottom) box.setBottom(box.bottom() - indent);
  }
  return box;
}

namespace {

constexpr char kControlKeyProperty[] = "kiv_control_key";
// For tests that read the widgets on a display (qt_backend.h).
constexpr char kControlIdProperty[] = "kiv_control_id";
constexpr char kControlKindProperty[] = "kiv_control_kind";
constexpr char kPartRectProperty[] = "kiv_part_rect";
constexpr char kWindowProperty[] = "kiv_window";
constexpr int kDefaultFontPixels = 12;
constexpr char kPasswordStyle[] = "QLineEdit { lineedit-password-character: 9679; }";

// The widget's screen scales by a factor that is not whole (1.5): its
// pixels round against the screen's.
bool has_fractional_scale(const QWidget& widget) {
  const qreal ratio = widget.devicePixelRatioF();
  return ratio != std::floor(ratio);
}

QString to_qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string from_qt(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QRect to_qt(const Rect& r) { return QRect(r.x, r.y, r.width, r.height); }
Rect from_qt(const QRect& r) { return Rect{r.x(), r.y(), r.width(), r.height()}; }
QColor to_qt(Color c) { return QColor(c.red, c.green, c.blue); }

// The em square of a font whose character cell is `cell` pixels high, in
// the proportions of Segoe UI (2048 units of em in a cell of 2724): the
// window rectangles were made to hold text of that size.
int em_pixels(int cell) {
  return std::max(1, static_cast<int>(std::lround(cell * 2048.0 / 2724.0)));
}

QFont to_qt(const Font& font, const QFont& base) {
  QFont out(base);
  out.setFamily(to_qt(font.family));
  if (font.pixel_size > 0) out.setPixelSize(em_pixels(font.pixel_size));
  out.setWeight(static_cast<QFont::Weight>(font.weight));
  return out;
}

// Overwrites the characters of `text` in place, also in every QString that
// shares its buffer (the edit a text was read from). Static data (a
// literal set by the program) is left alone.
void wipe_shared(const QString& text) {
  if (text.isEmpty() || !text.data_ptr().isMutable()) return;
  platform::crypto::secure_zero(const_cast<QChar*>(text.constData()),
                                static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

void wipe(QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  platform::crypto::secure_zero(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

// A caption as it fits a box: the lines to show, and whether some of the
// text had to give way to an ellipsis.
struct FittedCaption {
  QString text;
  int lines = 1;
  bool is_cut = false;
};

// Breaks `text` at word boundaries (inside a word only when the word alone
// is too wide) into lines `width` pixels wide, as many as `height` holds
// (one when `may_wrap` is off); the last line shown ends in an ellipsis
// when text is left over.
FittedCaption fit_caption(const QString& text, const QFont& font, int width, int height,
                          bool may_wrap) {
  const QFontMetrics metrics(font);
  QString plain = text;
  plain.remove(QChar('\r'));
  if (!plain.contains(QChar('\n')) && metrics.horizontalAdvance(plain) <= width) {
    return FittedCaption{plain, 1, false};
  }
  width = std::max(1, width);
  const int max_lines =
      may_wrap ? std::max(1, (height + metrics.leading()) / metrics.lineSpacing()) : 1;
  QStringList shown;
  bool is_cut = false;
  const QStringList paragraphs = plain.split(QChar('\n'));
  for (qsizetype p = 0; p < paragraphs.size() && !is_cut; ++p) {
    const QString& paragraph = paragraphs[p];
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<std::pair<int, int>> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    if (lines.empty()) lines.emplace_back(0, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool is_last_room = static_cast<int>(shown.size()) + 1 == max_lines;
      const bool is_more = i + 1 < lines.size() || p + 1 < paragraphs.size();
      if (is_last_room && is_more) {
        const QString rest = paragraph.mid(lines[i].first).simplified();
        shown << metrics.elidedText(rest + QStringLiteral(" \u2026"), Qt::ElideRight, width);
        is_cut = true;
        break;
      }
      QString line_text = paragraph.mid(lines[i].first, lines[i].second);
      while (!line_text.isEmpty() && line_text.back().isSpace()) line_text.chop(1);
      if (metrics.horizontalAdvance(line_text) > width) {
        line_text = metrics.elidedText(line_text, Qt::ElideRight, width);
        is_cut = true;
      }
      shown << line_text;
    }
  }
  return FittedCaption{shown.join(QChar('\n')), static_cast<int>(shown.size()), is_cut};
}

class QtPainter final : public Painter {
 public:
  QtPainter(QPainter& painter, QWidget* widget) : painter_(painter), widget_(widget) {}

  void fill(const Rect& rect, Color color) override {
    painter_.fillRect(to_qt(rect), to_qt(color));
  }

  void frame(const Rect& rect, Color color, int width) override {
    if (width <= 0 || rect.width <= 0 || rect.height <= 0) return;
    const QColor c = to_qt(color);
    const int w = std::min({width, (rect.width + 1) / 2, (rect.height + 1) / 2});
    painter_.fillRect(QRect(rect.x, rect.y, rect.width, w), c);
    painter_.fillRect(QRect(rect.x, rect.y + rect.height - w, rect.width, w), c);
    painter_.fillRect(QRect(rect.x, rect.y, w, rect.height), c);
    painter_.fillRect(QRect(rect.x + rect.width - w, rect.y, w, rect.height), c);
  }

  void line(int x1, int y1, int x2, int y2, Color color, int width) override {
    QPen pen(to_qt(color));
    pen.setWidth(std::max(1, width));
    pen.setCapStyle(Qt::FlatCap);
    painter_.setPen(pen);
    painter_.drawLine(x1, y1, x2, y2);
  }

  void text(const Rect& rect, std::string_view text, Color color, TextAlign align,
            const std::optional<Font>& font) override {
    int flags = align.horizontal == TextAlign::center  ? Qt::AlignHCenter
                : align.horizontal == TextAlign::right ? Qt::AlignRight
                                                       : Qt::AlignLeft;
    flags |= align.vertical_center ? Qt::AlignVCenter : Qt::AlignTop;
    flags |= align.single_line ? Qt::TextSingleLine : Qt::TextWordWrap;
    painter_.save();
    painter_.setFont(font ? to_qt(*font, widget_->font()) : widget_->font());
    painter_.setPen(to_qt(color));
    painter_.setClipRect(to_qt(rect));
    QString shown = to_qt(text);
    // A line that does not fit ends in an ellipsis rather than being cut.
    if (align.single_line)
      shown = painter_.fontMetrics().elidedText(shown, Qt::ElideRight, rect.width);
    painter_.drawText(to_qt(rect), flags, shown);
    painter_.restore();
  }

  void focus_rect(const Rect& rect) override {
    if (rect.width <= 0 || rect.height <= 0) return;
    painter_.save();
    QPen pen(Qt::black);
    pen.setStyle(Qt::DotLine);
    painter_.setPen(pen);
    painter_.setBrush(Qt::NoBrush);
    painter_.drawRect(rect.x, rect.y, rect.width - 1, rect.height - 1);
    painter_.restore();
  }

  void button_frame(const Rect& rect, bool pressed) override {
    QStyleOptionButton option;
    option.initFrom(widget_);
    option.rect = to_qt(rect);
    option.state |= pressed ? QStyle::State_Sunken : QStyle::State_Raised;
    widget_->style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, &painter_, widget_);
  }

  int wrapped_text_height(std::string_view text, int width,
                          const std::optional<Font>& font) override {
    const QFontMetrics metrics(font ? to_qt(*font, widget_->font()) : widget_->font());
    return metrics
        .boundingRect(QRect(0, 0, std::max(1, width), INT_MAX / 2), Qt::TextWordWrap, to_qt(text))
        .height();
  }

 private:
  QPainter& painter_;
  QWidget* widget_;
};

class QtWindow;

// Forwards the close button to the window's destroy steps.
class TopWindow final : public QMainWindow {
 public:
  TopWindow(QtWindow& owner, QWidget* parent) : QMainWindow(parent), owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  QtWindow& owner_;
};

// The client area of a window. Its children stand at fixed places, so it
// has no layout to ask: its size hint is the window's client size.
class ClientArea final : public QWidget {
 public:
  ClientArea(QSize size, QWidget* parent) : QWidget(parent), size_(size) {}
  QSize sizeHint() const override { return size_; }

 private:
  QSize size_;
};

// Holds the client area. Where the window with its frame fits the
// screen's available area this is the whole client area and shows no bar;
// where it does not, the window keeps to that area and the client area
// keeps its size (a resizable one at least its minimum) inside, reached by
// the scroll bars, the wheel and the keyboard's focus moving to a control.
class ClientScroller final : public QScrollArea {
 public:
  explicit ClientScroller(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
  }
  // The client area's own size as far as `room` holds it, with the room
  // for the bars that then show.
  QSize sizeHint() const override {
    if (widget() == nullptr) return QScrollArea::sizeHint();
    const QSize wanted = widget()->sizeHint();
    const QSize least = widget()->minimumSize();
    // At a scale that is not whole the window may come out a pixel smaller
    // than asked, as the screen's pixels round.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) +
                    (has_fractional_scale(*this) ? 1 : 0);
    bool across = least.width() > room_.width();
    bool down = least.height() > room_.height();
    // One bar takes room the other direction may then lack.
    if (across && !down) down = least.height() + bar > room_.height();
    if (down && !across) across = least.width() + bar > room_.width();
    const QSize hint(std::max(wanted.width(), least.width()) + (down ? bar : 0),
                     std::max(wanted.height(), least.height()) + (across ? bar : 0));
    return hint.boundedTo(room_);
  }
  // The most the screen leaves for the client area.
  void set_room(QSize room) {
    if (room == room_) return;
    room_ = room;
    updateGeometry();
  }

 protected:
  // The Tab key brings the control it focuses into view; a control that is
  // hidden (its page rebuilt) hands its focus on and the view stays.
  bool focusNextPrevChild(bool next) override {
    const QWidget* before = QApplication::focusWidget();
    const bool is_tabbing = before != nullptr && before->isVisible();
    if (!QAbstractScrollArea::focusNextPrevChild(next)) return false;
    if (QWidget* focused = QApplication::focusWidget(); is_tabbing && focused != nullptr) {
      ensureWidgetVisible(focused);
    }
    return true;
  }

 private:
  QSize room_{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
};

class OwnerDrawnButton final : public QPushButton {
 public:
  OwnerDrawnButton(QtWindow& owner, QWidget* parent) : QPushButton(parent), owner_(owner) {}

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QtWindow& owner_;
};

// List box and combo box items through the draw handler, `height` pixels
// high (0: the toolkit's height).
class OwnerDrawnItems final : public QStyledItemDelegate {
 public:
  OwnerDrawnItems(QtWindow& owner, QAbstractItemView* list, QObject* parent, int height)
      : QStyledItemDelegate(parent), owner_(owner), list_(list), height_(height) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (height_ > 0) size.setHeight(height_);
    return size;
  }

 private:
  QtWindow& owner_;
  QAbstractItemView* list_;
  int height_;
};

// Table cells through the draw handler.
class OwnerDrawnCells final : public QStyledItemDelegate {
 public:
  OwnerDrawnCells(QtWindow& owner, QTableWidget* table)
      : QStyledItemDelegate(table), owner_(owner), table_(table) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  QtWindow& owner_;
  QTableWidget* table_;
};

// Clicks on notifying labels and pictures, and keys for the key handler.
class ControlEvents final : public QObject {
 public:
  explicit ControlEvents(QtWindow& owner) : owner_(owner) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QtWindow& owner_;
};

struct Entry {
  int id = 0;
  ControlKind kind = ControlKind::label;
  bool notify = false;
  std::string link_text;
  QPointer<QWidget> widget;
  // Labels, value fields, buttons and check boxes: the whole caption (the
  // widget may show it shortened) and the control's own tooltip.
  QString caption;
  QString tooltip;
  Qt::Alignment alignment;
  // Edits: what follows this prefix shows as U+25CF while it leads the
  // text, which is then kept here.
  QString masked_after;
  QString typed;
  int max_length = 0;           // edits: code points; 0: no limit
  bool takes_gestures = false;  // the window has a gesture handler
};

// The number of characters (code points) in `text`; a lone surrogate
// counts as one.
int code_points(const QString& text) {
  int count = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

// `text` without surrogates that lost their other half.
QString whole_characters(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      out += c;
      out += text[++i];
    } else if (!c.isSurrogate()) {
      out += c;
    }
  }
  return out;
}

// The first `limit` characters of `text` (all when `limit` is 0), never
// half a character.
QString first_characters(const QString& text, int limit) {
  QString whole = whole_characters(text);
  if (limit <= 0) return whole;
  qsizetype end = 0;
  for (int n = 0; n < limit && end < whole.size(); ++n) end += whole[end].isHighSurrogate() ? 2 : 1;
  whole.truncate(end);
  return whole;
}

// An edit's text after the user changed it, held to `limit` characters:
// what stands in excess is taken from just before the caret, where it was
// typed or pasted, and no surrogate is left without its other half.
void hold_to_limit(QLineEdit& edit, int limit) {
  const QString shown = edit.text();
  int caret = edit.cursorPosition();
  QString text = shown;
  int excess = code_points(text) - limit;
  while (excess > 0 && caret > 0) {
    const int width =
        caret >= 2 && text[caret - 1].isLowSurrogate() && text[caret - 2].isHighSurrogate() ? 2 : 1;
    text.remove(caret - width, width);
    caret -= width;
    --excess;
  }
  const QString before = text.left(caret);
  const QString kept_before = whole_characters(before);
  text = first_characters(kept_before + text.mid(caret), limit);
  caret = static_cast<int>(std::min(kept_before.size(), text.size()));
  if (text == shown) return;
  const QSignalBlocker block(&edit);
  edit.setText(text);
  edit.setCursorPosition(caret);
}

bool has_caption(ControlKind kind) {
  return kind == ControlKind::label || kind == ControlKind::value_field ||
         kind == ControlKind::push_button || kind == ControlKind::check_box;
}

// A drop-down list's rectangle holds its list below it: the closed box is
// as high as the toolkit draws one.
Rect closed_rect(const QWidget* widget, Rect rect) {
  if (qobject_cast<const QComboBox*>(widget) != nullptr) {
    rect.height = std::min(rect.height, widget->sizeHint().height());
  }
  return rect;
}

// `typed` as a masked edit shows it, in a buffer of its own (the typed
// text is wiped in place later).
QString masked_text(const QString& typed, const QString& prefix) {
  if (prefix.isEmpty() || !typed.startsWith(prefix))
    return QString(typed.constData(), typed.size());
  return prefix + QString(typed.size() - prefix.size(), QChar(0x25CF));
}

class QtWindow final : public Window {
 public:
  QtWindow(const WindowSpec& spec, WindowHandlers handlers);
  ~QtWindow() override;

  QWidget* top() const { return top_; }

  Control add_control(const ControlSpec& spec) override;
  Control find(int id) const override;
  std::vector<Control> find_all(int id) const override;
  int id_of(Control control) const override;
  bool exists(Control control) const override { return entry(control) != nullptr; }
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

  // The client area and the menu bar: owned windows are children of the
  // top-level widget and stay usable.
  void set_window_enabled(bool enabled) override {
    client_->setEnabled(enabled);
    if (top_->menuWidget() != nullptr) top_->menuWidget()->setEnabled(enabled);
  }
  bool is_window_enabled() const override { return client_->isEnabled(); }

  void set_title(std::string_view title) override { top_->setWindowTitle(to_qt(title)); }
  std::string title() const override { return from_qt(top_->windowTitle()); }
  Size client_size() const override { return Size{client_->width(), client_->height()}; }
  void show() override;
  bool is_shown() const override { return top_->isVisible(); }
  void raise() override;
  void close() override;
  void start_timer(int timer_id, int milliseconds) override;
  void stop_timer(int timer_id) override;
  void post(std::function<void()> task) override;
  Image grab() override { return image_from_qt(client_->grab().toImage()); }

  // ---- From the Qt side ----
  void on_close();
  // A window manager may frame the window once it is mapped; the frame is
  // kept on the screen too.
  void on_shown();
  // The window manager framed or moved the window.
  void on_moved();
  void on_resized() {
    if (!destroyed_ && handlers_.resized) handlers_.resized(client_size());
  }
  QWidget* client() const { return client_; }
  void on_command(int key, CommandKind kind);
  bool on_key(int key, Key pressed);
  bool is_masked(int key) const {
    const Entry* e = entry(Control{key});
    return e != nullptr && !e->masked_after.isEmpty();
  }
  // A masked edit's selection takes in characters shown as bullets.
  bool is_selection_masked(int key) const {
    const Entry* e = entry(Control{key});
    const auto* edit = e ? qobject_cast<const QLineEdit*>(e->widget.data()) : nullptr;
    return edit != nullptr && !e->masked_after.isEmpty() && edit->hasSelectedText() &&
           e->typed.startsWith(e->masked_after) &&
           edit->selectionEnd() > static_cast<int>(e->masked_after.size());
  }
  void on_click(int key);
  void paint_button(OwnerDrawnButton& button);
  bool paint_item(QPainter& painter, QAbstractItemView& list, const QStyleOptionViewItem& option,
                  int row);
  // A list item (column -1) or a table cell through the draw handler.
  bool paint_cell(QPainter& painter, QAbstractItemView& table, const QStyleOptionViewItem& option,
                  int row, int column);
  // A mouse release or double click on a control (or on its viewport).
  void on_gesture(int key, QObject* watched, const QMouseEvent& event, bool double_click);

 private:
  const Entry* entry(Control control) const;
  Entry* entry(Control control);
  template <class T>
  T* widget_as(Control control) const {
    const Entry* e = entry(control);
    return e ? qobject_cast<T*>(e->widget.data()) : nullptr;
  }
  QWidget* make_widget(const ControlSpec& spec, int key);
  // Shows as much of a control's caption as its rectangle holds.
  void fit_caption_of(Entry& e);
  // A fixed client area keeps a control that reaches past its edge
  // inside, moved by the overhang.
  QRect placed(const Rect& rect) const;
  // Places a control at `rect` (as placed() keeps it) and notes `rect`
  // itself on the widget for tests.
  void set_rect(QWidget* widget, const Rect& rect);
  // Labels and pictures that take no clicks let the mouse through.
  void let_clicks_through(Entry& e);
  // Moves a window placed by the program up and left by the part of its
  // frame that lies beyond the screen's available area.
  void keep_on_screen();
  // A resizable window no larger than the screen's available area, frame
  // included, and inside it.
  void fit_on_screen();
  // A fixed window as large as its client area where the screen's
  // available area holds it with its frame, else as large as that area,
  // and inside it.
  void fit_fixed();
  void fit() { resizable_ ? fit_on_screen() : fit_fixed(); }
  // What the screen's available area leaves for the client area beside the
  // frame and the menu bar.
  QSize room_on_screen() const;
  // At a scale that is not whole, the layer's pixels and the frame's
  // rounded size differ from the screen's whole pixels by up to two
  // pixels: so much is left spare for the window to stay inside.
  QSize rounding_spare() const;
  // The available area of the screen the window is on; empty without one.
  QRect screen_area() const;
  // What the frame adds to the window; notes when a window manager's
  // frame is known.
  QSize note_frame();
  // A masked edit after the user changed its shown text.
  void on_masked_edit(Entry& e, QLineEdit& edit);

  WindowHandlers handlers_;
  QPointer<TopWindow> top_;
  ClientScroller* scroller_ = nullptr;
  QWidget* client_ = nullptr;
  ControlEvents events_;
  std::map<int, Entry> controls_;
  int next_key_ = 1;
  std::map<int, QTimer*> timers_;
  bool destroyed_ = false;
  bool resizable_ = false;
  // Where the program places the window: at `position_`, or `offset_`
  // from its owner's frame; placed once, at the first show().
  std::optional<QPoint> position_;
  std::optional<QPoint> offset_;
  QPointer<QWidget> owner_top_;
  bool is_placed_ = false;
  // The window was fitted with the frame its window manager gave it;
  // later moves are the user's.
  bool is_fitted_with_frame_ = false;
};

void TopWindow::closeEvent(QCloseEvent* event) {
  owner_.on_close();
  event->accept();
}

void TopWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  owner_.on_shown();
}

void TopWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  owner_.on_moved();
}

void OwnerDrawnButton::paintEvent(QPaintEvent*) { owner_.paint_button(*this); }

void OwnerDrawnItems::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  if (!owner_.paint_item(*painter, *list_, option, index.row())) {
    QStyledItemDelegate::paint(painter, option, index);
  }
}

void OwnerDrawnCells::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  if (!owner_.paint_cell(*painter, *table_, option, index.row(), index.column())) {
    QStyledItemDelegate::paint(painter, option, index);
  }
}

int key_of(const QObject* object) {
  const QVariant key = object->property(kControlKeyProperty);
  return key.isValid() ? key.toInt() : 0;
}

bool ControlEvents::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == owner_.client()) {
    owner_.on_resized();
    return false;
  }
  const int key = key_of(watched);
  if (key == 0) return false;
  if (event->type() == QEvent::KeyPress) {
    const auto* press = static_cast<QKeyEvent*>(event);
    // Undo would bring back what a masked edit's mask replaced; cut and
    // copy of masked characters would take bullets for the typed text.
    if (owner_.is_masked(key) &&
        (press->matches(QKeySequence::Undo) || press->matches(QKeySequence::Redo))) {
      return true;
    }
    if ((press->matches(QKeySequence::Cut) || press->matches(QKeySequence::Copy)) &&
        owner_.is_selection_masked(key)) {
      return true;
    }
    Key pressed = Key::other;
    if (press->key() == Qt::Key_Return || press->key() == Qt::Key_Enter) pressed = Key::enter;
    if (press->key() == Qt::Key_Escape) pressed = Key::escape;
    if (press->key() == Qt::Key_Tab) pressed = Key::tab;
    if (press->key() == Qt::Key_Space) pressed = Key::space;
    return owner_.on_key(key, pressed);
  }
  if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::MouseButtonDblClick) {
    owner_.on_gesture(key, watched, *static_cast<QMouseEvent*>(event),
                      event->type() == QEvent::MouseButtonDblClick);
  }
  if (event->type() == QEvent::MouseButtonRelease) {
    const auto* release = static_cast<QMouseEvent*>(event);
    const auto* widget = static_cast<QWidget*>(watched);
    if (release->button() == Qt::LeftButton &&
        widget->rect().contains(release->position().toPoint())) {
      owner_.on_click(key);
    }
  }
  return false;
}

QtWindow::QtWindow(const WindowSpec& spec, WindowHandlers handlers)
    : handlers_(std::move(handlers)), events_(*this) {
  QWidget* parent = nullptr;
  if (auto* owner = dynamic_cast<QtWindow*>(spec.owner)) parent = owner->top();
  owner_top_ = parent;
  top_ = new TopWindow(*this, parent);
  top_->setProperty(kWindowProperty,
                    QVariant::fromValue(reinterpret_cast<quintptr>(static_cast<Window*>(this))));
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (spec.minimize_box) flags |= Qt::WindowMinimizeButtonHint;
  if (spec.maximize_box) flags |= Qt::WindowMaximizeButtonHint;
  if (spec.tool_window) flags |= Qt::Tool;
  top_->setWindowFlags(flags);
  top_->setWindowTitle(to_qt(spec.title));
  if (spec.font) top_->setFont(to_qt(*spec.font, top_->font()));
  for (const Menu& menu : spec.menus) {
    QMenu* popup = top_->menuBar()->addMenu(to_qt(menu.title));
    for (const MenuItem& item : menu.items) {
      QAction* action = popup->addAction(to_qt(item.text));
      const int id = item.id;
      QObject::connect(action, &QAction::triggered, top_, [this, id] {
        if (!destroyed_ && handlers_.command)
          handlers_.command(Command{Control{}, id, CommandKind::click});
      });
    }
  }
  scroller_ = new ClientScroller(top_);
  client_ = new ClientArea(QSize(spec.client.width, spec.client.height), scroller_);
  QPalette palette = client_->palette();
  palette.setColor(QPalette::Window, spec.background ? QColor(spec.background->red,
                                                              spec.background->green,
                                                              spec.background->blue)
                                                     : QColor(Qt::white));
  client_->setPalette(palette);
  scroller_->viewport()->setPalette(palette);
  resizable_ = spec.resizable;
  if (spec.resizable) {
    client_->resize(spec.client.width, spec.client.height);
    if (spec.minimum_client) {
      client_->setMinimumSize(spec.minimum_client->width, spec.minimum_client->height);
    }
  } else {
    client_->setFixedSize(spec.client.width, spec.client.height);
  }
  scroller_->setWidget(client_);
  client_->setAutoFillBackground(true);
  top_->setCentralWidget(scroller_);
  if (spec.resizable) {
    scroller_->set_room(room_on_screen());
    // The client size and the menu bar above it.
    top_->resize(top_->sizeHint());
    top_->layout()->activate();
    // Before any control is placed: the pages lay out at the size shown.
    fit_on_screen();
    client_->installEventFilter(&events_);
  } else {
    top_->layout()->setSizeConstraint(QLayout::SetFixedSize);
  }
  if (spec.position) position_ = QPoint(spec.position->x, spec.position->y);
  if (spec.offset_from_owner && parent != nullptr) {
    offset_ = QPoint(spec.offset_from_owner->x, spec.offset_from_owner->y);
  }
  if (position_) top_->move(*position_);
}

QtWindow::~QtWindow() {
  destroyed_ = true;
  for (auto& [id, timer] : timers_) timer->stop();
  delete top_.data();
}

const Entry* QtWindow::entry(Control control) const {
  const auto found = controls_.find(control.key);
  if (found == controls_.end() || !found->second.widget) return nullptr;
  return &found->second;
}

Entry* QtWindow::entry(Control control) {
  const auto found = controls_.find(control.key);
  if (found == controls_.end() || !found->second.widget) return nullptr;
  return &found->second;
}

QWidget* QtWindow::make_widget(const ControlSpec& spec, int key) {
  switch (spec.kind) {
    case ControlKind::push_button: {
      auto* button = new QPushButton(to_qt(spec.text), client_);
      QObject::connect(button, &QPushButton::clicked, button,
                       [this, key] { on_command(key, CommandKind::click); });
      return button;
    }
    case ControlKind::owner_drawn_button: {
      auto* button = new OwnerDrawnButton(*this, client_);
      button->setText(to_qt(spec.text));
      QObject::connect(button, &QPushButton::clicked, button,
                       [this, key] { on_command(key, CommandKind::click); });
      return button;
    }
    case ControlKind::check_box: {
      auto* box = new QCheckBox(to_qt(spec.text), client_);
      QObject::connect(box, &QCheckBox::clicked, box,
                       [this, key] { on_command(key, CommandKind::click); });
      return box;
    }
    case ControlKind::label:
    case ControlKind::value_field: {
      auto* label = new QLabel(to_qt(spec.text), client_);
      label->setTextFormat(Qt::PlainText);
      if (spec.kind == ControlKind::value_field || spec.sunken) {
        label->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
      }
      if (spec.kind == ControlKind::value_field)
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      if (spec.centered) label->setAlignment(Qt::AlignCenter);
      return label;
    }
    case ControlKind::picture: {
      auto* label = new QLabel(client_);
      label->setAlignment(Qt::AlignCenter);
      if (spec.sunken) label->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
      return label;
    }
    case ControlKind::link_label: {
      auto* label = new QLabel(client_);
      label->setTextFormat(Qt::RichText);
      label->setText(
          QStringLiteral("<a href=\"%1\">%2</a>")
              .arg(to_qt(spec.link_url).toHtmlEscaped(), to_qt(spec.text).toHtmlEscaped()));
      const std::string url = spec.link_url;
      QObject::connect(label, &QLabel::linkActivated, label, [this, key, url](const QString&) {
        const Entry* e = entry(Control{key});
        if (e != nullptr && !destroyed_ && handlers_.link) handlers_.link(Control{key}, e->id, url);
      });
      return label;
    }
    case ControlKind::edit: {
      auto* edit = new QLineEdit(to_qt(spec.text), client_);
      edit->setReadOnly(spec.read_only);
      if (spec.password) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setStyleSheet(kPasswordStyle);
      }
      if (!spec.placeholder.empty()) edit->setPlaceholderText(to_qt(spec.placeholder));
      if (spec.digits_only) {
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
      }
      QObject::connect(edit, &QLineEdit::textEdited, edit, [this, key, edit] {
        Entry* e = entry(Control{key});
        if (e == nullptr) return;
        if (!e->masked_after.isEmpty()) {
          on_masked_edit(*e, *edit);
        } else if (e->max_length > 0) {
          hold_to_limit(*edit, e->max_length);
        }
      });
      return edit;
    }
    case ControlKind::multi_line_edit: {
      auto* edit = new QPlainTextEdit(client_);
      edit->setReadOnly(spec.read_only);
      // Lines break at the edge, as a multi-line edit without a horizontal
      // scroll bar does.
      edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      edit->setVerticalScrollBarPolicy(spec.vertical_scroll_bar ? Qt::ScrollBarAlwaysOn
                                                                : Qt::ScrollBarAsNeeded);
      QString text = to_qt(spec.text);
      text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
      edit->setPlainText(text);
      return edit;
    }
    case ControlKind::list_box: {
      auto* list = new QListWidget(client_);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      list->setVerticalScrollBarPolicy(spec.vertical_scroll_bar ? Qt::ScrollBarAsNeeded
                                                                : Qt::ScrollBarAlwaysOff);
      list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      if (spec.owner_drawn_items) {
        list->setItemDelegate(new OwnerDrawnItems(*this, list, list, spec.item_height));
      }
      QObject::connect(list, &QListWidget::currentRowChanged, list,
                       [this, key] { on_command(key, CommandKind::selection_changed); });
      QObject::connect(list, &QListWidget::itemDoubleClicked, list,
                       [this, key] { on_command(key, CommandKind::double_click); });
      return list;
    }
    case ControlKind::table: {
      auto* table = new QTableWidget(client_);
      table->setSelectionBehavior(QAbstractItemView::SelectRows);
      table->setSelectionMode(QAbstractItemView::SingleSelection);
      table->setEditTriggers(QAbstractItemView::NoEditTriggers);
      table->setShowGrid(true);
      table->setWordWrap(false);
      table->verticalHeader()->hide();
      table->horizontalHeader()->setStretchLastSection(false);
      table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      table->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
      if (spec.owner_drawn_items) table->setItemDelegate(new OwnerDrawnCells(*this, table));
      return table;
    }
    case ControlKind::combo_box: {
      auto* combo = new QComboBox(client_);
      combo->setMaxVisibleItems(10);
      if (spec.owner_drawn_items) {
        // The drop-down list draws through the combo box's key.
        combo->view()->setProperty(kControlKeyProperty, key);
        combo->setItemDelegate(new OwnerDrawnItems(*this, combo->view(), combo, spec.item_height));
      }
      // activated: the user's choice only, not one made from here.
      QObject::connect(combo, &QComboBox::activated, combo,
                       [this, key] { on_command(key, CommandKind::selection_changed); });
      return combo;
    }
    case ControlKind::scroll_bar: {
      auto* bar = new QScrollBar(spec.horizontal ? Qt::Horizontal : Qt::Vertical, client_);
      bar->setRange(0, 0);
      QObject::connect(bar, &QScrollBar::valueChanged, bar, [this, key](int value) {
        const Entry* e = entry(Control{key});
        if (e != nullptr && !destroyed_ && handlers_.scroll)
          handlers_.scroll(Control{key}, e->id, value);
      });
      return bar;
    }
  }
  return nullptr;
}

Control QtWindow::add_control(const ControlSpec& spec) {
  const int key = next_key_++;
  QWidget* widget = make_widget(spec, key);
  if (widget == nullptr) return Control{};
  widget->setProperty(kControlKeyProperty, key);
  widget->setProperty(kControlIdProperty, spec.id);
  widget->setProperty(kControlKindProperty, static_cast<int>(spec.kind));
  set_rect(widget, spec.rect);
  // The desktop keeps its child windows in the order they were made, the
  // first on top; a control made later lies below the earlier ones.
  widget->lower();
  widget->setFocusPolicy(spec.kind == ControlKind::label || spec.kind == ControlKind::value_field ||
                                 spec.kind == ControlKind::picture
                             ? Qt::NoFocus
                             : (spec.tab_stop ? Qt::StrongFocus : Qt::ClickFocus));
  if (spec.font) widget->setFont(to_qt(*spec.font, widget->font()));
  if (!spec.tooltip.empty()) widget->setToolTip(to_qt(spec.tooltip));
  widget->installEventFilter(&events_);
  // Mouse events of tables and multi-line edits reach their viewport.
  if (auto* area = qobject_cast<QAbstractScrollArea*>(widget);
      area != nullptr && (spec.kind == ControlKind::table ||
                          spec.kind == ControlKind::multi_line_edit)) {
    area->viewport()->setProperty(kControlKeyProperty, key);
    area->viewport()->installEventFilter(&events_);
  }
  if (handlers_.gesture && (spec.kind == ControlKind::table || spec.kind == ControlKind::edit ||
                            spec.kind == ControlKind::multi_line_edit)) {
    widget->setContextMenuPolicy(Qt::NoContextMenu);
  }
  widget->setVisible(spec.visible);
  Entry& e = controls_[key];
  e.id = spec.id;
  e.kind = spec.kind;
  e.notify = spec.notify;
  e.link_text = spec.text;
  e.widget = widget;
  e.tooltip = to_qt(spec.tooltip);
  e.takes_gestures = static_cast<bool>(handlers_.gesture);
  if (auto* label = qobject_cast<QLabel*>(widget)) e.alignment = label->alignment();
  if (has_caption(spec.kind)) {
    e.caption = to_qt(spec.text);
    fit_caption_of(e);
  }
  let_clicks_through(e);
  if (auto* edit = qobject_cast<QLineEdit*>(widget); edit != nullptr && spec.max_length > 0) {
    e.max_length = spec.max_length;
    const QSignalBlocker block(edit);
    edit->setText(first_characters(edit->text(), e.max_length));
  }
  if (auto* edit = qobject_cast<QLineEdit*>(widget);
      edit != nullptr && !spec.masked_after.empty()) {
    e.masked_after = to_qt(spec.masked_after);
    e.typed = QString(edit->text().constData(), edit->text().size());
    edit->setText(masked_text(e.typed, e.masked_after));
    // Undo would bring back what the mask replaced; the menu offers undo.
    edit->setContextMenuPolicy(Qt::NoContextMenu);
  }
  return Control{key};
}

void QtWindow::set_rect(QWidget* widget, const Rect& rect) {
  const Rect closed = closed_rect(widget, rect);
  widget->setProperty(kPartRectProperty, to_qt(closed));
  widget->setGeometry(placed(closed));
}

void QtWindow::let_clicks_through(Entry& e) {
  QWidget* widget = e.widget;
  if (widget == nullptr) return;
  const bool is_passive =
      e.kind == ControlKind::picture ||
      ((e.kind == ControlKind::label || e.kind == ControlKind::value_field) && !e.takes_gestures);
  // A tooltip needs the pointer's hover, so a control that shows one keeps it.
  widget->setAttribute(Qt::WA_TransparentForMouseEvents,
                       is_passive && !e.notify && widget->toolTip().isEmpty());
}

QRect QtWindow::placed(const Rect& rect) const {
  QRect out = to_qt(rect);
  if (resizable_) return out;
  const QSize client = client_->size();
  if (out.bottom() >= client.height() && out.height() <= client.height()) {
    out.moveBottom(client.height() - 1);
  }
  if (out.right() >= client.width() && out.width() <= client.width()) {
    out.moveRight(client.width() - 1);
  }
  return out;
}

// The part of a captioned control that its text may fill.
QRect caption_box(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label_text_box(label);
  if (auto* button = qobject_cast<QPushButton*>(widget)) {
    QStyleOptionButton option;
    option.initFrom(button);
    // The frame and a little air on either side of the text.
    return button->style()
        ->subElementRect(QStyle::SE_PushButtonContents, &option, button)
        .adjusted(2, 0, -2, 0);
  }
  if (auto* box = qobject_cast<QCheckBox*>(widget)) {
    QStyleOptionButton option;
    option.initFrom(box);
    return box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
  }
  return widget->rect();
}

void QtWindow::fit_caption_of(Entry& e) {
  QWidget* widget = e.widget;
  if (widget == nullptr || !has_caption(e.kind)) return;
  const QRect box = caption_box(widget);
  const FittedCaption fitted = fit_caption(e.caption, widget->font(), box.width(), box.height(),
                                           e.kind == ControlKind::label);
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(fitted.text);
    label->setAlignment(fitted.lines > 1 ? (e.alignment & Qt::AlignHorizontal_Mask) | Qt::AlignTop
                                         : e.alignment);
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    const QSignalBlocker block(button);
    button->setText(fitted.text);
  }
  QString tip = e.tooltip;
  if (fitted.is_cut) tip = tip.isEmpty() ? e.caption : e.caption + QStringLiteral("\n\n") + tip;
  widget->setToolTip(tip);
  let_clicks_through(e);
}

void QtWindow::on_masked_edit(Entry& e, QLineEdit& edit) {
  const QString before = masked_text(e.typed, e.masked_after);
  const QString shown = edit.text();
  const int caret = edit.cursorPosition();
  // The text behind the caret is what stood behind the changed range.
  const int end =
      std::max(0, static_cast<int>(before.size()) - (static_cast<int>(shown.size()) - caret));
  int start = 0;
  const int limit = std::min(caret, end);
  while (start < limit && shown[start] == before[start]) ++start;
  QString typed = e.typed.left(start) + shown.mid(start, caret - start) + e.typed.mid(end);
  wipe_shared(e.typed);
  e.typed = typed;
  const QString masked = masked_text(e.typed, e.masked_after);
  if (masked != shown) {
    const QSignalBlocker block(&edit);
    edit.setText(masked);
    edit.setCursorPosition(caret);
  }
}

Control QtWindow::find(int id) const {
  for (const auto& [key, e] : controls_) {
    if (e.id == id && e.widget) return Control{key};
  }
  return Control{};
}

std::vector<Control> QtWindow::find_all(int id) const {
  std::vector<Control> out;
  for (const auto& [key, e] : controls_) {
    if (e.id == id && e.widget) out.push_back(Control{key});
  }
  return out;
}

int QtWindow::id_of(Control control) const {
  const Entry* e = entry(control);
  return e ? e->id : 0;
}

void QtWindow::destroy(Control control) {
  const auto found = controls_.find(control.key);
  if (found == controls_.end()) return;
  if (QWidget* widget = found->second.widget) {
    widget->removeEventFilter(&events_);
    widget->setProperty(kControlKeyProperty, QVariant());
    widget->hide();
    widget->deleteLater();
  }
  controls_.erase(found);
}

void QtWindow::destroy_all() {
  while (!controls_.empty()) destroy(Control{controls_.begin()->first});
}

void QtWindow::set_text(Control control, std::string_view text) {
  Entry* e = entry(control);
  if (e == nullptr) return;
  QWidget* w = e->widget;
  const QSignalBlocker block(w);
  if (has_caption(e->kind)) {
    e->caption = to_qt(text);
    fit_caption_of(*e);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(to_qt(text));
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    // A hidden text is overwritten before the edit lets its buffer go.
    if (edit->echoMode() == QLineEdit::Password) wipe_shared(edit->text());
    if (!e->masked_after.isEmpty()) {
      wipe_shared(e->typed);
      e->typed = to_qt(text);
      edit->setText(masked_text(e->typed, e->masked_after));
    } else {
      edit->setText(first_characters(to_qt(text), e->max_length));
    }
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
    QString lines = to_qt(text);
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    plain->setPlainText(lines);
  } else if (auto* label = qobject_cast<QLabel*>(w)) {
    if (e->kind == ControlKind::link_label) {
      e->link_text = std::string(text);
    } else if (e->kind != ControlKind::picture) {
      label->setText(to_qt(text));
    }
  }
}

std::string QtWindow::text(Control control) const {
  const Entry* e = entry(control);
  if (e == nullptr) return {};
  QWidget* w = e->widget;
  if (has_caption(e->kind)) return from_qt(e->caption);
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return from_qt(button->text());
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    if (!e->masked_after.isEmpty()) {
      QByteArray bytes = e->typed.toUtf8();
      std::string typed(bytes.constData(), static_cast<std::size_t>(bytes.size()));
      wipe(bytes);
      return typed;
    }
    if (edit->echoMode() != QLineEdit::Password) return from_qt(edit->text());
    QByteArray bytes = edit->text().toUtf8();
    std::string hidden(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    wipe(bytes);
    return hidden;
  }
  if (auto* combo = qobject_cast<QComboBox*>(w)) return from_qt(combo->currentText());
  if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
    QString lines = plain->toPlainText();
    lines.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return from_qt(lines);
  }
  if (e->kind == ControlKind::link_label) return e->link_text;
  if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && e->kind != ControlKind::picture) {
    return from_qt(label->text());
  }
  return {};
}

void QtWindow::set_enabled(Control control, bool enabled) {
  if (Entry* e = entry(control)) e->widget->setEnabled(enabled);
}

bool QtWindow::is_enabled(Control control) const {
  const Entry* e = entry(control);
  return e != nullptr && e->widget->isEnabled();
}

void QtWindow::set_visible(Control control, bool visible) {
  if (Entry* e = entry(control)) e->widget->setVisible(visible);
}

bool QtWindow::is_visible(Control control) const {
  const Entry* e = entry(control);
  return e != nullptr && !e->widget->isHidden();
}

void QtWindow::set_focus(Control control) {
  if (Entry* e = entry(control)) e->widget->setFocus(Qt::OtherFocusReason);
}

bool QtWindow::has_focus(Control control) const {
  const Entry* e = entry(control);
  return e != nullptr && e->widget->hasFocus();
}

Rect QtWindow::rect(Control control) const {
  const Entry* e = entry(control);
  return e ? from_qt(e->widget->geometry()) : Rect{};
}

void QtWindow::move(Control control, const Rect& rect) {
  Entry* e = entry(control);
  if (e == nullptr) return;
  set_rect(e->widget, rect);
  fit_caption_of(*e);
}

void QtWindow::set_font(Control control, const Font& font) {
  Entry* e = entry(control);
  if (e == nullptr) return;
  e->widget->setFont(to_qt(font, e->widget->font()));
  fit_caption_of(*e);
}

void QtWindow::redraw(Control control) {
  Entry* e = entry(control);
  if (e == nullptr) return;
  if (auto* list = qobject_cast<QListWidget*>(e->widget.data())) {
    list->viewport()->update();
  } else {
    e->widget->update();
  }
}

void QtWindow::set_checked(Control control, bool checked) {
  if (auto* box = widget_as<QCheckBox>(control)) {
    const QSignalBlocker block(box);
    box->setChecked(checked);
  }
}

bool QtWindow::is_checked(Control control) const {
  const auto* box = widget_as<QCheckBox>(control);
  return box != nullptr && box->isChecked();
}

void QtWindow::set_text_color(Control control, Color color) {
  const QColor qt_color(color.red, color.green, color.blue);
  if (auto* label = widget_as<QLabel>(control)) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, qt_color);
    label->setPalette(palette);
  } else if (QWidget* edit = widget_as<QLineEdit>(control)
                                 ? static_cast<QWidget*>(widget_as<QLineEdit>(control))
                                 : widget_as<QPlainTextEdit>(control)) {
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Text, qt_color);
    edit->setPalette(palette);
  }
}

void QtWindow::scroll_to_end(Control control) {
  if (auto* plain = widget_as<QPlainTextEdit>(control)) {
    plain->moveCursor(QTextCursor::End);
    plain->ensureCursorVisible();
  } else if (auto* edit = widget_as<QLineEdit>(control)) {
    edit->end(false);
  }
}

void QtWindow::list_clear(Control control) {
  if (auto* combo = widget_as<QComboBox>(control)) {
    const QSignalBlocker block(combo);
    combo->clear();
  }
  if (auto* list = widget_as<QListWidget>(control)) {
    const QSignalBlocker block(list);
    list->clear();
  }
}

int QtWindow::list_add(Control control, std::string_view text) {
  if (auto* combo = widget_as<QComboBox>(control)) {
    const QSignalBlocker block(combo);
    combo->addItem(to_qt(text));
    return combo->count() - 1;
  }
  auto* list = widget_as<QListWidget>(control);
  if (list == nullptr) return -1;
  const QSignalBlocker block(list);
  list->addItem(to_qt(text));
  return list->count() - 1;
}

int QtWindow::list_count(Control control) const {
  if (const auto* combo = widget_as<QComboBox>(control)) return combo->count();
  const auto* list = widget_as<QListWidget>(control);
  return list ? list->count() : 0;
}

std::string QtWindow::list_text(Control control, int index) const {
  if (const auto* combo = widget_as<QComboBox>(control)) {
    return index >= 0 && index < combo->count() ? from_qt(combo->itemText(index)) : std::string();
  }
  const auto* list = widget_as<QListWidget>(control);
  if (list == nullptr || index < 0 || index >= list->count()) return {};
  return from_qt(list->item(index)->text());
}

int QtWindow::list_selection(Control control) const {
  if (const auto* combo = widget_as<QComboBox>(control)) return combo->currentIndex();
  const auto* list = widget_as<QListWidget>(control);
  if (list == nullptr) return -1;
  const QList<QListWidgetItem*> selected = list->selectedItems();
  return selected.isEmpty() ? -1 : list->row(selected.front());
}

void QtWindow::list_select(Control control, int index) {
  if (auto* combo = widget_as<QComboBox>(control)) {
    const QSignalBlocker block(combo);
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    return;
  }
  auto* list = widget_as<QListWidget>(control);
  if (list == nullptr) return;
  const QSignalBlocker block(list);
  if (index < 0 || index >= list->count()) {
    list->clearSelection();
    list->setCurrentRow(-1);
  } else {
    list->setCurrentRow(index);
  }
}

int QtWindow::list_top_index(Control control) const {
  const auto* list = widget_as<QListWidget>(control);
  if (list == nullptr || list->count() == 0) return 0;
  const QModelIndex top = list->indexAt(QPoint(1, 1));
  return top.isValid() ? top.row() : 0;
}

void QtWindow::list_set_top_index(Control control, int index) {
  auto* list = widget_as<QListWidget>(control);
  if (list == nullptr || list->count() == 0) return;
  const QSignalBlocker block(list);
  list->scrollToItem(list->item(std::clamp(index, 0, list->count() - 1)),
                     QAbstractItemView::PositionAtTop);
}

void QtWindow::set_scroll_range(Control control, int minimum, int maximum, int page) {
  if (auto* bar = widget_as<QScrollBar>(control)) {
    const QSignalBlocker block(bar);
    bar->setRange(minimum, std::max(minimum, maximum - std::max(0, page - 1)));
    bar->setPageStep(std::max(1, page));
  }
}

int QtWindow::scroll_position(Control control) const {
  const auto* bar = widget_as<QScrollBar>(control);
  return bar ? bar->value() : 0;
}

void QtWindow::set_scroll_position(Control control, int position) {
  if (auto* bar = widget_as<QScrollBar>(control)) {
    const QSignalBlocker block(bar);
    bar->setValue(position);
  }
}

void QtWindow::set_image(Control control, const Image& image) {
  auto* label = widget_as<QLabel>(control);
  if (label == nullptr) return;
  if (image.empty()) {
    label->clear();
  } else {
    label->setPixmap(QPixmap::fromImage(image_to_qt(image)));
  }
}

void QtWindow::show() {
  if (!resizable_) {
    // The fixed size comes from the layout, which would run at the first
    // show only.
    scroller_->set_room(room_on_screen());
    top_->layout()->activate();
  }
  if (!is_placed_ && (position_ || offset_)) {
    is_placed_ = true;
    QPoint at = position_.value_or(QPoint());
    if (offset_ && owner_top_) at = owner_top_->frameGeometry().topLeft() + *offset_;
    top_->move(at);
    keep_on_screen();
  }
  top_->show();
}

void QtWindow::on_shown() {
  QTimer::singleShot(0, top_, [this] { fit(); });
  QTimer::singleShot(300, top_, [this] { fit(); });
}

void QtWindow::on_moved() {
  // A window manager frames a window after it is mapped, which moves it.
  if (!is_fitted_with_frame_ && top_ != nullptr && top_->isVisible()) fit();
}

QRect QtWindow::screen_area() const {
  QScreen* screen = QGuiApplication::screenAt(top_->frameGeometry().topLeft());
  if (screen == nullptr) screen = top_->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry() : QRect();
}

QSize QtWindow::room_on_screen() const {
  const QRect area = screen_area();
  if (area.isEmpty()) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // The frame is known once a window manager framed the mapped window;
  // before, or without one, it is the window itself.
  const QSize frame_extra = top_->frameGeometry().size() - top_->size();
  const QWidget* menu = top_->menuWidget();
  const int menu_height = menu != nullptr && !menu->isHidden() ? menu->sizeHint().height() : 0;
  return (area.size() - frame_extra - QSize(0, menu_height) - rounding_spare())
      .expandedTo(QSize(1, 1));
}

QSize QtWindow::rounding_spare() const {
  const int spare = has_fractional_scale(*top_) ? 2 : 0;
  return QSize(spare, spare);
}

QSize QtWindow::note_frame() {
  const QSize frame_extra = top_->frameGeometry().size() - top_->size();
  if (top_->isVisible() && (frame_extra.width() > 0 || frame_extra.height() > 0)) {
    is_fitted_with_frame_ = true;
  }
  return frame_extra;
}

void QtWindow::fit_on_screen() {
  if (!top_) return;
  const QRect area = screen_area();
  if (area.isEmpty()) return;
  const QSize frame_extra = note_frame();
  scroller_->set_room(room_on_screen());
  const QSize size = top_->size()
                         .boundedTo(area.size() - frame_extra - rounding_spare())
                         .expandedTo(top_->minimumSizeHint())
                         .expandedTo(top_->minimumSize());
  if (size != top_->size()) top_->resize(size);
  keep_on_screen();
}

void QtWindow::fit_fixed() {
  if (!top_) return;
  (void)note_frame();
  scroller_->set_room(room_on_screen());
  top_->layout()->activate();
  keep_on_screen();
}

void QtWindow::keep_on_screen() {
  if (!top_) return;
  const QRect frame = top_->frameGeometry();
  const QRect area = screen_area();
  if (area.isEmpty()) return;
  const QPoint at(
      std::max(area.left(), std::min(frame.left(), area.x() + area.width() - frame.width())),
      std::max(area.top(), std::min(frame.top(), area.y() + area.height() - frame.height())));
  if (at != frame.topLeft()) top_->move(at);
}

void QtWindow::raise() {
  top_->setWindowState((top_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  top_->show();
  top_->raise();
  top_->activateWindow();
}

void QtWindow::close() {
  post([this] {
    if (top_) top_->close();
  });
}

void QtWindow::start_timer(int timer_id, int milliseconds) {
  QTimer*& timer = timers_[timer_id];
  if (timer == nullptr) {
    timer = new QTimer(top_);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer_id] {
      if (!destroyed_ && handlers_.timer) handlers_.timer(timer_id);
    });
  }
  timer->start(std::max(1, milliseconds));
}

void QtWindow::stop_timer(int timer_id) {
  const auto found = timers_.find(timer_id);
  if (found != timers_.end()) found->second->stop();
}

void QtWindow::post(std::function<void()> task) {
  QMetaObject::invokeMethod(
      top_.data(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

void QtWindow::on_close() {
  if (destroyed_) return;
  destroyed_ = true;
  for (auto& [id, timer] : timers_) timer->stop();
  if (handlers_.destroyed) handlers_.destroyed();
}

void QtWindow::on_command(int key, CommandKind kind) {
  const Entry* e = entry(Control{key});
  if (e == nullptr || destroyed_ || !handlers_.command) return;
  handlers_.command(Command{Control{key}, e->id, kind});
}

bool QtWindow::on_key(int key, Key pressed) {
  const Entry* e = entry(Control{key});
  if (e == nullptr || destroyed_ || !handlers_.key) return false;
  return handlers_.key(KeyEvent{Control{key}, e->id, pressed});
}

void QtWindow::on_click(int key) {
  const Entry* e = entry(Control{key});
  if (e == nullptr || !e->notify) return;
  if (e->kind != ControlKind::label && e->kind != ControlKind::value_field &&
      e->kind != ControlKind::picture) {
    return;
  }
  on_command(key, CommandKind::click);
}

void QtWindow::paint_button(OwnerDrawnButton& button) {
  QPainter painter(&button);
  const int key = key_of(&button);
  const Entry* e = entry(Control{key});
  if (e == nullptr || !handlers_.draw) return;
  DrawItem item;
  item.control = Control{key};
  item.id = e->id;
  item.rect = from_qt(button.rect());
  item.pressed = button.isDown();
  item.focused = button.hasFocus();
  item.disabled = !button.isEnabled();
  QtPainter adapter(painter, &button);
  (void)handlers_.draw(item, adapter);
}

bool QtWindow::paint_item(QPainter& painter, QAbstractItemView& list,
                          const QStyleOptionViewItem& option, int row) {
  return paint_cell(painter, list, option, row, -1);
}

bool QtWindow::paint_cell(QPainter& painter, QAbstractItemView& table,
                          const QStyleOptionViewItem& option, int row, int column) {
  const int key = key_of(&table);
  const Entry* e = entry(Control{key});
  if (e == nullptr || !handlers_.draw) return false;
  DrawItem item;
  item.control = Control{key};
  item.id = e->id;
  item.index = row;
  item.column = column;
  item.rect = from_qt(option.rect);
  item.selected = (option.state & QStyle::State_Selected) != 0;
  item.focused = (option.state & QStyle::State_HasFocus) != 0;
  item.disabled = !table.isEnabled();
  QtPainter adapter(painter, &table);
  return handlers_.draw(item, adapter);
}

void QtWindow::on_gesture(int key, QObject* watched, const QMouseEvent& event, bool double_click) {
  const Entry* e = entry(Control{key});
  if (e == nullptr || destroyed_ || !handlers_.gesture) return;
  if (event.button() != Qt::LeftButton && event.button() != Qt::RightButton) return;
  const ControlKind kind = e->kind;
  if (kind != ControlKind::table && kind != ControlKind::label &&
      kind != ControlKind::value_field && kind != ControlKind::edit &&
      kind != ControlKind::multi_line_edit) {
    return;
  }
  const QPoint at = event.position().toPoint();
  const auto* widget = qobject_cast<const QWidget*>(watched);
  if (!double_click && widget != nullptr && !widget->rect().contains(at)) return;
  Gesture gesture;
  gesture.control = Control{key};
  gesture.id = e->id;
  gesture.button = event.button() == Qt::RightButton ? MouseButton::right : MouseButton::left;
  gesture.double_click = double_click;
  const QPoint global = event.globalPosition().toPoint();
  gesture.screen = Point{global.x(), global.y()};
  const QPoint local = e->widget->mapFromGlobal(global);
  gesture.at = Point{local.x(), local.y()};
  if (auto* table = qobject_cast<QTableWidget*>(e->widget.data());
      table != nullptr && watched == table->viewport()) {
    const QModelIndex index = table->indexAt(at);
    if (index.isValid()) {
      gesture.row = index.row();
      gesture.column = index.column();
      table->selectRow(index.row());
    }
  } else if (kind == ControlKind::table) {
    return;  // the header or the frame
  }
  handlers_.gesture(gesture);
}

std::optional<std::string> QtWindow::line_at(Control control, Point at) const {
  auto* edit = widget_as<QPlainTextEdit>(control);
  if (edit == nullptr) return std::nullopt;
  const QPoint inside = edit->viewport()->mapFrom(edit, QPoint(at.x, at.y));
  const QTextCursor cursor = edit->cursorForPosition(inside);
  if (cursor.isNull() || !cursor.block().isValid()) return std::nullopt;
  return from_qt(cursor.block().text());
}

void QtWindow::table_set_columns(Control control, const std::vector<TableColumn>& columns) {
  auto* table = widget_as<QTableWidget>(control);
  if (table == nullptr) return;
  const QSignalBlocker block(table);
  table->clear();
  table->setRowCount(0);
  table->setColumnCount(static_cast<int>(columns.size()));
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    table->setHorizontalHeaderItem(i, new QTableWidgetItem(to_qt(columns[i].heading)));
    table->setColumnWidth(i, columns[i].width);
  }
}

void QtWindow::table_set_column(Control control, int column, const TableColumn& value) {
  auto* table = widget_as<QTableWidget>(control);
  if (table == nullptr || column < 0 || column >= table->columnCount()) return;
  table->setHorizontalHeaderItem(column, new QTableWidgetItem(to_qt(value.heading)));
  table->setColumnWidth(column, value.width);
}

std::vector<TableColumn> QtWindow::table_columns(Control control) const {
  std::vector<TableColumn> out;
  auto* table = widget_as<QTableWidget>(control);
  if (table == nullptr) return out;
  for (int i = 0; i < table->columnCount(); ++i) {
    const QTableWidgetItem* heading = table->horizontalHeaderItem(i);
    out.push_back(TableColumn{heading ? from_qt(heading->text()) : std::string(),
                              table->columnWidth(i)});
  }
  return out;
}

int QtWindow::table_add_row(Control control, const std::vector<std::string>& cells) {
  auto* table = widget_as<QTableWidget>(control);
  if (table == nullptr) return -1;
  const QSignalBlocker block(table);
  const int row = table->rowCount();
  table->insertRow(row);
  for (int i = 0; i < table->columnCount(); ++i) {
    const std::string text = i < static_cast<int>(cells.size()) ? cells[i] : std::string();
    table->setItem(row, i, new QTableWidgetItem(to_qt(text)));
  }
  return row;
}

void QtWindow::table_set_row_image(Control control, int row, const Image& image) {
  auto* table = widget_as<QTableWidget>(control);
  if (table == nullptr || row < 0 || row >= table->rowCount() || table->columnCount() == 0) return;
  const QSignalBlocker block(table);
  QTableWidgetItem* item = table->item(row, 0);
  if (item == nullptr) {
    item = new QTableWidgetItem();
    table->setItem(row, 0, item);
  }
  if (image.empty()) {
    item->setIcon(QIcon());
    return;
  }
  table->setIconSize(QSize(image.width, image.height));
  item->setIcon(QIcon(QPixmap::fromImage(image_to_qt(image))));
}

int QtWindow::table_row_count(Control control) const {
  auto* table = widget_as<QTableWidget>(control);
  return table == nullptr ? 0 : table->rowCount();
}

std::string QtWindow::table_cell(Control control, int row, int column) const {
  auto* table = widget_as<QTableWidget>(control);
  if (table == nullptr) return {};
  const QTableWidgetItem* item = table->item(row, column);
  return item ? from_qt(item->text()) : std::string();
}

void QtWindow::table_set_cell(Control control, int row, int column, std::string_view text) {
  auto* table = widget_as<QTableWidget>(control);
  if (table == nullptr || row < 0 || row >= table->rowCount() || column < 0 ||
      column >= table->columnCount()) {
    return;
  }
  const QSignalBlocker block(table);
  if (QTableWidgetItem* item = table->item(row, column)) {
    item->setText(to_qt(text));
  } else {
    table->setItem(row, column, new QTableWidgetItem(to_qt(text)));
  }
}

int QtWindow::table_selection(Control control) const {
  auto* table = widget_as<QTableWidget>(control);
  if (table == nullptr) return -1;
  const QList<QTableWidgetSelectionRange> ranges = table->selectedRanges();
  return ranges.isEmpty() ? -1 : ranges.front().topRow();
}

void QtWindow::table_select(Control control, int row) {
  auto* table = widget_as<QTableWidget>(control);
  if (table == nullptr) return;
  const QSignalBlocker block(table);
  if (row < 0 || row >= table->rowCount()) {
    table->clearSelection();
  } else {
    table->selectRow(row);
  }
}

// ---- Dialogs and clipboard ----

QWidget* parent_of(Window* owner) {
  auto* window = dynamic_cast<QtWindow*>(owner);
  return window ? window->top() : nullptr;
}

QString filter_text(const std::vector<FileFilter>& filters) {
  QStringList parts;
  for (const FileFilter& filter : filters) {
    QStringList patterns;
    for (const std::string& pattern : filter.patterns) {
      // "*.*" means every file, also names without a dot.
      patterns << (pattern == "*.*" ? QStringLiteral("*") : to_qt(pattern));
    }
    parts << QStringLiteral("%1 (%2)").arg(to_qt(filter.name), patterns.join(' '));
  }
  return parts.join(QStringLiteral(";;"));
}

// Dialog units of a dialog font: a quarter of the average character width
// across, an eighth of the character height down.
struct DialogUnits {
  explicit DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    base_x = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    base_y = metrics.height();
  }
  int x(int units) const { return units * base_x / 4; }
  int y(int units) const { return units * base_y / 8; }
  QRect rect(int left, int top, int width, int height) const {
    return QRect(x(left), y(top), x(width), y(height));
  }
  int base_x = 8;
  int base_y = 16;
};

class QtDialogs final : public Dialogs {
 public:
  MessageAnswer message_box(Window* owner, const MessageBoxSpec& spec) override {
    QMessageBox box(parent_of(owner));
    box.setWindowTitle(to_qt(spec.title));
    box.setText(to_qt(spec.text));
    box.setTextFormat(Qt::PlainText);
    switch (spec.icon) {
      case MessageIcon::none:
        box.setIcon(QMessageBox::NoIcon);
        break;
      case MessageIcon::information:
        box.setIcon(QMessageBox::Information);
        break;
      case MessageIcon::warning:
        box.setIcon(QMessageBox::Warning);
        break;
      case MessageIcon::error:
        box.setIcon(QMessageBox::Critical);
        break;
      case MessageIcon::question:
        box.setIcon(QMessageBox::Question);
        break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (spec.buttons) {
      case MessageButtons::ok:
        buttons = QMessageBox::Ok;
        break;
      case MessageButtons::ok_cancel:
        buttons = QMessageBox::Ok | QMessageBox::Cancel;
        break;
      case MessageButtons::yes_no:
        buttons = QMessageBox::Yes | QMessageBox::No;
        break;
      case MessageButtons::yes_no_cancel:
        buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        break;
    }
    box.setStandardButtons(buttons);
    box.setDefaultButton(to_button(spec.default_answer));
    switch (box.exec()) {
      case QMessageBox::Yes:
        return MessageAnswer::yes;
      case QMessageBox::No:
        return MessageAnswer::no;
      case QMessageBox::Cancel:
        return MessageAnswer::cancel;
      case QMessageBox::Ok:
        return MessageAnswer::ok;
      default:
        return spec.buttons == MessageButtons::ok       ? MessageAnswer::ok
               : spec.buttons == MessageButtons::yes_no ? MessageAnswer::no
                                                        : MessageAnswer::cancel;
    }
  }

  std::optional<std::string> open_file(Window* owner, const FileDialogSpec& spec) override {
    const QString path = QFileDialog::getOpenFileName(
        parent_of(owner), to_qt(spec.title), to_qt(spec.initial_path), filter_text(spec.filters));
    if (path.isEmpty()) return std::nullopt;
    return from_qt(path);
  }

  std::optional<std::string> save_file(Window* owner, const FileDialogSpec& spec) override {
    const QString path = QFileDialog::getSaveFileName(
        parent_of(owner), to_qt(spec.title), to_qt(spec.initial_path), filter_text(spec.filters));
    if (path.isEmpty()) return std::nullopt;
    return from_qt(path);
  }

  // The one-text dialog, laid out in dialog units: caption, prompt at
  // (10, 10, 215 x 12), edit at (10, 27, 215 x 14), OK (119, 61) and
  // Cancel (175, 61) of 50 x 14, in a 235 x 92 dialog with a 9-point font.
  std::optional<std::string> prompt_text(Window* owner, const TextPromptSpec& spec) override {
    QDialog dialog(parent_of(owner));
    dialog.setWindowTitle(to_qt(spec.title));
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSize(9);
    dialog.setFont(font);
    const DialogUnits units(dialog.font());
    dialog.setFixedSize(units.x(235), units.y(92));
    auto* prompt = new QLabel(to_qt(spec.prompt), &dialog);
    prompt->setTextFormat(Qt::PlainText);
    prompt->setGeometry(units.rect(10, 10, 215, 12));
    auto* edit = new QLineEdit(&dialog);
    edit->setObjectName(QStringLiteral("prompt_edit"));
    edit->setGeometry(units.rect(10, 27, 215, 14));
    if (spec.hidden) {
      edit->setEchoMode(QLineEdit::Password);
      edit->setStyleSheet(kPasswordStyle);
    }
    auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
    ok->setGeometry(units.rect(119, 61, 50, 14));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    cancel->setGeometry(units.rect(175, 61, 50, 14));
    cancel->setAutoDefault(false);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    edit->setFocus(Qt::OtherFocusReason);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    const QString entered = edit->text();
    std::optional<std::string> result;
    if (accepted) {
      QByteArray bytes = entered.toUtf8();
      result.emplace(bytes.constData(), static_cast<std::size_t>(bytes.size()));
      wipe(bytes);
    }
    if (spec.hidden) wipe_shared(entered);
    return result;
  }

 private:
  static QMessageBox::StandardButton to_button(MessageAnswer answer) {
    switch (answer) {
      case MessageAnswer::ok:
        return QMessageBox::Ok;
      case MessageAnswer::cancel:
        return QMessageBox::Cancel;
      case MessageAnswer::yes:
        return QMessageBox::Yes;
      case MessageAnswer::no:
        return QMessageBox::No;
    }
    return QMessageBox::Ok;
  }
};

class QtClipboard final : public Clipboard {
 public:
  bool set_text(std::string_view text) override {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    const QString wanted = to_qt(text);
    clipboard->setText(wanted);
    return clipboard->text() == wanted;
  }
  std::string text() override {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? from_qt(clipboard->text()) : std::string();
  }
};

// The write end of the terminate pipe, for the signal handler.
volatile sig_atomic_t g_terminate_fd = -1;

extern "C" void on_terminate_signal(int) {
  const int fd = g_terminate_fd;
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
}

class QtBackend final : public Backend {
 public:
  QtBackend(int& argc, char** argv) {
    QApplication::setStyle(QStringLiteral("Fusion"));
    app_ = std::make_unique<QApplication>(argc, argv);
    app_->setQuitOnLastWindowClosed(false);
    // Liberation Sans is about as wide as Segoe UI, so the window
    // rectangles hold its text; DejaVu Sans is a wider fallback.
    QFont::insertSubstitutions(QStringLiteral("Segoe UI"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans"),
                                QStringLiteral("Noto Sans")});
    QFont font(QStringLiteral("Segoe UI"));
    font.setPixelSize(kDefaultFontPixels);
    QApplication::setFont(font);
  }

  ~QtBackend() override {
    stop_terminate_signals();
    app_.reset();
  }

  std::unique_ptr<Window> create_window(const WindowSpec& spec, WindowHandlers handlers) override {
    return std::make_unique<QtWindow>(spec, std::move(handlers));
  }

  Dialogs& dialogs() override { return dialogs_; }
  Clipboard& clipboard() override { return clipboard_; }
  std::unique_ptr<LinkChannel> listen_links(const std::string& name,
                                            LinkHandler handler) override {
    return listen_link_socket(name, std::move(handler));
  }
  int run() override { return QApplication::exec(); }
  void quit(int code) override { QCoreApplication::exit(code); }
  void run_for(int milliseconds) override {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
  }

  void set_terminate_handler(std::function<void()> handler) override {
    terminate_handler_ = std::move(handler);
    if (terminate_notifier_ || !terminate_handler_) return;
    if (::pipe2(terminate_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_terminate_fd = terminate_pipe_[1];
    terminate_notifier_ =
        std::make_unique<QSocketNotifier>(terminate_pipe_[0], QSocketNotifier::Read);
    QObject::connect(terminate_notifier_.get(), &QSocketNotifier::activated, [this] {
      char buffer[16];
      while (::read(terminate_pipe_[0], buffer, sizeof buffer) > 0) {
      }
      if (terminate_handler_) terminate_handler_();
    });
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }

 private:
  void stop_terminate_signals() {
    if (!terminate_notifier_) return;
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    g_terminate_fd = -1;
    terminate_notifier_.reset();
    ::close(terminate_pipe_[0]);
    ::close(terminate_pipe_[1]);
  }

  std::unique_ptr<QApplication> app_;
  QtDialogs dialogs_;
  QtClipboard clipboard_;
  std::function<void()> terminate_handler_;
  std::unique_ptr<QSocketNotifier> terminate_notifier_;
  int terminate_pipe_[2] = {-1, -1};
};

void set_variable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

std::unique_ptr<Backend> make_qt_backend(int& argc, char** argv) {
  if (QCoreApplication::instance() != nullptr) return nullptr;
  auto backend = std::make_unique<QtBackend>(argc, argv);
  if (QGuiApplication::primaryScreen() == nullptr) return nullptr;
  return backend;
}

void pin_test_environment(const std::filesystem::path& home) {
  std::error_code ec;
  const std::filesystem::path runtime = home / "runtime";
  std::filesystem::create_directories(home / ".config", ec);
  std::filesystem::create_directories(home / ".local/share", ec);
  std::filesystem::create_directories(home / ".cache", ec);
  std::filesystem::create_directories(runtime, ec);
  ::chmod(runtime.c_str(), 0700);
  // The offscreen platform's own screen is 800 x 800; a screen as large as
  // a common desktop's holds the windows at their own sizes.
  const std::filesystem::path screen = home / "offscreen_screen.json";
  std::ofstream(screen, std::ios::trunc)
      << R"({"screens": [{"name": "offscreen", "x": 0, "y": 0, "width": 1920, "height": 1080}]})";
  set_variable("QT_QPA_PLATFORM", "offscreen:configfile=" + screen.string());
  set_variable("QT_SCALE_FACTOR", "1");
  set_variable("QT_ENABLE_HIGHDPI_SCALING", "0");
  set_variable("TZ", "UTC");
  ::tzset();
  set_variable("HOME", home.string());
  set_variable("XDG_CONFIG_HOME", (home / ".config").string());
  set_variable("XDG_DATA_HOME", (home / ".local/share").string());
  set_variable("XDG_CACHE_HOME", (home / ".cache").string());
  set_variable("XDG_RUNTIME_DIR", runtime.string());
}

std::filesystem::path test_screenshot_dir() {
  const char* bin = std::getenv("KIV_BIN_DIR");
  const std::filesystem::path dir = (bin != nullptr ? std::filesystem::path(bin).parent_path()
                                                    : std::filesystem::current_path()) /
                                    "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace platform::ui
