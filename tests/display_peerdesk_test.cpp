// peerdesk beside another node of its directory, as a person meets it on an
// X display of the test's own (Xvfb, the xcb platform): the finance window
// (in this process) runs its rerur, and "open peerdesk" starts the program
// peerdesk, whose window maps and says in its log pane that rerur holds the
// directory; the other way round, peerdesk's node runs (its Start button
// clicked on the display), and the finance window's start of its rerur
// names that node as the reason, while "open peerdesk" raises the running
// peerdesk instead of starting a second one. And peerdesk started while a
// rerur's first start still writes the node's identity and credential
// record: it waits in a small window and opens beside that node, or names
// it when it does not finish, and writes nothing itself; also beside a slow
// first start while other locks of the machine come and go, time and
// again. The screenshots land in screens/ beside the build's programs (and
// in KIV_SCREENS_DIR when set).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"
#include "platform/ui/qt_backend.h"
#include "tests/support/lock_holder.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "tests/support/x_display.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_text.h"

namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using namespace std::chrono_literals;

constexpr char kPeerdeskTitle[] = "7V7 Node GUI";
constexpr char kHeldText[] = "another node is running in this directory";
// The Start button of peerdesk's main page, in its client area.
constexpr int kStartX = 20 + 60;
constexpr int kStartY = 205 + 16;
constexpr int kPeerdeskClientHeight = 586;
constexpr char kProtectionTitle[] = "7V7 Local Protection";
constexpr int kWaitingWindowWidth = 560;  // peerdesk's window while another node writes

// Runs this process's event loop until `done` holds; false when `within`
// ran out first.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  QDeadlineTimer deadline(tests::scaled(within).count());
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

std::vector<fs::path> screen_dirs() {
  std::vector<fs::path> dirs = {fs::path(tests::bin_dir()).parent_path() / "screens"};
  if (const char* extra = std::getenv("KIV_SCREENS_DIR")) dirs.emplace_back(extra);
  for (const fs::path& dir : dirs) fs::create_directories(dir);
  return dirs;
}

// The server's picture of the X window `id`, saved as <name>.png; it must
// not be one flat colour.
void check_screenshot(unsigned long id, const std::string& name) {
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(static_cast<WId>(id)).toImage();
  ASSERT_FALSE(shot.isNull()) << name;
  for (const fs::path& dir : screen_dirs()) {
    EXPECT_TRUE(shot.save(QString::fromStdString((dir / (name + ".png")).string()), "PNG")) << name;
  }
  std::set<QRgb> colours;
  for (int y = 0; y < shot.height(); y += 3) {
    for (int x = 0; x < shot.width(); x += 3) colours.insert(shot.pixel(x, y));
  }
  EXPECT_GE(colours.size(), 3u) << name << " is one flat colour";
}

// While it lives, the first message box exposed on the display is drawn,
// saved as <name>.png, looked at by `read` and closed, as a person reads it.
class FirstBoxReader {
 public:
  FirstBoxReader(std::string name, std::function<void(QMessageBox&)> read)
      : name_(std::move(name)), read_(std::move(read)) {
    look_.setInterval(50);
    QObject::connect(&look_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || box->windowHandle() == nullptr || !box->windowHandle()->isExposed()) {
        return;
      }
      look_.stop();
      run_until([] { return false; }, 700ms);
      check_screenshot(box->winId(), name_);
      read_(*box);
      box->close();
    });
    look_.start();
  }

 private:
  std::string name_;
  std::function<void(QMessageBox&)> read_;
  QTimer look_;
};

// The lines of the directory's main activity logs that hold `text`.
std::string log_lines_with(const fs::path& dir, const std::string& text) {
  std::string found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".log" || name.find(".debug.") != std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) found += line + "\n";
    }
  }
  return found;
}

class DisplayPeerdeskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new tests::XDisplay();
    home_ = new node::testing::TempDir();
    fs::create_directories(home_->path() / "runtime");
    fs::permissions(home_->path() / "runtime", fs::perms::owner_all);
    ui::pin_test_environment(home_->path());
    ::setenv("XDG_RUNTIME_DIR", (home_->path() / "runtime").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    // peerdesk inherits this; fewer frames per allocation and a smaller
    // quarantine keep its sanitized start to seconds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options =
        std::string(asan != nullptr ? asan : "") + ":malloc_context_size=2:quarantine_size_mb=16";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    backend_ = ui::make_qt_backend(argc_, argv_).release();
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete home_;
    delete display_;
  }

  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    // The node directory is the programs' own: they lie in it.
    for (const char* name : {"peerdesk", "rerur"}) {
      const fs::path from = fs::path(tests::bin_dir()) / name;
      ASSERT_TRUE(fs::exists(from)) << from;
      std::error_code error;
      fs::create_hard_link(from, dir_.path() / name, error);
      if (error) fs::copy_file(from, dir_.path() / name);
    }
    std::ofstream(dir_.path() / vedevez::kLanguageFile) << "en";
  }

  void TearDown() override {
    gui_.reset();  // stops its rerur
    if (rerur_) {
      rerur_->close_stdin();  // its signal to end
      if (!rerur_->wait(tests::scaled(30s))) (void)rerur_->kill();
    }
    for (const int pid : peerdesks()) {
      (void)tests::request_window_close(display_->name(), kPeerdeskTitle);
      if (!run_until([pid] { return !platform::proc::is_process_running(pid); }, 30s)) {
        ADD_FAILURE() << "peerdesk " << pid << " did not close";
        (void)::kill(pid, SIGKILL);
      }
    }
    if (peerdesk_) {
      const std::optional<int> code = peerdesk_->wait(tests::scaled(30s));
      EXPECT_EQ(code.value_or(-1), 0)
          << platform::files::read_file(stderr_path().string()).value_or("");
    }
  }

  fs::path stderr_path() const { return home_->path() / "peerdesk.stderr"; }
  std::vector<int> peerdesks() const {
    return platform::proc::find_processes_by_executable((dir_.path() / "peerdesk").string());
  }
  std::optional<int> lock_holder() const {
    return platform::proc::lock_holder((dir_.path() / "node.lock").string());
  }

  // peerdesk started as a person starts it, in the node directory.
  void start_peerdesk() {
    platform::proc::SpawnOptions options;
    options.argv = {(dir_.path() / "peerdesk").string()};
    options.working_directory = dir_.path().string();
    options.stdout_target.mode = platform::proc::Output::discard;
    options.stderr_target.mode = platform::proc::Output::file;
    options.stderr_target.path = stderr_path().string();
    std::string error;
    peerdesk_ = platform::proc::ChildProcess::spawn(options, &error);
    ASSERT_TRUE(peerdesk_) << error;
  }
  // rerur beside it at its first start, holding the directory while it
  // waits for its credential line (`give_credential`), as a finance
  // program starts it.
  void start_first_rerur() {
    platform::proc::SpawnOptions options;
    options.argv = {(dir_.path() / "rerur").string(), "--local-credential-stdin", "--program-bus",
                    (dir_.path() / "program_bus.sqlite").string()};
    options.working_directory = dir_.path().string();
    options.stdin_pipe = true;
    options.stdout_target.mode = platform::proc::Output::discard;
    options.stderr_target.mode = platform::proc::Output::discard;
    std::string error;
    rerur_ = platform::proc::ChildProcess::spawn(options, &error);
    ASSERT_TRUE(rerur_) << error;
    ASSERT_TRUE(run_until([&] { return lock_holder() == rerur_->pid(); }, 30s));
    ASSERT_FALSE(fs::exists(dir_.path() / "identity.dat"));
  }
  void give_credential() { ASSERT_TRUE(rerur_->write_stdin("\r\n")); }
  // Both, and peerdesk's window that says whom it waits for (`waiting_`);
  // it writes no identity of its own meanwhile.
  void start_peerdesk_beside_first_rerur() {
    ASSERT_NO_FATAL_FAILURE(start_first_rerur());
    ASSERT_NO_FATAL_FAILURE(start_peerdesk());
    waiting_ = wait_for_window(kProtectionTitle, 60s);
    ASSERT_TRUE(waiting_) << platform::files::read_file(stderr_path().string()).value_or("");
    ASSERT_EQ(waiting_->width, kWaitingWindowWidth);
    EXPECT_FALSE(fs::exists(dir_.path() / "identity.dat"));
  }

  void open_finance_window() {
    vedevez::GuiOptions options;
    options.node_directory = dir_.path();
    options.rerur_program = dir_.path() / "rerur";
    gui_ = std::make_unique<vedevez::Gui>(*backend_, options);
    gui_->open("");
  }

  // Waits until a window titled `title` is viewable on the display.
  std::optional<tests::WindowPlace> wait_for_window(const std::string& title,
                                                    std::chrono::milliseconds within) {
    std::optional<tests::WindowPlace> place;
    (void)run_until(
        [&] {
          place = tests::viewable_window_place(display_->name(), title);
          return place.has_value();
        },
        within);
    return place;
  }
  // peerdesk's window, viewable at its size.
  std::optional<tests::WindowPlace> wait_for_peerdesk_window() {
    std::optional<tests::WindowPlace> place = wait_for_window(kPeerdeskTitle, 90s);
    if (!place) return std::nullopt;
    EXPECT_EQ(place->width, 774);
    EXPECT_GE(place->height, kPeerdeskClientHeight);
    return place;
  }
  // A left click on peerdesk's Start button, below its menu bar.
  void click_start(const tests::WindowPlace& place) {
    ASSERT_TRUE(tests::send_click(display_->name(), place.x + kStartX,
                                  place.y + place.height - kPeerdeskClientHeight + kStartY,
                                  tests::XButton::left));
  }

  static inline int argc_ = 1;
  static inline char arg0_[] = "display_peerdesk_test";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline tests::XDisplay* display_ = nullptr;
  static inline node::testing::TempDir* home_ = nullptr;
  static inline ui::Backend* backend_ = nullptr;

  node::testing::TempDir dir_;
  std::unique_ptr<vedevez::Gui> gui_;
  std::optional<platform::proc::ChildProcess> peerdesk_;  // when the test started it
  std::optional<platform::proc::ChildProcess> rerur_;     // when the test started it
  std::optional<tests::WindowPlace> waiting_;             // peerdesk's waiting window
};

