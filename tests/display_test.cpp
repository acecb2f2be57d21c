// Both windows as a person sees them: peerdesk's node window and the
// finance window kiv_vedevez_gui on an X display of the test's own (Xvfb,
// the xcb platform). For the main window and every page, popup and window
// a person can open from it: it is mapped by the server at its size, the
// server's picture of it is not one flat colour (written as PNG under
// screens/ beside the build's programs), every control lies inside the
// client area, and no caption is wider than its rectangle in the font the
// widget uses, nor runs into another control. The Infocenter window, and
// what a single and a double right click open on the lists, are reached
// through mouse events on the display.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node/window/node_window.h"
#include "node/window/window_test_support.h"
#include "platform/ui/qt_backend.h"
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

// Lets pending paints and layouts run.
void settle() {
  QDeadlineTimer deadline(150);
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

QWidget* client_of(QWidget* top) {
  auto* main = qobject_cast<QMainWindow*>(top);
  return main != nullptr ? main->centralWidget() : top;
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

// The server's picture of `top`, written as screens/<name>.png; not one
// flat colour.
void check_screenshot(QWidget* top, const std::string& name) {
  const QImage shot = top->screen()->grabWindow(top->winId()).toImage();
  ASSERT_FALSE(shot.isNull()) << name;
  EXPECT_TRUE(shot.save(QString::fromStdString((screens_dir() / (name + ".png")).string()), "PNG"))
      << name;
  std::map<QRgb, int> counts;
  for (int y = 0; y < shot.height(); y += 2) {
    for (int x = 0; x < shot.width(); x += 2) ++counts[shot.pixel(x, y)];
  }
  EXPECT_GE(counts.size(), 3u) << name << " is one flat colour";
}

// A window of the layer: mapped within 5 s, its client area `client`,
// the screenshot and the controls as above.
void check_window(const ui::Window* window, const std::string& name, QSize client) {
  QWidget* top = top_widget(window);
  ASSERT_NE(top, nullptr) << name;
  ASSERT_TRUE(settle_until([top] { return is_mapped(top); })) << name << " is not mapped";
  settle();
  EXPECT_EQ(client_of(top)->size(), client) << name;
  check_screenshot(top, name);
  check_controls(client_of(top), name);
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
  static void SetUpTestSuite() {
    display_ = new tests::XDisplay();
    home_ = new node::testing::TempDir();
    ui::pin_test_environment(home_->path());
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    backend_ = ui::make_qt_backend(argc_, argv_).release();
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete home_;
    delete display_;
  }
  void SetUp() override { ASSERT_NE(backend_, nullptr); }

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
  check_screenshot(rules, "peerdesk_network_rules");
  check_controls(client_of(rules), "peerdesk_network_rules");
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
  const char* const names[] = {"overview",   "assets",    "liabilities", "shops", "works",
                               "orders",     "rates",     "keys",        "data",  "masters",
                               "infocenter", "protected", "scenarios"};
  for (const bool english : {true, false}) {
    gui_->set_english(english);
    for (int page = 0; page < vedevez::gui::kPageCount; ++page) {
      show(page);
      check_window(gui_->window(),
                   std::string("vedevez_") + (english ? "en_" : "ru_") + std::to_string(page) +
                       "_" + names[page],
                   QSize(1420, 900));
    }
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

}  // namespace
