#pragma once
// The program peerdesk: the node with its window, run in its node
// directory (the working directory at start).

#include <filesystem>
#include <string>

#include "node/core/credential_lock.h"
#include "node/core/node.h"
#include "platform/ui/desktop.h"
#include "platform/ui/ui.h"

namespace node {

class NodeLayers;
struct NodeWindowOptions;

// The options of the window's node in `dir`: the layers installed, and a
// start without a free port that fails instead of ending the process.
NodeOptions window_node_options(const std::filesystem::path& dir, NodeLayers& layers);

// The window's options in `dir`, its LAN page reading the LAN seed of
// `layers` (which must outlive the window).
NodeWindowOptions window_options(const std::filesystem::path& dir, const CredentialEnv& credential,
                                 platform::ui::Desktop* desktop, NodeLayers& layers);

struct PeerdeskOptions {
  std::filesystem::path node_dir;  // where identity.dat and the logs lie
  CredentialEnv credential;        // its dir is node_dir; tests pass a cheap verifier
  platform::ui::Desktop* desktop = nullptr;  // opens checked addresses; null: none
};

// The channel on which the peerdesk of `node_dir` takes requests to bring
// its window to the front (platform/ui link_channel.h): "peerdesk-" and the
// hash of the canonical folder, the same name a finance window computes.
std::string peerdesk_channel_name(const std::filesystem::path& node_dir);

// Unlocks the local credential, opens the main window and runs the event
// loop, listening on the peerdesk channel meanwhile. Returns the exit code: 2 when the node may not
// run (the user has been told why), 1 when the window cannot be made, else the loop's code (0 once
// the window has closed and the node has stopped).
int run_peerdesk(platform::ui::Backend& ui, const PeerdeskOptions& options);

}  // namespace node
