// Sealing and opening of crypto envelopes, and their key schedule.

#include "node/core/crypto_envelope.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/encoding.h"
#include "node/core/crypto_state.h"
#include "node/core/text_util.h"
#include "platform/crypto/crypto.h"
#include "platform/sync/mutex.h"

namespace node {

namespace crypto = platform::crypto;

namespace {

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::span<std::uint8_t> writable_bytes(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// Overwrites a key buffer when it goes out of scope.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() { crypto::secure_zero(bytes.data(), bytes.size()); }
};

Bytes hkdf32(ByteView salt, ByteView ikm, ByteView info) {
  return hkdf_sha256(salt, ikm, info, kEnvelopeKeySize);
}

// An envelope key on the stack, wiped when it goes out of scope.
struct EnvelopeKey {
  std::array<std::uint8_t, kEnvelopeKeySize> bytes{};
  EnvelopeKey() = default;
  EnvelopeKey(const EnvelopeKey&) = delete;
  EnvelopeKey& operator=(const EnvelopeKey&) = delete;
  ~EnvelopeKey() { crypto::secure_zero(bytes.data(), bytes.size()); }
};

SealingView weak_view() { return {}; }

}  // namespace

SealingView outbound_view(const PeerCryptoState& record) {
  if (record.outbound_strong && !record.outbound_word_hash.empty()) {
    return {true, record.outbound_word_hash, record.outbound_epoch};
  }
  return weak_view();
}

SealingView inbound_view(const PeerCryptoState& record) {
  if (record.inbound_strong && !record.inbound_word_hash.empty()) {
    return {true, record.inbound_word_hash, record.inbound_epoch};
  }
  return weak_view();
}

bool is_crypto_envelope(const Packet& packet) {
  return packet.category == PacketCategory::kCrypto && packet.type == kEnvelopeType;
}

bool is_sealable_packet(const Packet& packet) {
  return !is_crypto_envelope(packet) && is_node_id(packet.from) && is_node_id(packet.to) &&
         packet.from != packet.to;
}

namespace {

// The envelope text appended to `out`, which grows once.
void append_crypto_envelope(std::string& out, std::string_view level, std::uint64_t epoch,
                            ByteView nonce, ByteView ciphertext, ByteView tag) {
  char epoch_digits[24];
  const std::string_view epoch_text(
      epoch_digits, static_cast<std::size_t>(
                        std::to_chars(epoch_digits, epoch_digits + sizeof epoch_digits, epoch).ptr -
                        epoch_digits));
  out.reserve(out.size() + kEnvelopeFormatTag.size() + kEnvelopeAlgorithmTag.size() + level.size() +
              epoch_text.size() + base::base64_encoded_size(nonce.size()) +
              base::base64_encoded_size(ciphertext.size()) + base::base64_encoded_size(tag.size()) +
              48);
  out.append(kEnvelopeFormatTag).append("\n");
  out.append(kEnvelopeAlgorithmTag).append("\n");
  out.append("level:").append(level).append("\n");
  out.append("epoch:").append(epoch_text).append("\n");
  out.append("nonce:");
  base::append_base64(out, nonce);
  out.append("\nciphertext:");
  base::append_base64(out, ciphertext);
  out.append("\ntag:");
  base::append_base64(out, tag);
  out.append("\n");
}

}  // namespace

std::string format_crypto_envelope(std::string_view level, std::uint64_t epoch, ByteView nonce,
                                   ByteView ciphertext, ByteView tag) {
  std::string text;
  append_crypto_envelope(text, level, epoch, nonce, ciphertext, tag);
  return text;
}

namespace {

// Whether `line` is "key:value"; then `value` is the rest.
bool is_field_line(std::string_view line, std::string_view key, std::string_view& value) {
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
    return false;
  value = line.substr(key.size() + 1);
  return true;
}

// Calls `visit` with each line of `text` (split at "\n") until it returns false.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!visit(text.substr(start, end - start))) return;
    start = end + 1;
  }
}

