// The shell's services: the lock name of a node directory and a second
// start that finds it taken, the kiv:// handler registration in a private
// home, opening peerdesk, and the Overview's marketplace search.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/proc.h"
#include "platform/ui/desktop.h"
#include "platform/ui/link_channel.h"
#include "platform/ui/recording_ui.h"
#include "tests/support/time_scale.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/gui_test_support.h"
#include "vedevez/window/gui_text.h"
#include "vedevez/window/link_protocol.h"
#include "vedevez/window/single_instance.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;

TEST(SingleInstance, LockNameFollowsTheDirectoryIgnoringTheCaseOfAToZ) {
  EXPECT_EQ(instance_lock_hash("C:\\Node"), 6000298004092518792ULL);
  EXPECT_EQ(instance_lock_hash("c:\\node"), 6000298004092518792ULL);
  EXPECT_EQ(instance_lock_name("C:\\Node"), "KivVedevezBrowser-6000298004092518792");
  EXPECT_NE(instance_lock_hash("/node/Ä"), instance_lock_hash("/node/ä"));
  EXPECT_NE(instance_lock_hash("/node/a"), instance_lock_hash("/node/b"));
}

TEST(LinkProtocol, MimeappsGetsTheKivDefaultAndKeepsEverythingElse) {
  const std::string entry = "x-scheme-handler/kiv=kiv_vedevez_gui.desktop\n";
  EXPECT_EQ(with_kiv_default(""), "[Default Applications]\n" + entry);
  EXPECT_EQ(with_kiv_default("[Added Associations]\ntext/plain=a.desktop\n"),
            "[Added Associations]\ntext/plain=a.desktop\n\n[Default Applications]\n" + entry);
  EXPECT_EQ(with_kiv_default("[Default Applications]\nx-scheme-handler/kiv=old.desktop\n"
                             "text/html=b.desktop\n\n[Other]\nk=v\n"),
            "[Default Applications]\n" + entry + "text/html=b.desktop\n\n[Other]\nk=v\n");
  EXPECT_EQ(with_kiv_default("[Default Applications]\ntext/html=b.desktop\n\n[Other]\nk=v\n"),
            "[Default Applications]\ntext/html=b.desktop\n" + entry + "\n[Other]\nk=v\n");
  EXPECT_EQ(with_kiv_default(with_kiv_default("")), with_kiv_default(""));
}

class ShellServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::pin_test_environment(home_.path());
    testing::write_file(node_.path() / kLanguageFile, "en");
  }
  GuiOptions options() {
    GuiOptions options = testing::options_without_rerur(node_, &now_);
    options.desktop = &desktop_;
    options.program_path = node_.path() / "kiv_vedevez_gui";
    return options;
  }
  std::string last_box() const {
    return ui_.message_boxes.empty() ? std::string() : ui_.message_boxes.back().spec.text;
  }

  testing::ScratchFolder home_;
  test_support::TestNode node_;
  std::int64_t now_ = 1700000000;
  ui::RecordingBackend ui_;
  ui::RecordingDesktop desktop_;
};

TEST_F(ShellServicesTest, RegistrationIsWrittenOnceAndFollowsAMovedProgram) {
  const fs::path entry = home_.path() / ".local/share/applications/kiv_vedevez_gui.desktop";
  const fs::path mimeapps = home_.path() / ".config/mimeapps.list";
  EXPECT_TRUE(register_link_protocol("/opt/kiv node/kiv_vedevez_gui"));
  const std::string text = testing::read_file(entry);
  EXPECT_NE(text.find("\nExec=\"/opt/kiv node/kiv_vedevez_gui\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/kiv;\n"), std::string::npos);
  EXPECT_EQ(testing::read_file(mimeapps),
            "[Default Applications]\nx-scheme-handler/kiv=kiv_vedevez_gui.desktop\n");
  const auto written = fs::last_write_time(entry);
  EXPECT_FALSE(register_link_protocol("/opt/kiv node/kiv_vedevez_gui"));
  EXPECT_EQ(fs::last_write_time(entry), written);

  EXPECT_TRUE(register_link_protocol("/srv/a\"$b%/kiv_vedevez_gui"));
  EXPECT_NE(testing::read_file(entry).find("\nExec=\"/srv/a\\\\\"\\\\$b%%/kiv_vedevez_gui\" %u\n"),
            std::string::npos)
      << testing::read_file(entry);
  EXPECT_THROW(register_link_protocol("/srv/line\nbreak"), std::runtime_error);
}

