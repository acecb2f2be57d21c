// Two finance windows (kiv_vedevez_gui's Gui, drawn offscreen) on two real
// rerur nodes, each node on a host of its own: a chat message typed into
// one window's Infocenter reaches the other window through the nodes, and
// a node log archive asked for in one window's logs view is answered from
// the other's and decrypted; and what one-shot commands of A send over the
// bus reaches B's window. The windows attach to the nodes the test started
// and run their one-second tick by hand.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/ui/qt_backend.h"
#include "tests/support/rerur_process.h"
#include "tests/support/side_by_side.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_text.h"

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;
using vedevez::Gui;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

bool wait_for_file(const fs::path& path, const std::string& text) {
  const auto end = Clock::now() + tests::scaled(60s);
  while (read_text(path).find(text) == std::string::npos) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string scalar_text(Gui& gui, const std::string& sql) {
  vedevez::Statement statement(gui.engine()->db(), sql);
  return statement.step_row() ? statement.column_text(0) : std::string();
}

class FinanceWindowScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device rd;
    home_ = fs::temp_directory_path() / ("kiv_fwin_home_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(home_);
    ui::pin_test_environment(home_);
    setenv("TZ", "UTC", 1);
    backend_ = ui::make_qt_backend(argc_, argv_).release();
    // The user reads every message box and closes it: the timer runs only
    // inside a box's own event loop.
    auto* closer = new QTimer(qApp);
    closer->setInterval(100);
    QObject::connect(closer, &QTimer::timeout, [] {
      if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    closer->start();
  }
  static void TearDownTestSuite() {
    delete backend_;
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_fwin_" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* name : {"a", "b"}) fs::create_directories(dir(name));
    start_node("a", 1);
    a_id_ = id_of(dir("a"));
    // B knows A from its bootstrap list; A learns B when B connects.
    ASSERT_TRUE(platform::files::write_file((dir("b") / "bootstrap.dat").string(),
                                            a_id_ + " " + hosts_.address(1) + ":40127\r\n"));
    start_node("b", 2);
    b_id_ = id_of(dir("b"));
    ASSERT_TRUE(wait_for_file(debug_log(dir("a")), " BOOTSTRAP_RESPONSE " + b_id_ + "\r\n"));
    for (const char* name : {"a", "b"}) {
      ASSERT_TRUE(
          platform::files::write_file((dir(name) / vedevez::kLanguageFile).string(), "en\n"));
    }
    window_a_ = open_window("a");
    window_b_ = open_window("b");
  }
  void TearDown() override {
    window_a_.reset();
    window_b_.reset();
    for (auto& node : nodes_) {
      if (node->send("stop\r\n")) node->wait_exit();
    }
    if (!std::getenv("KIV_KEEP_SCENARIO")) fs::remove_all(root_);
  }

  fs::path dir(const char* name) const { return root_ / name; }
  static std::string id_of(const fs::path& dir) {
    return read_text(dir / "identity.dat").substr(0, 32);
  }
  static fs::path debug_log(const fs::path& dir) { return dir / (id_of(dir) + ".debug.log"); }

  void start_node(const char* name, int host) {
    nodes_.push_back(std::make_unique<RerurProcess>(dir(name), std::vector<std::string>{},
                                                    hosts_.exec_prefix(host)));
    RerurProcess& node = *nodes_.back();
    ASSERT_TRUE(node.send("\r\n"));
    ASSERT_TRUE(node.wait_for_output("[PORT] using 40127\n", tests::scaled(60s)))
        << name << node.out() << node.err();
  }
  // The window of a node directory, attached to the node running there.
  std::unique_ptr<Gui> open_window(const char* name) {
    vedevez::GuiOptions options;
    options.node_directory = dir(name);
    options.rerur_program = fs::path(tests::bin_dir()) / "rerur";
    auto gui = std::make_unique<Gui>(*backend_, options);
    gui->open("");
    EXPECT_NE(gui->engine(), nullptr);
    EXPECT_TRUE(gui->has_running_transport()) << gui->status_text();
    return gui;
  }
  // Both windows' ticks, a second's worth apart at most, until `done`.
  bool tick_until(const std::function<bool()>& done) {
    const auto end = Clock::now() + tests::scaled(120s);
    while (!done()) {
      if (Clock::now() > end) return false;
      window_a_->on_timer();
      window_b_->on_timer();
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }
  // Opens the Infocenter page of `gui` and double-clicks column `column`
  // of the row of `peer`.
  static void open_contact(Gui& gui, const std::string& peer, int column) {
    gui.handle_main_command(vedevez::gui_id::kInfocenter);
    ui::Window& window = *gui.window();
    const ui::Control list = window.find(1909);
    ASSERT_TRUE(list);
    for (int row = 0; row < window.table_row_count(list); ++row) {
      if (window.table_cell(list, row, 0) == peer) {
        gui.open_infocenter_contact(list, row, column, false);
        return;
      }
    }
    FAIL() << "no contact row for " << peer;
  }
  static std::string popup_text(Gui& gui, int id) {
    ui::Window* popup = gui.active_popup();
    return popup ? popup->text(popup->find(id)) : std::string();
  }

  static inline int argc_ = 1;
  static inline char arg0_[] = "finance_window_test";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline ui::Backend* backend_ = nullptr;
  static inline fs::path home_;

  fs::path root_;
  tests::TestHosts hosts_{2};
  std::vector<std::unique_ptr<RerurProcess>> nodes_;
  std::string a_id_;
  std::string b_id_;
  std::unique_ptr<Gui> window_a_;
  std::unique_ptr<Gui> window_b_;
};

// One start of the two nodes carries both exchanges.
TEST_F(FinanceWindowScenario, AChatMessageAndALogArchiveGoBetweenTwoWindows) {
  open_contact(*window_b_, a_id_, 1);
  ASSERT_EQ(window_b_->infocenter_view(), "chat");
  ui::Window& chat = *window_b_->active_popup();
  chat.set_text(chat.find(1005), "hello from b");
  window_b_->handle_popup_command(1007);
  EXPECT_EQ(popup_text(*window_b_, 1005), "");
  EXPECT_NE(popup_text(*window_b_, 1004).find("hello from b"), std::string::npos);

  // A's tick takes the message in, unread until A's chat window shows it.
  ASSERT_TRUE(tick_until([&] {
    return scalar_text(*window_a_, "SELECT count(*) FROM ic_messages WHERE peer='" + b_id_ +
                                       "' AND kind='chat' AND unread=1;") == "1";
  })) << scalar_text(*window_b_, "SELECT group_concat(state) FROM ic_messages;");
  open_contact(*window_a_, b_id_, 1);
  EXPECT_NE(popup_text(*window_a_, 1004).find(b_id_ + " | received\r\nhello from b\r\n"),
            std::string::npos)
      << popup_text(*window_a_, 1004);
  EXPECT_EQ(scalar_text(*window_a_, "SELECT sum(unread) FROM ic_messages;"), "0");

  // B's window follows its message to "delivered".
  ASSERT_TRUE(tick_until([&] {
    return popup_text(*window_b_, 1004).find(b_id_ + " | delivered\r\nhello from b") !=
           std::string::npos;
  })) << popup_text(*window_b_, 1004);

  // A log archive asked for in A's logs view is answered from B's and
  // decrypted in A's. B seals its archive with its external key, which A holds.
  vedevez::set_node_key(*window_b_->engine(), "external", "b-external-key-for-logs");
  (void)vedevez::send_external_key(*window_b_->engine(), a_id_);
  ASSERT_TRUE(tick_until([&] {
    return scalar_text(*window_a_, "SELECT count(*) FROM node_keys WHERE node_id='" + b_id_ +
                                       "' AND key_kind='external';") != "0";
  }));

  open_contact(*window_a_, b_id_, 4);
  ASSERT_EQ(window_a_->infocenter_view(), "logs");
  window_a_->handle_popup_command(1011);
  ASSERT_TRUE(tick_until([&] {
    return scalar_text(*window_b_, "SELECT count(*) FROM ic_logs WHERE direction='in' AND "
                                   "state='requested';") == "1";
  }));

  open_contact(*window_b_, a_id_, 5);
  ui::Window& logs = *window_b_->active_popup();
  ASSERT_TRUE(tick_until([&] { return logs.list_count(logs.find(1010)) == 1; }));
  logs.list_select(logs.find(1010), 0);
  window_b_->handle_popup_command(1012);
  ASSERT_EQ(scalar_text(*window_b_, "SELECT state FROM ic_logs;"), "stream_queued");

  // The archive moves over the nodes' stream; A decrypts it from its list.
  ASSERT_TRUE(tick_until([&] {
    return scalar_text(*window_a_, "SELECT state FROM ic_logs WHERE direction='out';") ==
           "received";
  })) << scalar_text(*window_a_, "SELECT state FROM ic_logs;");
  ui::Window& mine = *window_a_->active_popup();
  ASSERT_TRUE(tick_until([&] { return mine.list_count(mine.find(1010)) == 1; }));
  mine.list_select(mine.find(1010), 0);
  window_a_->handle_popup_command(1013);
  const std::string archive = scalar_text(*window_a_, "SELECT info_id FROM ic_logs;");
  bool any_log = false;
  for (const auto& entry : fs::recursive_directory_iterator(dir("a") / "Import" / "native")) {
    any_log = any_log || entry.path().extension() == ".log";
  }
  EXPECT_TRUE(any_log) << archive;
  EXPECT_EQ(scalar_text(*window_a_, "SELECT state FROM ic_streams;"), "decrypted");
}

TEST_F(FinanceWindowScenario, OneShotCommandsOfAReachTheWindowOfB) {
  // A's finance side is one-shot commands alone; B keeps other owners'
  // backups and A knows where B listens.
  window_a_.reset();
  ASSERT_TRUE(platform::files::write_file((dir("b") / "vedevez_master.flag").string(),
                                          "Kiv Vedevez backup holder\n"));
  ASSERT_TRUE(platform::files::write_file((dir("a") / "bootstrap.dat").string(),
                                          b_id_ + " " + hosts_.address(2) + ":40127\r\n"));
  tests::OneShotSender a(dir("a"), b_id_);
  std::string error;
  ASSERT_TRUE(a.prepare(&error)) << error;
  ASSERT_TRUE(a.send(&error)) << error;
  // B's window runs its tick between A's passes, about once a second.
  EXPECT_EQ(tests::await_receiver(dir("b"), a_id_, a, [this] { window_b_->on_timer(); }), "")
      << window_b_->status_text();
}

}  // namespace
