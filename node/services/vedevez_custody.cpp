// Finance mail custody, the packet side.
//
// One finance mail M from sender S to recipient R, custodians C:
//   S  queued:   outbox file, MAIL_SEND transaction, "origins" record, one
//                MAIL_CUSTODY transaction per custodian (enqueue_vedevez_custody)
//      accepted: an ACK of a copy writes "accepted" and drops that copy
//   C  held:     a copy in bootstrap mode becomes "held", is acknowledged and,
//                straight from S, handed on at level 1 (intercept, MAIL_CUSTODY)
//   R  stored:   the mail's file in mail/inbox, acknowledged (intercept, MAIL_SEND)
//   S or C, on R's ACK of a MAIL_SEND: the receipt is built
//                (confirm_vedevez_delivery) and sent to custodians and S
//   any node accepting a receipt: "receipts" written, every transaction of
//                M deleted, "held" retired, S's outbox file moved to sent
//                (settle_vedevez_receipt); acknowledged receipts -> "receipt_acks".
// Every record is written before the acknowledgement that depends on it, so
// a crash between the two makes the peer send again and the repeat finds
// the record (every step is idempotent).

#include "node/services/vedevez_custody.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "base/encoding.h"
#include "node/core/node.h"
#include "node/core/packet_sender.h"
#include "node/core/resend_loop.h"
#include "node/core/text_util.h"
#include "node/mail/mail_receive.h"

