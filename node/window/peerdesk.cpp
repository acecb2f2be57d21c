// The program peerdesk.

#include "node/window/peerdesk.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "node/console/node_layers.h"
#include "node/core/node_handle.h"
#include "node/services/seed_server.h"
#include "node/window/credential_dialogs.h"
#include "node/window/node_window.h"
#include "platform/ui/link_channel.h"

namespace node {
namespace {

constexpr int kExitLocked = 2;
constexpr int kExitNoWindow = 1;
// What a node's first start may take to write its identity and record (the
// finance programs give it as long).
constexpr std::chrono::seconds kCredentialWriterWait{15};

}  // namespace

std::string peerdesk_channel_name(const std::filesystem::path& node_dir) {
  return platform::ui::directory_channel_name("peerdesk", node_dir);
}

NodeOptions window_node_options(const std::filesystem::path& dir, NodeLayers& layers) {
  NodeOptions options;
  options.node_dir = dir;
  layers.install(options);
  // The window reports the failed start and stays open.
  options.hooks.on_no_free_ports = [] {};
  return options;
}

NodeWindowOptions window_options(const std::filesystem::path& dir, const CredentialEnv& credential,
                                 platform::ui::Desktop* desktop, NodeLayers& layers) {
  NodeWindowOptions options;
  options.node_dir = dir;
  options.credential = credential;
  options.desktop = desktop;
  options.lan_seed_status = [&layers] { return layers.seeds().lan_seed().status(); };
  return options;
}

int run_peerdesk(platform::ui::Backend& ui, const PeerdeskOptions& options) {
  CredentialEnv credential = options.credential;
  credential.dir = options.node_dir;
  if (!wait_for_credential_writer(ui, options.node_dir, kCredentialWriterWait)) return kExitLocked;
  if (!unlock_at_start(ui.dialogs(), credential)) return kExitLocked;

  // The layers outlive every node the handle builds.
  NodeLayers layers;
  NodeHandle handle(window_node_options(options.node_dir, layers), layers.seed_hooks(),
                    layers.handle_hooks());
  // One node per directory: the window opens beside another one, and its
  // own node takes the directory lock when it starts.
  handle.set_directory_lock(true);

  NodeWindow window(ui, handle, window_options(options.node_dir, credential, options.desktop, layers));
  // A request to end the process closes the window as its close button does.
  ui.set_terminate_handler([&window] { window.close(); });
  if (!window.create()) {
    ui.set_terminate_handler({});
    return kExitNoWindow;
  }
  window.note_directory_lock();
  // A finance window of this node directory asks here for the node window
  // to come to the front.
  const std::unique_ptr<platform::ui::LinkChannel> raise_channel = ui.listen_links(
      peerdesk_channel_name(options.node_dir), [&window](std::uint32_t tag, std::string_view data) {
        if (tag != platform::ui::kComeForwardTag || !data.empty()) return false;
        window.window().raise();
        return true;
      });
  const int code = ui.run();
  ui.set_terminate_handler({});
  handle.stop();
  return code;
}

}  // namespace node
