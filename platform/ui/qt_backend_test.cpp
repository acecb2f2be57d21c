// The Qt backend on the offscreen platform: real widgets, real painting.

#include "platform/ui/qt_backend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ui/image.h"

namespace platform::ui {
namespace {

namespace fs = std::filesystem;

QWidget* widget_of(Control control) {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->property("kiv_control_key").toInt() == control.key) return widget;
  }
  return nullptr;
}

// Runs `step` once the next modal dialog is open.
void when_modal(std::function<void(QWidget*)> step) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, step = std::move(step)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    timer->stop();
    timer->deleteLater();
    step(modal);
  });
  timer->start();
}

void press_key(QWidget* target, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
}

class QtBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new fs::path(fs::temp_directory_path() / ("kiv_qt_" + std::to_string(::getpid())));
    pin_test_environment(*home_);
    backend_ = make_qt_backend(argc_, argv_).release();
    ASSERT_NE(backend_, nullptr);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
    std::error_code ec;
    fs::remove_all(*home_, ec);
    delete home_;
  }

  void SetUp() override {
    WindowHandlers handlers;
    handlers.command = [this](const Command& c) {
      commands_.push_back(std::to_string(c.id) + ":" + std::to_string(static_cast<int>(c.kind)));
      if (on_command_) on_command_(c);
    };
    handlers.draw = [this](const DrawItem& item, Painter& painter) {
      if (item.id != 50) return false;
      painter.fill(item.rect, rgb(122, 28, 20));
      painter.frame(item.rect, rgb(83, 18, 14), 1);
      TextAlign centred;
      centred.horizontal = TextAlign::center;
      centred.vertical_center = true;
      painter.text(item.rect, "Draw", kWhite, centred);
      return true;
    };
    handlers.destroyed = [this] { ++destroyed_; };
    WindowSpec spec;
    spec.title = "Backend test";
    spec.client = {300, 200};
    window_ = backend_->create_window(spec, std::move(handlers));
    ASSERT_TRUE(window_);
  }

  // An edit of the window, shown and focused.
  QLineEdit* focused_edit(const ControlSpec& spec, Control* control) {
    *control = window_->add_control(spec);
    auto* line = qobject_cast<QLineEdit*>(widget_of(*control));
    if (line == nullptr) return nullptr;
    window_->show();
    line->setFocus();
    return line;
  }

  static ControlSpec edit_spec(int id, std::string masked_after, int max_length) {
    ControlSpec spec = spec_of(ControlKind::edit, id, {10, 10, 280, 24});
    spec.masked_after = std::move(masked_after);
    spec.max_length = max_length;
    return spec;
  }

  static ControlSpec spec_of(ControlKind kind, int id, Rect rect) {
    ControlSpec spec;
    spec.kind = kind;
    spec.id = id;
    spec.rect = rect;
    return spec;
  }

  static inline int argc_ = 1;
  static inline char arg0_[] = "qt_backend_test";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline Backend* backend_ = nullptr;
  static inline fs::path* home_ = nullptr;

  std::unique_ptr<Window> window_;
  std::vector<std::string> commands_;
  std::function<void(const Command&)> on_command_;
  int destroyed_ = 0;
};

TEST_F(QtBackendTest, ControlsStandAtTheirRectanglesInAFixedClientArea) {
  const Control button =
      window_->add_control(spec_of(ControlKind::push_button, 1, {20, 30, 120, 32}));
  const Control area =
      window_->add_control(spec_of(ControlKind::multi_line_edit, 2, {10, 80, 200, 60}));
  window_->show();
  EXPECT_EQ(window_->client_size(), (Size{300, 200}));
  EXPECT_EQ(window_->rect(button), (Rect{20, 30, 120, 32}));
  window_->set_text(area, "one\r\ntwo\r\n");
  EXPECT_EQ(window_->text(area), "one\r\ntwo\r\n");
  window_->set_text(button, "\xd0\x9f\xd1\x83\xd1\x81\xd0\xba");  // Cyrillic, UTF-8
  EXPECT_EQ(window_->text(button), "\xd0\x9f\xd1\x83\xd1\x81\xd0\xba");
}

TEST_F(QtBackendTest, ClicksAndUserSelectionsAreCommandsProgramChangesAreNot) {
  const Control button = window_->add_control(spec_of(ControlKind::push_button, 1, {0, 0, 50, 20}));
  const Control list = window_->add_control(spec_of(ControlKind::list_box, 2, {0, 30, 100, 80}));
  window_->list_add(list, "a");
  window_->list_add(list, "b");
  window_->list_select(list, 1);
  window_->set_text(button, "x");
  EXPECT_TRUE(commands_.empty());
  static_cast<QAbstractButton*>(widget_of(button))->click();
  static_cast<QListWidget*>(widget_of(list))->setCurrentRow(0);  // as a user's click would
  EXPECT_EQ(commands_, (std::vector<std::string>{"1:0", "2:1"}));
  EXPECT_EQ(window_->list_selection(list), 0);
}

