// Both windows as a person sees them: peerdesk's node window and the
// finance window kiv_vedevez_gui on an X display of the test's own (Xvfb,
// the xcb platform). For the main window and every page, popup and window
// a person can open from it: it is mapped by the server at its size and
// lies inside the screen, the server's picture of it is not one flat
// colour (written as PNG under screens/ beside the build's programs), every
// control lies inside the client area, no caption is wider than its
// rectangle in the font the widget uses, nor runs into another control, no
// two controls overlap but those listed with the window rectangles they
// come from, no control's own rectangle reaches past its window but those
// listed (the layer moves them inside), and every enabled button, check
// box, list and edit takes the mouse at its centre and over most of its
// area. The Infocenter window, and what a single and a double right click
// open on the lists, are reached through mouse events on the display; the
// buttons under headings and the popups opened at the pointer or beside the
// main window through real input of the X server (XTest). On a 1280 x 800
// screen, bare and under a window manager (openbox), the finance window
// opens as large as the screen and the buttons of its top bar and its
// Overview take real clicks, and so does each page's lowest row. On the
// smaller and denser screens of the Screens cases (1366 x 768, also above a
// panel, 1280 x 720, 1024 x 768, 1920 x 1080 at scale 1.5 and 2) both
// windows fit the available area, and what lies out of view is reached by
// clicks on the window's scroll bars.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/window/node_window.h"
#include "node/window/window_test_support.h"
#include "platform/ui/desktop.h"
#include "platform/ui/qt_backend.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "tests/support/x_display.h"
#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/commerce/works.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_text.h"
#include "vedevez/window/links.h"

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;

constexpr int kLabel = static_cast<int>(ui::ControlKind::label);
constexpr int kValueField = static_cast<int>(ui::ControlKind::value_field);
constexpr int kPushButton = static_cast<int>(ui::ControlKind::push_button);
constexpr int kCheckBox = static_cast<int>(ui::ControlKind::check_box);
constexpr int kPicture = static_cast<int>(ui::ControlKind::picture);
constexpr int kScrollBar = static_cast<int>(ui::ControlKind::scroll_bar);

// The kinds a person clicks or types into.
bool takes_input(int kind) {
  switch (static_cast<ui::ControlKind>(kind)) {
    case ui::ControlKind::push_button:
    case ui::ControlKind::owner_drawn_button:
    case ui::ControlKind::check_box:
    case ui::ControlKind::edit:
    case ui::ControlKind::multi_line_edit:
    case ui::ControlKind::list_box:
    case ui::ControlKind::combo_box:
    case ui::ControlKind::table:
      return true;
    default:
      return false;
  }
}

int id_of(const QWidget* control) { return control->property("kiv_control_id").toInt(); }
int kind_of(const QWidget* control) { return control->property("kiv_control_kind").toInt(); }
QRect part_rect(const QWidget* control);

bool is_paging_button(const QWidget* control) {
  return kind_of(control) == kPushButton && id_of(control) >= 2200 && id_of(control) < 2300;
}

// Two controls that overlap because the window's own rectangles make them
// overlap, found in any order.
struct KnownOverlap {
  const char* what;
  bool (*matches)(const std::string& where, const QWidget* a, const QWidget* b);
};

const KnownOverlap kKnownOverlaps[] = {
    {"table view: the paging button (y - 30, 32 high) stands 2 px over its list's top edge",
     [](const std::string&, const QWidget* a, const QWidget* b) {
       return is_paging_button(a) && kind_of(b) == static_cast<int>(ui::ControlKind::table) &&
              part_rect(b).top() - part_rect(a).top() <= 30 &&
              part_rect(a).right() == part_rect(b).right();
     }},
    {"table view: a paging button held at y 96 or lower reaches into the page heading "
     "(24, 94, 40 high) on the Keys and Data pages",
     [](const std::string&, const QWidget* a, const QWidget* b) {
       return is_paging_button(a) && kind_of(b) == kLabel &&
              part_rect(b).topLeft() == QPoint(24, 94);
     }},
    {"Orders: the list at y 145 puts its paging button (y 115) over the page heading (24, 94, "
     "40 high), which spans the page; the heading's text ends far left of the button",
     [](const std::string& where, const QWidget* a, const QWidget* b) {
       return where.find("orders") != std::string::npos && is_paging_button(a) &&
              kind_of(b) == kLabel && part_rect(b).topLeft() == QPoint(24, 94) &&
              part_rect(a).top() == 115;
     }},
    {"Assets, Liabilities and Protected transfers: the note line above the list (24 high at "
     "y 142 or 150) runs under the list's paging button",
     [](const std::string&, const QWidget* a, const QWidget* b) {
       return is_paging_button(a) && kind_of(b) == kLabel && part_rect(b).x() == 24 &&
              (part_rect(b).y() == 142 || part_rect(b).y() == 150);
     }},
    {"Shops and Works: the headings SHOP (d, 190) and NEW PRODUCT / NEW REQUEST (d, 348), as "
     "wide as the column, run under Exchange (313), Properties (304) and Images (305), which "
     "are made first and so lie on top and take the clicks",
     [](const std::string& where, const QWidget* a, const QWidget* b) {
       const int id = id_of(a);
       return (where.find("shop") != std::string::npos ||
               where.find("work") != std::string::npos) &&
              (id == 313 || id == 304 || id == 305) && kind_of(b) == kLabel &&
              (part_rect(b).y() == 190 || part_rect(b).y() == 348);
     }},
    {"peerdesk: a row's label (130 wide) reaches under the field or value beside it; the label "
     "takes no clicks and its text ends before the field",
     [](const std::string& where, const QWidget* a, const QWidget* b) {
       return where.rfind("peerdesk_", 0) == 0 && kind_of(b) == kLabel &&
              part_rect(b).width() == 130 && part_rect(a).left() > part_rect(b).left();
     }},
};

// A control whose own rectangle reaches past its fixed client area; the
// layer shows it moved inside by the overhang.
struct KnownOverhang {
  const char* where;
  int first_id;
  int last_id;
  const char* what;
};

const KnownOverhang kKnownOverhangs[] = {
    {"peerdesk_mail", 1812, 1815,
     "peerdesk Mail page: Retry all, Retry selected, Refresh and Delete (y 558, 30 high) reach "
     "2 px past the 586-pixel client area; the layer shows them 2 px higher"},
};

// What the checks found on the way, for the log at the end: each known
// overlap and overhang with the windows it was seen in.
std::map<std::string, std::set<std::string>>& findings() {
  static std::map<std::string, std::set<std::string>> seen;
  return seen;
}

void note_finding(const std::string& what, const std::string& where) {
  if (findings()[what].insert(where).second && findings()[what].size() == 1) {
    std::cout << "[display] " << what << " (first in " << where << ")" << std::endl;
  }
}

std::string rect_text(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) +
         "x" + std::to_string(r.height());
}

fs::path screens_dir() {
  const char* bin = std::getenv("KIV_BIN_DIR");
  const fs::path dir =
      (bin != nullptr ? fs::path(bin).parent_path() : fs::current_path()) / "screens";
  fs::create_directories(dir);
  return dir;
}

// Runs the event loop until `done` holds; false when `ms` times the time
// scale ran out first (the X server maps and draws the windows).
bool settle_until(const std::function<bool()>& done, int ms = 5000) {
  QDeadlineTimer deadline(tests::scaled(std::chrono::milliseconds(ms)).count());
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Lets pending paints and layouts run for `ms`.
void settle(int ms = 150) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

QWidget* top_widget(const ui::Window* window) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->property("kiv_window").value<quintptr>() == reinterpret_cast<quintptr>(window)) {
      return top;
    }
  }
  return nullptr;
}

bool is_mapped(const QWidget* top) {
  return top != nullptr && top->isVisible() && top->windowHandle() != nullptr &&
         top->windowHandle()->isExposed();
}

// The scroll area that holds a window's client area; null for a window
// not of the layer.
QScrollArea* scroller_of(QWidget* top) {
  auto* main = qobject_cast<QMainWindow*>(top);
  return main != nullptr ? qobject_cast<QScrollArea*>(main->centralWidget()) : nullptr;
}

QWidget* client_of(QWidget* top) {
  QScrollArea* scroller = scroller_of(top);
  return scroller != nullptr ? scroller->widget() : top;
}

std::vector<QWidget*> shown_controls(QWidget* client) {
  std::vector<QWidget*> out;
  for (QWidget* child : client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->property("kiv_control_key").isValid() && child->isVisibleTo(client)) {
      out.push_back(child);
    }
  }
  return out;
}

QWidget* control_widget(const ui::Window* window, int id) {
  QWidget* top = top_widget(window);
  if (top == nullptr) return nullptr;
  for (QWidget* control : shown_controls(client_of(top))) {
    if (control->property("kiv_control_id").toInt() == id) return control;
  }
  return nullptr;
}

// The rectangle the program gave a control, before the layer kept it inside.
QRect part_rect(const QWidget* control) {
  const QVariant rect = control->property("kiv_part_rect");
  return rect.isValid() ? rect.toRect() : control->geometry();
}

// The control of `client` that takes the mouse at `at` (client
// coordinates), as the display delivers a click there; null: none.
QWidget* control_at(QWidget* client, QPoint at) {
  QWidget* hit = client->childAt(at);
  while (hit != nullptr && hit->parentWidget() != client) hit = hit->parentWidget();
  return hit;
}

std::string describe(const QWidget* control, const std::string& where) {
  return where + ": control " + std::to_string(control->property("kiv_control_id").toInt()) +
         " \"" + control->property("kiv_caption").toString().toStdString() + "\" at " +
         std::to_string(control->x()) + "," + std::to_string(control->y()) + " " +
         std::to_string(control->width()) + "x" + std::to_string(control->height());
}

