// Two node windows, each on its own running node (ports 40127 and 40128 on
// loopback of the test's namespace), drawn offscreen in one process: a chat
// line typed into one window reaches the other node and shows in the other
// window's chat pane; both windows are saved as screenshots.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "node/window/node_window.h"
#include "node/window/peerdesk.h"
#include "node/window/window_test_support.h"
#include "platform/ui/image.h"
#include "platform/ui/qt_backend.h"

namespace node {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;

// One node directory with its layers, handle and window.
struct Peerdesk {
  testing::TempDir dir;
  CredentialEnv env;
  NodeLayers layers;
  std::unique_ptr<NodeHandle> handle;
  std::unique_ptr<NodeWindow> window;
  std::string id;
};

class NodeWindowPairTest : public testing::OffscreenSuite {
 protected:  void TearDown() override {
    for (Peerdesk* p : {&a_, &b_}) {
      p->window.reset();
      if (p->handle) p->handle->stop();
      p->handle.reset();
    }
    get_local_credential_state() = LocalCredentialState{};
  }

  void open(Peerdesk& p, int port) {
    ASSERT_NE(backend_, nullptr);
    get_local_credential_state() = LocalCredentialState{};
    p.env = CredentialEnv{p.dir.path(), {}, testing::quick_verifier};
    ASSERT_EQ(check_local_credential_at_start(get_local_credential_state(), p.env),
              kCredentialUnprotected);
    p.id = p.dir.read("identity.dat").substr(0, 32);
    NodeOptions options = window_node_options(p.dir.path(), p.layers);
    options.configured_port = port;
    options.bind_address = "127.0.0.1";
    options.hooks.print_line = [](std::string_view) {};
    p.handle = std::make_unique<NodeHandle>(std::move(options), p.layers.seed_hooks(),
                                            p.layers.handle_hooks());
    p.window = std::make_unique<NodeWindow>(*backend_, *p.handle,
                                            window_options(p.dir.path(), p.env, nullptr, p.layers));
    ASSERT_TRUE(p.window->create());
  }

  void screenshot(Peerdesk& p, const std::string& name) {
    std::string error;
    const ui::Image shot = p.window->window().grab();
    EXPECT_TRUE(ui::write_png_file(shot, (ui::test_screenshot_dir() / name).string(), &error))
        << error;
  }

  Peerdesk a_;
  Peerdesk b_;
};

TEST_F(NodeWindowPairTest, AChatTypedIntoOneWindowShowsInTheOther) {
  ASSERT_NO_FATAL_FAILURE(open(a_, 40127));
  ASSERT_NO_FATAL_FAILURE(open(b_, 40128));
  a_.dir.write("bootstrap.dat", b_.id + " 127.0.0.1:40128\r\n");
  b_.dir.write("bootstrap.dat", a_.id + " 127.0.0.1:40127\r\n");
  ASSERT_TRUE(a_.handle->start(false, true));
  ASSERT_TRUE(b_.handle->start(false, true));
  a_.window->show_chat_page();
  b_.window->show_chat_page();

  ui::Window& wa = a_.window->window();
  wa.set_text(wa.find(window_id::kChatText), "send " + b_.id + " hello from A");
  ASSERT_TRUE(a_.window->send_chat_message());
  ui::Window& wb = b_.window->window();
  const std::string expected = "MESSAGE from " + a_.id + " hello from A";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    b_.window->refresh_chat_history();
    shown = wb.text(wb.find(window_id::kChatHistory)).find(expected) != std::string::npos;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown) << wb.text(wb.find(window_id::kChatHistory)) << "\n"
                     << b_.dir.read(b_.id + ".log") << "\n"
                     << a_.dir.read(a_.id + ".log");
  // A knows B from its bootstrap list: B's chip stands on A's strip.
  a_.window->refresh_routes_page();
  EXPECT_EQ(wa.text(wa.find(window_id::kFirstChatButton)), b_.id.substr(0, 2));
  screenshot(a_, "peerdesk_pair_a_chat.png");
  screenshot(b_, "peerdesk_pair_b_chat.png");
}

}  // namespace
}  // namespace node
