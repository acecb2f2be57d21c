#pragma once
// Crypto control messages between two nodes: the strong offer and its
// accept, the block and its acknowledgement, recovery after a strong
// envelope failed to open (delegation to the coordinator, rekey), the
// automatic strong upgrade on the send path and the manual senders. Every
// message is CONTROL, sealed at the weak level so that either state reads it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "node/core/control_messages.h"
#include "node/core/crypto_state.h"
#include "node/core/packet.h"
#include "platform/sync/mutex.h"

namespace node {

class Node;
struct DispatchHandlers;

// Two ACK_RECOVERY_REQUIRED of one peer within this time: the second is
// suppressed. At most this many peers' times are remembered: older ones
// are forgotten, and a table full of recent ones takes no more.
inline constexpr std::int64_t kRecoverySpacingSeconds = 10;
inline constexpr std::size_t kMaxRecoveryTimes = 1024;

// CRYPTO_OFFER, CRYPTO_ACCEPT, CRYPTO_REKEY, CRYPTO_BLOCK, CRYPTO_BLOCK_ACK
// or ACK_RECOVERY_REQUIRED, of category CONTROL.
bool is_crypto_control_packet(const Packet& packet);

// The rest of the first payload line that begins with `prefix`, trailing
// white space removed; empty when there is none.
std::string crypto_control_field(std::string_view payload, std::string_view prefix);

// "<sender>_<unix ms>_<100000..999999>": the ids of the auto-strong offer,
// the rekey and the link reader's recovery request.
std::string crypto_control_packet_id(std::string_view sender, std::int64_t unix_millis);

// A rekey answers a recovery asked within this many seconds; at most this
// many asks are remembered at once (a full table forgets its oldest).
inline constexpr std::int64_t kRekeyAnswerSeconds = 60;
inline constexpr std::size_t kMaxAskedRecoveries = 1024;

// The handlers and senders of one node. The recovery table is guarded by
// `recovery_mutex_`; everything else goes through the CryptoState's lock.
// A packet from a sender without a crypto record gets one only past the
// handlers' PacketRecordGate (its source is the packet's remote address);
// else it is ignored as a malformed one is. So does the send path's offer
// to a peer without a record: it answers whoever wrote, made-up ids
// included, and its source is the address the peer is known at (empty,
// as for a packet without one, when none is known).
// Any thread; no lock is held while sending.
class CryptoControl {
 public:
  // `control` and `state` outlive this object, and so does `directory`.
  // `wake_deliveries_for_peer` may be empty; `unix_millis` empty: the
  // system clock. A peer in use in `directory` keeps its record when
  // packets need room (see PacketRecordGate); null: only the records' own
  // marks keep them. `peer_address` gives the host a peer is known at
  // (leaf locks only); empty: none is known.
  CryptoControl(ControlContext& control, CryptoState& state,
                std::function<void(std::string_view peer_id)> wake_deliveries_for_peer,
                std::function<std::int64_t()> unix_millis = {},
                const PeerDirectory* directory = nullptr,
                std::function<std::string(std::string_view peer_id)> peer_address = {});
  CryptoControl(const CryptoControl&) = delete;
  CryptoControl& operator=(const CryptoControl&) = delete;

  // The send-path hook: with the top-secure switch on for `peer_id` and the
  // upgrade not done, sends the pending strong offer first (preparing one
  // with a random word when none is pending; a record the gate refuses
  // gets none, reported as the handlers' refusals are). Always true.
  bool request_auto_strong_crypto(std::string_view peer_id, const Packet& packet);

  // Dispatcher handlers (the packet comes from its `from`).
  void handle_ack_recovery_required(const Packet& packet);
  void handle_crypto_rekey(const Packet& packet);
  void handle_crypto_offer(const Packet& packet);
  void handle_crypto_accept(const Packet& packet);
  void handle_crypto_block(const Packet& packet);
  void handle_crypto_block_ack(const Packet& packet);

  // CRYPTO_BLOCK to `peer_id` through send_to_peer_or_probe; false without
  // sending for a peer that is not a node id.
  [[nodiscard]] bool send_crypto_block(std::string_view peer_id, std::uint64_t seconds);
  // CRYPTO_OFFER of the peer's pending offer; false without sending for a
  // peer that is not a node id or has no prepared offer.
  [[nodiscard]] bool send_crypto_offer(std::string_view peer_id);

  // This node asked `peer_id` for a recovery (an ACK_RECOVERY_REQUIRED
  // went to it): a CRYPTO_REKEY from it is taken once within the next
  // minute. A rekey nobody asked for is refused.
  void note_recovery_asked(std::string_view peer_id);

  // Fills the six crypto slots that are empty.
  void fill_handlers(DispatchHandlers& handlers);

  CryptoState& state() { return state_; }

 private:
  Packet make_packet(std::string_view type, std::string_view to, std::int32_t ttl,
                     std::string payload, std::string id = {}) const;
  bool send_weak(std::string_view peer_id, const Packet& packet) const;
  void log(std::string_view kind, std::string_view text) const;
  std::int64_t millis() const;
  // True (once) when a recovery was asked of the peer within a minute.
  bool take_recovery_asked(std::string_view peer_id);
  void note_recovery_time_locked(const std::string& peer, std::int64_t now)
      REQUIRES(recovery_mutex_);
  // After a packet's call into the state failed: one CRYPTO_NEW_PEER_REJECT
  // a minute at most for the records the gate refused.
  void report_refused_records();

  ControlContext& control_;
  CryptoState& state_;
  const std::function<void(std::string_view)> wake_;
  const std::function<std::int64_t()> unix_millis_;
  const std::function<std::string(std::string_view)> peer_address_;
  // New records that the handlers' packets and the send path may add.
  PacketRecordGate record_gate_;
  platform::Mutex recovery_mutex_;
  std::map<std::string, std::int64_t, std::less<>> recovery_times_ GUARDED_BY(recovery_mutex_);
  // Peer -> Unix seconds this node last asked it for a recovery.
  std::map<std::string, std::int64_t, std::less<>> asked_recovery_ GUARDED_BY(recovery_mutex_);
};

// The manual senders of a running node, through the node's crypto hooks
// (false when the node has none).
[[nodiscard]] bool send_crypto_block(Node& node, std::string_view peer_id, std::uint64_t seconds);
[[nodiscard]] bool send_crypto_offer(Node& node, std::string_view peer_id);
// The node's crypto state; null when the node has no dispatcher.
CryptoState* node_crypto_state(Node& node);
// Upgrade, then offer: prepare_strong_offer with `word` (an empty local id:
// the node's own), then send_crypto_offer. What the "secret" command does.
struct SecretOutcome {
  bool prepared = false;
  bool sent = false;
};
SecretOutcome offer_shared_secret(Node& node, std::string_view peer_id, std::string_view word);

}  // namespace node