// Every shown control inside the client area; no caption wider than its
// rectangle in the widget's own font; no label's text over another control.
void check_controls(QWidget* client, const std::string& where) {
  const std::vector<QWidget*> controls = shown_controls(client);
  for (QWidget* control : controls) {
    if (auto* label = qobject_cast<QLabel*>(control))
      control->setProperty("kiv_caption", label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      control->setProperty("kiv_caption", button->text());
    }
  }
  for (QWidget* control : controls) {
    const int kind = control->property("kiv_control_kind").toInt();
    EXPECT_TRUE(client->rect().contains(control->geometry()))
        << describe(control, where) << " reaches past the client area";
    const QFontMetrics metrics = control->fontMetrics();
    if (kind == kLabel || kind == kValueField) {
      auto* label = qobject_cast<QLabel*>(control);
      if (label == nullptr || label->textFormat() == Qt::RichText) continue;
      const QRect box = platform::ui::label_text_box(label);
      const QStringList lines = label->text().split(QChar('\n'));
      for (const QString& line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line), box.width())
            << describe(control, where) << " line \"" << line.toStdString() << "\" is too wide";
      }
      EXPECT_LE(static_cast<int>(lines.size()) * metrics.lineSpacing() - metrics.leading(),
                box.height() + 1)
          << describe(control, where) << " has more lines than fit";
      if (kind != kLabel) continue;
      const QRect text = label->style()
                             ->itemTextRect(metrics, box, static_cast<int>(label->alignment()),
                                            true, label->text())
                             .translated(label->pos());
      for (QWidget* other : controls) {
        const int other_kind = other->property("kiv_control_kind").toInt();
        if (other == control || other_kind == kLabel || other_kind == kPicture ||
            other_kind == kScrollBar) {
          continue;
        }
        EXPECT_FALSE(text.intersects(other->geometry()))
            << describe(control, where) << " writes over " << describe(other, where);
      }
    } else if (kind == kPushButton || kind == kCheckBox) {
      auto* button = qobject_cast<QAbstractButton*>(control);
      QStyleOptionButton option;
      option.initFrom(button);
      const QRect box = button->style()->subElementRect(
          kind == kPushButton ? QStyle::SE_PushButtonContents : QStyle::SE_CheckBoxContents,
          &option, button);
      EXPECT_LE(metrics.horizontalAdvance(button->text()), box.width())
          << describe(control, where) << " caption is too wide";
    }
  }
}

std::string caption_of(const QWidget* control) {
  if (auto* label = qobject_cast<const QLabel*>(control)) return label->text().toStdString();
  if (auto* button = qobject_cast<const QAbstractButton*>(control)) {
    return button->text().toStdString();
  }
  return {};
}

std::string name_of(const QWidget* control) {
  return "control " + std::to_string(control->property("kiv_control_id").toInt()) + " \"" +
         caption_of(control) + "\" (" + rect_text(part_rect(control)) + ")";
}

// Every enabled control a person clicks or types into takes the mouse at
// its centre and on at least four fifths of a grid over its area.
void check_reachable(QWidget* client, const std::string& where) {
  for (QWidget* control : shown_controls(client)) {
    if (!takes_input(control->property("kiv_control_kind").toInt()) || !control->isEnabled()) {
      continue;
    }
    const QRect box = control->geometry().intersected(client->rect());
    if (box.isEmpty()) continue;
    QWidget* at_centre = control_at(client, box.center());
    EXPECT_EQ(at_centre, control) << where << ": " << name_of(control)
                                  << " is covered at its centre by "
                                  << (at_centre != nullptr ? name_of(at_centre)
                                                           : std::string("nothing"));
    int hits = 0;
    int points = 0;
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) {
        const QPoint at(box.left() + (2 * i + 1) * box.width() / 10,
                        box.top() + (2 * j + 1) * box.height() / 10);
        ++points;
        if (control_at(client, at) == control) ++hits;
      }
    }
    EXPECT_GE(hits * 5, points * 4) << where << ": " << name_of(control) << " takes the mouse on "
                                    << hits << " of " << points << " points of its area";
  }
}

// No two shown controls overlap on the screen but those the window's own
// rectangles make overlap, listed above.
void check_overlaps(QWidget* client, const std::string& where) {
  const std::vector<QWidget*> controls = shown_controls(client);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    for (std::size_t j = i + 1; j < controls.size(); ++j) {
      const QRect a = controls[i]->geometry();
      const QRect b = controls[j]->geometry();
      if (!a.intersects(b)) continue;
      const KnownOverlap* known = nullptr;
      for (const KnownOverlap& k : kKnownOverlaps) {
        if (k.matches(where, controls[i], controls[j]) ||
            k.matches(where, controls[j], controls[i])) {
          known = &k;
        }
      }
      if (known != nullptr) {
        note_finding(std::string("overlap: ") + known->what, where);
      } else {
        ADD_FAILURE() << where << ": " << name_of(controls[i]) << " and " << name_of(controls[j])
                      << " overlap by " << rect_text(a.intersected(b));
      }
    }
  }
}

// A control whose own rectangle reaches past the fixed client area is
// reported by name; the layer keeps it inside.
void check_overhangs(QWidget* client, const std::string& where) {
  for (QWidget* control : shown_controls(client)) {
    const QRect part = part_rect(control);
    if (client->rect().contains(part)) continue;
    const KnownOverhang* known = nullptr;
    for (const KnownOverhang& k : kKnownOverhangs) {
      if (where.find(k.where) != std::string::npos && id_of(control) >= k.first_id &&
          id_of(control) <= k.last_id) {
        known = &k;
      }
    }
    const QRect past = part.united(client->rect());
    if (known != nullptr) {
      note_finding(std::string("overhang: ") + known->what, where);
    } else {
      ADD_FAILURE() << where << ": " << name_of(control) << " reaches "
                    << past.width() - client->width() << " px right and "
                    << past.height() - client->height() << " px down past the client area "
                    << rect_text(client->rect()) << ", shown at " << rect_text(control->geometry());
    }
  }
}

// The whole window, frame included, inside the screen's available area.
void check_on_screen(QWidget* top, const std::string& name) {
  const QRect area = top->screen()->availableGeometry();
  EXPECT_TRUE(area.contains(top->frameGeometry()))
      << name << " at " << rect_text(top->frameGeometry()) << " reaches past the screen "
      << rect_text(area);
}

// How many colours a picture shows, on a grid of every other pixel.
std::size_t colour_count(const QImage& shot) {
  std::set<QRgb> colours;
  for (int y = 0; y < shot.height(); y += 2) {
    for (int x = 0; x < shot.width(); x += 2) colours.insert(shot.pixel(x, y));
  }
  return colours.size();
}

// The server's picture of `top`, written as screens/<name>.png; not one
// flat colour.
void check_screenshot(QWidget* top, const std::string& name) {
  const QImage shot = top->screen()->grabWindow(top->winId()).toImage();
  ASSERT_FALSE(shot.isNull()) << name;
  EXPECT_TRUE(shot.save(QString::fromStdString((screens_dir() / (name + ".png")).string()), "PNG"))
      << name;
  EXPECT_GE(colour_count(shot), 3u) << name << " is one flat colour";
}

// A window of the layer: mapped within 5 s, its client area `client`,
// the screenshot and the controls as above.
void check_window(const ui::Window* window, const std::string& name, QSize client) {
  QWidget* top = top_widget(window);
  ASSERT_NE(top, nullptr) << name;
  ASSERT_TRUE(settle_until([top] { return is_mapped(top); })) << name << " is not mapped";
  settle();
  EXPECT_EQ(client_of(top)->size(), client) << name;
  check_on_screen(top, name);
  check_screenshot(top, name);
  check_controls(client_of(top), name);
  check_reachable(client_of(top), name);
  check_overlaps(client_of(top), name);
  check_overhangs(client_of(top), name);
}

// A modal dialog that is not of the layer (message box, prompt): mapped,
// a screenshot, its labels and buttons fit; then it is closed.
void check_modal_then_close(const std::string& name, bool* seen) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, name, seen] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !is_mapped(modal)) return;
    timer->stop();
    timer->deleteLater();
    settle();
    *seen = true;
    check_on_screen(modal, name);
    check_screenshot(modal, name);
    for (QLabel* label : modal->findChildren<QLabel*>()) {
      if (!label->isVisible() || label->wordWrap() || label->text().isEmpty()) continue;
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()),
                platform::ui::label_text_box(label).width())
          << name << ": \"" << label->text().toStdString() << "\"";
    }
    modal->close();
  });
  timer->start();
}

// A real click or double click of `button` at `at` (the control's own
// coordinates) through the top-level window, as the display delivers it.
void mouse_on(QWidget* target, Qt::MouseButton button, bool twice, QPoint at) {
  QWidget* top = target->window();
  const QPoint in_window = target->mapTo(top, at);
  if (twice) {
    QTest::mouseDClick(top->windowHandle(), button, {}, in_window);
  } else {
    QTest::mouseClick(top->windowHandle(), button, {}, in_window);
  }
}

// The middle of a table cell, in the table's own coordinates.
QPoint cell_point(QTableWidget* table, int row, int column) {
  const QRect cell = table->visualRect(table->model()->index(row, column));
  return table->viewport()->mapTo(table, cell.center());
}

// peerdesk's window on a fresh node directory without a local credential,
// wired as the program wires it; the node stops with it.
struct PeerdeskWindow {
  explicit PeerdeskWindow(ui::Backend& backend)
      : env(unprotected(dir)),
        handle(node::window_node_options(dir.path(), layers)),
        window(backend, handle, node::window_options(dir.path(), env, nullptr, layers)) {}
  ~PeerdeskWindow() { handle.stop(); }

  static node::CredentialEnv unprotected(const node::testing::TempDir& dir) {
    node::get_local_credential_state() = node::LocalCredentialState{};
    const node::CredentialEnv env{dir.path(), {}, node::testing::quick_verifier};
    EXPECT_EQ(node::check_local_credential_at_start(node::get_local_credential_state(), env),
              node::kCredentialUnprotected);
    return env;
  }

  node::testing::TempDir dir;
  node::CredentialEnv env;
  node::NodeLayers layers;
  node::NodeHandle handle;
  node::NodeWindow window;
};

class DisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_display({}); }
  // The suite's X display, its home and the window layer on it, drawn at
  // `scale` (QT_SCALE_FACTOR) times its pixels.
  static void start_display(const tests::XScreen& screen, const char* scale = "1") {
    display_ = new tests::XDisplay(screen);
    home_ = new node::testing::TempDir();
    ui::pin_test_environment(home_->path());
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_SCALE_FACTOR", scale, 1);
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    backend_ = ui::make_qt_backend(argc_, argv_).release();
  }
  static void end_display() {
    delete backend_;
    backend_ = nullptr;
    delete home_;
    home_ = nullptr;
    delete display_;
    display_ = nullptr;
  }
  static void TearDownTestSuite() {
    end_display();
    for (const auto& [what, windows] : findings()) {
      std::cout << "[display] " << what << ": seen in " << windows.size() << " windows"
                << std::endl;
    }
  }
  void SetUp() override { ASSERT_NE(backend_, nullptr); }

  // A person's click at `at` of `target` (its own coordinates): the X
  // server's pointer moves there and its button goes down and up, twice for
  // a double click. Clicks apart are kept longer apart than a double click;
  // the place is taken first, as a tick may rebuild the page meanwhile.
  static void x_click(QWidget* target, QPoint at, tests::XButton button, int clicks = 1) {
    x_click_at(target->mapToGlobal(at), button, clicks);
  }
  // The same at `global`, a point of the screen in the layer's pixels.
  static void x_click_at(QPoint global, tests::XButton button, int clicks = 1) {
    static QDeadlineTimer apart(0);
    const QPoint device = device_point(global);
    while (!apart.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(tests::send_click(display_->name(), device.x(), device.y(), button, clicks))
        << "XTest";
    apart.setRemainingTime(QApplication::doubleClickInterval() + 100);
  }

  // The server's pixel in the middle of the layer's pixel `global`: the
  // layer's pixels are the server's times the scale.
  static QPoint device_point(QPoint global) {
    const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    return QPoint(static_cast<int>(std::floor((global.x() + 0.5) * ratio)),
                  static_cast<int>(std::floor((global.y() + 0.5) * ratio)));
  }

  static inline int argc_ = 1;
  static inline char arg0_[] = "display_test";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline tests::XDisplay* display_ = nullptr;
  static inline node::testing::TempDir* home_ = nullptr;
  static inline ui::Backend* backend_ = nullptr;
};

TEST_F(DisplayTest, ThePeerdeskWindowAndEveryPageAndWindowItOpens) {
  PeerdeskWindow peerdesk(*backend_);
  node::NodeWindow& window = peerdesk.window;
  ASSERT_TRUE(window.create());
  // The screenshot with the identity picture, drawn meanwhile.
  window.finish_identity_picture();
  const QSize client(node::kNodeWindowClient.width, node::kNodeWindowClient.height);
  check_window(&window.window(), "peerdesk_main", client);
  // The menu bar stands above the client area inside the window.
  auto* top = qobject_cast<QMainWindow*>(top_widget(&window.window()));
  ASSERT_NE(top, nullptr);
  ASSERT_NE(top->menuWidget(), nullptr);
  EXPECT_TRUE(top->menuWidget()->isVisible());
  EXPECT_GT(top->menuWidget()->height(), 0);
  EXPECT_EQ(top->size(), QSize(client.width(), client.height() + top->menuWidget()->height()));

  // Each page from its button on the main page, as a person gets there.
  const struct {
    const char* name;
    int button;   // on the main page
    int subpage;  // of the Programs page
  } pages[] = {{"chat", 1014, 0},         {"mail", 1015, 0},    {"files", 1017, 0},
               {"security", 1018, 0},     {"service", 1013, 0}, {"programs", 1016, 0},
               {"bluetooth", 1016, 1731}, {"lan", 1016, 1732},  {"relay", 1016, 1735}};
  for (const auto& page : pages) {
    window.show_main_page();
    settle();
    QWidget* button = control_widget(&window.window(), page.button);
    ASSERT_NE(button, nullptr) << page.name;
    mouse_on(button, Qt::LeftButton, false, button->rect().center());
    if (page.subpage != 0) {
      ASSERT_TRUE(settle_until([&] { return control_widget(&window.window(), page.subpage); }));
      QWidget* entry = control_widget(&window.window(), page.subpage);
      for (QWidget* control : shown_controls(client_of(top))) {
        if (control->property("kiv_control_id").toInt() == page.subpage &&
            qobject_cast<QPushButton*>(control) != nullptr) {
          entry = control;
        }
      }
      mouse_on(entry, Qt::LeftButton, false, entry->rect().center());
    }
    settle();
    check_window(&window.window(), std::string("peerdesk_") + page.name, client);
  }

  // The windows of the Service page: the picture identity and the rules.
  window.show_service_page();
  settle();
  QWidget* picture_button = control_widget(&window.window(), 1951);
  ASSERT_NE(picture_button, nullptr);
  mouse_on(picture_button, Qt::LeftButton, false, picture_button->rect().center());
  ASSERT_TRUE(settle_until([&] { return window.picture_window() != nullptr; }));
  check_window(window.picture_window(), "peerdesk_picture_identity", QSize(784, 496));
  window.picture_window()->close();
  settle();
  QWidget* rules_button = control_widget(&window.window(), 1775);
  ASSERT_NE(rules_button, nullptr);
  mouse_on(rules_button, Qt::LeftButton, false, rules_button->rect().center());
  settle();
  QWidget* rules = nullptr;
  for (QWidget* candidate : QApplication::topLevelWidgets()) {
    if (candidate->isVisible() && candidate->windowTitle() == "NETWORK RULES") rules = candidate;
  }
  ASSERT_NE(rules, nullptr);
  ASSERT_TRUE(settle_until([rules] { return is_mapped(rules); }));
  check_on_screen(rules, "peerdesk_network_rules");
  check_screenshot(rules, "peerdesk_network_rules");
  check_controls(client_of(rules), "peerdesk_network_rules");
  check_reachable(client_of(rules), "peerdesk_network_rules");
  check_overlaps(client_of(rules), "peerdesk_network_rules");
  check_overhangs(client_of(rules), "peerdesk_network_rules");
  rules->close();
  settle();

  // Modal dialogs: the shutdown question and the local credential prompt.
  bool seen = false;
  check_modal_then_close("peerdesk_shutdown_question", &seen);
  QWidget* shutdown = control_widget(&window.window(), 1774);
  ASSERT_NE(shutdown, nullptr);
  mouse_on(shutdown, Qt::LeftButton, false, shutdown->rect().center());
  EXPECT_TRUE(seen);
  window.show_security_page();
  settle();
  seen = false;
  check_modal_then_close("peerdesk_local_credential", &seen);
  QWidget* credential = control_widget(&window.window(), 1760);
  ASSERT_NE(credential, nullptr);
  mouse_on(credential, Qt::LeftButton, false, credential->rect().center());
  EXPECT_TRUE(seen);
}

TEST_F(DisplayTest, TheCommandLineMasksASecretWhileItIsTyped) {
  PeerdeskWindow peerdesk(*backend_);
  node::NodeWindow& window = peerdesk.window;
  ASSERT_TRUE(window.create());
  ASSERT_TRUE(settle_until([&] { return is_mapped(top_widget(&window.window())); }));
  auto* edit = qobject_cast<QLineEdit*>(control_widget(&window.window(), 1009));
  ASSERT_NE(edit, nullptr);
  mouse_on(edit, Qt::LeftButton, false, edit->rect().center());
  const std::string peer(32, 'a');
  QTest::keyClicks(edit, QString::fromStdString("secret " + peer + " hunter2"));
  settle();
  const QString shown = edit->text();
  EXPECT_TRUE(shown.startsWith("secret ")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("hunter2")) << shown.toStdString();
  EXPECT_EQ(shown.size(), 7 + 32 + 8);
  EXPECT_EQ(window.window().text(window.window().find(1009)), "secret " + peer + " hunter2");
  check_screenshot(top_widget(&window.window()), "peerdesk_secret_typed");
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(window.window().text(window.window().find(1009)), "secret " + peer + " hunter");
  QWidget* run = control_widget(&window.window(), 1010);
  mouse_on(run, Qt::LeftButton, false, run->rect().center());
  settle();
  EXPECT_TRUE(edit->text().isEmpty());
  EXPECT_EQ(window.window().text(window.window().find(1009)), "");
}

TEST_F(DisplayTest, AFirstStartPaintsItsWindowWhileRerurMakesTheIdentity) {
  // The window's promise to a person: painted within 1 s of being mapped.
  constexpr std::chrono::milliseconds kPaintedAfterMapping{1000};
  for (const bool english : {true, false}) {
    const std::string name = std::string("vedevez_first_start_") + (english ? "en" : "ru");
    node::testing::TempDir dir;
    if (english) std::ofstream(dir / vedevez::kLanguageFile) << "en";
    // rerur beside the program, which begins its first start only once the
    // window was painted (or after a scaled 30 s): the identity's wait has
    // its whole time for rerur however slow the machine.
    const fs::path rerur = dir / "rerur";
    const fs::path go = dir / "painted";
    const auto tenths = tests::scaled(std::chrono::seconds(30)).count() / 100;
    std::ofstream(rerur) << "#!/bin/sh\nn=0\nwhile [ ! -e '" << go.string() << "' ] && [ $n -lt "
                         << tenths << " ]; do sleep 0.1; n=$((n + 1)); done\nexec '"
                         << (fs::path(tests::bin_dir()) / "rerur").string() << "' \"$@\"\n";
    fs::permissions(rerur, fs::perms::owner_all);
    vedevez::GuiOptions options;
    options.node_directory = dir.path();
    options.rerur_program = rerur;
    auto gui = std::make_unique<vedevez::Gui>(*backend_, options);

    // The display as the wait goes on: when the window maps, and the first
    // picture of it that is not one flat colour.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> mapped;
    std::optional<std::chrono::milliseconds> painted_after;
    bool had_identity = false;
    bool had_engine = false;
    QTimer look;
    look.setInterval(40);
    QObject::connect(&look, &QTimer::timeout, [&] {
      QWidget* top = top_widget(gui->window());
      if (painted_after || !is_mapped(top)) return;
      if (!mapped) mapped = Clock::now();
      const QImage shot = top->screen()->grabWindow(top->winId()).toImage();
      if (shot.isNull() || colour_count(shot) < 3) return;
      painted_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *mapped);
      had_identity = fs::exists(dir / "identity.dat");
      had_engine = gui->engine() != nullptr;
      std::ofstream(go) << "painted";
      check_controls(client_of(top), name);
      EXPECT_TRUE(
          shot.save(QString::fromStdString((screens_dir() / (name + ".png")).string()), "PNG"));
    });
    look.start();
    gui->open("");
    look.stop();
    ASSERT_TRUE(mapped) << name << ": the window did not map while rerur started";
    ASSERT_TRUE(painted_after) << name << ": one flat colour while rerur started";
    EXPECT_LE(*painted_after, kPaintedAfterMapping) << name;
    EXPECT_FALSE(had_identity) << name << ": painted only once the identity was there";
    EXPECT_FALSE(had_engine) << name;
    // Then the page, on the node rerur made.
    EXPECT_TRUE(gui->has_running_transport()) << gui->status_text();
    ASSERT_NE(gui->engine(), nullptr);
    check_window(gui->window(), name + "_opened", QSize(1420, 900));
    gui.reset();
  }
}