TEST_F(DisplayPeerdeskTest, PeerdeskBesideAFirstRerurStartWaitsForItsFilesAndOpensBesideIt) {
  ASSERT_NO_FATAL_FAILURE(start_peerdesk_beside_first_rerur());
  run_until([] { return false; }, 700ms);  // drawn
  check_screenshot(waiting_->id, "peerdesk_waiting_for_a_first_start");
  EXPECT_EQ(lock_holder(), rerur_->pid());

  // rerur writes them now; peerdesk opens beside its running node.
  ASSERT_NO_FATAL_FAILURE(give_credential());
  const std::optional<tests::WindowPlace> place = wait_for_peerdesk_window();
  ASSERT_TRUE(place) << platform::files::read_file(stderr_path().string()).value_or("");
  EXPECT_FALSE(tests::viewable_window_place(display_->name(), kProtectionTitle).has_value());
  const std::string expected =
      std::string(kHeldText) + " (rerur, process " + std::to_string(rerur_->pid()) + ")";
  ASSERT_TRUE(run_until([&] { return !log_lines_with(dir_.path(), expected).empty(); }, 10s))
      << log_lines_with(dir_.path(), "GUI_");
  run_until([] { return false; }, 1500ms);
  check_screenshot(place->id, "peerdesk_opened_beside_a_first_start");
  // One identity, rerur's: its node logs under it.
  const std::string identity =
      platform::files::read_file((dir_.path() / "identity.dat").string()).value_or("");
  ASSERT_GE(identity.size(), 32u);
  EXPECT_TRUE(fs::exists(dir_.path() / (identity.substr(0, 32) + ".log")));
  EXPECT_EQ(lock_holder(), rerur_->pid());
  EXPECT_TRUE(rerur_->is_running());
}