TEST_F(QtBackendTest, ComboBoxesReportOnlyTheUsersChoice) {
  ControlSpec spec = spec_of(ControlKind::combo_box, 3, {0, 0, 120, 28});
  spec.tooltip = "Pick one";
  const Control combo = window_->add_control(spec);
  window_->list_add(combo, "one");
  window_->list_add(combo, "two");
  window_->list_select(combo, 1);
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(window_->list_selection(combo), 1);
  EXPECT_EQ(window_->text(combo), "two");
  EXPECT_EQ(window_->list_count(combo), 2);
  auto* box = static_cast<QComboBox*>(widget_of(combo));
  EXPECT_EQ(box->toolTip(), QStringLiteral("Pick one"));
  emit box->activated(0);  // as the user's choice in the drop-down
  EXPECT_EQ(commands_, (std::vector<std::string>{"3:1"}));
  window_->list_clear(combo);
  EXPECT_EQ(window_->list_selection(combo), -1);
}

// Tables: columns and rows from here, cells under the pointer for
// gestures, Space to the key handler, owner-drawn cells.
TEST_F(QtBackendTest, TablesReportTheCellUnderAGestureAndDrawOwnerCells) {
  std::vector<Gesture> gestures;
  std::vector<Key> keys;
  WindowHandlers handlers;
  handlers.gesture = [&](const Gesture& g) { gestures.push_back(g); };
  handlers.key = [&](const KeyEvent& k) {
    keys.push_back(k.key);
    return k.key == Key::space;
  };
  handlers.draw = [](const DrawItem& item, Painter& painter) {
    if (item.column != 1) return false;
    painter.fill(item.rect, rgb(36, 158, 86));
    return true;
  };
  WindowSpec spec;
  spec.title = "Tables";
  spec.client = {400, 300};
  std::unique_ptr<Window> window = backend_->create_window(spec, std::move(handlers));
  ASSERT_TRUE(window);
  ControlSpec table_spec = spec_of(ControlKind::table, 1904, {10, 10, 380, 200});
  table_spec.owner_drawn_items = true;
  const Control table = window->add_control(table_spec);
  const Control label = window->add_control(spec_of(ControlKind::label, 7, {10, 250, 100, 24}));
  window->set_text(label, "abc");
  window->table_set_columns(table, {{"first", 120}, {"second", 150}});
  EXPECT_EQ(window->table_add_row(table, {"a0", "b0"}), 0);
  EXPECT_EQ(window->table_add_row(table, {"a1"}), 1);
  window->table_set_cell(table, 1, 1, "b1");
  window->table_set_column(table, 0, {"Holder", 135});
  EXPECT_EQ(window->table_columns(table),
            (std::vector<TableColumn>{{"Holder", 135}, {"second", 150}}));
  EXPECT_EQ(window->table_row_count(table), 2);
  EXPECT_EQ(window->table_cell(table, 1, 1), "b1");
  window->show();

  // The viewport carries the table's key too.
  QTableWidget* table_widget = nullptr;
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->property("kiv_control_key").toInt() == table.key && !table_widget)
      table_widget = qobject_cast<QTableWidget*>(widget);
  }
  ASSERT_NE(table_widget, nullptr);
  QAbstractScrollArea* view = table_widget;
  const QRect cell = table_widget->visualItemRect(table_widget->item(1, 1));
  const QPointF at = cell.center();
  QMouseEvent right(QEvent::MouseButtonRelease, at, view->viewport()->mapToGlobal(at),
                    Qt::RightButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view->viewport(), &right);
  QMouseEvent twice(QEvent::MouseButtonDblClick, at, view->viewport()->mapToGlobal(at),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view->viewport(), &twice);
  const QPointF on_label(5, 5);
  QMouseEvent label_release(QEvent::MouseButtonRelease, on_label, on_label, Qt::RightButton,
                            Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget_of(label), &label_release);
  ASSERT_EQ(gestures.size(), 3u);
  EXPECT_EQ(gestures[0].id, 1904);
  EXPECT_EQ(gestures[0].button, MouseButton::right);
  EXPECT_FALSE(gestures[0].double_click);
  EXPECT_EQ(gestures[0].row, 1);
  EXPECT_EQ(gestures[0].column, 1);
  EXPECT_TRUE(gestures[1].double_click);
  EXPECT_EQ(gestures[1].button, MouseButton::left);
  EXPECT_EQ(window->table_selection(table), 1);
  EXPECT_EQ(gestures[2].id, 7);
  EXPECT_EQ(gestures[2].row, -1);

  press_key(table_widget, Qt::Key_Space);
  EXPECT_EQ(keys, (std::vector<Key>{Key::space}));

  const Image shot = window->grab();
  const QPoint drawn = view->viewport()->mapTo(view->parentWidget(), cell.center());
  EXPECT_EQ(shot.pixel(drawn.x(), drawn.y()), argb(255, 36, 158, 86));

  const Control output = window->add_control(spec_of(ControlKind::multi_line_edit, 9, {10, 220, 300, 70}));
  window->set_text(output, "first\r\nsecond");
  EXPECT_EQ(window->line_at(output, {8, 8}), std::optional<std::string>("first"));
  EXPECT_EQ(window->line_at(table, {8, 8}), std::nullopt);
}