// The finance window's pages by index, in the screenshots' names.
const char* const kPageNames[] = {"overview",   "assets",    "liabilities", "shops", "works",
                                  "orders",     "rates",     "keys",        "data",  "masters",
                                  "infocenter", "protected", "scenarios"};

class FinanceDisplayTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    std::ofstream(node_.path() / vedevez::kLanguageFile) << "en";
    vedevez::GuiOptions options;
    options.node_directory = node_.path();
    options.rerur_program = node_.path() / "no-such-rerur";
    gui_ = std::make_unique<vedevez::Gui>(*backend_, options);
    gui_->open("");
  }
  void TearDown() override { gui_.reset(); }

  void sql(const std::string& text) { vedevez::exec_sql(gui_->engine()->db(), text); }
  void show(int page) {
    gui_->set_page(page);
    gui_->show_page();
    settle();
  }
  QTableWidget* table(int id) {
    return qobject_cast<QTableWidget*>(control_widget(gui_->window(), id));
  }
  // The popup open now: mapped at its client size, checked as a window.
  void check_popup(const std::string& name) {
    ASSERT_NE(gui_->active_popup(), nullptr) << name;
    const ui::Size size = gui_->active_popup()->client_size();
    check_window(gui_->active_popup(), name, QSize(size.width, size.height));
  }

  vedevez::test_support::TestNode node_;
  std::unique_ptr<vedevez::Gui> gui_;
};

TEST_F(FinanceDisplayTest, TheMainWindowAndEveryPageInBothLanguages) {
  for (const bool english : {true, false}) {
    gui_->set_english(english);
    for (int page = 0; page < vedevez::gui::kPageCount; ++page) {
      show(page);
      check_window(gui_->window(),
                   std::string("vedevez_") + (english ? "en_" : "ru_") + std::to_string(page) +
                       "_" + kPageNames[page],
                   QSize(1420, 900));
    }
  }
}

TEST_F(FinanceDisplayTest, TheOrdersListLiesUnderItsTitleWithTheHintOfItsDoubleRightClick) {
  const struct {
    bool english;
    const char* tooltip;
  } cases[] = {
      {true,
       "Double-right-click opens status, comment history, and payment for an awaiting order."},
      {false,
       "Двойной правый щелчок открывает статус, историю комментариев и оплату ожидающего "
       "заказа."},
  };
  for (const auto& c : cases) {
    gui_->set_english(c.english);
    show(5);
    QTableWidget* orders = table(1903);
    ASSERT_NE(orders, nullptr);
    EXPECT_EQ(part_rect(orders), QRect(24, 145, 1420 - 48, 900 - 180));
    EXPECT_EQ(orders->geometry(), QRect(24, 145, 1420 - 48, 900 - 180));
    // What a person's pointer resting on the list brings up. The window's
    // tick may rebuild the page meanwhile (its widgets go at the next event
    // pass): the pointer then rests on the new list.
    for (int attempt = 0; attempt < 3; ++attempt) {
      QTableWidget* list = table(1903);
      ASSERT_NE(list, nullptr);
      const QPointer<QWidget> viewport = list->viewport();
      const QPoint at = viewport->rect().center();
      QHelpEvent hover(QEvent::ToolTip, at, viewport->mapToGlobal(at));
      QApplication::sendEvent(viewport, &hover);
      if (settle_until([&] { return viewport.isNull() || QToolTip::isVisible(); }) &&
          !viewport.isNull()) {
        break;
      }
    }
    ASSERT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text().toStdString(), c.tooltip);
    settle();
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString((screens_dir() / (std::string("vedevez_orders_tooltip_") +
                                                 (c.english ? "en" : "ru") + ".png"))
                                   .string()),
        "PNG"));
    QToolTip::hideText();
  }
}

TEST_F(FinanceDisplayTest, TheInfocenterOpensFromTheOverviewThroughTheMouse) {
  const std::string peer(32, 'b');
  sql("INSERT INTO ic_contacts(peer) VALUES('" + peer + "');");
  show(0);
  QWidget* infocenter = control_widget(gui_->window(), vedevez::gui_id::kInfocenter);
  ASSERT_NE(infocenter, nullptr);
  mouse_on(infocenter, Qt::LeftButton, false, infocenter->rect().center());
  ASSERT_TRUE(settle_until([&] { return gui_->page() == 10 && table(1909) != nullptr; }));
  settle();
  check_window(gui_->window(), "vedevez_infocenter_page", QSize(1420, 900));
  // A double click on the own row opens the own profile; on a peer's
  // columns its chat, letters, transactions and logs.
  const struct {
    int row;
    int column;
    const char* view;
  } views[] = {{0, 0, "profile"},      {1, 1, "chat"}, {1, 2, "mail"},
               {1, 3, "transactions"}, {1, 4, "logs"}, {1, 0, "profile"}};
  for (const auto& view : views) {
    show(10);
    QTableWidget* contacts = table(1909);
    ASSERT_NE(contacts, nullptr);
    ASSERT_GT(contacts->rowCount(), view.row);
    mouse_on(contacts, Qt::LeftButton, true, cell_point(contacts, view.row, view.column));
    ASSERT_TRUE(settle_until([&] {
      return gui_->infocenter_view() == view.view && gui_->active_popup();
    })) << view.view;
    ASSERT_TRUE(settle_until([&] { return is_mapped(top_widget(gui_->active_popup())); }))
        << view.view << " is not visible";
    check_popup(std::string("vedevez_infocenter_") + view.view + (view.row == 0 ? "_own" : ""));
  }
  // The letter form from the letters view, and the unread and work views.
  show(10);
  mouse_on(table(1909), Qt::LeftButton, true, cell_point(table(1909), 1, 2));
  ASSERT_TRUE(settle_until([&] { return control_widget(gui_->active_popup(), 1008) != nullptr; }));
  QWidget* compose = control_widget(gui_->active_popup(), 1008);
  mouse_on(compose, Qt::LeftButton, false, compose->rect().center());
  ASSERT_TRUE(settle_until([&] { return gui_->infocenter_view() == "compose"; }));
  check_popup("vedevez_infocenter_compose");
  for (const auto& [command, view] :
       std::vector<std::pair<int, std::string>>{{vedevez::gui_id::kUnreadCounter, "unread"},
                                                {1510, "work-search"},
                                                {1511, "work-own"}}) {
    gui_->handle_main_command(command);
    ASSERT_EQ(gui_->infocenter_view(), view);
    check_popup("vedevez_infocenter_" + view);
  }
}

TEST_F(FinanceDisplayTest, DoubleRightClicksReachTheInformationAndRatePopups) {
  const std::string own = gui_->engine()->node_id();
  const std::string peer(32, 'c');
  sql("INSERT INTO asset_balances(holder_node_id,issuer_node_id,balance_minor,updated_at,"
      "last_transaction_id) VALUES('" +
      own + "','" + peer + "',5000000000,1,'t');");
  (void)vedevez::save_exchange_lot(*gui_->engine(), "", peer, 100000000, 5);
  sql("INSERT INTO information_records(info_id,owner_node_id,source_node_id,data_kind,"
      "decryption_state,plaintext,source_type,created_at,updated_at) VALUES('info-1','" +
      own + "','" + peer + "','text','encrypted','','mail',1,1);");
  sql("INSERT INTO exchange_rates(payment_issuer_node_id,rate_numerator,rate_denominator,"
      "updated_at) VALUES('" +
      peer + "',150000000,100000000,1);");
  sql("INSERT INTO received_exchange_rates(provider_node_id,payment_issuer_node_id,"
      "rate_numerator,rate_denominator,updated_at) VALUES('" +
      peer + "','" + own + "',1,1,1);");
  vedevez::save_shop(*gui_->engine(), "books", "Books");
  // The lot, rate and information lists open nothing on a single right
  // click and their popup on a double one; the others open on a single one.
  const struct {
    int page;
    bool lots;  // the lot view of the shops page
    int list;
    int column;
    const char* single;  // the title a single right click opens
    const char* twice;   // the title a double one opens
    const char* name;
  } cases[] = {
      {3, true, 1902, 1, "", "Currency lot editor", "vedevez_lot_editor"},
      {6, false, 1905, 2, "", "Rate and conversation", "vedevez_rate_popup"},
      {6, false, 1906, 3, "", "Rate and conversation", "vedevez_received_rate_popup"},
      {8, false, 1908, 0, "", "Information container", "vedevez_information_popup"},
      {1, false, 1904, 2, "Context tool", "", "vedevez_context_tool_of_a_balance"},
      {3, false, 1900, 0, "Shop editor", "", "vedevez_shop_editor_of_a_right_click"},
  };
  for (const auto& c : cases) {
    if (gui_->active_popup() != nullptr) gui_->handle_popup_command(800);
    // The page's tab, then its "Exchange" button for the lot view.
    gui_->handle_main_command(vedevez::gui_id::kFirstTab + c.page);
    if (c.lots) gui_->handle_main_command(313);
    settle();
    QTableWidget* list = table(c.list);
    ASSERT_NE(list, nullptr) << c.list;
    ASSERT_GE(list->rowCount(), 1) << c.list;
    mouse_on(list, Qt::RightButton, false, cell_point(list, 0, c.column));
    settle();
    if (*c.single != '\0') {
      ASSERT_NE(gui_->active_popup(), nullptr) << c.list;
      EXPECT_EQ(gui_->active_popup()->title(), c.single) << c.list;
      check_popup(c.name);
      continue;
    }
    EXPECT_EQ(gui_->active_popup(), nullptr) << c.list;
    // The tick may have rebuilt the page meanwhile: the list is found again.
    list = table(c.list);
    ASSERT_NE(list, nullptr) << c.list;
    mouse_on(list, Qt::RightButton, true, cell_point(list, 0, c.column));
    ASSERT_TRUE(settle_until([&] { return gui_->active_popup() != nullptr; })) << c.list;
    EXPECT_EQ(gui_->active_popup()->title(), c.twice) << c.list;
    ASSERT_TRUE(settle_until([&] { return is_mapped(top_widget(gui_->active_popup())); }))
        << c.name << " is not visible";
    check_popup(c.name);
  }
}

