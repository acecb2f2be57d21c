// The per-peer crypto state, its file, the session key archive and the
// per-user protection of the stored secrets.

#include "node/core/crypto_state.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/encoding.h"
#include "node/core/crypto_envelope.h"
#include "node/core/identity.h"
#include "node/core/node_crypto.h"
#include "node/core/peer_directory.h"
#include "node/core/text_util.h"
#include "platform/crypto/crypto.h"
#include "platform/files/files.h"

namespace node {

namespace crypto = platform::crypto;
namespace files = platform::files;

namespace {

constexpr std::string_view kUserBoxLabel = "kiv-user-secret-v1";
constexpr std::size_t kUserKeySize = 32;

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool is_hash_text(std::string_view text) { return text.size() == 64 && is_hex_text(text); }

// A peer argument: 32 hex digits, lowercased; empty when refused.
std::string normalize_peer(std::string_view peer) {
  return is_node_id(peer) ? lowercase(peer) : std::string();
}

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::uint64_t parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return 0;
  return value;
}

bool parse_switch(std::string_view text) {
  const std::string value = lowercase(text);
  return value == "on" || value == "1" || value == "true";
}

std::string_view override_text(TopsecureOverride value) {
  switch (value) {
    case TopsecureOverride::on:
      return "on";
    case TopsecureOverride::off:
      return "off";
    case TopsecureOverride::by_default:
      break;
  }
  return "default";
}

std::string_view level_text(bool strong) { return strong ? kLevelStrong : kLevelWeak; }

// The user's own mark that a stored record shows: a top-secure override. A
// pending offer shows none: with the switch on the send path prepares one
// for every peer it writes to (strangers' made-up ids included), and the
// user's own offer keeps its record as a call of this run.
bool has_user_override(const PeerCryptoState& record) {
  return record.topsecure != TopsecureOverride::by_default;
}

void restore_invariants(PeerCryptoState& record) {
  if (record.outbound_strong && record.outbound_word_hash.empty()) record.outbound_strong = false;
  if (record.inbound_strong && record.inbound_word_hash.empty()) record.inbound_strong = false;
  if (record.outbound_strong && record.outbound_epoch == 0) record.outbound_epoch = record.epoch;
  if (record.inbound_strong && record.inbound_epoch == 0) record.inbound_epoch = record.epoch;
  record.strong = record.outbound_strong || record.inbound_strong;
}

}  // namespace

// ---- UserSecretBox ----

