#pragma once
// The layers above the core that both node programs (rerur and peerdesk)
// build into their node, and the one function that wires them into the
// core's hooks. Each program's main makes one NodeLayers before its
// NodeHandle and installs it into the handle's node options.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "node/core/node.h"
#include "node/core/node_handle.h"

namespace node {

class ArtifactExchange;
struct DispatchHandlers;
class MailLayer;
class NodeDispatch;
class NodeRoutes;
class NodeSeeds;
class NodeStreamSpool;
class ProgramBus;
class RelayManager;

// One thread at a time installs; the hooks it fills are called from the
// node's threads. Must outlive every Node built with those hooks (declare
// it before the NodeHandle).
class NodeLayers {
 public:
  NodeLayers();
  ~NodeLayers();
  NodeLayers(const NodeLayers&) = delete;
  NodeLayers& operator=(const NodeLayers&) = delete;

  // Fills the hooks of `options`: the program bus of node/services, the
  // dispatcher, control messages, resend loop and link crypto, the routes
  // layer, and mail (sending, the delivery lanes, the mail bridge on the
  // bus, the receiving handlers) for the node directory of `options`, the
  // finance stream spool and the chess arbiter cycle.
  void install(NodeOptions& options);
  // The seed files, the seed server and the LAN seed, and the Bluetooth
  // seed beacon, as the handle drives them.
  SeedHooks seed_hooks() const;
  NodeSeeds& seeds();
  // The handle's mail and route-file operations; after install.
  HandleHooks handle_hooks();
  // The relay manager set up for the running node; null before a node ran.
  RelayManager* relay_manager();
  // The routes layer the hooks reach.
  NodeRoutes& routes() { return *routes_; }
  // The dispatch layer and its tables; after install.
  NodeDispatch& dispatch() { return *dispatch_; }

 private:
  void fill_service_lookup_handlers(DispatchHandlers& handlers);
  void fill_artifact_handlers(DispatchHandlers& handlers);

  std::shared_ptr<ProgramBus> bus_;
  std::unique_ptr<NodeRoutes> routes_;
  std::unique_ptr<MailLayer> mail_;
  std::unique_ptr<NodeDispatch> dispatch_;
  std::unique_ptr<NodeStreamSpool> stream_spool_;
  std::unique_ptr<ArtifactExchange> artifacts_;
  std::unique_ptr<NodeSeeds> seeds_;
  std::filesystem::path node_dir_;
  // Relay tunnels and the SOCKS exit, set up for the node that last used it.
  void bind_relays(Node& node);
  std::unique_ptr<RelayManager> relay_;
  std::atomic<Node*> relay_node_{nullptr};
  std::function<bool(const Packet& packet, const Peer& endpoint)> forward_data_packet_;
};

}  // namespace node