TEST_F(FinanceDisplayTest, ThePopupsOfThePages) {
  const std::string own = gui_->engine()->node_id();
  const std::string peer(32, 'd');
  vedevez::save_shop(*gui_->engine(), "books", "Books");
  vedevez::save_shop_item(*gui_->engine(), "books", "item-1", "Book", 100, 5, "");
  sql("INSERT INTO orders(order_id,shop_id,buyer_node_id,seller_node_id,payment_issuer_node_id,"
      "seller_total_minor,status,status_reason,created_at,updated_at) VALUES('ord-1','books','" +
      own + "','" + peer + "','" + peer +
      "',100000000,'awaiting_payment','',1,1);"
      "INSERT INTO order_items VALUES('ord-1',1,'item-7','sku','Tea',1,1,1);");
  sql("INSERT INTO protected_payments(id,payer,payee,issuer,amount,memo,created,expires,state) "
      "VALUES('p1','" +
      peer + "','" + own + "','" + peer +
      "',250000000,'',1,99999999999,"
      "'pending');");
  vedevez::save_work(*gui_->engine(), "garden", "Garden");
  const std::string request =
      vedevez::save_work_item(*gui_->engine(), "garden", "", "Digging", 100, 2, "Two beds");
  // A marketplace result with its picture, for the order and the viewer.
  QImage picture(120, 120, QImage::Format_ARGB32);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(2 * x, 2 * y, 90));
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(picture.save(&buffer, "PNG"));
  sql("INSERT INTO marketplace_results(search_id,owner_node_id,item_id,shop_id,shop_name,name,"
      "price_minor,price_issuer_node_id,quantity_on_hand,thumbnail_image_b64,source_node_id,"
      "discovered_at) VALUES('search-1','" +
      peer + "','item-9','tea','Tea shop','Green tea',100000000,'" + peer + "',3,'" +
      png.toBase64().toStdString() + "','" + peer + "',1);");
  vedevez::VedevezLink pay;
  pay.kind = "pay";
  pay.good = "Green tea";
  pay.amount = "1.50";
  pay.currency = "you";
  pay.receiver = peer;
  pay.quantity_text = "1";
  vedevez::VedevezLink lookup;
  lookup.kind = "buy";
  lookup.good = "item-unknown";
  lookup.quantity = 2;
  vedevez::VedevezLink buy = lookup;
  buy.good = "item-9";
  vedevez::VedevezLink chat;
  chat.kind = "chat";
  chat.node_id = peer;
  chat.message = "Hello";
  vedevez::VedevezLink mail = chat;
  mail.kind = "mail";
  const std::vector<std::pair<std::string, std::function<void()>>> popups = {
      {"vedevez_context_tool", [&] { gui_->show_transfer_popup("some value", "memo"); }},
      {"vedevez_transfer_form", [&] { gui_->show_transfer_popup(peer, "node_id"); }},
      {"vedevez_order_popup", [&] { gui_->show_order_popup("ord-1"); }},
      {"vedevez_shop_editor", [&] { gui_->show_shop_editor("books", "shop_id"); }},
      {"vedevez_item_editor", [&] { gui_->show_item_editor("item-1", "item_id"); }},
      {"vedevez_protection_modal", [&] { gui_->show_protection_modal("p1"); }},
      {"vedevez_scenario_editor", [&] { gui_->show_scenario_editor({}); }},
      {"vedevez_request_editor", [&] { gui_->show_work_editor(request); }},
      {"vedevez_pay_link_form", [&] { gui_->open_pay_form(pay); }},
      {"vedevez_buy_link_lookup", [&] { gui_->open_buy_form(lookup); }},
      {"vedevez_chat_link_draft", [&] { gui_->open_message_form(chat); }},
      {"vedevez_mail_link_draft", [&] { gui_->open_message_form(mail); }},
      {"vedevez_marketplace_order", [&] { ASSERT_TRUE(gui_->open_marketplace_buy(buy, "")); }},
      {"vedevez_image_viewer", [&] { gui_->show_image_viewer(peer, "item-9"); }},
  };
  for (const auto& [name, open] : popups) {
    show(0);
    open();
    check_popup(name);
    gui_->handle_popup_command(800);
    settle();
  }
}

TEST_F(FinanceDisplayTest, RealClicksReachTheButtonsUnderTheHeadings) {
  const std::string peer(32, 'a');
  sql("INSERT INTO asset_balances(holder_node_id,issuer_node_id,balance_minor,updated_at,"
      "last_transaction_id) VALUES('" +
      gui_->engine()->node_id() + "','" + peer + "',5000000000,1,'t');");
  (void)vedevez::save_exchange_lot(*gui_->engine(), "", peer, 100000000, 5);
  // The Shops page: Exchange opens the currency lots (and a double click
  // there the lot editor at the pointer) and Back returns; Properties and
  // Images on both pages switch the right-hand view.
  const struct {
    int page;
    int button;
    std::function<bool()> done;
    const char* name;
  } steps[] = {
      {3, 313, [&] { return gui_->exchange_view() && control_widget(gui_->window(), 1902); },
       "vedevez_currency_lots_by_click"},
      {-1, 314, [&] { return !gui_->exchange_view() && control_widget(gui_->window(), 1900); },
       "vedevez_shops_back_by_click"},
      {3, 304, [&] { return gui_->commerce_view() == 1; }, "vedevez_shop_properties_by_click"},
      {3, 305, [&] { return gui_->commerce_view() == 2; }, "vedevez_shop_images_by_click"},
      {4, 304, [&] { return gui_->commerce_view() == 1; }, "vedevez_work_properties_by_click"},
      {4, 305, [&] { return gui_->commerce_view() == 2; }, "vedevez_work_images_by_click"},
  };
  for (const auto& step : steps) {
    if (step.page >= 0) {
      gui_->handle_main_command(vedevez::gui_id::kFirstTab + step.page);
      settle();
    }
    QWidget* button = control_widget(gui_->window(), step.button);
    ASSERT_NE(button, nullptr) << step.name;
    // The middle of the button, where the heading above it reaches.
    x_click(button, button->rect().center(), tests::XButton::left);
    ASSERT_TRUE(settle_until(step.done))
        << step.name << ": the click did not reach " << step.button;
    check_window(gui_->window(), step.name, QSize(1420, 900));
    if (step.button != 313) continue;
    QTableWidget* lots = table(1902);
    ASSERT_NE(lots, nullptr);
    ASSERT_EQ(lots->rowCount(), 1);
    x_click(lots, cell_point(lots, 0, 0), tests::XButton::left, 2);
    ASSERT_TRUE(settle_until([&] { return gui_->active_popup() != nullptr; }));
    ASSERT_TRUE(settle_until([&] { return is_mapped(top_widget(gui_->active_popup())); }));
    check_popup("vedevez_lot_editor_by_click");
    gui_->handle_popup_command(800);
    settle();
  }
}