std::string_view envelope_field_view(std::string_view text, std::string_view key) {
  std::string_view value;
  for_each_line(text, [&](std::string_view line) { return !is_field_line(line, key, value); });
  return value;
}

// The fields open reads, each the first line of its key as
// envelope_field_view finds it, in one pass over the text.
struct OpeningFields {
  std::string_view level, nonce, ciphertext, tag;
};

OpeningFields opening_fields(std::string_view text) {
  OpeningFields fields;
  bool has_level = false, has_nonce = false, has_ciphertext = false, has_tag = false;
  const auto take = [](std::string_view line, std::string_view key, std::string_view& value,
                       bool& has) {
    if (!has) has = is_field_line(line, key, value);
  };
  for_each_line(text, [&](std::string_view line) {
    // The first letter names the one key a line may hold.
    switch (line.empty() ? '\0' : line[0]) {
      case 'l':
        take(line, "level", fields.level, has_level);
        break;
      case 'n':
        take(line, "nonce", fields.nonce, has_nonce);
        break;
      case 'c':
        take(line, "ciphertext", fields.ciphertext, has_ciphertext);
        break;
      case 't':
        take(line, "tag", fields.tag, has_tag);
        break;
      default:
        break;
    }
    return !(has_level && has_nonce && has_ciphertext && has_tag);
  });
  return fields;
}

}  // namespace

std::string envelope_field(std::string_view text, std::string_view key) {
  return std::string(envelope_field_view(text, key));
}

namespace {

// from|to|id|timestamp|ttl|hops| and the label, appended to `out` in one
// grow.
void append_associated_data(std::string& out, const Packet& envelope) {
  char digits[3][24];
  std::string_view numbers[3];
  const std::int64_t values[3] = {envelope.timestamp, envelope.ttl, envelope.hops};
  for (int i = 0; i < 3; ++i) {
    const char* end = std::to_chars(digits[i], digits[i] + sizeof digits[i], values[i]).ptr;
    numbers[i] = std::string_view(digits[i], static_cast<std::size_t>(end - digits[i]));
  }
  const std::string_view fields[] = {envelope.from, envelope.to, envelope.id,
                                     numbers[0],    numbers[1],  numbers[2]};
  std::size_t size = kEnvelopeAadLabel.size();
  for (const std::string_view field : fields) size += field.size() + 1;
  const std::size_t start = out.size();
  out.resize(start + size);
  char* to = out.data() + start;
  for (const std::string_view field : fields) {
    std::memcpy(to, field.data(), field.size());
    to += field.size();
    *to++ = '|';
  }
  std::memcpy(to, kEnvelopeAadLabel.data(), kEnvelopeAadLabel.size());
}

// A text of this thread lent to one envelope, so that envelope after
// envelope needs no allocation for it. It is emptied when the envelope is
// done, and gives its memory back then if it grew past `kept` bytes (a large
// packet, a long id): between envelopes a thread holds at most `kept` bytes.
class LentText {
 public:
  LentText(std::string& text, std::size_t kept) : text_(text), kept_(kept) {}
  LentText(const LentText&) = delete;
  LentText& operator=(const LentText&) = delete;
  ~LentText() {
    if (text_.capacity() > kept_) {
      std::string().swap(text_);
    } else {
      text_.clear();
    }
  }
  std::string& text() { return text_; }

 private:
  std::string& text_;
  const std::size_t kept_;
};

constexpr std::size_t kKeptAssociatedData = 1024;
constexpr std::size_t kKeptSealText = 16 * 1024;

// This thread's text for the associated data of one envelope.
std::string& associated_data_of_thread() {
  thread_local std::string text;
  return text;
}

}  // namespace

std::string envelope_associated_data(const Packet& envelope) {
  std::string aad;
  append_associated_data(aad, envelope);
  return aad;
}