TEST_F(QtBackendTest, AnOwnedWindowStaysUsableWhileItsOwnerTakesNoInput) {
  ControlSpec outer_spec = spec_of(ControlKind::push_button, 1, {0, 0, 50, 20});
  outer_spec.text = "outer";
  window_->add_control(outer_spec);
  WindowSpec spec;
  spec.title = "Owned";
  spec.client = {200, 100};
  spec.owner = window_.get();
  spec.position = Point{40, 50};
  std::unique_ptr<Window> owned = backend_->create_window(spec, WindowHandlers{});
  ASSERT_TRUE(owned);
  ControlSpec inner_spec = spec_of(ControlKind::push_button, 2, {0, 0, 50, 20});
  inner_spec.text = "inner";
  owned->add_control(inner_spec);
  // Keys count per window: find the owned window's button by its caption.
  QWidget* inner = nullptr;
  QWidget* outer = nullptr;
  for (QWidget* widget : QApplication::allWidgets()) {
    auto* push = qobject_cast<QPushButton*>(widget);
    if (push != nullptr && push->text() == "inner") inner = push;
    if (push != nullptr && push->text() == "outer") outer = push;
  }
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(outer, nullptr);
  window_->set_window_enabled(false);
  EXPECT_FALSE(window_->is_window_enabled());
  EXPECT_FALSE(outer->isEnabled());
  EXPECT_TRUE(inner->isEnabled());
  EXPECT_EQ(inner->window()->pos(), QPoint(40, 50));
  window_->set_window_enabled(true);
  EXPECT_TRUE(outer->isEnabled());
}

TEST_F(QtBackendTest, AResizableWindowReportsItsNewClientSize) {
  std::vector<Size> sizes;
  WindowHandlers handlers;
  handlers.resized = [&sizes](Size size) { sizes.push_back(size); };
  WindowSpec spec;
  spec.title = "Resizable";
  spec.client = {400, 300};
  spec.resizable = true;
  spec.background = rgb(247, 245, 252);
  std::unique_ptr<Window> window = backend_->create_window(spec, std::move(handlers));
  ASSERT_TRUE(window);
  window->show();
  // Shown at its client size, not at the size hint of a layout it lacks.
  EXPECT_EQ(window->client_size(), (Size{400, 300}));
  const Image shot = window->grab();
  ASSERT_GT(shot.width, 10);
  EXPECT_EQ(shot.pixel(5, 5), argb(255, 247, 245, 252));
  sizes.clear();
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->windowTitle() == QStringLiteral("Resizable")) top->resize(500, 350);
  }
  QCoreApplication::processEvents();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), window->client_size());
  EXPECT_EQ(sizes.back().width, 500);
}