TEST_F(FinanceDisplayTest, TheOrderPopupOnTheLastOrdersRowStaysOnTheScreen) {
  const std::string own = gui_->engine()->node_id();
  const std::string peer(32, 'e');
  for (int i = 0; i < 20; ++i) {
    const std::string id = "ord-" + std::to_string(10 + i);
    sql("INSERT INTO orders(order_id,shop_id,buyer_node_id,seller_node_id,payment_issuer_node_id,"
        "seller_total_minor,status,status_reason,created_at,updated_at) VALUES('" +
        id + "','books','" + own + "','" + peer + "','" + peer +
        "',100000000,'awaiting_payment',''," + std::to_string(100 + i) + ",1);");
  }
  show(5);
  QTableWidget* orders = table(1903);
  ASSERT_NE(orders, nullptr);
  ASSERT_EQ(orders->rowCount(), 20);
  const int last = orders->rowCount() - 1;
  EXPECT_EQ(orders->item(last, 0)->text().toStdString(), "ord-10");
  // The tick may rebuild the page (and the list) once the popup is open.
  const QPoint pointer = orders->mapToGlobal(cell_point(orders, last, 0));
  x_click(orders, cell_point(orders, last, 0), tests::XButton::right, 2);
  ASSERT_TRUE(settle_until([&] { return gui_->active_popup() != nullptr; }));
  ASSERT_TRUE(settle_until([&] { return is_mapped(top_widget(gui_->active_popup())); }));
  settle();
  check_popup("vedevez_order_popup_last_row");
  // Pay, Request terms and Close are on the screen, where a person reaches them.
  QWidget* popup = top_widget(gui_->active_popup());
  const QRect area = popup->screen()->availableGeometry();
  for (const int id : {878, 879, 800}) {
    QWidget* button = control_widget(gui_->active_popup(), id);
    ASSERT_NE(button, nullptr) << id;
    const QRect on_screen(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_TRUE(area.contains(on_screen)) << id << " at " << rect_text(on_screen);
  }
  // The popup's corner went up and left from the pointer by its overhang.
  EXPECT_LT(popup->frameGeometry().top(), pointer.y());
  EXPECT_EQ(popup->frameGeometry().bottom(), area.bottom());
  // The whole screen as a person sees it, the popup over the Orders page.
  EXPECT_TRUE(popup->screen()->grabWindow(0).save(
      QString::fromStdString((screens_dir() / "vedevez_order_popup_last_row_screen.png").string()),
      "PNG"));
  // Close through the mouse too.
  QWidget* close = control_widget(gui_->active_popup(), 800);
  x_click(close, close->rect().center(), tests::XButton::left);
  ASSERT_TRUE(settle_until([&] { return gui_->active_popup() == nullptr; }));
}

TEST_F(FinanceDisplayTest, PopupsPlacedBesideTheMainWindowOpenWhereTheyBelong) {
  const std::string own = gui_->engine()->node_id();
  const std::string peer(32, 'f');
  sql("INSERT INTO exchange_rates(payment_issuer_node_id,rate_numerator,rate_denominator,"
      "updated_at) VALUES('" +
      peer + "',150000000,100000000,1);");
  sql("INSERT INTO information_records(info_id,owner_node_id,source_node_id,data_kind,"
      "decryption_state,plaintext,source_type,created_at,updated_at) VALUES('info-2','" +
      own + "','" + peer + "','text','encrypted','','mail',1,1);");
  sql("INSERT INTO ic_contacts(peer) VALUES('" + peer + "');");
  QWidget* main = top_widget(gui_->window());
  ASSERT_NE(main, nullptr);
  const struct {
    int page;
    int list;
    int column;
    tests::XButton button;
    QPoint offset;
    const char* name;
  } cases[] = {
      {6, 1905, 2, tests::XButton::right, QPoint(80, 60), "vedevez_rate_popup_by_click"},
      {8, 1908, 0, tests::XButton::right, QPoint(90, 110), "vedevez_information_popup_by_click"},
      {10, 1909, 1, tests::XButton::left, QPoint(50, 70), "vedevez_infocenter_window_by_click"},
  };
  for (const auto& c : cases) {
    if (gui_->active_popup() != nullptr) gui_->handle_popup_command(800);
    if (c.page == 10) {
      // The Infocenter from its button on the Overview.
      show(0);
      QWidget* infocenter = control_widget(gui_->window(), vedevez::gui_id::kInfocenter);
      ASSERT_NE(infocenter, nullptr);
      x_click(infocenter, infocenter->rect().center(), tests::XButton::left);
      ASSERT_TRUE(settle_until([&] { return gui_->page() == 10 && table(1909) != nullptr; }));
    } else {
      show(c.page);
    }
    QTableWidget* list = table(c.list);
    ASSERT_NE(list, nullptr) << c.name;
    ASSERT_GE(list->rowCount(), 1) << c.name;
    x_click(list, cell_point(list, list->rowCount() - 1, c.column), c.button, 2);
    ASSERT_TRUE(settle_until([&] { return gui_->active_popup() != nullptr; })) << c.name;
    ASSERT_TRUE(settle_until([&] { return is_mapped(top_widget(gui_->active_popup())); }))
        << c.name;
    settle();
    EXPECT_EQ(top_widget(gui_->active_popup())->frameGeometry().topLeft(),
              main->frameGeometry().topLeft() + c.offset)
        << c.name;
    check_popup(c.name);
  }
}

TEST_F(FinanceDisplayTest, TheRequestListKeepsItsTopLineWhenTheTickRewritesIt) {
  const std::string own = gui_->engine()->node_id();
  sql("INSERT INTO works(work_id,owner_node_id,name,created_at,updated_at) VALUES('w1','" + own +
      "','Works',1,1);");
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(100 + i);
    sql("INSERT INTO work_items(request_id,work_id,name,price_minor,price_issuer_node_id,"
        "quantity_wanted,created_at,updated_at) VALUES('own-" +
        n + "','w1','Task " + n + "',100000000,'" + own + "',1,1," + n + ");");
  }
  gui_->handle_main_command(1511);
  ASSERT_TRUE(settle_until([&] { return is_mapped(top_widget(gui_->active_popup())); }));
  auto* list = qobject_cast<QListWidget*>(control_widget(gui_->active_popup(), 1505));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 40);
  // Scrolled down by its scroll bar, as a person drags it.
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() + 12);
  settle();
  const QString top = list->item(list->indexAt(QPoint(1, 1)).row())->text();
  ASSERT_NE(list->indexAt(QPoint(1, 1)).row(), 0);
  sql("UPDATE work_items SET name='Renamed' WHERE request_id='own-130';");
  gui_->on_timer();
  settle();
  ASSERT_EQ(list, qobject_cast<QListWidget*>(control_widget(gui_->active_popup(), 1505)));
  EXPECT_TRUE(list->item(9)->text().contains("Renamed")) << list->item(9)->text().toStdString();
  EXPECT_EQ(list->item(list->indexAt(QPoint(1, 1)).row())->text(), top);
  check_popup("vedevez_work_own_scrolled");
}

// Mouse presses and releases on the controls of one client area while it
// lives: each is kept from its control, so a person's click shows where it
// lands and does nothing there.
class ClickProbe final : public QObject {
 public:
  explicit ClickProbe(QWidget* client) : client_(client) { qApp->installEventFilter(this); }
  ~ClickProbe() override { qApp->removeEventFilter(this); }
  ClickProbe(const ClickProbe&) = delete;
  ClickProbe& operator=(const ClickProbe&) = delete;

  // The widget the last press reached, and whether its release came.
  QPointer<QWidget> pressed;
  bool released = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick) {
      return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || client_ == nullptr || !client_->isAncestorOf(widget)) return false;
    if (type == QEvent::MouseButtonPress) pressed = widget;
    if (type == QEvent::MouseButtonRelease) released = true;
    return true;
  }

 private:
  QPointer<QWidget> client_;
};

// The finance window (and peerdesk's) on a screen smaller than the
// finance window's 1420 x 900: it opens as large as the screen's available
// area, frame included, and a person's click at the centre of each button
// of its top bar and its Overview does what the button is for; each page's
// lowest row takes a click near its lower edge. Where the window leaves
// less than the 1278 x 769 the pages lay out in, the client area keeps
// that size and the control is first scrolled into view by clicks on the
// window's scroll bars.
class FittedScreenTest : public DisplayTest {
 protected:
  // A rerur that takes its line, writes the identity the node has and runs
  // until its input closes.
  static fs::path write_running_rerur(const fs::path& folder, const std::string& node_id) {
    const fs::path rerur = folder / "rerur";
    std::ofstream(rerur) << "#!/bin/sh\nread line\necho " << node_id
                         << " > identity.dat\nexec cat > /dev/null\n";
    fs::permissions(rerur, fs::perms::owner_all);
    return rerur;
  }

  // The shown control with `id` and `place` (a page may give one id to
  // several); null when a rebuild took it.
  static QWidget* find_control(const ui::Window* window, int id, QRect place) {
    QWidget* top = top_widget(window);
    if (top == nullptr) return nullptr;
    for (QWidget* control : shown_controls(client_of(top))) {
      if (id_of(control) == id && control->geometry() == place) return control;
    }
    return nullptr;
  }