TEST_F(DisplayPeerdeskTest, PeerdeskBesideAFirstRerurStartThatDoesNotFinishNamesIt) {
  ASSERT_NO_FATAL_FAILURE(start_peerdesk_beside_first_rerur());
  // After its 15 s the waiting window gives way to the box that names rerur.
  std::optional<tests::WindowPlace> box;
  ASSERT_TRUE(run_until(
      [&] {
        box = tests::viewable_window_place(display_->name(), kProtectionTitle);
        return box && box->width != kWaitingWindowWidth;
      },
      60s));
  run_until([] { return false; }, 700ms);  // drawn
  check_screenshot(box->id, "peerdesk_names_an_unfinished_first_start");
  EXPECT_TRUE(tests::request_window_close(display_->name(), kProtectionTitle));
  const std::optional<int> code = peerdesk_->wait(tests::scaled(30s));
  EXPECT_EQ(code.value_or(-1), 2);  // the node may not run
  peerdesk_.reset();
  // Nothing written beside the writer, which still holds the directory.
  EXPECT_FALSE(fs::exists(dir_.path() / "identity.dat"));
  EXPECT_FALSE(fs::exists(dir_.path() / "local_credential.json"));
  EXPECT_EQ(lock_holder(), rerur_->pid());
}

// One start of peerdesk beside a first rerur start, on a display of its own.
struct FirstStartBeside {
  std::unique_ptr<tests::XDisplay> display;
  std::unique_ptr<node::testing::TempDir> dir;
  std::optional<platform::proc::ChildProcess> rerur;
  std::optional<platform::proc::ChildProcess> peerdesk;
  std::chrono::steady_clock::time_point rerur_started;
  // Before peerdesk's wait began.
  std::chrono::steady_clock::time_point peerdesk_started;
  bool saw_waiting = false;  // peerdesk's waiting window was viewable
  bool opened = false;       // peerdesk's main window was viewable
  std::optional<std::chrono::steady_clock::time_point> gave_line_at;  // rerur had its line
  std::optional<std::chrono::steady_clock::time_point> complete_at;   // the files were there
  std::optional<std::chrono::steady_clock::time_point> gone_at;       // the waiting window was not
  std::optional<std::chrono::steady_clock::time_point> gave_up_at;    // the box that names rerur
};

// identity.dat with its mark line and local_credential.json: a finished first start.
bool has_complete_storage(const fs::path& dir) {
  const std::string identity =
      platform::files::read_file((dir / "identity.dat").string()).value_or("");
  return identity.find("\nlocal_credential=v2") != std::string::npos &&
         fs::exists(dir / "local_credential.json");
}

// A node logs under the identity in `dir`.
bool logs_under_identity(const fs::path& dir) {
  const std::string identity =
      platform::files::read_file((dir / "identity.dat").string()).value_or("");
  return identity.size() >= 32 && fs::exists(dir / (identity.substr(0, 32) + ".log"));
}

