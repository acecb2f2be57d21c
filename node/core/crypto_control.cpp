// Crypto control messages. Per peer and direction, as this node sees it:
//   weak --prepare_strong_offer--> pending --CRYPTO_ACCEPT (complete_offer)--> strong
//   (the partner: its opposite direction weak --CRYPTO_OFFER (accept_offer)--> strong)
//   any --CRYPTO_REKEY from the coordinator (set_shared_word)--> strong both ways, epoch 1
// A block (block_peer) is a time window in which offers are answered but not
// applied and accepts drop the pending offer. Nothing moves a direction back
// to weak. A change of a record in use is saved in crypto_state.dat before
// an answer leaves, and a failed save sends nothing; a change of a record
// that a stranger's packet made waits in memory for the state's batch write
// (within a few seconds), so a flood of strangers costs no file write each.

#include "node/core/crypto_control.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <random>
#include <utility>

#include "node/core/identity.h"
#include "node/core/node.h"
#include "node/core/packet_dispatcher.h"
#include "node/core/text_util.h"

namespace node {
namespace {

constexpr std::string_view kOffer = "CRYPTO_OFFER";
constexpr std::string_view kAccept = "CRYPTO_ACCEPT";
constexpr std::string_view kRekey = "CRYPTO_REKEY";
constexpr std::string_view kBlock = "CRYPTO_BLOCK";
constexpr std::string_view kBlockAck = "CRYPTO_BLOCK_ACK";
constexpr std::string_view kRecovery = "ACK_RECOVERY_REQUIRED";

std::string trim_right(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// "seconds:" as unsigned decimal; 0 for a missing or unreadable value.
std::uint64_t seconds_field(std::string_view payload) {
  const std::string text = crypto_control_field(payload, "seconds:");
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return 0;
  return value;
}

std::string random_word() { return random_hex(32); }

}  // namespace

bool is_crypto_control_packet(const Packet& packet) {
  if (packet.category != PacketCategory::kControl) return false;
  for (std::string_view type : {kOffer, kAccept, kRekey, kBlock, kBlockAck, kRecovery}) {
    if (packet.type == type) return true;
  }
  return false;
}

std::string crypto_control_field(std::string_view payload, std::string_view prefix) {
  std::size_t start = 0;
  while (start <= payload.size()) {
    std::size_t end = payload.find('\n', start);
    if (end == std::string_view::npos) end = payload.size();
    const std::string_view line = payload.substr(start, end - start);
    if (line.substr(0, prefix.size()) == prefix) return trim_right(line.substr(prefix.size()));
    if (end == payload.size()) break;
    start = end + 1;
  }
  return {};
}

std::string crypto_control_packet_id(std::string_view sender, std::int64_t unix_millis) {
  static thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> pick(100000, 999999);
  return std::string(sender) + "_" + std::to_string(unix_millis) + "_" +
         std::to_string(pick(engine));
}

CryptoControl::CryptoControl(ControlContext& control, CryptoState& state,
                             std::function<void(std::string_view)> wake_deliveries_for_peer,
                             std::function<std::int64_t()> unix_millis,
                             const PeerDirectory* directory,
                             std::function<std::string(std::string_view)> peer_address)
    : control_(control),
      state_(state),
      wake_(std::move(wake_deliveries_for_peer)),
      unix_millis_(std::move(unix_millis)),
      peer_address_(std::move(peer_address)),
      record_gate_(directory) {}

std::int64_t CryptoControl::millis() const {
  if (unix_millis_) return unix_millis_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CryptoControl::log(std::string_view kind, std::string_view text) const {
  if (control_.log_event) control_.log_event(kind, text);
}

Packet CryptoControl::make_packet(std::string_view type, std::string_view to, std::int32_t ttl,
                                  std::string payload, std::string id) const {
  Packet packet = make_control_packet(control_, PacketCategory::kControl, type, to, ttl,
                                      std::move(payload));
  if (!id.empty()) packet.id = std::move(id);
  return packet;
}

bool CryptoControl::send_weak(std::string_view peer_id, const Packet& packet) const {
  return control_.send_to_peer_or_probe &&
         control_.send_to_peer_or_probe(peer_id, packet, /*weak=*/true, /*quiet=*/false);
}

bool CryptoControl::request_auto_strong_crypto(std::string_view peer_id, const Packet& packet) {
  if (is_crypto_control_packet(packet)) return true;
  if (!is_node_id(peer_id) || !state_.is_peer_topsecure(peer_id)) return true;
  bool has_record = false;
  bool is_done = false;
  std::string offer_hash;
  state_.read_peer_state(peer_id, [&](const PeerCryptoState& r) {
    has_record = !r.peer.empty();
    offer_hash = r.pending_word_hash;
    is_done = r.outbound_strong && offer_hash.empty();
  });
  if (is_done) return true;
  const std::string peer(peer_id);
  std::string local = is_node_id(packet.from) ? packet.from : control_.local_id;
  if (!is_node_id(local)) local = read_identity(state_.state_path().parent_path());
  if (!is_node_id(local)) {
    log("CRYPTO_AUTO_STRONG_SKIP", "local_identity_missing peer=" + peer);
    return true;
  }
  if (offer_hash.empty()) {
    // Test and prepare in one step: two threads sending at once must not
    // each make an offer (the partner would accept both, the accept of the
    // first would complete the second), nor offer again once an accept
    // made the direction strong. The offer sent is the one read in that
    // step: the record may give way to a newcomer right after it. The node
    // writes to whoever wrote to it, so a new record passes the gate as a
    // packet's sender does.
    const std::string source =
        has_record || !peer_address_ ? std::string() : peer_address_(peer_id);
    const std::string word = random_word();
    bool reached = false;
    bool made = false;
    const bool saved = state_.update_peer(
        peer_id,
        [&](PeerCryptoState& r) {
          reached = true;
          offer_hash = r.pending_word_hash;
          is_done = r.outbound_strong && offer_hash.empty();
          if (is_done || !offer_hash.empty()) return false;
          r.pending_word_hash = secret_offer_hash(word, local, r.peer);
          r.local_nonce.clear();
          r.remote_nonce.clear();
          offer_hash = r.pending_word_hash;
          made = true;
          return true;
        },
        &record_gate_, source);
    if (!reached) {
      report_refused_records();
      return true;
    }
    if (is_done) return true;  // done meanwhile
    if (made && !saved) {
      log("CRYPTO_AUTO_STRONG_SKIP", "secret_prepare_failed peer=" + peer);
      return true;
    }
  }
  if (offer_hash.empty()) {
    log("CRYPTO_AUTO_STRONG_SKIP", "offer_missing peer=" + peer);
    return true;
  }
  Packet offer = make_packet(kOffer, peer, 2, "offer:" + offer_hash + "\n",
                             crypto_control_packet_id(local, millis()));
  offer.from = local;
  const bool sent = control_.send_packet_to_peer &&
                    control_.send_packet_to_peer(peer_id, offer, /*weak=*/true);
  log(sent ? "CRYPTO_AUTO_STRONG_OFFER" : "CRYPTO_AUTO_STRONG_PENDING", "peer=" + peer);
  return true;
}

void CryptoControl::handle_crypto_offer(const Packet& packet) {
  const std::string offer = crypto_control_field(packet.payload, "offer:");
  if (offer.empty()) return;
  const CryptoState::OfferStep step =
      state_.accept_offer(packet.from, offer, control_.local_id, &record_gate_, packet.remote_host);
  if (!step.ok) {
    report_refused_records();
    return;
  }
  log(step.applied ? "CRYPTO_OFFER_RX" : "CRYPTO_OFFER_BLOCKED_FAKE_ACCEPT",
      state_.describe_peer(packet.from));
  const Packet accept = make_packet(kAccept, packet.from, 2, "nonce:" + step.nonce + "\n");
  if (send_weak(packet.from, accept)) log("CRYPTO_ACCEPT_TX", "peer=" + packet.from);
}

void CryptoControl::handle_crypto_accept(const Packet& packet) {
  const std::string nonce = crypto_control_field(packet.payload, "nonce:");
  if (nonce.empty()) return;
  const CryptoState::OfferStep step = state_.complete_offer(packet.from, nonce, control_.local_id);
  if (!step.ok) return;
  log(step.applied ? "CRYPTO_ACCEPT_RX" : "CRYPTO_ACCEPT_BLOCKED_IGNORED",
      state_.describe_peer(packet.from));
  if (!step.applied) return;
  if (wake_) wake_(packet.from);
  log("MAIL_RETRY_AFTER_CRYPTO", "target=" + packet.from + " existing_queue=1");
}

void CryptoControl::report_refused_records() {
  const PacketRecordGate::Report report = record_gate_.take_report(state_.now());
  if (report.refused == 0) return;
  log("CRYPTO_NEW_PEER_REJECT", "peer=" + report.peer +
                                    " refused=" + std::to_string(report.refused) +
                                    " records=" + std::to_string(report.held));
}

void CryptoControl::handle_crypto_block(const Packet& packet) {
  const std::uint64_t seconds = seconds_field(packet.payload);
  if (seconds == 0) return;
  if (!state_.block_peer(packet.from, seconds, &record_gate_, packet.remote_host)) {
    report_refused_records();
    return;
  }
  log("CRYPTO_BLOCK_RX", state_.describe_peer(packet.from));
  const Packet ack =
      make_packet(kBlockAck, packet.from, 2, "seconds:" + std::to_string(seconds) + "\n");
  if (send_weak(packet.from, ack)) log("CRYPTO_BLOCK_ACK_TX", "peer=" + packet.from);
}

void CryptoControl::handle_crypto_block_ack(const Packet& packet) {
  const std::uint64_t seconds = seconds_field(packet.payload);
  if (seconds == 0) return;
  if (!state_.block_peer(packet.from, seconds, &record_gate_, packet.remote_host)) {
    report_refused_records();
    return;
  }
  log("CRYPTO_BLOCK_ACK_RX", state_.describe_peer(packet.from));
}

void CryptoControl::handle_ack_recovery_required(const Packet& packet) {
  const std::string& peer = packet.from;
  const std::string& self = control_.local_id;
  if (!is_node_id(peer) || peer == self) {
    log("CRYPTO_RECOVERY_REJECT", "peer=" + peer);
    return;
  }
  {
    const std::int64_t now = control_.now();
    platform::MutexLock lock(recovery_mutex_);
    const auto found = recovery_times_.find(peer);
    if (found != recovery_times_.end() && now >= found->second &&
        now - found->second < kRecoverySpacingSeconds) {
      log("CRYPTO_RECOVERY_SUPPRESS", "peer=" + peer);
      return;
    }
    if (found != recovery_times_.end()) {
      found->second = now;
    } else {
      note_recovery_time_locked(peer, now);
    }
  }
  if (peer < self) {
    const Packet delegate = make_packet(kRecovery, peer, 1, "delegate_to_coordinator");
    note_recovery_asked(peer);
    if (send_weak(peer, delegate)) log("CRYPTO_RECOVERY_DELEGATE", "peer=" + peer);
    return;
  }
  // The word must not go out unless it can be kept.
  if (!state_.admits_record(peer, record_gate_, packet.remote_host)) {
    report_refused_records();
    return;
  }
  const std::string word = random_word();
  const Packet rekey = make_packet(kRekey, peer, 1, word, crypto_control_packet_id(self, millis()));
  if (!send_weak(peer, rekey)) return;
  if (!state_.set_shared_word(peer, word, &record_gate_, packet.remote_host)) {
    report_refused_records();
    return;
  }
  log("CRYPTO_REKEY_TX", "peer=" + peer + " coordinator=" + self);
  if (wake_) wake_(peer);
}

void CryptoControl::note_recovery_time_locked(const std::string& peer, std::int64_t now) {
  // Anyone may ask under any number of ids; only the last spacing matters.
  // A table full of recent asks keeps the peers it holds spaced, and the
  // newcomer is handled unspaced.
  if (recovery_times_.size() >= kMaxRecoveryTimes) {
    std::erase_if(recovery_times_, [now](const auto& entry) {
      return now < entry.second || now - entry.second >= kRecoverySpacingSeconds;
    });
  }
  if (recovery_times_.size() < kMaxRecoveryTimes) recovery_times_.emplace(peer, now);
}

void CryptoControl::note_recovery_asked(std::string_view peer_id) {
  if (!is_node_id(peer_id)) return;
  const std::int64_t now = control_.now();
  platform::MutexLock lock(recovery_mutex_);
  for (auto it = asked_recovery_.begin(); it != asked_recovery_.end();) {
    const bool stale = now < it->second || now - it->second > kRekeyAnswerSeconds;
    it = stale ? asked_recovery_.erase(it) : std::next(it);
  }
  if (const auto found = asked_recovery_.find(peer_id); found != asked_recovery_.end()) {
    found->second = now;
    return;
  }
  // Strangers make the node ask too (strong envelopes that fail, delegations)
  // under any number of ids. A rekey comes within a round trip of its ask,
  // so a full table lets its oldest ask go rather than refuse the newest.
  if (asked_recovery_.size() >= kMaxAskedRecoveries) {
    asked_recovery_.erase(
        std::min_element(asked_recovery_.begin(), asked_recovery_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  asked_recovery_.emplace(std::string(peer_id), now);
}

bool CryptoControl::take_recovery_asked(std::string_view peer_id) {
  const std::int64_t now = control_.now();
  platform::MutexLock lock(recovery_mutex_);
  const auto found = asked_recovery_.find(peer_id);
  if (found == asked_recovery_.end()) return false;
  const bool fresh = now >= found->second && now - found->second <= kRekeyAnswerSeconds;
  asked_recovery_.erase(found);
  return fresh;
}

void CryptoControl::handle_crypto_rekey(const Packet& packet) {
  const std::string& coordinator = packet.from;
  // The word replaces whatever secret the peer has: only the answer to a
  // recovery this node asked that peer for is taken, once.
  if (is_node_id(coordinator) && coordinator < control_.local_id &&
      take_recovery_asked(coordinator)) {
    const std::string word = trim_right(packet.payload);
    if (word.empty()) return;
    if (state_.set_shared_word(coordinator, word, &record_gate_, packet.remote_host)) {
      log("CRYPTO_REKEY_RX", "peer=" + coordinator);
    } else {
      report_refused_records();
    }
    return;
  }
  log("CRYPTO_REKEY_REJECT", "peer=" + coordinator + " coordinator=" + control_.local_id);
}

bool CryptoControl::send_crypto_block(std::string_view peer_id, std::uint64_t seconds) {
  if (!is_node_id(peer_id)) return false;
  const Packet block =
      make_packet(kBlock, peer_id, 2, "seconds:" + std::to_string(seconds) + "\n");
  return send_weak(peer_id, block);
}

bool CryptoControl::send_crypto_offer(std::string_view peer_id) {
  if (!is_node_id(peer_id)) return false;
  const PeerCryptoState record = state_.get_peer_state(peer_id);
  if (record.pending_word_hash.empty()) return false;
  const Packet offer = make_packet(kOffer, peer_id, 2, "offer:" + record.pending_word_hash + "\n");
  return send_weak(peer_id, offer);
}

void CryptoControl::fill_handlers(DispatchHandlers& h) {
  const auto bind = [this](DispatchHandlers::PacketOnly& slot,
                           void (CryptoControl::*handler)(const Packet&)) {
    if (!slot) slot = [this, handler](const Packet& packet) { (this->*handler)(packet); };
  };
  bind(h.handle_ack_recovery_required, &CryptoControl::handle_ack_recovery_required);
  bind(h.handle_crypto_rekey, &CryptoControl::handle_crypto_rekey);
  bind(h.handle_crypto_offer, &CryptoControl::handle_crypto_offer);
  bind(h.handle_crypto_accept, &CryptoControl::handle_crypto_accept);
  bind(h.handle_crypto_block, &CryptoControl::handle_crypto_block);
  bind(h.handle_crypto_block_ack, &CryptoControl::handle_crypto_block_ack);
}

namespace {

CryptoControl* crypto_control_of(Node& node) {
  const auto& hook = node.hooks().crypto.crypto_control;
  return hook ? hook(node) : nullptr;
}

}  // namespace

bool send_crypto_block(Node& node, std::string_view peer_id, std::uint64_t seconds) {
  CryptoControl* control = crypto_control_of(node);
  return control != nullptr && control->send_crypto_block(peer_id, seconds);
}

bool send_crypto_offer(Node& node, std::string_view peer_id) {
  CryptoControl* control = crypto_control_of(node);
  return control != nullptr && control->send_crypto_offer(peer_id);
}

CryptoState* node_crypto_state(Node& node) {
  CryptoControl* control = crypto_control_of(node);
  return control != nullptr ? &control->state() : nullptr;
}

SecretOutcome offer_shared_secret(Node& node, std::string_view peer_id, std::string_view word) {
  SecretOutcome outcome;
  CryptoControl* control = crypto_control_of(node);
  if (control == nullptr || !is_node_id(peer_id) || word.empty()) return outcome;
  outcome.prepared = control->state().prepare_strong_offer(peer_id, word, node.node_id());
  if (outcome.prepared) outcome.sent = control->send_crypto_offer(peer_id);
  return outcome;
}

}  // namespace node