  // Clicks by a person on the scroll bars of `top` (on their track, a page
  // at a time) until `part` of the client area lies wholly in view; false
  // when it cannot be brought there.
  static bool scroll_into_view(QWidget* top, QRect part) {
    QScrollArea* scroller = scroller_of(top);
    if (scroller == nullptr) return false;
    for (int step = 0; step < 16; ++step) {
      const QRect view = scroller->viewport()->rect();
      const QRect shown = part.translated(scroller->widget()->pos());
      if (view.contains(shown)) return true;
      const bool vertical = shown.bottom() > view.bottom() || shown.top() < view.top();
      QScrollBar* bar = vertical ? scroller->verticalScrollBar() : scroller->horizontalScrollBar();
      const bool forward = vertical ? shown.bottom() > view.bottom() : shown.right() > view.right();
      if (!bar->isVisible()) return false;
      QStyleOptionSlider option;
      option.initFrom(bar);
      option.orientation = bar->orientation();
      if (bar->orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
      option.minimum = bar->minimum();
      option.maximum = bar->maximum();
      option.sliderPosition = bar->sliderPosition();
      option.sliderValue = bar->value();
      option.singleStep = bar->singleStep();
      option.pageStep = bar->pageStep();
      option.upsideDown = bar->invertedAppearance();
      const QRect track = bar->style()->subControlRect(
          QStyle::CC_ScrollBar, &option,
          forward ? QStyle::SC_ScrollBarAddPage : QStyle::SC_ScrollBarSubPage, bar);
      if (track.isEmpty()) return false;
      const int before = bar->value();
      x_click(bar, track.center(), tests::XButton::left);
      if (!settle_until([bar, before] { return bar->value() != before; }, 2000)) return false;
      settle();
    }
    return false;
  }

  // A person's click at the centre of control `id` of the main window,
  // scrolled into view first.
  void click(vedevez::Gui& gui, int id) {
    QWidget* control = control_widget(gui.window(), id);
    ASSERT_NE(control, nullptr) << id;
    const QRect place = control->geometry();
    ASSERT_TRUE(scroll_into_view(top_widget(gui.window()), place)) << id << " cannot be seen";
    // A tick may have rebuilt the page meanwhile.
    control = control_widget(gui.window(), id);
    ASSERT_NE(control, nullptr) << id;
    x_click(control, control->rect().center(), tests::XButton::left);
  }

  // Each enabled control of the lowest row of `window`'s client area (those
  // reaching within 40 px of the lowest edge) takes a person's click in
  // the middle of its lowest 40 px (its left part, where it is wider than
  // half the view), once the bars brought that into view.
  static void check_last_row(const ui::Window* window, const std::string& where) {
    QWidget* top = top_widget(window);
    ASSERT_NE(top, nullptr) << where;
    QWidget* client = client_of(top);
    QScrollArea* scroller = scroller_of(top);
    ASSERT_NE(scroller, nullptr) << where;
    std::vector<std::pair<int, QRect>> row;
    int lowest = 0;
    for (QWidget* control : shown_controls(client)) {
      if (takes_input(kind_of(control)) && control->isEnabled()) {
        lowest = std::max(lowest, control->geometry().bottom());
      }
    }
    for (QWidget* control : shown_controls(client)) {
      if (takes_input(kind_of(control)) && control->isEnabled() &&
          control->geometry().bottom() >= lowest - 40) {
        row.emplace_back(id_of(control), control->geometry());
      }
    }
    ASSERT_FALSE(row.empty()) << where;
    std::string reached;
    for (const auto& [id, place] : row) {
      const QSize view = scroller->viewport()->size();
      const int height = std::min({place.height(), 40, view.height() / 2});
      const QRect part(place.left(), place.bottom() - height + 1,
                       std::min(place.width(), view.width() / 2), height);
      EXPECT_TRUE(scroll_into_view(top, part))
          << where << ": control " << id << " at " << rect_text(place) << " cannot be seen";
      QWidget* control = find_control(window, id, place);
      if (control == nullptr) {
        ADD_FAILURE() << where << ": control " << id << " at " << rect_text(place) << " is gone";
        continue;
      }
      ClickProbe probe(client);
      x_click(control, part.center() - place.topLeft(), tests::XButton::left);
      EXPECT_TRUE(settle_until([&probe] { return probe.released; }, 2000))
          << where << ": no click reached the window for control " << id;
      control = find_control(window, id, place);
      EXPECT_TRUE(control != nullptr && probe.pressed != nullptr &&
                  (probe.pressed == control || control->isAncestorOf(probe.pressed)))
          << where << ": the click on control " << id << " at " << rect_text(place) << " reached "
          << (probe.pressed != nullptr ? std::string(probe.pressed->metaObject()->className()) +
                                             " " + std::to_string(id_of(probe.pressed))
                                       : std::string("nothing"));
      reached += " " + std::to_string(id) + "@" + std::to_string(place.bottom() + 1);
    }
    std::cout << "[screen] " << where << ": lowest row clicked (id@bottom):" << reached
              << std::endl;
  }

  // The window's frame inside the screen's available area, as the X server
  // has them (its own pixels), and the figures for the log.
  void check_server_account(QWidget* top, const std::string& title, const std::string& name) {
    const std::optional<tests::ScreenRect> area = tests::work_area(display_->name());
    const std::optional<tests::ScreenRect> framed =
        tests::framed_window_place(display_->name(), title);
    ASSERT_TRUE(area && framed) << name;
    EXPECT_TRUE(area->contains(*framed))
        << name << ": framed at " << framed->x << "," << framed->y << " " << framed->width << "x"
        << framed->height << " past the available area " << area->width << "x" << area->height;
    QScrollArea* scroller = scroller_of(top);
    std::cout << "[screen] " << name << ": available " << area->x << "," << area->y << " "
              << area->width << "x" << area->height << ", window with frame " << framed->x << ","
              << framed->y << " " << framed->width << "x" << framed->height << " (layer "
              << rect_text(top->frameGeometry()) << " in " << rect_text(screen_area(top))
              << "), client " << client_of(top)->width() << "x" << client_of(top)->height()
              << " in a view of " << scroller->viewport()->width() << "x"
              << scroller->viewport()->height()
              << (scroller->horizontalScrollBar()->isVisible() ? ", scrolls across" : "")
              << (scroller->verticalScrollBar()->isVisible() ? ", scrolls down" : "") << std::endl;
  }

  static QRect screen_area(const QWidget* top) { return top->screen()->availableGeometry(); }

  // Whether `frame` fills `area`: exactly, or at a scale that is not whole
  // within the two pixels the layer keeps spare there and one of rounding.
  static bool fills(const QRect& frame, const QRect& area) {
    const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    const int spare = ratio == std::floor(ratio) ? 0 : 3;
    return area.contains(frame) && frame.width() >= area.width() - spare &&
           frame.height() >= area.height() - spare;
  }

  // The whole screen as a person sees it, frame and panel included.
  static void save_screen(const std::string& name) {
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString((screens_dir() / (name + "_screen.png")).string()), "PNG"))
        << name;
  }

  // A double click on the title bar maximizes the window, which then takes
  // the whole available area and still lays its pages out in the client
  // area they take.
  void check_maximize(QWidget* top, const std::string& name) {
    const QRect frame = top->frameGeometry();
    ASSERT_GT(top->geometry().top(), frame.top()) << name << ": no title bar";
    x_click_at(QPoint(frame.center().x(), (frame.top() + top->geometry().top()) / 2),
               tests::XButton::left, 2);
    EXPECT_TRUE(settle_until([&] { return top->isMaximized(); })) << name << ": not maximized";
    settle();
    // The server's account (the layer's pixels, rounded from the server's,
    // may be one off): the framed window is the available area.
    const std::optional<tests::ScreenRect> work = tests::work_area(display_->name());
    const std::optional<tests::ScreenRect> framed =
        tests::framed_window_place(display_->name(), "Kiv Vedevez");
    ASSERT_TRUE(work && framed) << name;
    EXPECT_TRUE(framed->x == work->x && framed->y == work->y && framed->width == work->width &&
                framed->height == work->height)
        << name << ": maximized at " << framed->x << "," << framed->y << " " << framed->width << "x"
        << framed->height << " in " << work->width << "x" << work->height;
    const QSize view = scroller_of(top)->viewport()->size();
    EXPECT_EQ(client_of(top)->size(), view.expandedTo(QSize(vedevez::gui::kMinimumClient.width,
                                                            vedevez::gui::kMinimumClient.height)))
        << name;
  }

  // With `every_page` each page is checked too, once the buttons were, and
  // the tallest popups; with `window_manager` the window is maximized last.
  void check_finance_window(const std::string& name, bool online, bool every_page,
                            QRect expected_area, bool window_manager) {
    vedevez::test_support::TestNode node;
    node::testing::TempDir programs;
    // A contact, which every Refresh pings; the node window's program,
    // which "*" starts.
    std::ofstream(node.path() / "bootstrap.dat") << std::string(32, 'a') << " 127.0.0.2:40127\r\n";
    std::ofstream(node.path() / "peerdesk") << "#!/bin/sh\n";
    fs::permissions(node.path() / "peerdesk", fs::perms::owner_all);
    ui::RecordingDesktop desktop;
    vedevez::GuiOptions options;
    options.node_directory = node.path();
    options.rerur_program = online ? write_running_rerur(programs.path(), node.node_id())
                                   : node.path() / "no-such-rerur";
    options.desktop = &desktop;
    auto gui = std::make_unique<vedevez::Gui>(*backend_, options);
    gui->open("");
    ASSERT_EQ(gui->has_running_transport(), online);
    QWidget* top = top_widget(gui->window());
    ASSERT_NE(top, nullptr);
    // Mapped, framed by the window manager if there is one, and fitted to
    // the screen's area, which cannot hold 1420 x 900.
    const QRect area = screen_area(top);
    ASSERT_EQ(area, expected_area) << name;
    ASSERT_TRUE(settle_until([&] { return is_mapped(top) && fills(top->frameGeometry(), area); }))
        << name << " at " << rect_text(top->frameGeometry());
    settle();
    // The client area as large as the window leaves, or as large as the
    // pages take, scrolled inside.
    const QSize view = scroller_of(top)->viewport()->size();
    const QSize client = view.expandedTo(
        QSize(vedevez::gui::kMinimumClient.width, vedevez::gui::kMinimumClient.height));
    check_window(gui->window(), name, client);
    save_screen(name);
    check_server_account(top, "Kiv Vedevez", name);

    // Each button by a click at its centre, and what it does. Refresh
    // pings the contact and sends it the catalogues: rows on the bus.
    const auto pings = [&gui] {
      vedevez::Statement count(gui->engine()->bus(), "SELECT count(*) FROM bus_messages;");
      return count.step_row() ? count.column_int64(0) : -1;
    };
    click(*gui, vedevez::gui_id::kEnglish);
    EXPECT_TRUE(settle_until([&] { return gui->english(); })) << name << ": ENG";
    const std::int64_t before = pings();
    click(*gui, vedevez::gui_id::kRefresh);
    EXPECT_TRUE(settle_until([&] { return pings() > before; }))
        << name << ": Refresh, " << before << " rows on the bus";
    auto* line =
        qobject_cast<QLineEdit*>(control_widget(gui->window(), vedevez::gui_id::kCommandLine));
    ASSERT_NE(line, nullptr);
    line->setFocus();
    QTest::keyClicks(line, "help");
    click(*gui, vedevez::gui_id::kRun);
    const auto shows_help = [&gui] {
      const ui::Window& window = *gui->window();
      return window.text(window.find(vedevez::gui_id::kConsoleOutput))
                 .find("rate history PROVIDER ISSUER") != std::string::npos;
    };
    EXPECT_TRUE(settle_until(shows_help)) << name << ": Run";
    click(*gui, vedevez::gui_id::kOpenNodeWindow);
    EXPECT_TRUE(settle_until([&] { return desktop.started.size() == 1; })) << name << ": *";
    if (!desktop.started.empty()) {
      EXPECT_EQ(desktop.started[0].program, (node.path() / "peerdesk").string());
    }
    click(*gui, vedevez::gui_id::kRussian);
    EXPECT_TRUE(settle_until([&] { return !gui->english(); })) << name << ": RUS";
    check_last_row(gui->window(), name + "_overview");
    // A rebuild of the page leaves the view where the person scrolled it.
    QScrollArea* scroller = scroller_of(top);
    const QPoint scrolled(scroller->horizontalScrollBar()->value(),
                          scroller->verticalScrollBar()->value());
    gui->show_page();
    settle();
    EXPECT_EQ(
        QPoint(scroller->horizontalScrollBar()->value(), scroller->verticalScrollBar()->value()),
        scrolled)
        << name << ": the rebuild moved the view";
    click(*gui, vedevez::gui_id::kBrowser);
    EXPECT_TRUE(settle_until([&] { return gui->page() == 12; })) << name << ": Browser";
    // Every page as a person finds it on this screen, and the Overview with
    // the results of a search above its console.
    if (every_page) {
      gui->set_page(0);
      gui->show_page();
      settle();
      click(*gui, vedevez::gui_id::kMarketplace);
      EXPECT_TRUE(settle_until([&] { return control_widget(gui->window(), 217) != nullptr; }))
          << name << ": Marketplace";
      check_window(gui->window(), name + "_search", client);
      check_last_row(gui->window(), name + "_search");
      for (int page = 0; page < vedevez::gui::kPageCount; ++page) {
        gui->set_page(page);
        gui->show_page();
        settle();
        const std::string where = name + "_" + std::to_string(page) + "_" + kPageNames[page];
        check_window(gui->window(), where, client);
        check_last_row(gui->window(), where);
        save_screen(where + "_last_row");
      }
      check_tallest_popups(*gui, name);
    }
    if (window_manager) check_maximize(top, name);
    gui.reset();
    settle();
  }

  // The popups taller than 700 px: on the screen's area, the lowest row
  // reached.
  void check_tallest_popups(vedevez::Gui& gui, const std::string& name) {
    vedevez::VedevezEngine& engine = *gui.engine();
    vedevez::save_shop(engine, "books", "Books");
    vedevez::save_shop_item(engine, "books", "item-1", "Book", 100, 5, "");
    const std::string peer(32, 'd');
    vedevez::exec_sql(engine.db(),
                      "INSERT INTO orders(order_id,shop_id,buyer_node_id,seller_node_id,"
                      "payment_issuer_node_id,seller_total_minor,status,status_reason,created_at,"
                      "updated_at) VALUES('ord-1','books','" +
                          engine.node_id() + "','" + peer + "','" + peer +
                          "',100000000,'awaiting_payment','',1,1);");
    const std::vector<std::pair<std::string, std::function<void()>>> popups = {
        {"item_editor", [&] { gui.show_item_editor("item-1", "item_id"); }},
        {"order_popup", [&] { gui.show_order_popup("ord-1"); }},
        {"infocenter_unread", [&] { gui.handle_main_command(vedevez::gui_id::kUnreadCounter); }},
    };
    for (const auto& [what, open] : popups) {
      const std::string where = name + "_" + what;
      open();
      ASSERT_NE(gui.active_popup(), nullptr) << where;
      QWidget* popup = top_widget(gui.active_popup());
      ASSERT_NE(popup, nullptr) << where;
      const QRect area = screen_area(popup);
      EXPECT_TRUE(settle_until([&] {
        return is_mapped(popup) && area.contains(popup->frameGeometry());
      })) << where
          << " at " << rect_text(popup->frameGeometry()) << " past " << rect_text(area);
      settle();
      const ui::Size size = gui.active_popup()->client_size();
      check_window(gui.active_popup(), where, QSize(size.width, size.height));
      check_server_account(popup, gui.active_popup()->title(), where);
      check_last_row(gui.active_popup(), where);
      save_screen(where + "_last_row");
      gui.handle_popup_command(800);
      settle();
    }
  }

  // peerdesk's window fits the screen's available area and every page's
  // lowest row takes a click, its log pane whole in view.
  void check_peerdesk(const std::string& name) {
    PeerdeskWindow peerdesk(*backend_);
    node::NodeWindow& window = peerdesk.window;
    ASSERT_TRUE(window.create());
    QWidget* top = top_widget(&window.window());
    ASSERT_NE(top, nullptr);
    const QRect area = screen_area(top);
    ASSERT_TRUE(settle_until([&] {
      return is_mapped(top) && top->frameGeometry() != top->geometry() &&
             area.contains(top->frameGeometry());
    })) << name
        << " at " << rect_text(top->frameGeometry()) << " past " << rect_text(area);
    // The layer looks again 300 ms after the show.
    settle(400);
    EXPECT_TRUE(area.contains(top->frameGeometry()))
        << name << " at " << rect_text(top->frameGeometry()) << " past " << rect_text(area);
    const QSize client(node::kNodeWindowClient.width, node::kNodeWindowClient.height);
    auto* main = qobject_cast<QMainWindow*>(top);
    ASSERT_NE(main, nullptr);
    ASSERT_NE(main->menuWidget(), nullptr);
    const int menu = main->menuWidget()->height();
    const QSize frame = top->frameGeometry().size() - top->size();
    const bool fits = QRect(area.topLeft(), area.size() - frame)
                          .contains(QRect(QPoint(), client + QSize(0, menu)));
    QScrollArea* scroller = scroller_of(top);
    if (fits) {
      // Nothing changes where it fits.
      EXPECT_EQ(top->size(), client + QSize(0, menu)) << name;
      EXPECT_FALSE(scroller->verticalScrollBar()->isVisible()) << name;
      EXPECT_FALSE(scroller->horizontalScrollBar()->isVisible()) << name;
    } else {
      EXPECT_TRUE(scroller->verticalScrollBar()->isVisible() ||
                  scroller->horizontalScrollBar()->isVisible())
          << name;
    }
    check_window(&window.window(), name + "_main", client);
    save_screen(name);
    check_server_account(top, node::kNodeWindowTitle, name);
    // The log pane whole in view and taking a click.
    QWidget* log = control_widget(&window.window(), 1007);
    ASSERT_NE(log, nullptr);
    const QRect log_place = log->geometry();
    EXPECT_TRUE(scroll_into_view(top, log_place)) << name << ": the log pane cannot be seen whole";
    save_screen(name + "_log");
    check_last_row(&window.window(), name + "_main");
    const struct {
      const char* name;
      void (node::NodeWindow::*show)();
      int subpage;
    } pages[] = {{"chat", &node::NodeWindow::show_chat_page, 0},
                 {"mail", &node::NodeWindow::show_mail_page, 0},
                 {"files", &node::NodeWindow::show_files_page, 0},
                 {"security", &node::NodeWindow::show_security_page, 0},
                 {"service", &node::NodeWindow::show_service_page, 0},
                 {"programs", &node::NodeWindow::show_programs_page, 0},
                 {"bluetooth", &node::NodeWindow::show_programs_page, 1},
                 {"lan", &node::NodeWindow::show_programs_page, 2},
                 {"relay", &node::NodeWindow::show_programs_page, 3}};
    for (const auto& page : pages) {
      (window.*page.show)();
      if (page.subpage != 0) window.show_program_subpage(page.subpage);
      settle();
      check_last_row(&window.window(), name + "_" + page.name);
      save_screen(name + "_" + page.name + "_last_row");
    }
  }
};