// A first rerur start held 8 s (rerur holds the directory while its
// credential line is kept back) with peerdesk started beside it, while
// another process takes and lets go 150 flocks over and over: peerdesk
// waits in its small window every time, which leaves the display once the
// files are complete, and then opens. A loaded machine may keep the writer
// itself past peerdesk's 15 s; peerdesk then rightly names it in a box, and
// that start counts as the writer's. What it never does is give up before
// its 15 s, or while the files were complete within them: both are told
// from the test's own looks, which come after the moments they see
// (peerdesk started before its wait began). KIV_PEERDESK_FIRST_STARTS
// starts (10 unless set), KIV_PEERDESK_FIRST_START_SLOTS at once (5 unless
// set), each on an X display of its own; the 20 starts of the report:
// KIV_PEERDESK_FIRST_STARTS=20 KIV_PEERDESK_FIRST_START_SLOTS=10.
TEST_F(DisplayPeerdeskTest, PeerdeskBesideASlowFirstStartWaitsAndOpensEveryTime) {
  constexpr auto kHeld = 8s;
  // peerdesk's wait for a first start's files.
  constexpr auto kWriterWait = 15s;
  // Its look every 100 ms, and this test's look at a few displays in turn.
  const auto gone_after_complete = tests::scaled(1500ms);
  const int starts = tests::env_int("KIV_PEERDESK_FIRST_STARTS", 10);
  const int at_once = std::max(1, tests::env_int("KIV_PEERDESK_FIRST_START_SLOTS", 5));
  tests::LockChurn churn(home_->path() / "churn", 150);
  ASSERT_TRUE(churn.is_running());
  std::vector<double> gone_seconds;
  int opened = 0;
  int gave_up_count = 0;
  for (int done = 0; done < starts;) {
    std::vector<FirstStartBeside> round(static_cast<std::size_t>(std::min(at_once, starts - done)));
    for (FirstStartBeside& one : round) {
      one.display = std::make_unique<tests::XDisplay>();
      one.dir = std::make_unique<node::testing::TempDir>();
      for (const char* name : {"peerdesk", "rerur"}) {
        std::error_code error;
        fs::create_hard_link(fs::path(tests::bin_dir()) / name, one.dir->path() / name, error);
        if (error) fs::copy_file(fs::path(tests::bin_dir()) / name, one.dir->path() / name);
      }
    }
    // Each start goes on as its programs get there, the next rerur starting
    // once the one before holds its directory, so none waits for the others.
    const auto start_rerur = [](FirstStartBeside& one) {
      platform::proc::SpawnOptions options;
      options.argv = {(one.dir->path() / "rerur").string(), "--local-credential-stdin",
                      "--program-bus", (one.dir->path() / "program_bus.sqlite").string()};
      options.working_directory = one.dir->path().string();
      options.stdin_pipe = true;
      options.stdout_target.mode = platform::proc::Output::discard;
      options.stderr_target.mode = platform::proc::Output::discard;
      one.rerur = platform::proc::ChildProcess::spawn(options);
      one.rerur_started = std::chrono::steady_clock::now();
    };
    const auto start_peerdesk = [](FirstStartBeside& one) {
      platform::proc::SpawnOptions options;
      options.argv = {(one.dir->path() / "peerdesk").string()};
      options.working_directory = one.dir->path().string();
      options.extra_environment = {"DISPLAY=" + one.display->name()};
      options.stdout_target.mode = platform::proc::Output::discard;
      options.stderr_target.mode = platform::proc::Output::file;
      options.stderr_target.path = (one.dir->path() / "peerdesk.stderr").string();
      one.peerdesk_started = std::chrono::steady_clock::now();
      one.peerdesk = platform::proc::ChildProcess::spawn(options);
    };
    const auto step = [&] {
      bool all = true;
      bool is_starting = false;  // a rerur does not hold its directory yet
      for (FirstStartBeside& one : round) {
        if (!one.rerur) {
          all = false;
          if (is_starting) continue;
          start_rerur(one);
          if (!one.rerur) return true;  // told below
        }
        if (!one.peerdesk) {
          all = false;
          const std::string lock = (one.dir->path() / "node.lock").string();
          if (platform::proc::lock_holder(lock) != one.rerur->pid()) {
            is_starting = true;
            continue;
          }
          start_peerdesk(one);
          if (!one.peerdesk) return true;
        }
        if (!one.peerdesk->is_running()) continue;  // ended early: told below
        const auto now = std::chrono::steady_clock::now();
        if (one.gave_line_at && !one.complete_at && has_complete_storage(one.dir->path())) {
          one.complete_at = now;
        }
        const std::string screen = one.display->name();
        const std::optional<tests::WindowPlace> protection =
            tests::viewable_window_place(screen, kProtectionTitle);
        const bool is_waiting = protection && protection->width == kWaitingWindowWidth;
        if (is_waiting) one.saw_waiting = true;
        if (protection && !is_waiting && !one.gave_up_at) one.gave_up_at = now;
        if (one.complete_at && !one.gone_at && !is_waiting) one.gone_at = now;
        if (one.saw_waiting && !one.gave_line_at && now - one.rerur_started >= kHeld &&
            one.rerur->write_stdin("\r\n")) {
          one.gave_line_at = now;
        }
        one.opened = one.opened || tests::viewable_window_place(screen, kPeerdeskTitle);
        all = all && ((one.opened && one.gone_at) || one.gave_up_at);
      }
      return all;
    };
    EXPECT_TRUE(run_until(step, 120s));
    for (FirstStartBeside& one : round) {
      ASSERT_TRUE(one.rerur && one.peerdesk) << "start " << done << " could not start";
      const std::string stderr_text =
          platform::files::read_file((one.dir->path() / "peerdesk.stderr").string()).value_or("");
      EXPECT_TRUE(one.saw_waiting) << "start " << done << ": no waiting window\n" << stderr_text;
      const auto after_start = [&](std::chrono::steady_clock::time_point at) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f s",
                      std::chrono::duration<double>(at - one.peerdesk_started).count());
        return std::string(text);
      };
      const bool gave_up = !one.opened && one.gave_up_at;
      if (gave_up) {
        // Right only when the writer ran past peerdesk's wait.
        const std::string times =
            "start " + std::to_string(done) + ": peerdesk gave up " + after_start(*one.gave_up_at) +
            " after it started, rerur had its line " +
            (one.gave_line_at ? after_start(*one.gave_line_at) + " after it" : "never") +
            ", its files were complete " +
            (one.complete_at ? after_start(*one.complete_at) + " after it" : "not by then");
        EXPECT_GE(*one.gave_up_at - one.peerdesk_started, kWriterWait)
            << times << ": before its wait could end\n"
            << stderr_text;
        EXPECT_TRUE(!one.complete_at || *one.complete_at - one.peerdesk_started >= kWriterWait)
            << times << ": within its wait\n"
            << stderr_text;
        std::printf("[ first starts ] %s\n", times.c_str());
        ++gave_up_count;
        // The writer ends its start all the same.
        if (!one.gave_line_at) (void)one.rerur->write_stdin("\r\n");
        (void)run_until([&] { return logs_under_identity(one.dir->path()); }, 60s);
      } else {
        EXPECT_TRUE(one.opened) << "start " << done << ": no node window\n" << stderr_text;
      }
      if (one.opened) ++opened;
      if (one.opened && one.complete_at && one.gone_at) {
        EXPECT_LE(*one.gone_at - *one.complete_at, gone_after_complete) << "start " << done;
        gone_seconds.push_back(
            std::chrono::duration<double>(*one.gone_at - *one.complete_at).count());
      }
      // peerdesk wrote no identity of its own: rerur's node logs under the one there.
      EXPECT_TRUE(logs_under_identity(one.dir->path())) << "start " << done;
      // Its node window, or a box that says why it did not open.
      for (const char* title : {kPeerdeskTitle, kProtectionTitle}) {
        if (one.peerdesk->is_running())
          (void)tests::request_window_close(one.display->name(), title);
      }
      // The node may not run when the box named the writer.
      EXPECT_EQ(one.peerdesk->wait(tests::scaled(30s)).value_or(-1), gave_up ? 2 : 0)
          << "start " << done << "\n"
          << platform::files::read_file((one.dir->path() / "peerdesk.stderr").string())
                 .value_or("");
      one.rerur->close_stdin();
      if (!one.rerur->wait(tests::scaled(30s))) (void)one.rerur->kill();
      ++done;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf(
      "[ first starts ] %d starts: %d opened, %d gave up in the box that names the writer\n",
      starts, opened, gave_up_count);
  if (!gone_seconds.empty()) {
    std::sort(gone_seconds.begin(), gone_seconds.end());
    std::printf(
        "[ first starts ] %zu starts: the waiting window left the display %.2f s "
        "(median) and at most %.2f s after the files were complete\n",
        gone_seconds.size(), gone_seconds[gone_seconds.size() / 2], gone_seconds.back());
  }
}