// Finance windows of different node directories register at the same
// moment: eight at once, ten rounds, every one succeeds and the entry is
// one of theirs, whole, with no temporary file left beside it.
TEST_F(ShellServicesTest, EightRegistrationsAtOnceEachSucceedAndLeaveAWholeEntry) {
  const fs::path folder = home_.path() / ".local/share/applications";
  const fs::path entry = folder / kDesktopEntryName;
  constexpr int kWriters = 8;
  std::vector<std::string> texts;
  for (int i = 0; i < kWriters; ++i) {
    texts.push_back(desktop_entry_text("/nodes/" + std::to_string(i) + "/kiv_vedevez_gui"));
  }
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> waiting{kWriters};
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        try {
          (void)register_link_protocol("/nodes/" + std::to_string(i) + "/kiv_vedevez_gui");
        } catch (const std::exception& e) {
          errors[static_cast<std::size_t>(i)] = e.what();
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    for (const std::string& error : errors) EXPECT_EQ(error, "") << "round " << round;
    const std::string text = testing::read_file(entry);
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    EXPECT_EQ(testing::read_file(home_.path() / ".config/mimeapps.list"), with_kiv_default(""));
    for (const auto& file : fs::directory_iterator(folder)) {
      EXPECT_EQ(file.path().filename(), kDesktopEntryName) << "left beside it";
    }
  }
}

TEST_F(ShellServicesTest, ASecondStartFindsTheLockAndNoListenerYet) {
  Gui first(ui_, options());
  EXPECT_FALSE(first.acquire_instance_lock(""));
  // The first listens through its backend; the recording one has no socket.
  EXPECT_EQ(ui_.link_listeners.size(), 1u);
  Gui second(ui_, options());
  try {
    (void)second.acquire_instance_lock("kiv://pay");
    ADD_FAILURE() << "the second start took the lock";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), kInstanceStartingText);
  }
  // Another directory has a lock of its own.
  test_support::TestNode other;
  GuiOptions elsewhere = options();
  elsewhere.node_directory = other.path();
  Gui third(ui_, elsewhere);
  EXPECT_FALSE(third.acquire_instance_lock(""));

  // Through the listener: a shown window takes the link and comes forward.
  first.open("");
  const std::string name = instance_lock_name(fs::weakly_canonical(node_.path()).string());
  ASSERT_TRUE(ui_.link_listeners.contains(name));
  EXPECT_TRUE(ui_.deliver_link(name, kHandOverTag, "kiv://pay" + std::string(1, '\0')));
  EXPECT_EQ(first.pending_links().size(), 1u);
  EXPECT_TRUE(ui_.deliver_link(name, kHandOverTag, ""));
  EXPECT_FALSE(ui_.deliver_link(name, kHandOverTag, "x"));
}

TEST_F(ShellServicesTest, PeerdeskIsStartedFromTheNodeDirectoryWhenItLiesThere) {
  Gui gui(ui_, options());
  gui.open("");
  ASSERT_TRUE(ui_.last_window()->click(205));
  EXPECT_EQ(last_box(), "peerdesk was not found next to Kiv Vedevez.");
  EXPECT_TRUE(desktop_.started.empty());

  testing::write_file(node_.path() / "peerdesk", "#!/bin/sh\n");
  ASSERT_TRUE(ui_.last_window()->click(205));
  ASSERT_EQ(desktop_.started.size(), 1u);
  EXPECT_EQ(desktop_.started[0].program, (node_.path() / "peerdesk").string());
  EXPECT_TRUE(desktop_.started[0].args.empty());
  EXPECT_EQ(desktop_.started[0].working_directory, node_.path().string());
  desktop_.accept = false;
  ASSERT_TRUE(ui_.last_window()->click(205));
  EXPECT_EQ(last_box(), "Could not open peerdesk.");
}