// A window the screen's area holds opens at its client size and shows no
// scroll bar; one it does not hold opens as large as the area, and a client
// area larger than what is left (a resizable window's minimum, a fixed
// window's size) keeps its size and its controls' places inside and
// scrolls: the scroll bars reach its far corner.
TEST_F(QtBackendTest, AWindowLargerThanTheScreensAreaFitsItAndScrollsTheRest) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const int w = area.width();
  const int h = area.height();
  const struct {
    const char* what;
    bool resizable;
    Size client;
    Size minimum;
    Size shown;  // the client area as it opens; 0: as large as the area
    bool across;
    bool down;
  } cases[] = {
      {"resizable, fits", true, {400, 300}, {200, 100}, {400, 300}, false, false},
      {"resizable, larger", true, {w + 500, h + 300}, {200, 100}, {0, 0}, false, false},
      {"min wider", true, {w + 500, 300}, {w + 100, 100}, {w + 100, 300}, true, false},
      {"min larger", true, {w + 500, h + 300}, {w + 100, h + 50}, {w + 100, h + 50}, true, true},
      {"fixed, fits", false, {400, 300}, {}, {400, 300}, false, false},
      {"fixed, taller", false, {600, h + 80}, {}, {600, h + 80}, false, true},
      {"fixed, larger", false, {w + 40, h + 80}, {}, {w + 40, h + 80}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WindowSpec spec;
    spec.title = "Fitted";
    spec.client = c.client;
    spec.resizable = c.resizable;
    if (c.resizable) spec.minimum_client = c.minimum;
    std::unique_ptr<Window> window = backend_->create_window(spec, {});
    ASSERT_TRUE(window);
    window->show();
    QWidget* top = nullptr;
    for (QWidget* candidate : QApplication::topLevelWidgets()) {
      if (candidate->property("kiv_window").value<quintptr>() ==
          reinterpret_cast<quintptr>(window.get())) {
        top = candidate;
      }
    }
    ASSERT_NE(top, nullptr);
    // After the frame is known (the layer looks again 300 ms after the show).
    const QDeadlineTimer later(400);
    while (!later.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(area.contains(top->frameGeometry()));
    const Size client = window->client_size();
    if (c.shown.width == 0) {
      EXPECT_EQ(top->frameGeometry(), area);
      EXPECT_LT(client.width, c.client.width);
    } else {
      EXPECT_EQ(client, c.shown) << client.width << "x" << client.height;
    }
    auto* scroller = qobject_cast<QScrollArea*>(static_cast<QMainWindow*>(top)->centralWidget());
    ASSERT_NE(scroller, nullptr);
    QScrollBar* across = scroller->horizontalScrollBar();
    QScrollBar* down = scroller->verticalScrollBar();
    EXPECT_EQ(across->isVisible(), c.across);
    EXPECT_EQ(down->isVisible(), c.down);
    // A control in the far corner of the client area keeps its place; at
    // the bars' ends it shows whole.
    const Rect corner{client.width - 90, client.height - 40, 80, 30};
    const Control button = window->add_control(spec_of(ControlKind::push_button, 7, corner));
    QCoreApplication::processEvents();
    EXPECT_EQ(window->rect(button), corner);
    across->setValue(across->maximum());
    down->setValue(down->maximum());
    QWidget* shown = widget_of(button);
    ASSERT_NE(shown, nullptr);
    const QRect in_view(shown->mapTo(scroller->viewport(), QPoint(0, 0)), shown->size());
    EXPECT_TRUE(scroller->viewport()->rect().contains(in_view))
        << in_view.x() << "," << in_view.y() << " in " << scroller->viewport()->width() << "x"
        << scroller->viewport()->height();
  }
}

// A client area that scrolls: the Tab key brings the control it focuses
// into view, and a rebuild of every control (the focused one hidden first)
// leaves the view where the person scrolled it.
TEST_F(QtBackendTest, TabScrollsTheFocusIntoViewAndARebuildKeepsTheView) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  WindowSpec spec;
  spec.title = "Scrolled";
  spec.client = {area.width() + 300, area.height() + 300};
  std::unique_ptr<Window> window = backend_->create_window(spec, {});
  ASSERT_TRUE(window);
  // The far corner's button first, then one near the top-left corner.
  const auto build = [&] {
    window->destroy_all();
    ControlSpec far = spec_of(ControlKind::push_button, 1,
                              {spec.client.width - 90, spec.client.height - 40, 80, 30});
    far.tab_stop = true;
    ControlSpec near = spec_of(ControlKind::push_button, 2, {10, 10, 80, 30});
    near.tab_stop = true;
    const Control a = window->add_control(far);
    const Control b = window->add_control(near);
    return std::make_pair(a, b);
  };
  auto [far, near] = build();
  window->show();
  const QDeadlineTimer later(400);
  while (!later.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  QWidget* top = widget_of(far)->window();
  auto* scroller = qobject_cast<QScrollArea*>(static_cast<QMainWindow*>(top)->centralWidget());
  ASSERT_NE(scroller, nullptr);
  QScrollBar* across = scroller->horizontalScrollBar();
  QScrollBar* down = scroller->verticalScrollBar();
  ASSERT_GT(across->maximum(), 0);
  ASSERT_GT(down->maximum(), 0);
  const auto in_view = [scroller](Control control) {
    QWidget* widget = widget_of(control);
    return widget != nullptr &&
           scroller->viewport()->rect().contains(
               QRect(widget->mapTo(scroller->viewport(), QPoint(0, 0)), widget->size()));
  };
  EXPECT_TRUE(in_view(near));
  EXPECT_FALSE(in_view(far));
  window->set_focus(near);
  press_key(widget_of(near), Qt::Key_Tab);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->has_focus(far));
  EXPECT_TRUE(in_view(far));
  // Scrolled to the far corner, its button focused: the rebuild hands the
  // focus on to the near button, and the view stays.
  across->setValue(across->maximum());
  down->setValue(down->maximum());
  window->set_focus(far);
  std::tie(far, near) = build();
  window->set_focus(far);
  QCoreApplication::processEvents();
  EXPECT_EQ(across->value(), across->maximum());
  EXPECT_EQ(down->value(), down->maximum());
  EXPECT_TRUE(in_view(far));
}

TEST_F(QtBackendTest, AClickHandlerMayDestroyItsOwnButton) {
  const Control button = window_->add_control(spec_of(ControlKind::push_button, 1, {0, 0, 50, 20}));
  on_command_ = [this](const Command& c) { window_->destroy(c.control); };
  QPointer<QWidget> widget = widget_of(button);
  static_cast<QAbstractButton*>(widget.data())->click();
  EXPECT_FALSE(window_->exists(button));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(widget.isNull());
}

TEST_F(QtBackendTest, OwnerDrawnButtonsArePaintedByTheDrawHandler) {
  window_->add_control(spec_of(ControlKind::owner_drawn_button, 50, {20, 20, 180, 36}));
  window_->show();
  const Image shot = window_->grab();
  ASSERT_EQ(shot.width, 300);
  ASSERT_EQ(shot.height, 200);
  EXPECT_EQ(shot.pixel(30, 25), argb(255, 122, 28, 20));
  EXPECT_EQ(shot.pixel(20, 20), argb(255, 83, 18, 14));
  EXPECT_EQ(shot.pixel(199, 55), argb(255, 83, 18, 14));
  EXPECT_EQ(shot.pixel(10, 10), argb(255, 255, 255, 255));  // the client background
  int white = 0;
  for (int x = 90; x < 130; ++x) {
    for (int y = 30; y < 46; ++y) white += shot.pixel(x, y) == argb(255, 255, 255, 255) ? 1 : 0;
  }
  EXPECT_GT(white, 5);  // the caption
}

