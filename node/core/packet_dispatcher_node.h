#pragma once
// Binds the dispatcher, the control senders, the resend loop and the link
// crypto of this folder to one Node through its hooks: install() fills
// NodeHooks::handle_packet, make_link_crypto, run_resend_loop and
// clear_node_tables. The object owns the tables those parts keep and must
// outlive the Node.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/control_messages.h"
#include "node/core/crypto_control.h"
#include "node/core/crypto_state.h"
#include "node/core/packet_dispatcher.h"
#include "node/core/resend_loop.h"

namespace node {

class Node;

// What the control senders ask of the routes layer; an empty member keeps
// the stand-in named beside it.
struct ControlHooks {
  // Empty: the capability words joined by ",".
  std::function<std::string(Node& node)> node_capabilities_text;
  // Empty (both): the node's peer list.
  std::function<std::vector<Peer>(Node& node)> peer_list_for_response;
  std::function<std::vector<Peer>(Node& node)> load_known_peers;
  // Empty: no master is chosen ("slave").
  std::function<std::string(Node& node, const RoleRecord& role)> choose_master_node;
  // Empty: no time-out watch of bootstrap requests.
  std::function<void(Node& node, const std::string& request_id)> start_peer_maintenance;
  // Empty: the thread sleeps; a node's own sleep can end early at stop.
  std::function<void(Node& node, std::chrono::milliseconds duration)> sleep;
};

struct NodeDispatchOptions {
  // Empty: the node directory's shared state (get_crypto_state) under the
  // default user key; else a state of this object's own under that key.
  std::filesystem::path user_key_path;
  // The contact runtime's send queue; empty: no ACKs leave (no runtime).
  std::function<void(Node& node, const Packet& packet, bool weak)> queue_contact_packet;
  DispatchHandlers handlers;  // what the layers above provide
  std::function<std::optional<Artifact>(Node& node)> describe_self_artifact;
  ControlHooks control;
};

// Any thread once bound; bind() runs at the first hook call of each node.
// The stop's table clearing unbinds it, so one object serves the nodes a
// handle builds one after another.
class NodeDispatch {
 public:
  explicit NodeDispatch(NodeDispatchOptions options);
  NodeDispatch(const NodeDispatch&) = delete;
  NodeDispatch& operator=(const NodeDispatch&) = delete;

  void install(NodeHooks& hooks);

  // The receive entry for paths that know how the packet came.
  void handle(Node& node, const Packet& packet, const PacketOrigin& origin);

  // Valid after the node's first hook call (or bind).
  void bind(Node& node);
  // The node bound by the first hook call; null before.
  Node* bound_node() const { return bound_node_.load(); }
  CryptoState& crypto() { return *crypto_; }
  CryptoControl& crypto_control() { return *crypto_control_; }
  ControlContext& control() { return *control_; }
  PendingPacketTable& pending() { return pending_; }
  ServicePollTable& polls() { return polls_; }
  ControlTables& tables() { return tables_; }
  DispatcherTables& dispatcher_tables() { return dispatcher_tables_; }
  // The dispatcher's bound on what a stranger's packet may cost (true when
  // the sender is in use at the endpoint's address or that address had its
  // units left); valid after bind.
  bool admit_peer_work(const Peer& endpoint, std::size_t units = 1);
  // The endpoint's id's standing at the endpoint's address. Any time.
  Standing standing_of(const Peer& endpoint) const;
  // `peer` is in use at `host`; valid after bind.
  void note_in_use(std::string_view peer, std::string_view host);

 private:
  LinkCrypto make_link_crypto(Node& node);

  NodeDispatchOptions options_;
  std::mutex bind_mutex_;
  std::atomic<Node*> bound_node_{nullptr};
  std::unique_ptr<CryptoState> own_crypto_;
  CryptoState* crypto_ = nullptr;
  ControlTables tables_;
  PendingPacketTable pending_;
  DispatcherTables dispatcher_tables_;
  ServicePollTable polls_;
  std::unique_ptr<ControlContext> control_;
  std::unique_ptr<CryptoControl> crypto_control_;
  std::unique_ptr<DispatcherContext> dispatch_;
  std::unique_ptr<ResendContext> resend_;
};

}  // namespace node