// The real peerdesk (offscreen) running from the node directory answers
// on its channel: it is brought forward, not started a second time.
TEST_F(ShellServicesTest, ARunningPeerdeskIsBroughtForwardInsteadOfStartedAgain) {
  const char* bin = std::getenv("KIV_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const fs::path program = node_.path() / "peerdesk";
  fs::copy_file(fs::path(bin) / "peerdesk", program);
  // peerdesk makes the node's identity and its unprotected credential.
  fs::remove(node_.path() / "local_credential.json");
  platform::proc::SpawnOptions spawn;
  spawn.argv = {program.string()};
  spawn.working_directory = node_.path().string();
  spawn.stdout_target.mode = platform::proc::Output::discard;
  spawn.stderr_target.mode = platform::proc::Output::file;
  spawn.stderr_target.path = (home_.path() / "peerdesk.stderr").string();
  std::string error;
  std::optional<platform::proc::ChildProcess> peerdesk =
      platform::proc::ChildProcess::spawn(spawn, &error);
  ASSERT_TRUE(peerdesk) << error;
  // It listens once its window is up.
  const std::string socket =
      ui::link_channel_path(ui::directory_channel_name("peerdesk", node_.path()));
  const auto deadline =
      std::chrono::steady_clock::now() + ::tests::scaled(std::chrono::seconds(60));
  while (!fs::exists(socket) && peerdesk->is_running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(socket)) << testing::read_file(home_.path() / "peerdesk.stderr");

  Gui gui(ui_, options());
  gui.open("");
  ASSERT_TRUE(ui_.last_window()->click(205));
  EXPECT_TRUE(desktop_.started.empty());
  EXPECT_EQ(last_box(), "");

  (void)peerdesk->terminate();
  ASSERT_EQ(peerdesk->wait(::tests::scaled(std::chrono::seconds(30))), std::optional<int>(0))
      << testing::read_file(home_.path() / "peerdesk.stderr");
  ASSERT_TRUE(ui_.last_window()->click(205));
  ASSERT_EQ(desktop_.started.size(), 1u);
  EXPECT_EQ(desktop_.started[0].program, program.string());
}

TEST_F(ShellServicesTest, AMarketplaceSearchWithASellerWaitsFourSecondsForIt) {
  Gui gui(ui_, options());
  gui.open("");
  ui::RecordingWindow* window = ui_.last_window();
  ASSERT_TRUE(window->type(window->find(212), "tea"));
  ASSERT_TRUE(window->click(214));
  {
    Statement first(gui.engine()->db(), "SELECT keywords, owner_node_id FROM marketplace_searches");
    ASSERT_TRUE(first.step_row());
    EXPECT_EQ(first.column_text(0), "tea");
    EXPECT_EQ(first.column_text(1), "");
  }
  EXPECT_FALSE(gui.marketplace_search_id().empty());

  window = ui_.last_window();
  ASSERT_TRUE(window->type(window->find(213), std::string(32, 'b')));
  ASSERT_TRUE(window->click(214));
  const std::string search = gui.marketplace_search_id();
  {
    Statement read(gui.engine()->db(),
                   "SELECT owner_node_id, fallback_sent FROM marketplace_searches WHERE "
                   "search_id=?");
    read.bind_text(1, search);
    ASSERT_TRUE(read.step_row());
    EXPECT_EQ(read.column_text(0), std::string(32, 'b'));
    EXPECT_EQ(read.column_int64(1), 0);
  }
  // Not yet due three seconds later.
  now_ += 3;
  gui.on_timer();
  now_ += 1;
  gui.on_timer();

  Statement after(gui.engine()->db(),
                  "SELECT fallback_sent FROM marketplace_searches WHERE search_id=?");
  after.bind_text(1, search);
  ASSERT_TRUE(after.step_row());
  EXPECT_EQ(after.column_int64(0), 1);
}

}  // namespace
}  // namespace vedevez