TEST_F(QtBackendTest, OwnerDrawnComboItemsArePaintedAtTheirHeight) {
  std::vector<DrawItem> drawn;
  WindowHandlers handlers;
  handlers.draw = [&](const DrawItem& item, Painter& painter) {
    drawn.push_back(item);
    painter.fill(item.rect, item.index == 1 ? rgb(36, 158, 86) : rgb(190, 40, 40));
    return true;
  };
  WindowSpec spec;
  spec.client = {300, 200};
  std::unique_ptr<Window> window = backend_->create_window(spec, std::move(handlers));
  ControlSpec combo_spec = spec_of(ControlKind::combo_box, 943, {10, 10, 180, 32});
  combo_spec.owner_drawn_items = true;
  combo_spec.item_height = 24;
  const Control combo = window->add_control(combo_spec);
  (void)window->list_add(combo, "no");
  (void)window->list_add(combo, "yes");
  window->show();
  QComboBox* box = nullptr;
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* found = qobject_cast<QComboBox*>(widget)) box = found;
  }
  ASSERT_NE(box, nullptr);
  QAbstractItemDelegate* delegate = box->itemDelegate();
  QStyleOptionViewItem option;
  option.rect = QRect(0, 0, 180, 24);
  const QModelIndex yes = box->model()->index(1, 0);
  EXPECT_EQ(delegate->sizeHint(option, yes).height(), 24);
  QImage canvas(180, 24, QImage::Format_ARGB32);
  canvas.fill(Qt::white);
  {
    QPainter painter(&canvas);
    delegate->paint(&painter, option, yes);
  }
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].id, 943);
  EXPECT_EQ(drawn[0].index, 1);
  EXPECT_EQ(drawn[0].control, combo);
  EXPECT_EQ(canvas.pixel(90, 12), qRgb(36, 158, 86));
}

TEST_F(QtBackendTest, PromptHidesTheTextAndEnterAnswersOk) {
  when_modal([](QWidget* dialog) {
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("prompt_edit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Title"));
    edit->setText(QStringLiteral("s3cret"));
    EXPECT_TRUE(dialog->grab().save(
        QString::fromStdString((test_screenshot_dir() / "text_prompt.png").string()), "PNG"));
    press_key(edit, Qt::Key_Return);
  });
  TextPromptSpec spec;
  spec.title = "Title";
  spec.prompt = "Local credential";
  EXPECT_EQ(backend_->dialogs().prompt_text(window_.get(), spec), "s3cret");

  when_modal([](QWidget* dialog) {
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("prompt_edit"));
    edit->setText(QStringLiteral("kept"));
    press_key(edit, Qt::Key_Escape);
  });
  EXPECT_EQ(backend_->dialogs().prompt_text(window_.get(), spec), std::nullopt);
}

TEST_F(QtBackendTest, EmptyingAHiddenEditOverwritesItsText) {
  ControlSpec spec = spec_of(ControlKind::edit, 3, {0, 0, 100, 24});
  spec.password = true;
  const Control edit = window_->add_control(spec);
  auto* line = static_cast<QLineEdit*>(widget_of(edit));
  line->setText(QString::fromUtf8("secret ") + QString::fromUtf8("word"));  // as typed
  EXPECT_EQ(window_->text(edit), "secret word");
  const QString seen = line->text();  // shares the edit's buffer
  window_->set_text(edit, "");
  EXPECT_EQ(seen, QString(11, QChar(0)));
  EXPECT_EQ(window_->text(edit), "");
}

TEST_F(QtBackendTest, MessageBoxesShowTheirTextAndAnswerWithTheChosenButton) {
  when_modal([](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Stop?"));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Shutdown node"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    box->defaultButton()->click();
  });
  MessageBoxSpec spec;
  spec.text = "Stop?";
  spec.title = "Shutdown node";
  spec.icon = MessageIcon::warning;
  spec.buttons = MessageButtons::yes_no;
  spec.default_answer = MessageAnswer::no;
  EXPECT_EQ(backend_->dialogs().message_box(window_.get(), spec), MessageAnswer::no);
}