namespace {

// The key a pair's session keys are drawn from: the base key, or the strong
// key of the view's epoch and word. Neither depends on the nonce, so each is
// derived once per pair and kept until the pair's epoch or word changes.
Bytes derive_pair_key(std::string_view from, std::string_view to, const SealingView& view) {
  Bytes ikm;
  append(ikm, from);
  ikm.push_back(0);
  append(ikm, to);
  Bytes info;
  append(info, kEnvelopePairPrefix);
  append(info, from);
  append(info, kEnvelopePairSeparator);
  append(info, to);
  Bytes base = hkdf32(text_bytes(kEnvelopeInitialLabel), ikm, info);
  if (!view.strong || view.word_hash.empty()) return base;
  WipeOnExit wipe_base{base};
  Bytes strong_info;
  append(strong_info, kEnvelopeStrongLabel);
  strong_info.push_back(0);
  append(strong_info, from);
  strong_info.push_back(0);
  append(strong_info, to);
  strong_info.push_back(0);
  append(strong_info, std::to_string(view.epoch));
  return hkdf32(base, text_bytes(view.word_hash), strong_info);
}

// Pair keys by "from|to", the weak and the strong one apart. A strong entry
// made under another epoch or word is replaced (and wiped); past the size
// bound the whole cache is wiped and starts again.
class PairKeyCache {
 public:
  ~PairKeyCache() { clear_locked_unchecked(); }

  Bytes get(std::string_view from, std::string_view to, const SealingView& view) {
    const bool strong = view.strong && !view.word_hash.empty();
    std::string name;
    name.reserve(from.size() + to.size() + 1);
    name.append(from).append("|").append(to);
    {
      platform::MutexLock lock(mutex_);
      const auto found = entries_.find(name);
      if (found != entries_.end()) {
        const Entry& entry = found->second;
        if (!strong && !entry.weak.empty()) return entry.weak;
        if (strong && !entry.strong.empty() && entry.epoch == view.epoch &&
            entry.word_hash == view.word_hash) {
          return entry.strong;
        }
      }
    }
    Bytes key = derive_pair_key(from, to, view);
    platform::MutexLock lock(mutex_);
    if (entries_.size() >= kMaxPairs && entries_.find(name) == entries_.end()) {
      clear_locked_unchecked();
    }
    Entry& entry = entries_[name];
    if (strong) {
      crypto::secure_zero(entry.strong.data(), entry.strong.size());
      entry.strong = key;
      entry.epoch = view.epoch;
      entry.word_hash = view.word_hash;
    } else {
      entry.weak = key;
    }
    return key;
  }

 private:
  static constexpr std::size_t kMaxPairs = 4096;
  struct Entry {
    Bytes weak;
    Bytes strong;
    std::uint64_t epoch = 0;
    std::string word_hash;
  };

  void clear_locked_unchecked() NO_THREAD_SAFETY_ANALYSIS {
    for (auto& [name, entry] : entries_) {
      crypto::secure_zero(entry.weak.data(), entry.weak.size());
      crypto::secure_zero(entry.strong.data(), entry.strong.size());
      crypto::secure_zero(entry.word_hash.data(), entry.word_hash.size());
    }
    entries_.clear();
  }

  platform::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

PairKeyCache& pair_keys() {
  static PairKeyCache cache;
  return cache;
}

}  // namespace

namespace {

// The info of a pair's session keys.
Bytes session_info_of(std::string_view from, std::string_view to) {
  Bytes info;
  info.reserve(kEnvelopeSessionLabel.size() + from.size() + to.size() +
               kEnvelopeSessionWord.size() + 3);
  append(info, kEnvelopeSessionLabel);
  info.push_back(0);
  append(info, from);
  info.push_back(0);
  append(info, to);
  info.push_back(0);
  append(info, kEnvelopeSessionWord);
  return info;
}

// The pair this thread derived a session key for last, with its pair key
// and session info: a thread that seals or opens for one pair again and
// again skips the shared cache, its lock and its lookup name. The kept key
// is wiped when another pair replaces it and when the thread ends.
class ThreadPairMemo {
 public:
  ThreadPairMemo() = default;
  ThreadPairMemo(const ThreadPairMemo&) = delete;
  ThreadPairMemo& operator=(const ThreadPairMemo&) = delete;
  ~ThreadPairMemo() { forget(); }