// The Russian finance window whose rerur writes identity.dat and never its
// credential record: after the wait's 15 s the box says so in Russian, the
// missing file named, mapped on the display with its whole text.
TEST_F(DisplayPeerdeskTest, TheRussianBoxOfAFirstStartThatRanOutIsWhollyRussian) {
  fs::remove(dir_.path() / vedevez::kLanguageFile);  // Russian
  const fs::path stub = home_->path() / "rerur_without_record";
  std::ofstream(stub) << "#!/bin/sh\nread line\nprintf '" << std::string(32, 'c')
                      << "' > identity.dat\nexec cat > /dev/null\n";
  fs::permissions(stub, fs::perms::owner_all);
  vedevez::GuiOptions options;
  options.node_directory = dir_.path();
  options.rerur_program = stub;
  QString box_text;
  int text_height = 0;    // the text's label on the display
  int needed_height = 0;  // what its whole text takes at its width
  FirstBoxReader reader("finance_first_start_ran_out_ru", [&](QMessageBox& box) {
    box_text = box.text();
    for (const QLabel* label : box.findChildren<QLabel*>()) {
      if (label->text() != box_text) continue;
      text_height = label->height();
      needed_height = label->heightForWidth(label->width());
    }
  });
  EXPECT_EQ(vedevez::run_vedevez_gui(*backend_, {}, dir_.path(), options), 2);
  const std::string credential = (dir_.path() / "local_credential.json").string();
  EXPECT_EQ(box_text.toStdString(),
            "не удаётся прочитать " + credential + ": rerur (" + stub.string() +
                "), создающий локальный пароль узла, не создал его: rerur не создал "
                "local_credential.json за 15 секунд");
  EXPECT_GT(text_height, 0);
  EXPECT_GE(text_height, needed_height);  // no line of it cut off
  // The window's next start, of the real rerur, finishes that first start
  // on the id it left.
  const fs::path identity = dir_.path() / "identity.dat";
  EXPECT_EQ(platform::files::read_file(identity.string()).value_or(""), std::string(32, 'c'));
  open_finance_window();
  EXPECT_TRUE(gui_->has_running_transport()) << gui_->status_text();
  ASSERT_NE(gui_->engine(), nullptr);
  EXPECT_EQ(gui_->engine()->node_id(), std::string(32, 'c'));
  EXPECT_EQ(platform::files::read_file(identity.string()).value_or(""),
            std::string(32, 'c') + "\nlocal_credential=v2\n");
}