TEST_F(QtBackendTest, TimersTickAndCloseRunsTheDestroyStepsOnce) {
  int ticks = 0;
  WindowHandlers handlers;
  handlers.timer = [&](int id) {
    EXPECT_EQ(id, 4);
    if (++ticks == 3) backend_->quit(5);
  };
  std::unique_ptr<Window> timed = backend_->create_window(WindowSpec{}, std::move(handlers));
  timed->start_timer(4, 5);
  EXPECT_EQ(backend_->run(), 5);
  timed->stop_timer(4);

  window_->show();
  window_->close();
  window_->close();
  QTimer::singleShot(50, [] { backend_->quit(0); });
  EXPECT_EQ(backend_->run(), 0);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(QtBackendTest, ATerminateSignalReachesTheHandlerInTheLoop) {
  backend_->set_terminate_handler([] { backend_->quit(7); });
  QTimer::singleShot(0, [] { ::raise(SIGTERM); });
  EXPECT_EQ(backend_->run(), 7);
  backend_->set_terminate_handler({});
}

TEST_F(QtBackendTest, ClipboardHoldsTheText) {
  EXPECT_TRUE(backend_->clipboard().set_text("0011aabb"));
  EXPECT_EQ(backend_->clipboard().text(), "0011aabb");
}

TEST_F(QtBackendTest, PngFilesRoundTripAndDamagedDataIsRefused) {
  Image image;
  image.width = 3;
  image.height = 2;
  image.pixels = {argb(255, 1, 2, 3), argb(255, 4, 5, 6),   argb(128, 7, 8, 9),
                  argb(0, 0, 0, 0),   argb(255, 255, 0, 0), argb(255, 0, 0, 255)};
  const std::string path = (*home_ / "round.png").string();
  std::string error;
  ASSERT_TRUE(write_png_file(image, path, &error)) << error;
  const std::optional<Image> read = read_image_file(path, &error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(read->pixels, image.pixels);

  const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 0, 1, 2};
  EXPECT_FALSE(decode_image(junk, &error).has_value());
  EXPECT_NE(error.find("cannot read image"), std::string::npos);
  EXPECT_FALSE(write_png_file(Image{}, path, &error));
}

Image filled(int width, int height, std::uint32_t pixel) {
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), pixel);
  return image;
}

TEST_F(QtBackendTest, TheHeaderSizeIsCheckedBeforeDecoding) {
  std::string error;
  for (const auto& [width, accepted] : {std::pair{50000, true}, std::pair{50001, false}}) {
    const std::string path = (*home_ / ("wide" + std::to_string(width) + ".png")).string();
    ASSERT_TRUE(write_png_file(filled(width, 1, argb(255, 9, 9, 9)), path, &error)) << error;
    const std::optional<ImageSize> size = read_image_size(path, &error);
    EXPECT_EQ(size.has_value(), accepted) << width;
    EXPECT_EQ(read_image_file(path, &error).has_value(), accepted) << width;
    if (!accepted) {
      EXPECT_EQ(error, "image dimensions out of range");
    }
  }
  EXPECT_FALSE(read_image_size((*home_ / "missing.png").string(), &error).has_value());
}

TEST_F(QtBackendTest, TheDecodedSizeIsCheckedToo) {
  // A GIF whose one 1 x 1 frame lies on a screen 50001 wide: its header
  // reads 1 x 1, the picture decodes 50001 wide.
  const std::vector<std::uint8_t> gif = {'G',  'I',  'F',  '8',  '9',  'a',  0x51, 0xc3, 0x01,
                                         0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                         0xff, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
                                         0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  std::string error;
  EXPECT_FALSE(decode_image(gif, &error).has_value());
  EXPECT_EQ(error, "image dimensions out of range");
}

TEST_F(QtBackendTest, JpegThumbnailsAreScaledAndCropped) {
  // Left half red, right half blue: scaling keeps the split, cropping the
  // middle leaves both colours at the edges.
  Image source = filled(400, 400, argb(255, 255, 0, 0));
  for (int y = 0; y < 400; ++y) {
    for (int x = 200; x < 400; ++x) source.pixels[static_cast<std::size_t>(y * 400 + x)] =
        argb(255, 0, 0, 255);
  }
  const Image scaled = scale_image(source, 360, 360);
  ASSERT_EQ(scaled.width, 360);
  const Image cropped = crop_image(scaled, 60, 0, 240, 360);
  ASSERT_EQ(cropped.width, 240);
  ASSERT_EQ(cropped.height, 360);
  EXPECT_EQ(cropped.pixel(0, 10), argb(255, 255, 0, 0));
  EXPECT_EQ(cropped.pixel(239, 10), argb(255, 0, 0, 255));
  EXPECT_TRUE(crop_image(scaled, 121, 0, 240, 360).empty());

  std::string error;
  const std::optional<std::string> jpeg = encode_jpeg(cropped, 90, &error);
  ASSERT_TRUE(jpeg.has_value()) << error;
  EXPECT_EQ(jpeg->substr(0, 3), "\xff\xd8\xff");
  const std::optional<Image> read = decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()), &error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(read->width, 240);
  EXPECT_EQ(read->height, 360);
  EXPECT_LT(std::abs(int((read->pixel(5, 5) >> 16) & 0xff) - 255), 8);
  EXPECT_FALSE(encode_jpeg(Image{}, 90, &error).has_value());
}