  // The pair key and session info of (from, to, view).
  void use(std::string_view from, std::string_view to, const SealingView& view) {
    const bool strong = view.strong && !view.word_hash.empty();
    if (is_set_ && from == from_ && to == to_ && strong == strong_ &&
        (!strong || (view.epoch == epoch_ && view.word_hash == word_hash_))) {
      return;
    }
    forget();
    pair_key_ = pair_keys().get(from, to, view);
    session_info_ = session_info_of(from, to);
    from_ = from;
    to_ = to;
    strong_ = strong;
    epoch_ = strong ? view.epoch : 0;
    if (strong) word_hash_ = view.word_hash;
    is_set_ = true;
  }
  const Bytes& pair_key() const { return pair_key_; }
  const Bytes& session_info() const { return session_info_; }

 private:
  void forget() {
    crypto::secure_zero(pair_key_.data(), pair_key_.size());
    crypto::secure_zero(word_hash_.data(), word_hash_.size());
    pair_key_.clear();
    word_hash_.clear();
    is_set_ = false;
  }

  bool is_set_ = false;
  std::string from_, to_;
  bool strong_ = false;
  std::uint64_t epoch_ = 0;
  std::string word_hash_;
  Bytes pair_key_;
  Bytes session_info_;
};

// derive_envelope_key into `key`.
void derive_envelope_key_into(std::string_view from, std::string_view to, ByteView nonce,
                              const SealingView& view, EnvelopeKey& key) {
  thread_local ThreadPairMemo memo;
  memo.use(from, to, view);  // a failed derivation leaves it unset
  crypto::hkdf_sha256(memo.pair_key(), nonce, memo.session_info(), key.bytes);
}

}  // namespace

Bytes derive_envelope_key(std::string_view from, std::string_view to, ByteView nonce,
                          const SealingView& view) {
  EnvelopeKey key;
  derive_envelope_key_into(from, to, nonce, view, key);
  return Bytes(key.bytes.begin(), key.bytes.end());
}

EnvelopeCipherText envelope_aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext,
                                            ByteView associated_data) {
  try {
    crypto::GcmSealed sealed = crypto::aes256_gcm_encrypt(key, nonce, plaintext, associated_data);
    if (sealed.tag.size() != kEnvelopeTagSize) throw std::runtime_error("bad tag size");
    return {std::move(sealed.ciphertext), std::move(sealed.tag)};
  } catch (const std::exception&) {
    throw std::runtime_error("AES-GCM encrypt failed");
  }
}

Bytes envelope_aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext,
                               ByteView associated_data, ByteView tag) {
  std::optional<Bytes> plain;
  try {
    plain = crypto::aes256_gcm_decrypt(key, nonce, ciphertext, associated_data, tag);
  } catch (const std::exception&) {
    plain.reset();
  }
  if (!plain) throw std::runtime_error("AES-GCM decrypt failed");
  return std::move(*plain);
}