TEST_F(DisplayPeerdeskTest, OpenPeerdeskBesideTheFinanceWindowsNodeShowsWhoHoldsTheDirectory) {
  open_finance_window();
  ASSERT_TRUE(gui_->has_running_transport()) << gui_->status_text();
  const std::vector<int> rerurs =
      platform::proc::find_processes_by_executable((dir_.path() / "rerur").string());
  ASSERT_EQ(rerurs.size(), 1u);
  ASSERT_EQ(lock_holder(), rerurs.front());

  ASSERT_NO_THROW(gui_->open_peerdesk());
  const std::optional<tests::WindowPlace> place = wait_for_peerdesk_window();
  ASSERT_TRUE(place) << "no peerdesk window; peerdesk processes: " << peerdesks().size();
  const std::string expected =
      std::string(kHeldText) + " (rerur, process " + std::to_string(rerurs.front()) + ")";
  ASSERT_TRUE(run_until([&] { return !log_lines_with(dir_.path(), expected).empty(); }, 10s))
      << log_lines_with(dir_.path(), "GUI_");
  EXPECT_NE(log_lines_with(dir_.path(), "GUI_NODE_LOCK").find(expected), std::string::npos);
  // The log pane refreshes each second; the picture shows the line.
  run_until([] { return false; }, 1500ms);
  check_screenshot(place->id, "peerdesk_opened_beside_finance_node");

  // peerdesk keeps its window and leaves the finance window's node alone.
  EXPECT_EQ(peerdesks().size(), 1u);
  EXPECT_TRUE(gui_->has_running_transport());
  EXPECT_EQ(lock_holder(), rerurs.front());
  EXPECT_TRUE(tests::viewable_window_place(display_->name(), kPeerdeskTitle).has_value());

  // Start in peerdesk: refused, said in a message box, the window stays.
  click_start(*place);
  ASSERT_TRUE(run_until(
      [&] {
        return log_lines_with(dir_.path(), "GUI_NODE_START").find("failed") != std::string::npos;
      },
      30s))
      << log_lines_with(dir_.path(), "GUI_");
  const std::optional<tests::WindowPlace> box = wait_for_window("Start", 20s);
  ASSERT_TRUE(box);
  run_until([] { return false; }, 1500ms);  // drawn
  check_screenshot(box->id, "peerdesk_start_refused_beside_finance_node");
  EXPECT_TRUE(tests::request_window_close(display_->name(), "Start"));
  EXPECT_EQ(lock_holder(), rerurs.front());
  EXPECT_TRUE(gui_->has_running_transport());
}