TEST_F(QtBackendTest, CutAndCopyOfAMaskedLineTakeNothingAndKeepTheText) {
  Control edit;
  QLineEdit* line = focused_edit(edit_spec(9, "secret ", 0), &edit);
  ASSERT_NE(line, nullptr);
  window_->set_text(edit, "secret peer hunter2");
  ASSERT_TRUE(backend_->clipboard().set_text("before"));
  for (const QKeySequence::StandardKey key : {QKeySequence::Copy, QKeySequence::Cut}) {
    line->selectAll();
    const QKeySequence sequence(key);
    QKeyEvent press(QEvent::KeyPress, sequence[0].key(), sequence[0].keyboardModifiers());
    QCoreApplication::sendEvent(line, &press);
    EXPECT_EQ(window_->text(edit), "secret peer hunter2");
    EXPECT_EQ(backend_->clipboard().text(), "before");
  }
  // The unmasked words alone copy as they are.
  window_->set_text(edit, "lookup peer");
  line->selectAll();
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
  QCoreApplication::sendEvent(line, &copy);
  EXPECT_EQ(backend_->clipboard().text(), "lookup peer");
}

TEST_F(QtBackendTest, AnEditsLimitCountsCharactersAndNeverCutsOneInTwo) {
  Control edit;
  QLineEdit* line = focused_edit(edit_spec(10, "", 20), &edit);
  ASSERT_NE(line, nullptr);
  const std::string digits = "1234567890123456789";
  const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600, two UTF-16 units
  const struct {
    std::string typed;
    std::string kept;
  } cases[] = {
      {digits + emoji, digits + emoji},
      {digits + emoji + "z", digits + emoji},
      {digits + "0" + emoji, digits + "0"},
      {emoji + emoji + digits, emoji + emoji + digits.substr(0, 18)},
  };
  for (const auto& c : cases) {
    window_->set_text(edit, "");
    line->insert(QString::fromStdString(c.typed));  // as typing or pasting inserts it
    EXPECT_EQ(window_->text(edit), c.kept) << c.typed;
    window_->set_text(edit, c.typed);
    EXPECT_EQ(window_->text(edit), c.kept) << c.typed;
  }
  // A paste in the middle gives way before the caret, where it went in.
  window_->set_text(edit, "abcdefghijklmnopqr");
  line->setCursorPosition(2);
  line->insert(QString::fromStdString(emoji + "XYZ"));
  EXPECT_EQ(window_->text(edit), "ab" + emoji + "Xcdefghijklmnopqr");
}

TEST_F(QtBackendTest, AListKeepsTheTopIndexItIsGiven) {
  const Control list = window_->add_control(spec_of(ControlKind::list_box, 11, {10, 10, 200, 120}));
  window_->show();
  EXPECT_EQ(window_->list_top_index(list), 0);
  for (int i = 0; i < 50; ++i) window_->list_add(list, "line " + std::to_string(i));
  window_->list_set_top_index(list, 20);
  QCoreApplication::processEvents();
  EXPECT_EQ(window_->list_top_index(list), 20);
  window_->list_set_top_index(list, 500);
  QCoreApplication::processEvents();
  EXPECT_GT(window_->list_top_index(list), 40);
  EXPECT_TRUE(commands_.empty());
  window_->list_clear(list);
  EXPECT_EQ(window_->list_top_index(list), 0);
}

TEST_F(QtBackendTest, AControlMadeFirstLiesOnTopAndAQuietLabelLetsClicksThrough) {
  const Control first =
      window_->add_control(spec_of(ControlKind::push_button, 12, {10, 10, 100, 30}));
  const Control later =
      window_->add_control(spec_of(ControlKind::push_button, 13, {60, 10, 100, 30}));
  ControlSpec quiet = spec_of(ControlKind::label, 14, {0, 50, 300, 30});
  quiet.text = "Heading";
  window_->add_control(quiet);
  ControlSpec notifying = quiet;
  notifying.id = 15;
  notifying.rect = {0, 90, 300, 30};
  notifying.notify = true;
  window_->add_control(notifying);
  const Control below_quiet =
      window_->add_control(spec_of(ControlKind::push_button, 16, {100, 50, 100, 30}));
  const Control below_notifying =
      window_->add_control(spec_of(ControlKind::push_button, 17, {100, 90, 100, 30}));
  window_->show();
  QWidget* client = widget_of(first)->parentWidget();
  EXPECT_EQ(client->childAt(80, 20), widget_of(first));
  EXPECT_EQ(client->childAt(140, 20), widget_of(later));
  EXPECT_EQ(client->childAt(150, 65), widget_of(below_quiet));
  EXPECT_NE(client->childAt(150, 105), widget_of(below_notifying));
}

TEST_F(QtBackendTest, AWindowPlacedPastTheScreenEdgeIsMovedBackOntoIt) {
  const auto top_of = [](const Window* window) -> QWidget* {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->property("kiv_window").value<quintptr>() == reinterpret_cast<quintptr>(window)) {
        return top;
      }
    }
    return nullptr;
  };
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  window_->show();
  WindowSpec spec;
  spec.title = "Placed";
  spec.client = {400, 300};
  spec.owner = window_.get();
  spec.position = Point{area.right() - 100, area.bottom() - 50};
  std::unique_ptr<Window> low = backend_->create_window(spec, {});
  low->show();
  QCoreApplication::processEvents();
  ASSERT_NE(top_of(low.get()), nullptr);
  const QRect frame = top_of(low.get())->frameGeometry();
  EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y();
  EXPECT_EQ(frame.bottom(), area.bottom());
  EXPECT_EQ(frame.right(), area.right());
  // Beside its owner: the owner's corner and the offset.
  spec.position.reset();
  spec.offset_from_owner = Point{80, 60};
  std::unique_ptr<Window> beside = backend_->create_window(spec, {});
  beside->show();
  QCoreApplication::processEvents();
  ASSERT_NE(top_of(beside.get()), nullptr);
  EXPECT_EQ(top_of(beside.get())->frameGeometry().topLeft(),
            top_of(window_.get())->frameGeometry().topLeft() + QPoint(80, 60));
}