namespace node {
namespace fs = std::filesystem;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr std::int64_t kBootstrapExpediteSeconds = 10;
constexpr std::int64_t kAckDeadlineMillis = 500;
constexpr std::string_view kCustodyReason = "vedevez-custody/1";

bool is_mail(const Packet& p, std::string_view type) {
  return p.category == PacketCategory::kMail && p.type == type;
}
bool is_control(const Packet& p, std::string_view type) {
  return p.category == PacketCategory::kControl && p.type == type;
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_hex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_valid_custody_receipt(const Packet& p) {
  return is_vedevez_mail_id(p.reply_to) && is_node_id(p.client_node_id) &&
         is_node_id(p.exit_node_id) && is_lower_hex64(p.payload) &&
         (p.hop_count == 0 || p.hop_count == 1);
}

std::string receipt_packet_id(std::string_view mail_id, std::string_view target) {
  return "vedevez-receipt-" + base::sha256_hex(std::string(mail_id) + "\n" + std::string(target));
}

std::string join_with_newlines(std::string_view a, std::string_view b, std::string_view c) {
  return std::string(a) + "\n" + std::string(b) + "\n" + std::string(c);
}

}  // namespace

VedevezCustody::VedevezCustody(MailSender& sender, PendingPacketTable* pending, CustodyHooks hooks,
                               SteadyClock steady)
    : sender_(sender),
      store_(sender.store()),
      pending_(pending),
      hooks_(std::move(hooks)),
      steady_(std::move(steady)),
      files_(sender.store().node_dir()) {}

std::chrono::steady_clock::time_point VedevezCustody::steady_now() const {
  return steady_ ? steady_() : std::chrono::steady_clock::now();
}

bool VedevezCustody::enqueue(Node& node, const Packet& packet, bool force_weak) {
  const bool queued =
      node.transactions().enqueue_transaction(packet, force_weak, /*priority=*/false, unix_now());
  if (queued) {
    if (DeliveryWorkers* workers = node.delivery_workers()) workers->wake_all();
  }
  return queued;
}

void VedevezCustody::forget_pending(std::string_view packet_id) {
  sender_.forget_pending_packet(packet_id);
}

// ---- Tests and small operations ----

bool VedevezCustody::is_vedevez_transfer_packet(const Packet& p) {
  if (p.category != PacketCategory::kMail) return false;
  if (p.type == "MAIL_CUSTODY_RECEIPT") return true;
  if (p.type == "MAIL_SEND" || p.type == "MAIL_CUSTODY") {
    return is_vedevez_mail_body(parse_mail_json(p.payload));
  }
  return false;
}

bool VedevezCustody::is_vedevez_mail_packet(const Packet& p) {
  if (is_mail(p, "MAIL_RECEIPT")) {
    const MailReceipt receipt = parse_receipt_json(p.payload);
    if (!is_vedevez_mail_id(receipt.mail_id)) return false;
    std::optional<MailMessage> mail = store_.find_mail(receipt.mail_id);
    return mail && is_vedevez_mail_body(*mail);
  }
  return is_vedevez_transfer_packet(p);
}

std::vector<Peer> VedevezCustody::choose_vedevez_custodians(Node& node) {
  std::vector<Peer> taken;
  auto seen = [&taken](std::string_view id) {
    for (const Peer& p : taken) {
      if (p.node_id == id) return true;
    }
    return false;
  };
  if (hooks_.load_bootstrap_entries) {
    for (const Peer& entry : hooks_.load_bootstrap_entries(node)) {
      if (entry.node_id == node.node_id() || !is_hex32(entry.node_id) ||
          !is_ip_literal(entry.host) || entry.port < 1 || entry.port > 65535 ||
          seen(entry.node_id)) {
        continue;
      }
      taken.push_back(entry);
    }
  }
  if (hooks_.collect_recent_peers) {
    for (const Peer& peer : hooks_.collect_recent_peers(node)) {
      if (peer.node_id == node.node_id() || !is_valid_peer_endpoint(peer) || seen(peer.node_id)) {
        continue;
      }
      taken.push_back(peer);
    }
  }
  return taken;
}

bool VedevezCustody::is_vedevez_custodian(Node& node, std::string_view id) {
  if (id.empty()) return false;
  for (const Peer& c : choose_vedevez_custodians(node)) {
    if (c.node_id == id) return true;
  }
  return false;
}

bool VedevezCustody::has_known_route(Node& node, std::string_view id) {
  if (id == node.node_id()) return true;
  const std::vector<PeerEntry> entries =
      hooks_.peer_endpoints_of ? hooks_.peer_endpoints_of(id) : peer_directory().peer_endpoints_of(id);
  for (const PeerEntry& e : entries) {
    if ((e.source == PeerSource::known || e.source == PeerSource::runtime) && is_hex32(e.node_id) &&
        is_ip_literal(e.host) && e.port >= 1) {
      return true;
    }
  }
  return false;
}

Packet VedevezCustody::make_mail_send_packet_with_id(Node& node, const MailMessage& mail,
                                                     std::string_view id) {
  Packet p = sender_.make_mail_send_packet(node, mail);
  p.id = std::string(id);
  return p;
}

bool VedevezCustody::receipt_ack_recorded(const Packet& p) {
  std::optional<Packet> record = files_.load_custody_record("receipt_acks", p.id);
  return record && record->to == p.to && record->reply_to == p.reply_to &&
         record->client_node_id == p.client_node_id && record->exit_node_id == p.exit_node_id;
}

// ---- Sending ----

void VedevezCustody::enqueue_vedevez_custody(Node& node, const Packet& p, int level) {
  const MailMessage mail = parse_mail_json(p.payload);
  if (!is_vedevez_mail_body(mail)) return;
  Lock lock(node_mutex_);
  if (files_.vedevez_receipt_known(mail)) return;
  if (p.type == "MAIL_SEND" && mail.from == node.node_id()) {
    (void)files_.store_custody_packet("origins", mail, p);
  }
  for (const Peer& c : choose_vedevez_custodians(node)) {
    if (c.node_id == mail.to || c.node_id == p.client_node_id) continue;
    if (files_.custody_accepted_by(mail, c.node_id)) continue;
    if ((level > 0 || node.is_bootstrap_mode()) &&
        !allow_custody_attempt(node, c.node_id, mail.to, mail.id)) {
      continue;
    }
    Packet q = p;
    q.id = vedevez_custody_id(mail, c.node_id);
    q.from = node.node_id();
    q.to = c.node_id;
    q.type = "MAIL_CUSTODY";
    q.hop_count = level;
    q.hops = 0;
    q.reason = std::string(kCustodyReason);
    if (!enqueue(node, q, /*force_weak=*/true)) {
      throw std::runtime_error("Vedevez custody enqueue failed");
    }
  }
}

void VedevezCustody::send_vedevez_receipts(Node& node, const Packet& r) {
  Lock lock(node_mutex_);
  std::vector<std::string> targets;
  if (r.hop_count == 0) {
    bool acknowledged = false;
    for (const Peer& c : choose_vedevez_custodians(node)) {
      targets.push_back(c.node_id);
      std::optional<Packet> ack =
          files_.load_custody_record("receipt_acks", receipt_packet_id(r.reply_to, c.node_id));
      if (ack && ack->to == c.node_id && ack->payload == r.payload) acknowledged = true;
    }
    if (acknowledged) {
      // A custodian holds the receipt and passes it on to the sender.
      const std::string direct = receipt_packet_id(r.reply_to, r.client_node_id);
      std::optional<PersistentTransaction> t = node.transactions().find_transaction(direct);
      if (t && t->packet.type == "MAIL_CUSTODY_RECEIPT" && t->packet.payload == r.payload) {
        (void)node.transactions().remove_transaction(direct);
        forget_pending(direct);
      }
    } else {
      targets.push_back(r.client_node_id);
    }
  } else {
    targets.push_back(r.client_node_id);
  }
  std::vector<std::string> handled;
  for (const std::string& t : targets) {
    if (t == node.node_id() || t == r.from || t.empty()) continue;
    if (std::find(handled.begin(), handled.end(), t) != handled.end()) continue;
    handled.push_back(t);
    Packet q = r;
    q.id = receipt_packet_id(r.reply_to, t);
    q.from = node.node_id();
    q.to = t;
    q.category = std::string(PacketCategory::kMail);
    q.type = "MAIL_CUSTODY_RECEIPT";
    q.ttl = 3;
    q.hops = 0;
    std::optional<Packet> ack = files_.load_custody_record("receipt_acks", q.id);
    if (ack && ack->to == t && ack->payload == r.payload) continue;
    if (!enqueue(node, q, /*force_weak=*/true)) {
      throw std::runtime_error("Vedevez receipt enqueue failed");
    }
  }
}

Packet VedevezCustody::control_packet(Node& node, std::string_view type, std::string_view to,
                                      std::int32_t ttl) const {
  Packet p = init_packet();
  p.id = new_packet_id(node.node_id());
  p.from = node.node_id();
  p.to = std::string(to);
  p.category = std::string(PacketCategory::kControl);
  p.type = std::string(type);
  p.ttl = ttl;
  p.timestamp = unix_now();
  p.listen_port = node.tcp_port();
  return p;
}

void VedevezCustody::send_vedevez_ack(Node& node, const Packet& p) {
  Packet ack = control_packet(node, "ACK", p.from, 3);
  ack.payload = p.id;
  ScopedDeadline deadline(kAckDeadlineMillis);
  if (node.links().send_packet_on_peer_link(p.from, ack, /*weak=*/true)) return;
  if (hooks_.send_via_relay_circuit) {
    (void)hooks_.send_via_relay_circuit(node, p.from, ack, /*weak=*/true);
  }
}

// ---- Settling ----

void VedevezCustody::confirm_vedevez_delivery(Node& node, const MailMessage& mail) {
  Packet r = init_packet();
  r.category = std::string(PacketCategory::kMail);
  r.type = "MAIL_CUSTODY_RECEIPT";
  r.id = mail.id;
  r.reply_to = mail.id;
  r.client_node_id = mail.from;
  r.exit_node_id = mail.to;
  r.payload = vedevez_mail_hash(mail);
  r.hop_count = 0;
  Lock lock(node_mutex_);
  settle_vedevez_receipt(node, r);
  send_vedevez_receipts(node, r);
}

void VedevezCustody::settle_vedevez_receipt(Node& node, const Packet& r) {
  Lock lock(node_mutex_);
  (void)files_.store_vedevez_receipt(r);
  settle_vedevez_transactions(node, r.reply_to, r.client_node_id, r.exit_node_id, r.payload);
  files_.retire_held_custody(r.reply_to);
  files_.retire_legacy_relay_mail(r);
  if (r.client_node_id == node.node_id()) {
    std::optional<MailMessage> mail = store_.find_mail(r.reply_to);
    if (mail && is_vedevez_mail_body(*mail) && mail->from == node.node_id() &&
        mail->to == r.exit_node_id && vedevez_mail_hash(*mail) == r.payload) {
      if (store_.move_outbox_mail_to_sent(mail->id)) node.log_event("MAIL_SENT", mail->id);
    }
  }
  if (pending_ != nullptr) {
    platform::MutexLock pending_lock(pending_->mutex);
    for (auto it = pending_->pending.begin(); it != pending_->pending.end();) {
      const Packet& p = it->second.packet;
      bool match = false;
      if (is_mail(p, "MAIL_SEND") || is_mail(p, "MAIL_CUSTODY")) {
        const MailMessage m = parse_mail_json(p.payload);
        match = is_vedevez_mail_body(m) && m.id == r.reply_to && m.from == r.client_node_id &&
                m.to == r.exit_node_id && vedevez_mail_hash(m) == r.payload;
      }
      it = match ? pending_->pending.erase(it) : std::next(it);
    }
  }
  sender_.forget_mail_retry(r.reply_to);
}

void VedevezCustody::settle_vedevez_transactions(Node& node, std::string_view id,
                                                 std::string_view sender,
                                                 std::string_view recipient,
                                                 std::string_view hash) {
  TransactionStore& store = node.transactions();
  store.load_transactions();
  const std::string key = join_with_newlines(id, sender, recipient);
  std::vector<std::string> group;
  for (const std::string& tid : store.pending_ids()) {
    std::optional<PersistentTransaction> entry = store.indexed(tid);
    if (entry && entry->mail_key == key) group.push_back(tid);
  }
  for (const std::string& tid : group) {
    std::optional<PersistentTransaction> t =
        store.load_transaction(store.make_transaction_path(tid));
    if (!t) continue;
    const MailMessage m = parse_mail_json(t->packet.payload);
    if (m.id != id || m.from != sender || m.to != recipient || vedevez_mail_hash(m) != hash) {
      continue;
    }
    (void)store.remove_transaction(tid);
  }
}

std::optional<Packet> VedevezCustody::find_outbound_vedevez_send(Node& node,
                                                                 const MailMessage& mail) {
  TransactionStore& store = node.transactions();
  store.load_transactions();
  const std::string key = join_with_newlines(mail.id, mail.from, mail.to);
  for (const std::string& tid : store.pending_ids()) {
    std::optional<PersistentTransaction> entry = store.indexed(tid);
    if (!entry || entry->mail_key != key || !entry->lane_flag) continue;
    std::optional<PersistentTransaction> t =
        store.load_transaction(store.make_transaction_path(tid));
    if (!t || t->packet.type != "MAIL_SEND" || t->packet.from != mail.from ||
        t->packet.to != mail.to) {
      continue;
    }
    const MailMessage m = parse_mail_json(t->packet.payload);
    if (m.id == mail.id && m.from == mail.from && m.to == mail.to) return t->packet;
  }
  return std::nullopt;
}

VedevezDelivery VedevezCustody::check_vedevez_delivery(Node& node,
                                                       const PersistentTransaction& transaction) {
  const Packet& p = transaction.packet;
  if (is_mail(p, "MAIL_CUSTODY_RECEIPT")) {
    return receipt_ack_recorded(p) ? VedevezDelivery::settled : VedevezDelivery::go_on;
  }
  if (!is_mail(p, "MAIL_SEND") && !is_mail(p, "MAIL_CUSTODY")) return VedevezDelivery::go_on;
  const MailMessage mail = parse_mail_json(p.payload);
  if (p.type == "MAIL_CUSTODY" && (p.hop_count > 0 || node.is_bootstrap_mode()) &&
      !allow_custody_attempt(node, p.to, mail.to, "")) {
    return VedevezDelivery::refused;
  }
  if (files_.vedevez_receipt_known(mail)) return VedevezDelivery::settled;
  if (p.type == "MAIL_CUSTODY" && files_.custody_accepted_by(mail, p.to)) {
    return VedevezDelivery::settled;
  }
  if (p.type == "MAIL_SEND" && mail.from == node.node_id()) enqueue_vedevez_custody(node, p, 0);
  return VedevezDelivery::go_on;
}

// ---- The incoming packet ----

bool VedevezCustody::intercept_vedevez_packet(Node& node, const Packet& p, bool bound_route) {
  const std::string& own = node.node_id();
  if (p.to != own) return false;
  if (handle_vedevez_custody_query(node, p, bound_route)) return true;

  if (is_control(p, "BOOTSTRAP_REQUEST")) {
    Lock lock(node_mutex_);
    const std::int64_t now = unix_now();
    std::int64_t& next = bootstrap_request_times_[p.from];
    if (now >= next) {
      next = now + kBootstrapExpediteSeconds;
      node.transactions().expedite_transaction_for_peer(p.from, now);
      if (DeliveryWorkers* workers = node.delivery_workers()) workers->wake_all();
    }
    return false;
  }

  if (is_control(p, "ACK")) {
    std::optional<PersistentTransaction> t = node.transactions().find_transaction(p.payload);
    if (!t || !is_vedevez_mail_packet(t->packet)) return false;
    // The dispatcher's own ACK step reports an acknowledgement over a
    // route that is not bound to its sender.
    if (!bound_route) return false;
    Lock lock(node_mutex_);
    const Packet& sent = t->packet;
    if (sent.to != p.from) return true;
    if (hooks_.defer_service_poll) hooks_.defer_service_poll(p.from);
    if (sent.type == "MAIL_CUSTODY_RECEIPT") {
      {
        Lock custody(files_.custody_mutex());
        const fs::path path = files_.custody_record_path("receipt_acks", sent.id);
        if (!files_.record_exists("receipt_acks", sent.id)) write_vedevez_custody_file(path, sent);
      }
      (void)node.transactions().remove_transaction(p.payload);
      forget_pending(p.payload);
      if (is_vedevez_custodian(node, p.from)) send_vedevez_receipts(node, sent);
      return true;
    }
    const MailMessage mail = parse_mail_json(sent.payload);
    if (sent.type == "MAIL_CUSTODY") {
      files_.record_custody_accepted(mail, sent);
      (void)node.transactions().remove_transaction(p.payload);
      forget_pending(p.payload);
      node.log_event("VEDEVEZ_CUSTODY_ACCEPTED", "mail_id=" + mail.id + " bootstrap=" + p.from);
    } else if (sent.type == "MAIL_SEND" && mail.to == p.from) {
      confirm_vedevez_delivery(node, mail);
      node.log_event("VEDEVEZ_INBOX_CONFIRMED", "mail_id=" + mail.id + " recipient=" + p.from);
    }
    return true;
  }
  if (p.category != PacketCategory::kMail) return false;

  if (p.type == "MAIL_CUSTODY_RECEIPT") {
    Lock lock(node_mutex_);
    if (!is_valid_custody_receipt(p)) return true;
    if (p.from != p.client_node_id && p.from != p.exit_node_id &&
        !is_vedevez_custodian(node, p.from)) {
      return true;
    }
    if (!bound_route) {
      node.log_event("VEDEVEZ_RECEIPT_ROUTE_REJECT", "mail_id=" + p.reply_to + " from=" + p.from);
      return true;
    }
    std::optional<MailMessage> mail = store_.find_mail(p.reply_to);
    std::optional<Packet> held = files_.load_custody_record("held", p.reply_to);
    if (mail && (!is_vedevez_mail_body(*mail) || mail->from != p.client_node_id ||
                 mail->to != p.exit_node_id || vedevez_mail_hash(*mail) != p.payload)) {
      return true;
    }
    if (held && vedevez_mail_hash(parse_mail_json(held->payload)) != p.payload) return true;
    Packet r = p;
    r.hop_count = p.hop_count + 1;
    const bool stored = files_.store_vedevez_receipt(r);
    settle_vedevez_receipt(node, r);
    send_vedevez_ack(node, p);
    if (stored) send_vedevez_receipts(node, r);
    node.log_event("VEDEVEZ_CUSTODY_CONFIRMED", "mail_id=" + p.reply_to);
    return true;
  }

  if (p.type == "MAIL_RECEIPT") {
    MailReceipt rc = parse_receipt_json(p.payload);
    if (!is_vedevez_mail_id(rc.mail_id)) return false;
    std::optional<MailMessage> mail = store_.find_mail(rc.mail_id);
    if (!mail || !is_vedevez_mail_body(*mail)) return false;
    Lock lock(node_mutex_);
    if (p.from != mail->to || rc.from != mail->to || rc.to != mail->from ||
        (rc.status != "received" && rc.status != "delivered" && rc.status != "processed")) {
      return true;
    }
    if (!bound_route) {
      node.log_event("VEDEVEZ_RECEIPT_ROUTE_REJECT", "mail_id=" + mail->id + " from=" + p.from);
      return true;
    }
    if (!store_.save_receipt(rc)) throw std::runtime_error("Vedevez receipt save failed");
    confirm_vedevez_delivery(node, *mail);
    send_vedevez_ack(node, p);
    return true;
  }

  if (p.type != "MAIL_SEND" && p.type != "MAIL_CUSTODY") return false;
  MailMessage mail = parse_mail_json(p.payload);
  if (!is_vedevez_mail_body(mail)) return false;
  if (hooks_.defer_contact_probes) hooks_.defer_contact_probes(p.from);
  Lock lock(node_mutex_);
  if (!is_node_id(mail.from) || !is_node_id(mail.to) || !is_vedevez_mail_id(mail.id)) return true;

  if (p.type == "MAIL_CUSTODY" && mail.to != own) {
    const bool direct = p.from == mail.from && p.hop_count == 0;
    const bool relayed = !direct && p.hop_count == 1 && is_vedevez_custodian(node, p.from);
    if (!node.is_bootstrap_mode() || (!direct && !relayed)) return true;
    if (files_.vedevez_receipt_known(mail)) {
      send_vedevez_ack(node, p);
      return true;
    }
    Packet held = p;
    held.client_node_id = p.from;
    (void)files_.store_custody_packet("held", mail, held);
    send_vedevez_ack(node, p);
    node.log_event("VEDEVEZ_CUSTODY_HELD", "mail_id=" + mail.id + " recipient=" + mail.to);
    if (direct) enqueue_vedevez_custody(node, held, 1);
    return true;
  }

  if (mail.to != own) return true;
  if (p.from != mail.from && !is_vedevez_custodian(node, p.from)) return true;
  if (std::optional<MailReceipt> done = store_.find_completed_mail(mail.id)) {
    if (done->from != mail.to || done->to != mail.from ||
        done->content_hash != mail_content_hash(mail, store_.node_dir())) {
      throw std::runtime_error("Vedevez completed Mail ID collision");
    }
    send_vedevez_ack(node, p);
    return true;
  }
  // No peer names files of this node.
  neutralise_local_paths(mail);
  const fs::path path = mail_record_path(store_.inbox_folder_path(), mail.id);
  if (std::filesystem::exists(path)) {
    const MailMessage existing = parse_mail_json(load_file_text(path));
    if (vedevez_mail_hash(mail) != vedevez_mail_hash(existing)) {
      throw std::runtime_error("Vedevez inbox ID/content collision");
    }
  } else if (!store_.save_inbox_mail(mail)) {
    throw std::runtime_error("Vedevez inbox save failed");
  }
  flush_inbox_mail(path);
  send_vedevez_ack(node, p);
  node.log_event("VEDEVEZ_INBOX_STORED", "mail_id=" + mail.id + " from=" + mail.from);
  return true;
}

}  // namespace node
