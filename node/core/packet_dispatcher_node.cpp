// The dispatcher's contexts filled from a Node.

#include "node/core/packet_dispatcher_node.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "node/core/crypto_envelope.h"
#include "node/core/node.h"
#include "node/core/peer_directory.h"
#include "node/core/text_util.h"

namespace node {

NodeDispatch::NodeDispatch(NodeDispatchOptions options) : options_(std::move(options)) {}

void NodeDispatch::bind(Node& node) {
  if (bound_node_.load(std::memory_order_acquire) == &node) return;
  std::lock_guard<std::mutex> lock(bind_mutex_);
  if (bound_node_.load(std::memory_order_relaxed) == &node) return;
  [&] {
    Node* n = &node;
    if (options_.user_key_path.empty()) {
      crypto_ = &get_crypto_state(node.node_dir());
    } else {
      own_crypto_ = std::make_unique<CryptoState>(
          CryptoStateOptions{node.node_dir(), options_.user_key_path, {}});
      crypto_ = own_crypto_.get();
    }
    control_ =
        std::unique_ptr<ControlContext>(new ControlContext{.tables = tables_, .pending = pending_});
    ControlContext& c = *control_;
    c.local_id = node.node_id();
    c.listen_port = [n] { return n->tcp_port(); };
    c.log_event = [n](std::string_view kind, std::string_view text) { n->log_event(kind, text); };
    c.write_log = c.log_event;
    c.print_line = [n](std::string_view line) { n->print_line(line); };
    c.send_packet_to_peer = [n](std::string_view peer, const Packet& p, bool weak) {
      return n->links().send_packet_to_peer(peer, p, weak);
    };
    c.send_packet_to_endpoint = [n](std::string_view host, int port, std::string_view sender,
                                    const Packet& p, bool weak) {
      return n->links().send_packet_to_endpoint(host, port, sender, p, weak);
    };
    c.send_to_peer_or_probe = [n](std::string_view peer, const Packet& p, bool weak, bool quiet) {
      return n->send_to_peer_or_probe(peer, p, weak, quiet);
    };
    c.has_peer_endpoint = [](std::string_view peer) {
      return peer_directory().find_peer_endpoint(peer).has_value();
    };
    c.is_in_use_at = [](const Peer& endpoint) {
      return peer_directory().standing_at(endpoint.node_id, endpoint.host) == Standing::in_use;
    };
    if (options_.queue_contact_packet) {
      c.queue_contact_packet = [n, queue = options_.queue_contact_packet](
                                   const Packet& p, bool weak) { queue(*n, p, weak); };
    }
    if (options_.describe_self_artifact) {
      c.describe_self_artifact = [n, describe = options_.describe_self_artifact] {
        return describe(*n);
      };
    }
    const ControlHooks& hooks = options_.control;
    if (hooks.node_capabilities_text) {
      c.node_capabilities_text = [n, f = hooks.node_capabilities_text] { return f(*n); };
    } else {
      c.node_capabilities_text = [n] {
        std::string text;
        for (const std::string& word : n->capabilities()) text += (text.empty() ? "" : ",") + word;
        return text;
      };
    }
    c.load_known_peers = [n] { return n->peer_list(); };
    if (hooks.load_known_peers)
      c.load_known_peers = [n, f = hooks.load_known_peers] { return f(*n); };
    c.peer_list_for_response = [n] { return n->peer_list(); };
    if (hooks.peer_list_for_response) {
      c.peer_list_for_response = [n, f = hooks.peer_list_for_response] { return f(*n); };
    }
    if (hooks.choose_master_node) {
      c.choose_master_node = [n, f = hooks.choose_master_node](const RoleRecord& role) {
        return f(*n, role);
      };
    }
    if (hooks.start_peer_maintenance) {
      c.start_peer_maintenance = [n, f = hooks.start_peer_maintenance](const std::string& id) {
        f(*n, id);
      };
    }
    if (hooks.sleep) {
      c.sleep = [n, f = hooks.sleep](std::chrono::milliseconds duration) { f(*n, duration); };
    }
    c.is_bootstrap_mode = [n] { return n->is_bootstrap_mode(); };
    {
      platform::MutexLock lock(tables_.role_mutex);
      tables_.role.bootstrap_at_build = node.is_bootstrap_mode();
      tables_.role.first_switch = node.identity().first_switch;
      tables_.role.second_switch = node.identity().second_switch;
      tables_.role.third_switch = node.identity().third_switch;
    }

    DispatchHandlers handlers = options_.handlers;
    if (!handlers.note_runtime_peer) {
      handlers.note_runtime_peer = [](std::string_view id, std::string_view host,
                                      std::uint16_t port) {
        peer_directory().note_runtime_peer(id, host, port, kNoLink);
      };
    }
    if (!handlers.admit_peer_work) {
      handlers.admit_peer_work = [n, tables = &dispatcher_tables_](const Peer& endpoint,
                                                                   std::size_t units) {
        const Standing standing = peer_directory().standing_at(endpoint.node_id, endpoint.host);
        if (admit_stranger_work(*tables, endpoint, standing, units,
                                std::chrono::steady_clock::now())) {
          return true;
        }
        // One line per source a minute: the debug log drops the repeats.
        n->log_event("STRANGER_WORK_REFUSE", "source=" + endpoint.host);
        return false;
      };
    }
    if (!handlers.note_answered) {
      handlers.note_answered = [](std::string_view peer, std::string_view host) {
        peer_directory().note_answered(peer, host);
      };
    }
    if (!handlers.note_in_use) {
      handlers.note_in_use = [](std::string_view peer, std::string_view host) {
        peer_directory().note_in_use(peer, host);
      };
    }
    if (!handlers.peer_link_of) {
      handlers.peer_link_of = [](std::string_view peer) {
        return peer_directory().find_peer_link(peer);
      };
    }
    if (!handlers.has_relay_edge_to && node.hooks().routes.has_relay_edge_to) {
      handlers.has_relay_edge_to = [n](std::string_view peer) {
        return n->hooks().routes.has_relay_edge_to(*n, peer);
      };
    }
    if (!handlers.is_program_bus_open) {
      handlers.is_program_bus_open = [n] { return n->is_program_bus_open(); };
    }
    if (!handlers.wake_chess_arbiter)
      handlers.wake_chess_arbiter = [n] { n->wake_chess_arbiter(); };
    if (!handlers.is_chess_arbiter_enabled) {
      handlers.is_chess_arbiter_enabled = [n] { return n->is_chess_arbiter_enabled(); };
    }
    if (!handlers.node_capabilities) handlers.node_capabilities = [n] { return n->capabilities(); };
    if (!handlers.remove_transaction) {
      handlers.remove_transaction = [n](std::string_view id) {
        (void)n->transactions().remove_transaction(id);
      };
    }
    // Crypto control: the six handlers and the send-path hook.
    // A record of a peer in use stays when packets need room; the send
    // path's new records are charged to the address a peer is known at.
    crypto_control_ = std::make_unique<CryptoControl>(
        c, *crypto_,
        [wake = handlers.wake_deliveries_for_peer](std::string_view peer) {
          if (wake) wake(peer);
        },
        std::function<std::int64_t()>{}, &peer_directory(),
        [](std::string_view peer) {
          const std::optional<PeerEntry> endpoint = peer_directory().find_peer_endpoint(peer);
          return endpoint ? endpoint->host : std::string();
        });
    crypto_control_->fill_handlers(handlers);
    dispatch_ = std::unique_ptr<DispatcherContext>(
        new DispatcherContext{c, dispatcher_tables_, polls_, std::move(handlers)});

    resend_ = std::unique_ptr<ResendContext>(new ResendContext{pending_});
    ResendContext& r = *resend_;
    r.log_event = c.log_event;
    r.is_running = [n] { return n->is_running(); };
    r.try_send_to_peer = [n](std::string_view peer, const Packet& p, bool weak) {
      const RouteHooks& routes = n->hooks().routes;
      return routes.try_send_to_peer ? routes.try_send_to_peer(*n, peer, p, weak)
                                     : n->links().send_packet_to_peer(peer, p, weak);
    };
    r.has_link_to_peer = [n](std::string_view peer) { return n->links().has_link_to_peer(peer); };
    if (node.hooks().routes.route_data_packet) {
      r.route_data_packet = [n](const Packet& p) { n->hooks().routes.route_data_packet(*n, p); };
    }
    r.has_relay_edge_to = dispatch_->handlers.has_relay_edge_to;
    if (node.hooks().routes.schedule_contact_probe) {
      r.schedule_contact_probe = [n](std::string_view peer, bool urgent) {
        n->hooks().routes.schedule_contact_probe(*n, peer, urgent);
      };
    }
  }();
  bound_node_.store(&node, std::memory_order_release);
}

bool NodeDispatch::admit_peer_work(const Peer& endpoint, std::size_t units) {
  return !dispatch_ || !dispatch_->handlers.admit_peer_work ||
         dispatch_->handlers.admit_peer_work(endpoint, units);
}

Standing NodeDispatch::standing_of(const Peer& endpoint) const {
  return peer_directory().standing_at(endpoint.node_id, endpoint.host);
}

void NodeDispatch::note_in_use(std::string_view peer, std::string_view host) {
  if (dispatch_ && dispatch_->handlers.note_in_use) dispatch_->handlers.note_in_use(peer, host);
}

void NodeDispatch::handle(Node& node, const Packet& packet, const PacketOrigin& origin) {
  bind(node);
  // A strong envelope opened under a record the user made: its sender is a
  // peer in use at the address it sent from.
  if (packet.opened_under_user_record && packet.hops == 0 && !packet.remote_host.empty() &&
      dispatch_->handlers.note_in_use) {
    dispatch_->handlers.note_in_use(packet.from, packet.remote_host);
  }
  handle_packet(*dispatch_, packet, origin);
}

LinkCrypto NodeDispatch::make_link_crypto(Node& node) {
  bind(node);
  LinkCrypto crypto;
  CryptoState* state = crypto_;
  Node* n = &node;
  crypto.seal = [state, n](const Packet& packet, bool weak) {
    const EventSink sink = [n](std::string_view kind, std::string_view text) {
      n->log_event(kind, text);
    };
    std::optional<Packet> sealed =
        weak ? seal_packet_weak(*state, packet, sink) : seal_packet(*state, packet, sink);
    return sealed;
  };
  const std::string local_id = node.node_id();
  crypto.open = [state, local_id](const Packet& packet) {
    bool opened_strong = false;
    OpenedEnvelope opened = open_crypto_envelope(*state, packet, local_id, &opened_strong);
    opened.packet.opened_under_user_record =
        opened_strong && opened.packet.from == packet.from && state->is_user_record(packet.from);
    return opened;
  };
  CryptoControl* control = crypto_control_.get();
  crypto.build_ack_recovery_required = [n, local_id, control](const Packet& received) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    Packet reply = build_ack_recovery_required(received, local_id, n->tcp_port(), millis.count());
    // Its coordinator's CRYPTO_REKEY is the answer this node waits for.
    if (control != nullptr) control->note_recovery_asked(reply.to);
    return std::optional<Packet>(std::move(reply));
  };
  crypto.request_auto_strong_crypto = [control](std::string_view peer, const Packet& packet, bool) {
    (void)control->request_auto_strong_crypto(peer, packet);
  };
  return crypto;
}

void NodeDispatch::install(NodeHooks& hooks) {
  hooks.handle_packet = [this](Node& node, const Packet& packet) {
    const PacketOrigin origin = current_receive_origin();
    handle(node, packet, origin);
  };
  hooks.make_link_crypto = [this](Node& node) { return make_link_crypto(node); };
  hooks.crypto.crypto_control = [this](Node& node) {
    bind(node);
    return crypto_control_.get();
  };
  hooks.run_resend_loop = [this](Node& node) {
    bind(node);
    run_resend_loop(*resend_, {},
                    [&node] { return node.wait_for_stop(std::chrono::milliseconds(100)); });
  };
  hooks.clear_node_tables = [this](Node&) {
    pending_.clear();
    tables_.clear();
    // The node's threads have ended; the next node binds afresh.
    std::lock_guard<std::mutex> lock(bind_mutex_);
    bound_node_.store(nullptr, std::memory_order_release);
  };
}

}  // namespace node