UserSecretBox::UserSecretBox(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

UserSecretBox::~UserSecretBox() {
  platform::MutexLock lock(mutex_);
  crypto::secure_zero(key_.data(), key_.size());
}

const std::vector<std::uint8_t>& UserSecretBox::key_locked() const {
  if (key_.empty()) key_ = load_or_create_key();
  return key_;
}

std::vector<std::uint8_t> UserSecretBox::load_or_create_key() const {
  const std::string path = key_file_.string();
  std::string error;
  if (std::optional<std::string> text = files::read_file(path, &error)) {
    std::optional<std::vector<std::uint8_t>> key = base::from_hex(trim(*text));
    if (!key || key->size() != kUserKeySize) throw std::runtime_error("user key file is damaged");
    return std::move(*key);
  }
  const std::filesystem::path folder = key_file_.parent_path();
  if (!folder.empty()) {
    const bool existed = files::is_directory(folder.string());
    if (!files::make_directories(folder.string(), &error)) {
      throw std::runtime_error("cannot create user key folder: " + error);
    }
    if (!existed) (void)files::set_mode(folder.string(), 0700);
  }
  std::vector<std::uint8_t> key = crypto::random_bytes(kUserKeySize);
  const std::string fresh = path + ".new" + base::to_hex(crypto::random_bytes(4));
  if (!files::write_file(fresh, base::to_hex(key), &error, 0600)) {
    throw std::runtime_error("cannot write user key file: " + error);
  }
  // Two processes may race to make the key; the first one placed wins.
  if (!files::move_no_replace(fresh, path, &error)) {
    files::remove_file(fresh);
    crypto::secure_zero(key.data(), key.size());
    std::optional<std::string> text = files::read_file(path, &error);
    std::optional<std::vector<std::uint8_t>> placed =
        text ? base::from_hex(trim(*text)) : std::nullopt;
    if (!placed || placed->size() != kUserKeySize) {
      throw std::runtime_error("cannot read user key file: " + error);
    }
    return std::move(*placed);
  }
  return key;
}

std::string UserSecretBox::protect(std::string_view plain) const {
  if (plain.empty()) return {};
  const Bytes nonce = crypto::random_bytes(crypto::kGcmNonceSize);
  crypto::GcmSealed sealed;
  {
    platform::MutexLock lock(mutex_);
    sealed = crypto::aes256_gcm_encrypt(key_locked(), nonce, crypto::as_bytes(plain),
                                        crypto::as_bytes(kUserBoxLabel));
  }
  Bytes out = nonce;
  out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
  return base::encode_base64(out);
}

std::optional<std::string> UserSecretBox::unprotect(std::string_view stored) const {
  if (stored.empty()) return std::string();
  const Bytes raw = base::decode_base64(stored);
  if (raw.size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return std::nullopt;
  const ByteView all(raw);
  const ByteView nonce = all.first(crypto::kGcmNonceSize);
  const ByteView tag = all.last(crypto::kGcmTagSize);
  const ByteView body =
      all.subspan(crypto::kGcmNonceSize, raw.size() - crypto::kGcmNonceSize - crypto::kGcmTagSize);
  std::optional<Bytes> plain;
  try {
    platform::MutexLock lock(mutex_);
    plain =
        crypto::aes256_gcm_decrypt(key_locked(), nonce, body, crypto::as_bytes(kUserBoxLabel), tag);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

std::filesystem::path default_user_key_path() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / kUserKeyProgramFolder / kUserKeyFileName;
}

// ---- File text ----

std::string serialize_crypto_state_header(bool global_topsecure) {
  return global_topsecure ? "version=2\nglobal_topsecure=on\n"
                          : "version=2\nglobal_topsecure=off\n";
}

std::string serialize_crypto_state(bool global_topsecure,
                                   const std::vector<PeerCryptoState>& records,
                                   const std::function<std::string(std::string_view)>& protect) {
  std::string text = serialize_crypto_state_header(global_topsecure);
  for (const PeerCryptoState& r : records) text += serialize_crypto_record(r, protect);
  return text;
}

std::string serialize_crypto_record(const PeerCryptoState& r,
                                    const std::function<std::string(std::string_view)>& protect) {
  std::string text;
  text += "peer " + r.peer;
  text += " topsecure=" + std::string(override_text(r.topsecure));
  text += " epoch=" + std::to_string(r.epoch);
  text += " outbound_epoch=" + std::to_string(r.outbound_epoch);
  text += " inbound_epoch=" + std::to_string(r.inbound_epoch);
  text += " blocked_until=" + std::to_string(r.blocked_until);
  text += std::string(" strong=") + (r.strong ? "on" : "off");
  text += " outbound_level=" + std::string(level_text(r.outbound_strong));
  text += " inbound_level=" + std::string(level_text(r.inbound_strong));
  text += " word_hash=" + protect(r.word_hash);
  text += " outbound_word_hash=" + protect(r.outbound_word_hash);
  text += " inbound_word_hash=" + protect(r.inbound_word_hash);
  text += " pending_word_hash=" + protect(r.pending_word_hash);
  text += " local_nonce=" + r.local_nonce;
  text += " remote_nonce=" + r.remote_nonce;
  text += " inbound_offer_hash=" + protect(r.inbound_offer_hash);
  text += " inbound_offer_nonce=" + r.inbound_offer_nonce;
  text += "\n";
  return text;
}

CryptoStateFile parse_crypto_state(
    std::string_view text,
    const std::function<std::optional<std::string>(std::string_view)>& unprotect) {
  // A value of exactly 64 hex digits was written plain by an older file.
  const auto secret = [&](std::string_view value) -> std::string {
    if (is_hash_text(value)) return std::string(value);
    std::optional<std::string> plain = unprotect(value);
    return plain ? *plain : std::string();
  };
  CryptoStateFile file;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    constexpr std::string_view kGlobal = "global_topsecure=";
    if (line.size() > 16 && line.substr(0, kGlobal.size()) == kGlobal) {
      file.global_topsecure = parse_switch(line.substr(kGlobal.size()));
      continue;
    }
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
      std::size_t stop = at;
      while (stop < line.size() && !std::isspace(static_cast<unsigned char>(line[stop]))) ++stop;
      if (stop > at) words.push_back(line.substr(at, stop - at));
      at = stop;
    }
    if (words.size() < 2 || words[0] != "peer") continue;
    PeerCryptoState record;
    record.peer = lowercase(words[1]);
    if (!is_node_id(record.peer)) continue;
    for (std::size_t i = 2; i < words.size(); ++i) {
      const std::size_t eq = words[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = words[i].substr(0, eq);
      const std::string_view value = words[i].substr(eq + 1);
      if (key == "topsecure") {
        const std::string v = lowercase(value);
        if (v == "on" || v == "1" || v == "true") record.topsecure = TopsecureOverride::on;
        if (v == "off" || v == "0" || v == "false") record.topsecure = TopsecureOverride::off;
        if (v == "default") record.topsecure = TopsecureOverride::by_default;
      } else if (key == "epoch") {
        record.epoch = parse_u64(value);
      } else if (key == "outbound_epoch") {
        record.outbound_epoch = parse_u64(value);
      } else if (key == "inbound_epoch") {
        record.inbound_epoch = parse_u64(value);
      } else if (key == "blocked_until") {
        record.blocked_until = parse_u64(value);
      } else if (key == "strong") {
        record.strong = parse_switch(value);
      } else if (key == "outbound_level") {
        record.outbound_strong = lowercase(value) == kLevelStrong;
      } else if (key == "inbound_level") {
        record.inbound_strong = lowercase(value) == kLevelStrong;
      } else if (key == "word_hash") {
        record.word_hash = secret(value);
      } else if (key == "outbound_word_hash") {
        record.outbound_word_hash = secret(value);
      } else if (key == "inbound_word_hash") {
        record.inbound_word_hash = secret(value);
      } else if (key == "pending_word_hash") {
        record.pending_word_hash = secret(value);
      } else if (key == "local_nonce") {
        record.local_nonce = lowercase(value);
      } else if (key == "remote_nonce") {
        record.remote_nonce = lowercase(value);
      } else if (key == "inbound_offer_hash") {
        record.inbound_offer_hash = lowercase(secret(value));
      } else if (key == "inbound_offer_nonce") {
        record.inbound_offer_nonce = lowercase(value);
      }
    }
    restore_invariants(record);
    file.records.push_back(std::move(record));
  }
  return file;
}

// ---- PacketRecordGate ----

PacketRecordGate::PacketRecordGate(const PeerDirectory* directory) : directory_(directory) {}

bool PacketRecordGate::is_peer_in_use(std::string_view peer) const {
  return directory_ != nullptr && directory_->is_in_use(peer);
}

void PacketRecordGate::refuse_locked(std::string_view peer, std::size_t held) {
  ++pending_.refused;
  pending_.held = held;
  pending_.peer = std::string(peer);
}

bool PacketRecordGate::check_locked(std::string_view source, std::string_view peer,
                                    std::size_t held, std::int64_t now) {
  auto it = minutes_.find(source);
  // A clock set back lets the minute start again rather than hold the gate shut.
  if (it != minutes_.end() &&
      (now < it->second.started_at || now - it->second.started_at >= kPacketRecordWindowSeconds)) {
    it->second = Minute{now, 0};
  }
  if (it == minutes_.end() || it->second.admitted < kPacketRecordsPerMinute) return true;
  refuse_locked(peer, held);
  return false;
}

bool PacketRecordGate::has_room(std::string_view source, std::string_view peer, std::size_t held,
                                std::int64_t now) {
  if (is_peer_in_use(peer)) return true;
  platform::MutexLock lock(mutex_);
  return check_locked(source, peer, held, now);
}

bool PacketRecordGate::admit(std::string_view source, std::string_view peer, std::size_t held,
                             std::int64_t now) {
  if (is_peer_in_use(peer)) return true;
  platform::MutexLock lock(mutex_);
  if (!check_locked(source, peer, held, now)) return false;
  auto it = minutes_.find(source);
  if (it == minutes_.end()) {
    if (minutes_.size() >= kMaxPacketRecordSources) {
      std::erase_if(minutes_, [now](const auto& entry) {
        return now < entry.second.started_at ||
               now - entry.second.started_at >= kPacketRecordWindowSeconds;
      });
    }
    if (minutes_.size() >= kMaxPacketRecordSources) {
      minutes_.erase(std::min_element(
          minutes_.begin(), minutes_.end(),
          [](const auto& a, const auto& b) { return a.second.started_at < b.second.started_at; }));
    }
    it = minutes_.emplace(std::string(source), Minute{now, 0}).first;
  }
  ++it->second.admitted;
  return true;
}

void PacketRecordGate::note_full(std::string_view peer, std::size_t held) {
  platform::MutexLock lock(mutex_);
  refuse_locked(peer, held);
}

PacketRecordGate::Report PacketRecordGate::take_report(std::int64_t now) {
  platform::MutexLock lock(mutex_);
  const bool due =
      !has_reported_ || now < reported_at_ || now - reported_at_ >= kPacketRecordWindowSeconds;
  if (pending_.refused == 0 || !due) return {};
  has_reported_ = true;
  reported_at_ = now;
  return std::exchange(pending_, Report{});
}

// ---- CryptoState ----

std::size_t CryptoState::PeerHash::operator()(std::string_view peer) const {
  return std::hash<std::string_view>{}(peer);
}

CryptoState::CryptoState(CryptoStateOptions options)
    : node_dir_(std::move(options.node_dir)),
      box_(options.user_key_path.empty() ? default_user_key_path()
                                         : std::move(options.user_key_path)),
      clock_(std::move(options.clock)),
      batch_delay_(options.batch_delay) {
  load_crypto_state();
}

CryptoState::~CryptoState() {
  close();
  (void)flush();  // what a failed last batch left
}

void CryptoState::close() {
  {
    platform::MutexLock lock(mutex_);
    is_closing_ = true;
  }
  batch_wake_.notify_all();
  batch_writer_.wait();
}

std::filesystem::path CryptoState::state_path() const { return node_dir_ / kCryptoStateFileName; }

std::int64_t CryptoState::now() const { return clock_ ? clock_() : system_unix_seconds(); }

void CryptoState::load_crypto_state() {
  // No write runs meanwhile: the file read is the state.
  platform::MutexLock writing(write_mutex_);
  platform::MutexLock archiving(archive_mutex_);
  platform::MutexLock lock(mutex_);
  remove_archives(std::exchange(gone_, {}));
  slots_.clear();
  first_of_.clear();
  has_second_records_ = false;
  has_unarchived_ = false;
  unused_.clear();
  global_topsecure_ = false;
  written_ = ++changes_;
  std::optional<std::string> text = files::read_file(state_path().string());
  if (!text) return;
  CryptoStateFile file =
      parse_crypto_state(*text, [this](std::string_view v) { return box_.unprotect(v); });
  global_topsecure_ = file.global_topsecure;
  for (PeerCryptoState& record : file.records) {
    archive_session_key(record);
    Slot& slot = append_locked(std::move(record));
    slot.archived = slot.revision;
    slot.by_user = has_user_override(slot.record);
  }
  written_ = changes_;
  track_unused_locked();
}

void CryptoState::track_unused_locked() {
  // Who made a stored record is not stored: each counts as a source of its
  // own, in file order (oldest first), so a source that made several
  // records in this run gives way before any of them.
  unused_.clear();
  for (const Slot& slot : slots_) {
    if (!has_user_override(slot.record)) {
      unused_.add("stored " + slot.record.peer, slot.record.peer);
    }
  }
}

CryptoState::Change CryptoState::note_state_change_locked() { return Change{++changes_, true}; }

CryptoState::Change CryptoState::note_change_locked(Slot& slot, const PacketRecordGate* gate) {
  slot.revision = ++changes_;
  slot.line.reset();
  const std::string& peer = slot.record.peer;
  slot.waits = gate != nullptr && unused_.contains(peer) && !gate->is_peer_in_use(peer);
  return Change{slot.revision, !slot.waits};
}

bool CryptoState::commit(Change change) {
  if (change.is_written_now || !ensure_batch_writer()) {
    return write_through(change.number, /*by_batch=*/false);
  }
  return true;
}

bool CryptoState::flush() {
  std::uint64_t wanted = 0;
  {
    platform::MutexLock lock(mutex_);
    wanted = changes_;
  }
  return write_through(wanted, /*by_batch=*/true);
}

bool CryptoState::ensure_batch_writer() {
  {
    platform::MutexLock lock(mutex_);
    if (is_batch_writer_running_) return true;
    if (is_closing_) return false;
    is_batch_writer_running_ = true;
  }
  try {
    batch_writer_.run([this] { run_batch_writer(); });
    return true;
  } catch (const std::exception&) {
    platform::MutexLock lock(mutex_);
    is_batch_writer_running_ = false;
    return false;
  }
}

void CryptoState::run_batch_writer() {
  for (;;) {
    std::uint64_t wanted = 0;
    {
      platform::MutexLock lock(mutex_);
      batch_wake_.wait_for(lock.native(), batch_delay_,
                           [this]() REQUIRES(mutex_) { return is_closing_; });
      wanted = changes_;
    }
    const bool ok = write_through(wanted, /*by_batch=*/true);
    platform::MutexLock lock(mutex_);
    // At close it ends once a write took every change, those made while
    // its last write ran included (what a failed one left is the owner's);
    // else a failed write is tried again after another delay.
    const bool is_done = is_closing_
                             ? !ok || written_ == changes_
                             : ok && written_ == changes_ && gone_.empty() && !has_unarchived_;
    if (is_done) {
      is_batch_writer_running_ = false;
      return;
    }
  }
}

namespace {

// Whether a record's session key goes to the archive.
bool has_session_key(const PeerCryptoState& record) {
  return record.inbound_strong && is_node_id(record.peer) && record.inbound_word_hash.size() == 64;
}

}  // namespace

void CryptoState::archive_if_held(const PeerCryptoState& record) {
  // A record that gave way has its folder removed under the same lock, so
  // no archive file outlives its record.
  platform::MutexLock archiving(archive_mutex_);
  {
    platform::MutexLock lock(mutex_);
    if (find_locked(record.peer) == nullptr) return;
  }
  archive_session_key(record);
}

void CryptoState::remove_gone_archives() {
  platform::MutexLock archiving(archive_mutex_);
  std::vector<std::string> gone;
  {
    platform::MutexLock lock(mutex_);
    if (gone_.empty()) return;
    for (std::string& peer : gone_) {
      if (find_locked(peer) == nullptr) gone.push_back(std::move(peer));
    }
    gone_.clear();
  }
  remove_archives(gone);
}

bool CryptoState::archive_changed(bool by_batch) {
  struct Changed {
    std::uint64_t revision = 0;
    PeerCryptoState record;
  };
  std::vector<Changed> changed;
  bool left = false;
  {
    platform::MutexLock lock(mutex_);
    for (Slot& slot : slots_) {
      if (slot.archived == slot.revision) continue;
      if (!has_session_key(slot.record)) {
        slot.archived = slot.revision;
      } else if (by_batch || !slot.waits) {
        changed.push_back(Changed{slot.revision, slot.record});
      } else {
        left = true;
      }
    }
    if (by_batch) {
      has_unarchived_ = false;
    } else if (left) {
      has_unarchived_ = true;
    }
  }
  std::size_t done = 0;
  bool ok = true;
  try {
    for (; done < changed.size(); ++done) archive_if_held(changed[done].record);
  } catch (const std::exception&) {
    ok = false;
  }
  {
    platform::MutexLock lock(mutex_);
    for (std::size_t i = 0; i < done; ++i) {
      if (Slot* slot = find_revision_locked(changed[i].record.peer, changed[i].revision)) {
        slot->archived = changed[i].revision;
      }
    }
    if (!ok && by_batch) has_unarchived_ = true;
  }
  if (left) (void)ensure_batch_writer();
  return ok;
}

bool CryptoState::write_through(std::uint64_t wanted, bool by_batch) {
  // Each file of the archive is written durably, so this runs before the
  // writers' turn: a write of a record in use does not wait for the keys of
  // a batch of strangers.
  if (!archive_changed(by_batch)) return false;
  remove_gone_archives();
  platform::MutexLock writing(write_mutex_);
  struct Fresh {
    std::size_t position = 0;
    std::uint64_t revision = 0;
    PeerCryptoState record;
  };
  std::vector<Fresh> fresh;
  std::uint64_t version = 0;
  bool topsecure = false;
  bool is_archive_behind = false;
  {
    platform::MutexLock lock(mutex_);
    if (written_ >= wanted) return true;
    version = changes_;
    topsecure = global_topsecure_;
    lines_.clear();
    lines_.reserve(slots_.size());
    for (const Slot& slot : slots_) {
      if (!slot.line) fresh.push_back(Fresh{lines_.size(), slot.revision, slot.record});
      lines_.push_back(slot.line);
      // Changed since the archive step, or left to the batch: the file may
      // name a key a moment before the archive holds it.
      if (slot.archived != slot.revision && has_session_key(slot.record)) {
        is_archive_behind = true;
      }
    }
    if (is_archive_behind) has_unarchived_ = true;
  }
  bool ok = true;
  std::size_t made = 0;
  try {
    for (; made < fresh.size(); ++made) {
      std::string line = serialize_crypto_record(
          fresh[made].record, [this](std::string_view v) { return box_.protect(v); });
      line.shrink_to_fit();
      lines_[fresh[made].position] = std::make_shared<const std::string>(std::move(line));
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    const std::string path = state_path().string();
    const std::string temp = path + ".tmp";
    // A temporary file a crash left is stale; the writer makes it anew.
    (void)files::remove_file(temp);
    std::optional<files::DurableWriter> writer =
        files::DurableWriter::create(path, temp, nullptr, 0600);
    constexpr std::size_t kPiece = 64 * 1024;
    buffer_ = serialize_crypto_state_header(topsecure);
    ok = writer.has_value();
    for (std::size_t i = 0; ok && i < lines_.size(); ++i) {
      buffer_ += *lines_[i];
      if (buffer_.size() >= kPiece) {
        ok = writer->write(buffer_);
        buffer_.clear();
      }
    }
    ok = ok && writer->write(buffer_) && writer->commit();
    buffer_.clear();
  }
  bool is_written = false;
  {
    platform::MutexLock lock(mutex_);
    // Each line made is kept by its record while the record stays as it was.
    for (std::size_t i = 0; i < made; ++i) {
      Slot* slot = find_revision_locked(fresh[i].record.peer, fresh[i].revision);
      if (slot != nullptr && !slot->line) slot->line = lines_[fresh[i].position];
    }
    lines_.clear();
    if (ok && version > written_) written_ = version;
    is_written = ok && written_ >= wanted;
  }
  if (is_archive_behind && !by_batch) (void)ensure_batch_writer();
  return is_written;
}

void CryptoState::archive_session_key(const PeerCryptoState& record) const {
  if (!record.inbound_strong || !is_node_id(record.peer) || record.inbound_word_hash.size() != 64) {
    return;
  }
  const std::string content =
      std::to_string(record.inbound_epoch) + "\n" + record.inbound_word_hash + "\n";
  const std::filesystem::path folder = node_dir_ / kSessionKeyFolder / record.peer;
  const std::filesystem::path file = folder / (sha256(content) + ".key");
  std::error_code ec;
  const bool present = std::filesystem::exists(file, ec);
  if (ec) throw std::filesystem::filesystem_error("exists", file, ec);
  if (present) return;
  create_directories_or_throw(folder);
  if (!files::durable_replace(file.string(), box_.protect(content), nullptr, 0600)) {
    throw std::runtime_error("STORE key archive failed");
  }
}

void CryptoState::remove_archives(const std::vector<std::string>& peers) const {
  for (const std::string& peer : peers) {
    std::error_code ignored;
    std::filesystem::remove_all(node_dir_ / kSessionKeyFolder / peer, ignored);
  }
}

const CryptoState::Slot* CryptoState::find_locked(std::string_view peer) const {
  const auto found = first_of_.find(peer);
  return found == first_of_.end() ? nullptr : &*found->second;
}

CryptoState::Slot* CryptoState::find_locked(std::string_view peer) {
  return const_cast<Slot*>(std::as_const(*this).find_locked(peer));
}

CryptoState::Slot* CryptoState::find_revision_locked(std::string_view peer,
                                                     std::uint64_t revision) {
  Slot* first = find_locked(peer);
  if (first == nullptr || first->revision == revision) return first;
  if (!has_second_records_) return nullptr;
  for (Slot& slot : slots_) {
    if (slot.revision == revision && slot.record.peer == peer) return &slot;
  }
  return nullptr;
}

CryptoState::Slot& CryptoState::append_locked(PeerCryptoState record) {
  Slot slot;
  slot.record = std::move(record);
  slot.revision = ++changes_;
  slots_.push_back(std::move(slot));
  const Slots::iterator added = std::prev(slots_.end());
  if (!first_of_.emplace(added->record.peer, added).second) has_second_records_ = true;
  return *added;
}

void CryptoState::remove_peer_locked(const std::string& peer) {
  (void)unused_.remove(peer);
  if (const auto found = first_of_.find(peer); found != first_of_.end()) {
    slots_.erase(found->second);
    first_of_.erase(found);
  }
  if (has_second_records_) {
    std::erase_if(slots_, [&](const Slot& slot) { return slot.record.peer == peer; });
  }
  ++changes_;
  gone_.push_back(peer);
}

std::optional<std::string> CryptoState::next_to_give_way_locked(const PacketRecordGate& gate) {
  while (std::optional<std::string> peer = unused_.next_to_give_way()) {
    const Slot* slot = find_locked(*peer);
    if (slot != nullptr && !has_user_override(slot->record) && !gate.is_peer_in_use(*peer)) {
      return peer;
    }
    // In use (or gone): it stays, and is not asked about again.
    (void)unused_.remove(*peer);
  }
  return std::nullopt;
}

CryptoState::Slot* CryptoState::find_or_admit_locked(const std::string& peer,
                                                     PacketRecordGate* gate,
                                                     std::string_view source) {
  if (Slot* slot = find_locked(peer)) {
    if (gate == nullptr) {
      (void)unused_.remove(peer);
      slot->by_user = true;
    }
    return slot;
  }
  if (gate != nullptr) {
    std::optional<std::string> gives_way;
    if (slots_.size() >= kMaxPacketRecords) {
      gives_way = next_to_give_way_locked(*gate);
      if (!gives_way) {
        gate->note_full(peer, slots_.size());
        return nullptr;
      }
    }
    if (!gate->admit(source, peer, slots_.size(), now())) return nullptr;
    if (gives_way) remove_peer_locked(*gives_way);
    if (!gate->is_peer_in_use(peer)) unused_.add(source, peer);
  }
  PeerCryptoState fresh;
  fresh.peer = peer;
  Slot& added = append_locked(std::move(fresh));
  added.by_user = gate == nullptr;
  return &added;
}

CryptoState::Slot& CryptoState::find_or_add_locked(const std::string& peer) {
  return *find_or_admit_locked(peer, nullptr, {});
}

bool CryptoState::admits_record(std::string_view peer, PacketRecordGate& gate,
                                std::string_view source) {
  const std::string id = lowercase(peer);
  platform::MutexLock lock(mutex_);
  if (find_locked(id) != nullptr) return true;
  if (slots_.size() >= kMaxPacketRecords && !next_to_give_way_locked(gate)) {
    gate.note_full(id, slots_.size());
    return false;
  }
  return gate.has_room(source, id, slots_.size(), now());
}

std::size_t CryptoState::unused_record_count() const {
  platform::MutexLock lock(mutex_);
  return unused_.size();
}

bool CryptoState::is_user_record(std::string_view peer) const {
  const std::string id = lowercase(peer);
  platform::MutexLock lock(mutex_);
  const Slot* slot = find_locked(id);
  return slot != nullptr && slot->by_user;
}

bool CryptoState::get_global_topsecure() const {
  platform::MutexLock lock(mutex_);
  return global_topsecure_;
}

bool CryptoState::set_global_topsecure(bool on) {
  Change change;
  {
    platform::MutexLock lock(mutex_);
    global_topsecure_ = on;
    change = note_state_change_locked();
  }
  return commit(change);
}

bool CryptoState::is_peer_topsecure(std::string_view) const { return get_global_topsecure(); }

PeerCryptoState CryptoState::get_peer_state(std::string_view peer) const {
  const std::string id = lowercase(peer);
  platform::MutexLock lock(mutex_);
  if (const Slot* slot = find_locked(id)) return slot->record;
  PeerCryptoState fresh;
  fresh.peer = id;
  return fresh;
}

void CryptoState::read_peer_state(std::string_view peer,
                                  const std::function<void(const PeerCryptoState&)>& read) const {
  // Records are named by lowercase hex digits, so a name without capitals
  // is looked up as it stands (the envelope path, per packet).
  const bool has_capitals =
      std::any_of(peer.begin(), peer.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const std::string lowered = has_capitals ? lowercase(peer) : std::string();
  static const PeerCryptoState kUnknown;
  platform::MutexLock lock(mutex_);
  const Slot* slot = find_locked(has_capitals ? lowered : peer);
  read(slot != nullptr ? slot->record : kUnknown);
}

std::vector<PeerCryptoState> CryptoState::snapshot_peers() const {
  platform::MutexLock lock(mutex_);
  std::vector<PeerCryptoState> records;
  records.reserve(slots_.size());
  for (const Slot& slot : slots_) records.push_back(slot.record);
  return records;
}

bool CryptoState::set_peer_topsecure(std::string_view peer, TopsecureOverride value) {
  const std::string id = normalize_peer(peer);
  if (id.empty()) return false;
  Change change;
  {
    platform::MutexLock lock(mutex_);
    Slot& slot = find_or_add_locked(id);
    slot.record.topsecure = value;
    change = note_change_locked(slot, nullptr);
  }
  return commit(change);
}

bool CryptoState::prepare_strong_offer(std::string_view peer, std::string_view word,
                                       std::string_view local_id) {
  const std::string id = normalize_peer(peer);
  if (id.empty() || word.empty()) return false;
  const std::string local = lowercase(local_id.empty() ? read_identity(node_dir_) : local_id);
  Change change;
  {
    platform::MutexLock lock(mutex_);
    Slot& slot = find_or_add_locked(id);
    if (!is_node_id(local)) return false;
    PeerCryptoState& record = slot.record;
    record.pending_word_hash = secret_offer_hash(word, local, id);
    record.local_nonce.clear();
    record.remote_nonce.clear();
    change = note_change_locked(slot, nullptr);
  }
  return commit(change);
}

bool CryptoState::set_shared_word(std::string_view peer, std::string_view word,
                                  PacketRecordGate* gate, std::string_view source) {
  const std::string id = normalize_peer(peer);
  if (id.empty() || word.empty()) return false;
  const std::string hash = shared_word_hash(word);
  Change change;
  {
    platform::MutexLock lock(mutex_);
    Slot* found = find_or_admit_locked(id, gate, source);
    if (found == nullptr) return false;
    PeerCryptoState& r = found->record;
    if (r.epoch == 1 && r.outbound_epoch == 1 && r.inbound_epoch == 1 && r.outbound_strong &&
        r.inbound_strong && r.outbound_word_hash == hash && r.inbound_word_hash == hash) {
      return true;
    }
    r.word_hash = r.outbound_word_hash = r.inbound_word_hash = hash;
    r.epoch = r.outbound_epoch = r.inbound_epoch = 1;
    r.strong = r.outbound_strong = r.inbound_strong = true;
    r.pending_word_hash.clear();
    r.local_nonce.clear();
    r.remote_nonce.clear();
    r.inbound_offer_hash.clear();
    r.inbound_offer_nonce.clear();
    r.blocked_until = 0;
    change = note_change_locked(*found, gate);
  }
  return commit(change);
}

bool CryptoState::block_peer(std::string_view peer, std::uint64_t seconds, PacketRecordGate* gate,
                             std::string_view source) {
  const std::string id = normalize_peer(peer);
  if (id.empty() || seconds == 0) return false;
  const std::int64_t signed_now = now();
  const std::uint64_t current = signed_now > 0 ? static_cast<std::uint64_t>(signed_now) : 0;
  if (seconds > std::numeric_limits<std::uint64_t>::max() - current) return false;
  const std::uint64_t until = current + seconds;
  if (until <= current) return false;
  Change change;
  {
    platform::MutexLock lock(mutex_);
    Slot* slot = find_or_admit_locked(id, gate, source);
    if (slot == nullptr) return false;
    slot->record.blocked_until = until;
    change = note_change_locked(*slot, gate);
  }
  return commit(change);
}

bool CryptoState::update_peer(std::string_view peer,
                              const std::function<bool(PeerCryptoState&)>& change,
                              PacketRecordGate* gate, std::string_view source) {
  const std::string id = normalize_peer(peer);
  if (id.empty()) return false;
  Change noted;
  {
    platform::MutexLock lock(mutex_);
    Slot* slot = find_or_admit_locked(id, gate, source);
    if (slot == nullptr || !change(slot->record)) return false;
    noted = note_change_locked(*slot, gate);
  }
  return commit(noted);
}

namespace {

// Hex text of even length from 32 to 128: a nonce of the offer exchange.
bool is_offer_nonce(std::string_view text) {
  return text.size() >= 32 && text.size() <= 128 && text.size() % 2 == 0 && is_hex_text(text);
}

bool is_blocked_now(const PeerCryptoState& record, std::int64_t now) {
  return now < 0 || static_cast<std::uint64_t>(now) < record.blocked_until;
}

}  // namespace

CryptoState::OfferStep CryptoState::accept_offer(std::string_view peer, std::string_view offer,
                                                 std::string_view local_id, PacketRecordGate* gate,
                                                 std::string_view source) {
  OfferStep step;
  const std::string id = lowercase(peer);
  const std::string local = lowercase(local_id);
  const std::string hash = lowercase(offer);
  if (!is_node_id(id) || !is_node_id(local) || !is_hash_text(hash)) return step;
  const std::int64_t current = now();
  Change change;
  {
    platform::MutexLock lock(mutex_);
    Slot* found = find_or_admit_locked(id, gate, source);
    if (found == nullptr) return step;
    PeerCryptoState& record = found->record;
    const bool repeated =
        record.inbound_offer_hash == hash && is_offer_nonce(record.inbound_offer_nonce);
    if (repeated) {
      step.nonce = record.inbound_offer_nonce;
    } else {
      try {
        step.nonce = base::to_hex(random_bytes(16));
      } catch (const std::exception&) {
        throw std::runtime_error("cannot generate crypto nonce");
      }
    }
    if (is_blocked_now(record, current)) {
      change = note_change_locked(*found, gate);
    } else if (repeated) {
      step.ok = true;
      return step;
    } else {
      const std::string secret = secret_accept_hash(hash, id, local, step.nonce);
      // Our own offer to the peer may be crossing this one: the inbound secret
      // must not drop it, or its accept would be completed against another offer.
      PeerCryptoState own_offer = record;
      step.applied = apply_peer_secret(record, secret, /*outbound=*/false, /*inbound=*/true);
      record.pending_word_hash = std::move(own_offer.pending_word_hash);
      record.local_nonce = std::move(own_offer.local_nonce);
      record.remote_nonce = std::move(own_offer.remote_nonce);
      record.inbound_offer_hash = hash;
      record.inbound_offer_nonce = step.nonce;
      change = note_change_locked(*found, gate);
    }
  }
  step.ok = commit(change);
  return step;
}

CryptoState::OfferStep CryptoState::complete_offer(std::string_view peer, std::string_view nonce,
                                                   std::string_view local_id) {
  OfferStep step;
  const std::string id = lowercase(peer);
  const std::string local = lowercase(local_id);
  const std::string value = lowercase(nonce);
  if (!is_node_id(id) || !is_node_id(local) || !is_offer_nonce(value)) return step;
  const std::int64_t current = now();
  Change change;
  {
    platform::MutexLock lock(mutex_);
    Slot* found = find_locked(id);
    if (found == nullptr || found->record.pending_word_hash.empty()) return step;
    PeerCryptoState& record = found->record;
    if (is_blocked_now(record, current)) {
      record.pending_word_hash.clear();
      record.remote_nonce = value;
    } else {
      const std::string secret = secret_accept_hash(record.pending_word_hash, local, id, value);
      record.remote_nonce = value;
      step.applied = apply_peer_secret(record, secret, /*outbound=*/true, /*inbound=*/false);
    }
    // The peer answered: its record is written at once.
    change = note_change_locked(*found, nullptr);
  }
  step.ok = commit(change);
  return step;
}

std::string CryptoState::describe_peer(std::string_view peer) const {
  const std::string id = lowercase(peer);
  platform::MutexLock lock(mutex_);
  PeerCryptoState fresh;
  const Slot* found = find_locked(id);
  const PeerCryptoState& r = found != nullptr ? found->record : fresh;
  std::string line = "crypto peer=" + id;
  line += std::string(" topsecure=") + (global_topsecure_ ? "on" : "off");
  line += " override=" + std::string(override_text(r.topsecure));
  line += " epoch=" + std::to_string(r.epoch);
  line += " outbound_epoch=" + std::to_string(r.outbound_epoch);
  line += " inbound_epoch=" + std::to_string(r.inbound_epoch);
  line += std::string(" strong=") + (r.strong ? "yes" : "no");
  line += " outbound_level=" + std::string(level_text(r.outbound_strong));
  line += " inbound_level=" + std::string(level_text(r.inbound_strong));
  line += std::string(" pending=") + (r.pending_word_hash.empty() ? "no" : "yes");
  line += " blocked_until=" + std::to_string(r.blocked_until);
  return line;
}

namespace {

// The states of node directories, kept to the end of the process.
struct SharedStates {
  platform::Mutex mutex;
  std::map<std::filesystem::path, std::unique_ptr<CryptoState>> states GUARDED_BY(mutex);
};

SharedStates& shared_states() {
  static SharedStates* shared = new SharedStates();
  return *shared;
}

// At exit: each batch writer writes what waits, on its own thread, and ends.
void close_shared_states() {
  std::vector<CryptoState*> states;
  {
    SharedStates& shared = shared_states();
    platform::MutexLock lock(shared.mutex);
    for (auto& entry : shared.states) states.push_back(entry.second.get());
  }
  for (CryptoState* state : states) state->close();
}

}  // namespace

CryptoState& get_crypto_state(const std::filesystem::path& node_dir) {
  // The crypto library registers its own clean-up at exit when it is first
  // used, and the last batch needs it: ours is registered after it, so it
  // runs before.
  static const bool kClosedAtExit =
      ((void)sha256(std::string_view()), std::atexit(close_shared_states) == 0);
  (void)kClosedAtExit;
  const std::filesystem::path key = std::filesystem::absolute(node_dir).lexically_normal();
  SharedStates& shared = shared_states();
  platform::MutexLock lock(shared.mutex);
  auto it = shared.states.find(key);
  if (it == shared.states.end()) {
    it = shared.states.emplace(key, std::make_unique<CryptoState>(CryptoStateOptions{key, {}, {}}))
             .first;
  }
  return *it->second;
}

// ---- Secrets ----

bool apply_peer_secret(PeerCryptoState& r, std::string_view secret, bool outbound, bool inbound) {
  if (secret.empty()) return false;
  const std::string& current = outbound ? r.outbound_word_hash : r.inbound_word_hash;
  if (current.empty() || current != secret) {
    r.word_hash = std::string(secret);
    ++r.epoch;
    if (outbound) ++r.outbound_epoch;
    if (inbound) ++r.inbound_epoch;
  }
  if (outbound) r.outbound_word_hash = std::string(secret);
  if (inbound) r.inbound_word_hash = std::string(secret);
  r.strong = true;
  if (outbound) r.outbound_strong = true;
  if (inbound) r.inbound_strong = true;
  r.pending_word_hash.clear();
  r.local_nonce.clear();
  r.remote_nonce.clear();
  return true;
}

std::string shared_word_hash(std::string_view word) {
  std::string input(kSharedWordLabel);
  input.push_back('\0');
  input.append(word);
  return sha256(input);
}

std::string secret_accept_hash(std::string_view offer, std::string_view offerer_id,
                               std::string_view accepter_id, std::string_view nonce) {
  std::string input(kAcceptSecretLabel);
  for (std::string_view part : {offer, offerer_id, accepter_id, nonce}) {
    input.push_back('\0');
    input.append(lowercase(part));
  }
  return sha256(input);
}

std::string secret_offer_hash(std::string_view word, std::string_view local_id,
                              std::string_view peer) {
  std::string input(kOfferSecretLabel);
  input.push_back('\0');
  input += shared_word_hash(word);
  input.push_back('\0');
  input += lowercase(local_id);
  input.push_back('\0');
  input += lowercase(peer);
  return sha256(input);
}

}  // namespace node