Packet seal_packet_with_view(const Packet& packet, const SealingView& view,
                             const NonceSource& nonces) {
  std::array<std::uint8_t, kEnvelopeNonceSize> nonce;
  if (nonces) {
    const Bytes given = nonces(kEnvelopeNonceSize);
    if (given.size() != nonce.size()) throw std::runtime_error("bad nonce size");
    std::copy(given.begin(), given.end(), nonce.begin());
  } else {
    random_nonce(nonce);
  }
  Packet envelope;
  envelope.version = kEnvelopePacketVersion;
  envelope.id = packet.id;
  envelope.from = packet.from;
  envelope.to = packet.to;
  envelope.timestamp = packet.timestamp;
  envelope.ttl = packet.ttl;
  envelope.hops = packet.hops;
  envelope.listen_port = packet.listen_port;
  envelope.reply_to = packet.reply_to;
  envelope.category = PacketCategory::kCrypto;
  envelope.type = kEnvelopeType;

  EnvelopeKey key;
  derive_envelope_key_into(envelope.from, envelope.to, nonce, view, key);
  // The packet text becomes the ciphertext where it lies, in a text of this
  // thread. Should sealing stop before it is encrypted, it is wiped.
  thread_local std::string seal_text;
  LentText lent_data(seal_text, kKeptSealText);
  std::string& data = lent_data.text();
  struct WipeUnlessEncrypted {
    std::string& text;
    bool is_encrypted = false;
    ~WipeUnlessEncrypted() {
      if (!is_encrypted) crypto::secure_zero(text.data(), text.size());
    }
  } wipe{data};
  append_packet_text(data, packet);
  LentText lent_aad(associated_data_of_thread(), kKeptAssociatedData);
  std::string& aad = lent_aad.text();
  append_associated_data(aad, envelope);
  std::array<std::uint8_t, kEnvelopeTagSize> tag;
  try {
    crypto::aes256_gcm_encrypt_in_place(key.bytes, nonce, writable_bytes(data), text_bytes(aad),
                                        tag);
  } catch (const std::exception&) {
    throw std::runtime_error("AES-GCM encrypt failed");
  }
  wipe.is_encrypted = true;
  append_crypto_envelope(envelope.payload, view.strong ? kLevelStrong : kLevelWeak,
                         view.strong ? view.epoch : 0, nonce, text_bytes(data), tag);
  envelope.payload_size = static_cast<std::int32_t>(envelope.payload.size());
  return envelope;
}

namespace {

std::optional<Packet> seal_checked(const CryptoState& state, const Packet& packet, bool weak,
                                   const EventSink& sink, const NonceSource& nonces) {
  if (!is_sealable_packet(packet)) return packet;
  try {
    SealingView view = weak_view();
    if (!weak) {
      state.read_peer_state(
          packet.to, [&view](const PeerCryptoState& record) { view = outbound_view(record); });
    }
    return seal_packet_with_view(packet, view, nonces);
  } catch (const std::exception& e) {
    if (sink) {
      sink("CRYPTO_SEAL_ERROR", "id=" + packet.id + " to=" + packet.to + " error=" + e.what());
    }
    return std::nullopt;
  }
}

// One try at opening `data`, the ciphertext, in place: true when it opened
// (`data` is then the packet text); false for any failure, after which
// `data` may have been wiped.
bool try_open(const Packet& envelope, ByteView nonce, std::string& data, ByteView tag,
              std::string_view aad, const SealingView& view) {
  try {
    EnvelopeKey key;
    derive_envelope_key_into(envelope.from, envelope.to, nonce, view, key);
    return crypto::aes256_gcm_decrypt_in_place(key.bytes, nonce, writable_bytes(data),
                                               text_bytes(aad), tag);
  } catch (const std::exception&) {
    return false;
  }
}

// The packet an envelope opened to, from its text, with an empty id, a
// zero timestamp and a zero listen_port taken from the envelope. Built where
// the caller's result lies: no copy or move of the record on the way.
Packet inner_packet(std::string text, const Packet& envelope) {
  Packet inner = parse_packet_in_place(std::move(text));
  if (inner.id.empty()) inner.id = envelope.id;
  if (inner.timestamp == 0) inner.timestamp = envelope.timestamp;
  if (inner.listen_port == 0) inner.listen_port = envelope.listen_port;
  return inner;
}

}  // namespace

std::optional<Packet> seal_packet(const CryptoState& state, const Packet& packet,
                                  const EventSink& sink, const NonceSource& nonces) {
  return seal_checked(state, packet, /*weak=*/false, sink, nonces);
}

std::optional<Packet> seal_packet_weak(const CryptoState& state, const Packet& packet,
                                       const EventSink& sink, const NonceSource& nonces) {
  return seal_checked(state, packet, /*weak=*/true, sink, nonces);
}

