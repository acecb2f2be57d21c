#pragma once
// Tests only: a node directory with an unprotected identity, a node handle
// wired as peerdesk wires it, and the main window on the recording
// backend; the main log read back as "KIND text" lines.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "node/console/node_layers.h"
#include "node/core/credential_lock.h"
#include "node/core/node_handle.h"
#include "node/core/test_temp_dir.h"
#include "node/window/node_window.h"
#include "node/window/peerdesk.h"
#include "platform/ui/qt_backend.h"
#include "platform/ui/recording_ui.h"

namespace node::testing {

// A cheap stand-in for the 600000-round derivation.
inline Bytes quick_verifier(std::string_view node_id, std::string_view credential, ByteView salt) {
  std::string material = std::string(node_id) + '\0' + std::string(credential) + '\0';
  material.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  return *base::from_hex(base::sha256_hex(material));
}

// Every line of a main log without its time: "KIND text".
inline std::vector<std::string> log_events(const std::filesystem::path& log) {
  std::vector<std::string> events;
  std::ifstream in(log, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.find(' ');
    events.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return events;
}

// The main page after the window opens (no node): id (0 for labels), text and
// client rectangle.
struct PlacedControl {
  int id;
  const char* caption;
  platform::ui::Rect rect;
};
inline const std::vector<PlacedControl>& main_page_layout() {
  static const std::vector<PlacedControl> layout = {
      {0, "Status:", {20, 20, 130, 22}},       {1008, "Stopped", {160, 18, 285, 22}},
      {0, "NodeID:", {20, 55, 130, 22}},       {1011, "-", {160, 48, 405, 32}},
      {0, "Port:", {20, 90, 130, 22}},         {1002, "-", {160, 88, 285, 22}},
      {0, "Bootstrap:", {20, 125, 130, 22}},   {1003, "OFF", {160, 123, 285, 22}},
      {0, "Seed URL:", {20, 160, 130, 22}},    {1012, "-", {160, 153, 285, 32}},
      {1950, "", {470, 88, 96, 96}},           {1005, "Start", {20, 205, 120, 32}},
      {1006, "Stop", {150, 205, 120, 32}},     {1013, "Service", {590, 18, 120, 32}},
      {1014, "Chat", {590, 58, 120, 32}},      {1015, "Mail", {590, 98, 120, 32}},
      {1016, "Programs", {590, 138, 120, 32}}, {1017, "Files", {590, 178, 120, 32}},
      {1018, "Security", {590, 218, 120, 32}}, {0, "Command:", {20, 255, 130, 22}},
      {1009, "", {160, 253, 285, 24}},         {1010, "Run", {455, 250, 120, 32}},
      {0, "Log output:", {20, 295, 130, 22}},  {1007, "", {20, 320, 730, 260}},
  };
  return layout;
}

// A suite whose tests share one Qt backend on the offscreen platform, with
// HOME and the XDG folders in a temporary folder.
class OffscreenSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    platform::ui::pin_test_environment(home_->path());
    backend_ = platform::ui::make_qt_backend(argc_, argv_).release();
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete home_;
  }

  static inline int argc_ = 1;
  static inline char arg0_[] = "peerdesk_test";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline platform::ui::Backend* backend_ = nullptr;
  static inline TempDir* home_ = nullptr;
};

class NodeWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ui::pin_test_environment(home_.path());
    get_local_credential_state() = LocalCredentialState{};
    env_ = CredentialEnv{dir_.path(), [this] { return now_; }, quick_verifier};
    ASSERT_EQ(check_local_credential_at_start(get_local_credential_state(), env_),
              kCredentialUnprotected);
    NodeOptions options = window_node_options(dir_.path(), layers_);
    options.hooks.print_line = [](std::string_view) {};
    handle_ = std::make_unique<NodeHandle>(std::move(options), layers_.seed_hooks(),
                                           layers_.handle_hooks());
    NodeWindowOptions window_options = node::window_options(dir_.path(), env_, &desktop_, layers_);
    const auto lan = std::move(window_options.lan_seed_status);
    window_options.lan_seed_status = [this, lan] { return lan_status_ ? *lan_status_ : lan(); };
    window_options.draw_identity = draw_identity_;
    window_ = std::make_unique<NodeWindow>(ui_, *handle_, std::move(window_options));
    ASSERT_TRUE(window_->create());
    recording_ = ui_.last_window();
  }

  void TearDown() override {
    window_.reset();
    handle_->stop();
    get_local_credential_state() = LocalCredentialState{};
  }

  std::string node_id() const { return dir_.read("identity.dat").substr(0, 32); }
  std::filesystem::path log_path() const { return dir_ / (node_id() + ".log"); }

  // The window's events ("GUI_" kinds) written since the last call; the
  // node's own lines are left out.
  std::vector<std::string> new_events() {
    const std::vector<std::string> all = log_events(log_path());
    std::vector<std::string> fresh;
    for (std::size_t i = std::min(seen_, all.size()); i < all.size(); ++i) {
      if (all[i].starts_with("GUI_")) fresh.push_back(all[i]);
    }
    seen_ = all.size();
    return fresh;
  }

  // Types `line` into the command edit and presses Run.
  void run(const std::string& line) {
    ASSERT_TRUE(recording_->type(recording_->find(window_id::kCommand), line));
    ASSERT_TRUE(recording_->click(window_id::kRun));
  }

  std::string text_of(int id) const { return recording_->text(recording_->find(id)); }
  bool enabled(int id) const { return recording_->is_enabled(recording_->find(id)); }
  bool visible(int id) const { return recording_->is_visible(recording_->find(id)); }

  TempDir dir_;
  TempDir home_;
  std::int64_t now_ = 1700000000;
  CredentialEnv env_;
  platform::ui::RecordingBackend ui_;
  platform::ui::RecordingDesktop desktop_;
  NodeLayers layers_;
  std::unique_ptr<NodeHandle> handle_;
  std::unique_ptr<NodeWindow> window_;
  platform::ui::RecordingWindow* recording_ = nullptr;
  std::size_t seen_ = 0;
  // Set: the LAN page shows this status instead of the LAN seed's.
  std::optional<LanSeedStatus> lan_status_;
  // Set before SetUp: draws the own picture in place of the window's own
  // drawing (on its thread).
  std::function<IdentityPictureState(IdentityPictureState, std::stop_token)> draw_identity_;
};

}  // namespace node::testing