// The finance window on a 1280 x 800 screen, bare and under a window
// manager: as large as the screen, nothing scrolled. Online (a rerur that
// runs) and offline.
class SmallScreenTest : public FittedScreenTest {
 protected:
  static void SetUpTestSuite() { start_display({1280, 800, false}); }
};

class SmallScreenWithAWindowManagerTest : public FittedScreenTest {
 protected:
  static void SetUpTestSuite() { start_display({1280, 800, true}); }
};

TEST_F(SmallScreenTest, TheFinanceWindowFitsAndEveryTopButtonTakesItsClick) {
  const QRect screen(0, 0, 1280, 800);
  check_finance_window("vedevez_1280x800_online", true, false, screen, false);
  check_finance_window("vedevez_1280x800_offline", false, false, screen, false);
}

TEST_F(SmallScreenWithAWindowManagerTest, TheFinanceWindowFitsAndEveryTopButtonTakesItsClick) {
  const QRect screen(0, 0, 1280, 800);
  check_finance_window("vedevez_1280x800_framed_online", true, true, screen, true);
  check_finance_window("vedevez_1280x800_framed_offline", false, false, screen, false);
}

// The screens people have, smaller or denser than that, each under a
// window manager (openbox): a laptop's 1366 x 768, bare and above a
// 36 px panel, 1280 x 720, 1024 x 768, and 1920 x 1080 drawn at 1.5 and 2
// times its pixels.
struct ScreenCase {
  const char* name;
  tests::XScreen screen;
  const char* scale;
  QRect area;  // the available area in the layer's pixels
};

const ScreenCase kScreenCases[] = {
    {"Laptop1366x768", {1366, 768, true, 0}, "1", QRect(0, 0, 1366, 768)},
    {"Laptop1366x768AbovePanel", {1366, 768, true, 36}, "1", QRect(0, 0, 1366, 732)},
    {"Wide1280x720", {1280, 720, true, 0}, "1", QRect(0, 0, 1280, 720)},
    {"Square1024x768", {1024, 768, true, 0}, "1", QRect(0, 0, 1024, 768)},
    {"Full1920x1080AtScale150", {1920, 1080, true, 0}, "1.5", QRect(0, 0, 1280, 720)},
    {"Full1920x1080AtScale200", {1920, 1080, true, 0}, "2", QRect(0, 0, 960, 540)},
};

void PrintTo(const ScreenCase& screen, std::ostream* out) { *out << screen.name; }

// One display per case, each with the scale of its own.
class ScreenTest : public FittedScreenTest, public ::testing::WithParamInterface<ScreenCase> {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override {
    start_display(GetParam().screen, GetParam().scale);
    FittedScreenTest::SetUp();
  }
  void TearDown() override { end_display(); }
};

TEST_P(ScreenTest, TheFinanceWindowFitsAndEveryButtonAndLastRowTakesAClick) {
  const std::string name = std::string("vedevez_") + GetParam().name;
  check_finance_window(name + "_online", true, true, GetParam().area, true);
  check_finance_window(name + "_offline", false, false, GetParam().area, false);
}

TEST_P(ScreenTest, PeerdeskFitsWithItsLogPaneAndEveryPagesLastRowInReach) {
  check_peerdesk(std::string("peerdesk_") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenTest, ::testing::ValuesIn(kScreenCases),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