bool is_misdirected_strong_envelope(const Packet& packet, std::string_view local_id) {
  return is_crypto_envelope(packet) && is_node_id(local_id) && packet.to != local_id &&
         envelope_field_view(packet.payload, "level") == kLevelStrong;
}

OpenedEnvelope open_crypto_envelope(const CryptoState& state, const Packet& packet,
                                    std::string_view local_id, bool* opened_strong) {
  if (opened_strong != nullptr) *opened_strong = false;
  // Every way out but the opened one hands back the envelope as it came.
  const auto unopened = [&packet](bool strong_failed) {
    return OpenedEnvelope{packet, strong_failed};
  };
  if (!is_crypto_envelope(packet) || !is_node_id(packet.from) || !is_node_id(packet.to)) {
    return unopened(false);
  }
  try {
    const OpeningFields fields = opening_fields(packet.payload);
    const std::string_view level = fields.level;
    const bool passing_through = is_node_id(local_id) && packet.to != local_id;
    if (passing_through && level == kLevelStrong) return unopened(false);

    // A nonce or tag of another size opens under no key.
    std::array<std::uint8_t, kEnvelopeNonceSize> nonce;
    std::array<std::uint8_t, kEnvelopeTagSize> tag;
    if (!base::decode_base64_exact(fields.nonce, nonce) ||
        !base::decode_base64_exact(fields.tag, tag)) {
      return unopened(level == kLevelStrong);
    }
    std::string data = base::decode_base64_text(fields.ciphertext);
    LentText lent_aad(associated_data_of_thread(), kKeptAssociatedData);
    std::string& aad = lent_aad.text();
    append_associated_data(aad, packet);

    // Passing through, the pair's weak key: our own record of the sender
    // says nothing about its other pairs.
    SealingView view = weak_view();
    bool may_retry_weak = false;
    if (!passing_through) {
      state.read_peer_state(packet.from, [&](const PeerCryptoState& record) {
        view = inbound_view(record);
        may_retry_weak = record.strong || view.strong;
      });
    }
    bool is_open = try_open(packet, nonce, data, tag, aad, view);
    if (is_open && opened_strong != nullptr) *opened_strong = view.strong;
    if (!is_open && may_retry_weak) {
      // The failed try wiped the ciphertext: the weak one decodes it again.
      data = base::decode_base64_text(fields.ciphertext);
      is_open = try_open(packet, nonce, data, tag, aad, weak_view());
    }
    if (!is_open) return unopened(level == kLevelStrong);
    return OpenedEnvelope{inner_packet(std::move(data), packet), false};
  } catch (const std::exception&) {
    return unopened(false);
  }
}

std::string decrypt_fail_text(const Packet& envelope, bool strong_failed) {
  return "from=" + envelope.from + " level=" + envelope_field(envelope.payload, "level") +
         " epoch=" + envelope_field(envelope.payload, "epoch") +
         (strong_failed ? " recovery=1" : " recovery=0");
}

Packet build_ack_recovery_required(const Packet& envelope, std::string_view local_id,
                                   int listen_port, std::int64_t unix_millis) {
  Packet reply;
  reply.version = kPacketVersion;
  reply.from = is_node_id(local_id) ? std::string(local_id) : envelope.to;
  reply.to = envelope.from;
  const std::uint32_t random = crypto::random_u32() % 900000u + 100000u;
  reply.id = reply.from + "_" + std::to_string(unix_millis) + "_" + std::to_string(random);
  reply.category = std::string(PacketCategory::kControl);
  reply.type = "ACK_RECOVERY_REQUIRED";
  reply.timestamp = unix_millis / 1000;
  reply.ttl = 1;
  reply.hops = 0;
  reply.listen_port = listen_port;
  reply.payload = "weak_after_strong";
  reply.payload_size = static_cast<std::int32_t>(reply.payload.size());
  return reply;
}

}  // namespace node