TEST_F(DisplayPeerdeskTest, TheFinanceWindowBesidePeerdesksRunningNodeNamesTheHeldLock) {
  ASSERT_NO_FATAL_FAILURE(start_peerdesk());
  const std::optional<tests::WindowPlace> place = wait_for_peerdesk_window();
  ASSERT_TRUE(place) << platform::files::read_file(stderr_path().string()).value_or("");
  EXPECT_EQ(lock_holder(), std::nullopt);  // its node has not started yet

  click_start(*place);
  ASSERT_TRUE(run_until([&] { return lock_holder() == peerdesk_->pid(); }, 60s))
      << log_lines_with(dir_.path(), "GUI_");

  open_finance_window();
  const std::string expected = "rerur could not start: " + std::string(kHeldText) +
                               " (peerdesk, process " + std::to_string(peerdesk_->pid()) + ")";
  EXPECT_FALSE(gui_->has_running_transport());
  EXPECT_NE(gui_->status_text().find(expected), std::string::npos) << gui_->status_text();
  // "Start Kiv Mail", as a person clicks it: its message box names the lock.
  QString box_text;
  FirstBoxReader reader("finance_start_kiv_mail_beside_peerdesk_node",
                        [&box_text](QMessageBox& box) { box_text = box.text(); });
  gui_->handle_main_command(vedevez::gui_id::kStartMail);
  EXPECT_EQ(box_text.toStdString(), expected);
  EXPECT_TRUE(
      platform::proc::find_processes_by_executable((dir_.path() / "rerur").string()).empty());
  EXPECT_EQ(lock_holder(), peerdesk_->pid());
  const std::optional<tests::WindowPlace> finance = wait_for_window("Kiv Vedevez", 20s);
  ASSERT_TRUE(finance);
  run_until([] { return false; }, 500ms);
  check_screenshot(finance->id, "finance_window_beside_peerdesk_node");

  // "Open peerdesk" brings the running one forward; no second start.
  ASSERT_NO_THROW(gui_->open_peerdesk());
  run_until([] { return false; }, 3000ms);
  EXPECT_EQ(peerdesks(), std::vector<int>{peerdesk_->pid()});
}

}  // namespace
