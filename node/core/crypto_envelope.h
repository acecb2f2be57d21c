#pragma once
// The crypto envelope: a CRYPTO/ENVELOPE packet (version 3) whose payload
// carries the AES-256-GCM ciphertext of another packet's whole wire text,
// under a key derived per envelope from the two node ids, the nonce and, at
// the strong level, the secret both partners hold.
//
// Envelope text, seven lines each ended by "\n":
//   crypto:v0.1 / alg:AES-256-GCM-HKDF-SHA256 / level:<strong|weak> /
//   epoch:<u64> / nonce:<b64 of 12> / ciphertext:<b64> / tag:<b64 of 16>
// Associated data: from|to|id|timestamp|ttl|hops| and the 17-character label,
// all from the envelope packet's own header.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/activity_log.h"
#include "node/core/node_crypto.h"
#include "node/core/packet.h"
#include "node/core/tcp_links.h"

namespace node {

class CryptoState;
struct PeerCryptoState;

// ---- Fixed texts of the protocol (identical in every node) ----
// Key schedule and associated data of the envelope.
inline constexpr std::string_view kEnvelopeAadLabel = "kiv-envelope-aad1";                  // 17
inline constexpr std::string_view kEnvelopeInitialLabel = "kiv-envelope-initial-salt-v01";  // 29
inline constexpr std::string_view kEnvelopePairPrefix = "kiv-pair-1";                       // 10
inline constexpr std::string_view kEnvelopePairSeparator = "->";                            // 2
inline constexpr std::string_view kEnvelopeStrongLabel = "kiv-envelope-strong-v001";        // 24
inline constexpr std::string_view kEnvelopeSessionLabel = "kiv-envelope-session-v001";      // 25
inline constexpr std::string_view kEnvelopeSessionWord = "aes256gcm";                       // 9
// Secrets of the per-peer crypto state and the offer exchange.
inline constexpr std::string_view kSharedWordLabel = "kiv-crypto-shared-word-v01";             // 26
inline constexpr std::string_view kOfferSecretLabel = "kiv-crypto-strong-offer-secret-v01";    // 34
inline constexpr std::string_view kAcceptSecretLabel = "kiv-crypto-strong-accept-secret-v01";  // 35

static_assert(kEnvelopeAadLabel.size() == 17);
static_assert(kEnvelopeInitialLabel.size() == 29);
static_assert(kEnvelopePairPrefix.size() == 10);
static_assert(kEnvelopePairSeparator.size() == 2);
static_assert(kEnvelopeStrongLabel.size() == 24);
static_assert(kEnvelopeSessionLabel.size() == 25);
static_assert(kEnvelopeSessionWord.size() == 9);
static_assert(kSharedWordLabel.size() == 26);
static_assert(kOfferSecretLabel.size() == 34);
static_assert(kAcceptSecretLabel.size() == 35);

inline constexpr std::string_view kEnvelopeType = "ENVELOPE";
inline constexpr std::string_view kEnvelopeFormatTag = "crypto:v0.1";
inline constexpr std::string_view kEnvelopeAlgorithmTag = "alg:AES-256-GCM-HKDF-SHA256";
inline constexpr std::string_view kLevelStrong = "strong";
inline constexpr std::string_view kLevelWeak = "weak";
inline constexpr std::size_t kEnvelopeNonceSize = 12;
inline constexpr std::size_t kEnvelopeTagSize = 16;
inline constexpr std::size_t kEnvelopeKeySize = 32;

// What sealing and opening use of a peer's record.
struct SealingView {
  bool strong = false;
  std::string word_hash;
  std::uint64_t epoch = 0;
};

// Strong with the outbound secret when the record seals strong, else weak.
SealingView outbound_view(const PeerCryptoState& record);
// Strong with the inbound secret when the record opens strong, else weak.
SealingView inbound_view(const PeerCryptoState& record);

// CRYPTO/ENVELOPE.
bool is_crypto_envelope(const Packet& packet);
// Not an envelope, from and to are node ids and differ.
bool is_sealable_packet(const Packet& packet);

std::string format_crypto_envelope(std::string_view level, std::uint64_t epoch, ByteView nonce,
                                   ByteView ciphertext, ByteView tag);
// The rest of the first line (split at "\n") that begins with key + ":".
std::string envelope_field(std::string_view text, std::string_view key);
// from|to|id|timestamp|ttl|hops| then kEnvelopeAadLabel.
std::string envelope_associated_data(const Packet& envelope);

// 32 bytes; ids used exactly as written.
Bytes derive_envelope_key(std::string_view from, std::string_view to, ByteView nonce,
                          const SealingView& view);

struct EnvelopeCipherText {
  Bytes ciphertext;
  Bytes tag;  // 16 bytes
};
// Throw std::runtime_error: "AES-GCM encrypt failed", "AES-GCM decrypt failed"
// (also for a tag that does not match).
EnvelopeCipherText envelope_aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext,
                                            ByteView associated_data);
Bytes envelope_aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext,
                               ByteView associated_data, ByteView tag);

// Where nonces come from; empty: random_nonce.
using NonceSource = std::function<Bytes(std::size_t n)>;

// Seals with `view` (no failure handling). Throws on any provider failure.
Packet seal_packet_with_view(const Packet& packet, const SealingView& view,
                             const NonceSource& nonces = {});

// Seals at the recipient's outbound level, or at the weak level. A packet
// that is not sealable comes back unchanged. Fails closed: when sealing
// fails, CRYPTO_SEAL_ERROR goes to `sink` and the result is nullopt, so the
// caller sends nothing. Any thread (takes a copy of the record).
std::optional<Packet> seal_packet(const CryptoState& state, const Packet& packet,
                                  const EventSink& sink, const NonceSource& nonces = {});
std::optional<Packet> seal_packet_weak(const CryptoState& state, const Packet& packet,
                                       const EventSink& sink, const NonceSource& nonces = {});

// Opens an envelope with the sender's inbound view (and the weak view as a
// second try). A packet that is no envelope comes back unchanged; one that
// does not open comes back unchanged with strong_failed set when its level
// line reads "strong". When `local_id` is a node id and the envelope is
// addressed to another node, only a weak envelope is opened (with the weak
// key of its pair); a strong one comes back unchanged and unopened with
// strong_failed false. Never throws. `opened_strong`, when given, is set to
// whether the envelope opened under the sender's strong inbound key.
OpenedEnvelope open_crypto_envelope(const CryptoState& state, const Packet& packet,
                                    std::string_view local_id = {}, bool* opened_strong = nullptr);

// A strong envelope addressed to another node: the link reader drops it.
bool is_misdirected_strong_envelope(const Packet& packet, std::string_view local_id);

// The text of CRYPTO_DECRYPT_FAIL for an envelope that did not open:
// "from=<from> level=<level> epoch=<epoch> recovery=<1|0>".
std::string decrypt_fail_text(const Packet& envelope, bool strong_failed);

// The reply to a strong envelope that failed to open: CONTROL/
// ACK_RECOVERY_REQUIRED, ttl 1, payload "weak_after_strong", from `local_id`
// when it is a node id (else the envelope's to), to the envelope's from, id
// "<from>_<unix ms>_<100000..999999>".
Packet build_ack_recovery_required(const Packet& envelope, std::string_view local_id,
                                   int listen_port, std::int64_t unix_millis);

}  // namespace node
