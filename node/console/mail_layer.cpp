// The mail layer's wiring.

#include "node/console/mail_layer.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "node/core/control_messages.h"
#include "node/core/node.h"
#include "node/mail/delivery_lanes.h"
#include "node/mail/mail_completion.h"
#include "node/mail/mail_maintenance.h"
#include "node/mail/mail_receive.h"
#include "node/mail/mail_schedule.h"
#include "node/routes/node_routes.h"
#include "node/routes/peer_lists.h"
#include "node/routes/route_files.h"
#include "node/services/program_message.h"
#include "node/services/vedevez_custody.h"

namespace node {

MailLayer::MailLayer(std::shared_ptr<ProgramBus> bus)
    : bus_(std::move(bus)), refresh_queue_(std::make_unique<MailRefreshQueue>()) {}

MailLayer::~MailLayer() = default;

Node* MailLayer::node() const { return dispatch_ != nullptr ? dispatch_->bound_node() : nullptr; }

void MailLayer::fill_dispatch_handlers(DispatchHandlers& h) {
  h.intercept_vedevez_packet = [this](const Packet& packet, const Peer&, bool bound_route) {
    Node* n = node();
    return n != nullptr && custody_ && custody_->intercept_vedevez_packet(*n, packet, bound_route);
  };
  h.handle_mail_receive = [this](const Packet& packet, const Peer& endpoint) {
    Node* n = node();
    if (n == nullptr || !sender_) return;
    handle_mail_receive(*n, *sender_, packet, endpoint, [this, n, &packet, &endpoint] {
      send_ack(dispatch_->control(), packet, endpoint);
      // Mail to this node taken from its sender itself: a peer in use there.
      if (packet.hops == 0 && packet.to == n->node_id()) {
        dispatch_->note_in_use(packet.from, endpoint.host);
      }
    });
  };
  h.handle_mail_relay_hold = [this](const Packet& packet, const Peer& endpoint) {
    Node* n = node();
    if (n == nullptr || !sender_) return;
    handle_mail_relay_hold(*n, *sender_, packet, endpoint, [this, &packet, &endpoint] {
      send_ack(dispatch_->control(), packet, endpoint);
    });
  };
  h.handle_mail_receipt = [this](const Packet& packet) {
    Node* n = node();
    return n != nullptr && sender_ && handle_mail_receipt(*n, *sender_, packet);
  };
  h.handle_mail_status_query = [this](const Packet& packet) {
    Node* n = node();
    return n != nullptr && sender_ && handle_mail_status_query(*n, *sender_, packet);
  };
  // A direct BOOTSTRAP_REQUEST: the mail held for that node goes out now.
  h.schedule_relay_mail = [this](std::string_view receiver, bool forced) {
    Node* n = node();
    if (n == nullptr || !sender_) return;
    try {
      schedule_relay_mail(*n, *sender_, receiver, forced);
    } catch (const std::exception& e) {
      n->log_event("MAIL_RELAY_SCHEDULE_ERROR", e.what());
    }
  };
  h.mail_addressing = [](const Packet& packet) -> std::optional<MailAddressing> {
    std::optional<std::array<std::string, 3>> fields = mail_payload_fields(packet.payload);
    if (!fields) return std::nullopt;
    return MailAddressing{(*fields)[0], (*fields)[2]};
  };
  h.forget_mail_retry = [this](std::string_view mail_id) {
    if (sender_) sender_->forget_mail_retry(mail_id);
  };
  // The acknowledgement path holds the delivery lock: nothing may throw here.
  h.move_outbox_mail_to_sent = [this](std::string_view mail_id) {
    if (!store_) return false;
    try {
      return store_->move_outbox_mail_to_sent(mail_id);
    } catch (const std::exception& e) {
      if (Node* n = node()) n->log_event("MAIL_STORE_ERROR", e.what());
      return false;
    }
  };
  h.mark_mail_delivered = [this](std::string_view mail_id) {
    if (!store_) return false;
    try {
      return mark_mail_delivered(*store_, mail_id);
    } catch (const std::exception& e) {
      if (Node* n = node()) n->log_event("MAIL_STORE_ERROR", e.what());
      return false;
    }
  };
  h.parse_program_message = [](std::string_view payload) {
    ProgramMessageSummary summary;
    std::optional<ProgramMessage> message = parse_program_message(payload, &summary.error);
    if (!message) return summary;
    summary.ok = true;
    summary.command = message->command;
    summary.kind = message->kind;
    summary.message_id = message->message_id;
    return summary;
  };
  h.enqueue_program_message = [this](std::string_view payload, std::string_view from,
                                     std::int64_t now, std::string* error) {
    std::optional<ProgramMessage> message = parse_program_message(payload, error);
    return message && bus_->enqueue_program_message(*message, from, now, error);
  };
}

void MailLayer::install(NodeDispatch& dispatch, NodeRoutes* routes,
                        const std::filesystem::path& node_dir, NodeHooks& hooks) {
  dispatch_ = &dispatch;
  store_ = std::make_unique<MailStore>(node_dir);
  MailRouteHooks reach;
  reach.load_bootstrap_entries = [](Node& node) {
    std::vector<Peer> peers;
    for (const BootstrapEntry& entry : load_bootstrap_entries(node.node_dir())) {
      peers.push_back(Peer{entry.node_id, entry.host, entry.port});
    }
    return peers;
  };
  reach.ensure_peer_capabilities = [&dispatch](Node&, std::string_view peer) {
    ensure_peer_capabilities(dispatch.polls(), peer, std::chrono::steady_clock::now());
  };
  reach.send_bootstrap_request = [&dispatch](Node&, const Peer& peer, std::string_view note) {
    send_bootstrap_request(dispatch.control(), peer, note);
  };
  if (routes != nullptr) {
    reach.queue_outbound_packet = [routes](Node& node, const Packet& packet, bool weak) {
      routes->queue_outbound_packet(node, packet, weak);
      return true;
    };
    reach.start_route_recovery = [routes](Node&, std::string_view peer) {
      routes->start_route_recovery(peer);
    };
    reach.send_via_punch = [routes](Node& node, std::string_view peer, const Packet& packet,
                                    bool weak) {
      return routes->send_via_punch(node, peer, packet, weak);
    };
  }
  MailCustodyHooks custody;
  custody.is_vedevez_mail_packet = [this](const Packet& packet) {
    return custody_ && custody_->is_vedevez_mail_packet(packet);
  };
  custody.check_vedevez_delivery = [this](Node& node, const PersistentTransaction& transaction) {
    return custody_ ? custody_->check_vedevez_delivery(node, transaction) : VedevezDelivery::go_on;
  };
  custody.enqueue_vedevez_custody = [this](Node& node, const Packet& packet, int level) {
    if (custody_) custody_->enqueue_vedevez_custody(node, packet, level);
  };
  custody.list_plain_relay_mails = [this] {
    return custody_ ? custody_->files().list_plain_relay_mails() : std::vector<MailMessage>{};
  };
  CustodyHooks custody_reach;
  custody_reach.load_bootstrap_entries = reach.load_bootstrap_entries;
  custody_reach.collect_recent_peers = reach.collect_recent_peers;
  custody_reach.send_bootstrap_request = reach.send_bootstrap_request;
  custody_reach.defer_service_poll = [&dispatch](std::string_view peer) {
    defer_service_poll(dispatch.polls(), peer, std::chrono::steady_clock::now());
  };
  custody_reach.defer_contact_probes = [&dispatch](std::string_view peer) {
    defer_contact_probes(dispatch.polls(), peer, std::chrono::steady_clock::now());
  };
  sender_ = std::make_unique<MailSender>(*store_, &dispatch.pending(), std::move(reach),
                                         std::move(custody));
  custody_ = std::make_unique<VedevezCustody>(*sender_, &dispatch.pending(),
                                              std::move(custody_reach));
  bridge_ = std::unique_ptr<ProgramMailBridge>(new ProgramMailBridge{*bus_, *sender_, {}, {}, {}});
  bridge_->schedule_mail_refresh = [this](Node& node, std::string_view target) {
    schedule_mail_refresh(node, *refresh_queue_, target);
  };
  bridge_->ensure_peer_capabilities = [&dispatch](Node&, std::string_view peer) {
    ensure_peer_capabilities(dispatch.polls(), peer, std::chrono::steady_clock::now());
  };
  bridge_->add_peer_capability = [&dispatch](Node&, std::string_view peer,
                                             std::string_view capability,
                                             std::string_view program_id) {
    add_peer_capability(dispatch.polls(), peer, capability, program_id,
                        std::chrono::steady_clock::now());
  };

  MailHooks& mail = hooks.mail;
  mail.run_delivery_lane = [](Node& node, DeliveryWorkers& workers, const std::string& lane,
                              int priority_filter, int lane_class) {
    run_delivery_lane(node, workers, lane, priority_filter, static_cast<LaneClass>(lane_class));
  };
  mail.run_connected_backlog = [](Node& node, DeliveryWorkers& workers) {
    run_connected_backlog(node, workers);
  };
  mail.attempt_delivery = [this](Node& node, const PersistentTransaction& transaction,
                                 const std::string& lane) {
    return attempt_delivery(node, *sender_, transaction, lane);
  };
  mail.run_mail_maintenance = [this](Node& node) {
    run_mail_maintenance(node, *sender_, *refresh_queue_);
  };
  mail.schedule_relay_mail = [this](Node& node, std::string_view receiver, bool forced) {
    schedule_relay_mail(node, *sender_, receiver, forced);
  };
  mail.run_program_mail_bridge = [this](Node& node) { run_program_mail_bridge(node, *bridge_); };
  mail.send_chat_packet = [this](Node& node, std::string_view node_id, std::string_view text) {
    sender_->send_chat_packet(node, node_id, text);
  };
  mail.refresh_outbox_mail = [this](Node& node) -> std::uint32_t {
    try {
      return schedule_outbox_retries(node, *sender_, "", UINT32_MAX);
    } catch (const std::exception& e) {
      node.log_event("MAIL_REFRESH_ERROR", e.what());
      return 0;
    }
  };
  mail.transaction_summary.mail_fields = mail_payload_fields;
  mail.transaction_summary.is_vedevez_mail_packet = VedevezCustody::is_vedevez_transfer_packet;
  hooks.services.run_vedevez_recovery = [this](Node& node) { custody_->run_vedevez_recovery(node); };
  mail.transaction_summary.is_chess_program_message = is_chess_program_message;
  hooks.services.chess_refresh_key = chess_refresh_key;
}

void MailLayer::fill_handle_hooks(HandleHooks& hooks) {
  hooks.send_outbox_mail = [this](Node& node, std::string_view receiver, std::string_view body,
                                  const std::vector<MailAttachment>& attachments) {
    try {
      return sender_ && sender_->send_outbox_mail(node, receiver, body, attachments, "");
    } catch (const std::exception& e) {
      node.log_event("MAIL_SEND_FAIL", e.what());
      return false;
    }
  };
  hooks.retry_outbox_mail = [this](Node& node, std::string_view mail_id) {
    if (!sender_) return false;
    try {
      for (const MailMessage& mail : store_->list_outbox_mails()) {
        if (mail.id == mail_id) return schedule_mail_retry(node, *sender_, mail);
      }
    } catch (const std::exception& e) {
      node.log_event("MAIL_RETRY_FAIL", e.what());
    }
    return false;
  };
  hooks.mail_folder_rows = [this](std::string_view name) {
    std::vector<MailListEntry> rows;
    if (!store_) return rows;
    const std::string folder = mail_folder_by_name(name);
    std::error_code ec;
    if (!std::filesystem::is_directory(store_->mail_folder_path(folder), ec)) return rows;
    if (folder == kMailFolderReceipts) {
      for (const MailReceipt& r : store_->list_receipts()) {
        rows.push_back(MailListEntry{"receipts", r.id, r.created, r.from, r.to, r.mail_id,
                                     r.status, 0});
      }
      return rows;
    }
    for (const MailMessage& mail : store_->list_mail_folder(folder)) {
      rows.push_back(mail_list_entry(folder, mail));
    }
    return rows;
  };
  hooks.delete_mail = [this](std::string_view mail_id) {
    return store_ && store_->delete_mail_files(mail_id);
  };
}

}  // namespace node