TEST_F(QtBackendTest, ATerminateSignalEndsAnOpenMessageBox) {
  backend_->set_terminate_handler([] { backend_->quit(3); });
  when_modal([](QWidget*) { ::raise(SIGTERM); });
  MessageBoxSpec box;
  box.text = "Cannot start";
  box.icon = MessageIcon::error;
  (void)backend_->dialogs().message_box(nullptr, box);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  backend_->set_terminate_handler({});
  // The loop a later test runs starts afresh.
  QTimer::singleShot(0, [] { backend_->quit(0); });
  EXPECT_EQ(backend_->run(), 0);
}

}  // namespace
}  // namespace platform::ui

namespace platform::ui {
namespace {

QLabel* label_of(Control control) { return qobject_cast<QLabel*>(widget_of(control)); }

TEST_F(QtBackendTest, ACaptionTooLongForItsRectangleWrapsOrEndsInAnEllipsis) {
  ControlSpec one_line = spec_of(ControlKind::label, 0, {10, 10, 60, 22});
  one_line.text = "Local Area Network Beacon";
  one_line.font = Font{"Segoe UI", 16, 400};
  const Control short_label = window_->add_control(one_line);
  ControlSpec three_lines = spec_of(ControlKind::label, 0, {10, 40, 120, 60});
  three_lines.text = "Check both addresses and the amount before sending.";
  three_lines.font = one_line.font;
  const Control help = window_->add_control(three_lines);
  ControlSpec button = spec_of(ControlKind::push_button, 7, {10, 110, 50, 30});
  button.text = "Retry selected";
  const Control retry = window_->add_control(button);

  // The whole text stays the control's text; what shows fits.
  EXPECT_EQ(window_->text(short_label), one_line.text);
  QLabel* shown = label_of(short_label);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->text().endsWith(QChar(0x2026))) << shown->text().toStdString();
  EXPECT_LE(shown->fontMetrics().horizontalAdvance(shown->text()), 60);
  EXPECT_EQ(shown->toolTip().toStdString(), one_line.text);

  QLabel* wrapped = label_of(help);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_GE(wrapped->text().count(QChar('\n')), 1) << wrapped->text().toStdString();
  for (const QString& line : wrapped->text().split(QChar('\n'))) {
    EXPECT_LE(wrapped->fontMetrics().horizontalAdvance(line), 120) << line.toStdString();
  }

  auto* face = qobject_cast<QPushButton*>(widget_of(retry));
  ASSERT_NE(face, nullptr);
  EXPECT_NE(face->text().toStdString(), button.text);
  EXPECT_EQ(window_->text(retry), button.text);
  EXPECT_EQ(face->toolTip().toStdString(), button.text);

  // A text that fits shows whole, without a tooltip of its own.
  window_->set_text(short_label, "Port:");
  EXPECT_EQ(shown->text(), QStringLiteral("Port:"));
  EXPECT_TRUE(shown->toolTip().isEmpty());
}

TEST_F(QtBackendTest, AFixedClientAreaKeepsAControlThatReachesPastItsEdge) {
  const Control low =
      window_->add_control(spec_of(ControlKind::push_button, 8, {20, 180, 100, 30}));
  EXPECT_EQ(window_->rect(low), (Rect{20, 170, 100, 30}));
}

TEST_F(QtBackendTest, AMaskedEditShowsDotsAfterItsPrefixWhileTyped) {
  Control edit;
  QLineEdit* line = focused_edit(edit_spec(9, "secret ", 0), &edit);
  ASSERT_NE(line, nullptr);
  for (const char c : std::string("secret ab")) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(c)));
    QCoreApplication::sendEvent(line, &press);
  }
  EXPECT_EQ(line->text(), QStringLiteral("secret \u25CF\u25CF"));
  EXPECT_EQ(window_->text(edit), "secret ab");
  // A character typed in the middle and one taken away with Backspace.
  line->setCursorPosition(8);
  QKeyEvent x(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("x"));
  QCoreApplication::sendEvent(line, &x);
  EXPECT_EQ(window_->text(edit), "secret axb");
  press_key(line, Qt::Key_Backspace);
  EXPECT_EQ(window_->text(edit), "secret ab");
  EXPECT_EQ(line->text(), QStringLiteral("secret \u25CF\u25CF"));
  // Other lines show as typed; emptying it leaves nothing behind.
  window_->set_text(edit, "lookup peer");
  EXPECT_EQ(line->text(), QStringLiteral("lookup peer"));
  window_->set_text(edit, "");
  EXPECT_EQ(window_->text(edit), "");
}

}  // namespace
}  // namespace platform::ui
