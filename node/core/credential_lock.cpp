#include "node/core/credential_lock.h"

// States of the lock (LocalCredentialState::state):
//   0 unprotected -> 2 by set_local_credential with a non-empty credential
//   2 unlocked    -> 0 by set_local_credential with the empty credential
//   1 locked      -> 2 (or 0) by unlock_node with the right credential
//   1 locked      -> 1 by unlock_node with a wrong one (counted in the file first)
//   any           -> 3 damaged on storage errors in the start check or unlock_node
// State 3 is left only by a new process whose start check succeeds. The
// failure counter and retry_after are on disk before any answer is given,
// and the record is replaced in one rename, so a crash never loses the wait
// nor leaves the node without a record.
//
// A first start writes identity.dat (the id alone), then the record, then
// the mark line in identity.dat, each whole or not at all. Stopped at any
// moment it leaves one of: nothing; an empty or unmarked identity and no
// record (is_first_start_pending: the next start check writes the record
// for that id and marks it); identity and record without the mark (the
// next check marks it); everything. A marked identity without its record
// is damage: the record was lost or removed after a finished start.

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/encoding.h"
#include "base/node_directory_lock.h"
#include "node/core/identity.h"
#include "node/core/text_util.h"
#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"

namespace node {
namespace {

constexpr std::string_view kCredentialLabel = "KIV-LOCAL-CREDENTIAL/v2";
static_assert(kCredentialLabel.size() == 23);
constexpr std::uint32_t kMaxWaitExponent = 30;

constexpr char kDamaged[] = "local credential storage is damaged";
constexpr char kCannotSave[] = "cannot save local credential";
constexpr char kTryLater[] = "try again later";

std::int64_t now_of(const CredentialEnv& env) {
  return env.now ? env.now() : system_unix_seconds();
}

std::string file_in(const std::filesystem::path& dir, const char* name) {
  return (dir / name).string();
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  const bool found = std::filesystem::exists(path, error);
  if (error) throw std::runtime_error("exists " + path.string() + ": " + error.message());
  return found;
}

Bytes derive_with(const CredentialEnv& env, std::string_view node_id, std::string_view credential,
                  ByteView salt) {
  return env.derive ? env.derive(node_id, credential, salt)
                    : derive_credential_verifier(node_id, credential, salt);
}

bool verifier_matches(const CredentialEnv& env, const LocalCredential& record,
                      std::string_view node_id, std::string_view credential) {
  const Bytes verifier = derive_with(env, node_id, credential, record.salt);
  return verifier.size() == record.verifier.size() &&
         platform::crypto::constant_time_equal(verifier, record.verifier);
}

// Counts one failed check and stores it; returns the wait now in force.
std::int64_t count_failure(LocalCredential& record, const CredentialEnv& env, std::int64_t now) {
  if (record.failed_attempts < std::numeric_limits<std::uint32_t>::max()) {
    ++record.failed_attempts;
  }
  const std::int64_t wait = std::int64_t{1} << std::min(record.failed_attempts, kMaxWaitExponent);
  record.retry_after = now + wait;
  save_local_credential(env.dir, record);
  return wait;
}

// The value after `"key":`, as an unsigned decimal.
std::uint64_t json_number(std::string_view text, std::string_view key, std::uint64_t max) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) throw std::runtime_error("missing json number");
  const char* begin = text.data() + at + needle.size();
  const char* end = text.data() + text.size();
  std::uint64_t value = 0;
  const auto result = std::from_chars(begin, end, value);
  if (result.ec != std::errc() || result.ptr == begin || value > max) {
    throw std::runtime_error("invalid json number");
  }
  return value;
}

// The text between `"key":"` and the next double quote, no escapes.
std::string json_string(std::string_view text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) throw std::runtime_error("missing json string");
  const std::size_t start = at + needle.size();
  const std::size_t close = text.find('"', start);
  if (close == std::string_view::npos) throw std::runtime_error("invalid json string");
  return std::string(text.substr(start, close - start));
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

LocalCredentialState& get_local_credential_state() {
  static LocalCredentialState state;
  return state;
}

bool is_node_unlocked(const LocalCredentialState& state) {
  return state.state == kCredentialUnprotected || state.state == kCredentialUnlocked;
}

Bytes derive_credential_verifier(std::string_view node_id, std::string_view credential,
                                 ByteView salt) {
  std::string password;
  password.reserve(kCredentialLabel.size() + node_id.size() + credential.size() + 2);
  password.append(kCredentialLabel);
  password.push_back('\0');
  password.append(node_id);
  password.push_back('\0');
  password.append(credential);
  Bytes verifier;
  try {
    verifier = platform::crypto::pbkdf2_hmac_sha256(platform::crypto::as_bytes(password), salt,
                                                    kCredentialIterations, kCredentialVerifierSize);
  } catch (const std::exception&) {
    platform::crypto::secure_zero(password.data(), password.size());
    throw std::runtime_error("PBKDF2 failed");
  }
  platform::crypto::secure_zero(password.data(), password.size());
  if (verifier.size() != kCredentialVerifierSize) throw std::runtime_error("PBKDF2 failed");
  return verifier;
}

Bytes credential_random_bytes(std::size_t n) {
  try {
    return platform::crypto::random_bytes(n);
  } catch (const std::exception&) {
    throw std::runtime_error("secure random failed");
  }
}

std::string credential_base64_encode(ByteView bytes) { return base::encode_base64(bytes); }

Bytes credential_base64_decode(std::string_view text) {
  const std::size_t pad = text.find('=');
  if (pad != std::string_view::npos) text = text.substr(0, pad);
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = base64_value(c);
    if (value < 0) throw std::runtime_error("invalid base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 1) throw std::runtime_error("invalid base64");
  if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

std::string serialize_local_credential(const LocalCredential& record) {
  std::string out = "{\"version\":2,\"algorithm\":\"PBKDF2-SHA256\",\"iterations\":600000";
  out.append(",\"node_id\":\"").append(record.node_id);
  out.append("\",\"salt\":\"").append(credential_base64_encode(record.salt));
  out.append("\",\"verifier\":\"").append(credential_base64_encode(record.verifier));
  out.append("\",\"failed_attempts\":").append(std::to_string(record.failed_attempts));
  out.append(",\"retry_after\":")
      .append(std::to_string(std::max<std::int64_t>(record.retry_after, 0)));
  out.push_back('}');
  return out;
}

LocalCredentialHeader read_local_credential_header(std::string_view text) {
  LocalCredentialHeader header;
  header.version = json_number(text, "version", std::numeric_limits<std::uint64_t>::max());
  header.algorithm = json_string(text, "algorithm");
  header.node_id = json_string(text, "node_id");
  header.salt = json_string(text, "salt");
  header.verifier = json_string(text, "verifier");
  return header;
}

LocalCredential parse_local_credential(std::string_view text) {
  if (text.empty()) throw std::runtime_error("invalid local credential record");
  LocalCredentialHeader header = read_local_credential_header(text);
  const std::uint64_t iterations =
      json_number(text, "iterations", std::numeric_limits<std::uint64_t>::max());
  if (header.version != kCredentialRecordVersion || header.algorithm != kCredentialAlgorithm ||
      iterations != kCredentialIterations) {
    throw std::runtime_error("invalid local credential record");
  }
  LocalCredential record;
  record.node_id = std::move(header.node_id);
  record.salt = credential_base64_decode(header.salt);
  record.verifier = credential_base64_decode(header.verifier);
  record.failed_attempts = static_cast<std::uint32_t>(
      json_number(text, "failed_attempts", std::numeric_limits<std::uint32_t>::max()));
  record.retry_after = static_cast<std::int64_t>(
      json_number(text, "retry_after", std::numeric_limits<std::int64_t>::max()));
  if (record.node_id.size() != 32 || record.salt.size() != kCredentialSaltSize ||
      record.verifier.size() != kCredentialVerifierSize) {
    throw std::runtime_error("invalid credential fields");
  }
  return record;
}

LocalCredential load_local_credential(const std::filesystem::path& dir) {
  const auto text = platform::files::read_file(file_in(dir, kLocalCredentialFileName));
  return parse_local_credential(text.value_or(std::string()));
}

void save_local_credential(const std::filesystem::path& dir, const LocalCredential& record) {
  const std::string path = file_in(dir, kLocalCredentialFileName);
  std::string error;
  // Replaced in one rename: a crash leaves the old or the new record, never none.
  if (!platform::files::durable_replace(path, serialize_local_credential(record), &error, 0600)) {
    throw std::runtime_error("cannot write credential record: " + error);
  }
}

std::string read_node_identity(const std::filesystem::path& dir) {
  std::string id = read_identity(dir);
  if (!is_node_id(id)) throw std::runtime_error("invalid node identity");
  std::transform(id.begin(), id.end(), id.begin(), [](char c) {
    return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return id;
}

bool is_identity_protected(const std::filesystem::path& dir) {
  const auto text = platform::files::read_file(file_in(dir, kIdentityFileName));
  if (!text) return false;
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
    if (line == kIdentityProtectedMark) return true;
  }
  return false;
}

void mark_identity_protected(const std::filesystem::path& dir) {
  if (is_identity_protected(dir)) return;
  const std::string line = "\n" + std::string(kIdentityProtectedMark) + "\n";
  if (!platform::files::append_file(file_in(dir, kIdentityFileName), line)) {
    throw std::runtime_error("cannot mark protected identity");
  }
}

bool is_credential_storage_complete(const std::filesystem::path& dir) {
  return file_exists(dir / kIdentityFileName) && file_exists(dir / kLocalCredentialFileName) &&
         is_identity_protected(dir);
}

bool is_first_start_pending(const std::filesystem::path& dir) {
  if (file_exists(dir / kLocalCredentialFileName)) return false;
  const std::string path = file_in(dir, kIdentityFileName);
  if (!file_exists(path)) return true;
  // The first start writes the new id alone (32 lower-case hex digits, no
  // line end) and marks it only after the record: that form, or an empty
  // file, is its unfinished work. Anything else without a record (a marked
  // identity, an edited one) is damage.
  const std::optional<std::string> text = platform::files::read_file(path);
  if (!text) return false;  // the start check finds it damaged
  return text->empty() ||
         (text->size() == 32 && std::all_of(text->begin(), text->end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
          }));
}

std::optional<std::string> credential_writer(const std::filesystem::path& dir) {
  const std::optional<base::NodeDirectoryHolder> holder = base::node_directory_holder(dir);
  if (!holder || holder->pid == platform::proc::current_pid()) return std::nullopt;
  if (is_credential_storage_complete(dir)) return std::nullopt;
  return base::node_directory_busy_text(*holder);
}

int check_local_credential_at_start(LocalCredentialState& state, const CredentialEnv& env) {
  if (is_first_start_pending(env.dir)) {
    // A first start, or one stopped before its record: the errors of this
    // step reach the caller. An id already there is kept.
    const NodeIdentity identity = load_or_create_identity(env.dir);
    if (!identity.is_saved) throw std::runtime_error("cannot create identity.dat");
    LocalCredential record;
    record.node_id = read_node_identity(env.dir);
    record.salt = credential_random_bytes(kCredentialSaltSize);
    record.verifier = derive_with(env, record.node_id, "", record.salt);
    save_local_credential(env.dir, record);
    mark_identity_protected(env.dir);
  } else if (file_exists(env.dir / kIdentityFileName) !=
             file_exists(env.dir / kLocalCredentialFileName)) {
    // A record without its identity, or a marked (or unreadable) identity
    // whose record is gone.
    state.state = kCredentialDamaged;
    return state.state;
  }
  state.node_id.clear();
  try {
    state.node_id = read_node_identity(env.dir);
    const LocalCredential record = load_local_credential(env.dir);
    if (record.node_id != state.node_id) {
      state.state = kCredentialDamaged;
      return state.state;
    }
    mark_identity_protected(env.dir);
    state.state = verifier_matches(env, record, state.node_id, "") ? kCredentialUnprotected
                                                                   : kCredentialLocked;
  } catch (const std::exception&) {
    state.state = kCredentialDamaged;
  }
  return state.state;
}

CredentialResult unlock_node(LocalCredentialState& state, const CredentialEnv& env,
                             std::string_view credential) {
  if (state.state == kCredentialDamaged) return {false, kDamaged, 0};
  try {
    LocalCredential record = load_local_credential(env.dir);
    const std::int64_t now = now_of(env);
    if (now < record.retry_after) return {false, kTryLater, record.retry_after - now};
    if (verifier_matches(env, record, state.node_id, credential)) {
      record.failed_attempts = 0;
      record.retry_after = 0;
      save_local_credential(env.dir, record);
      state.state = credential.empty() ? kCredentialUnprotected : kCredentialUnlocked;
      return {true, "node unlocked", 0};
    }
    const std::int64_t wait = count_failure(record, env, now);
    state.state = kCredentialLocked;
    return {false, "invalid credential", wait};
  } catch (const std::exception&) {
    state.state = kCredentialDamaged;
    return {false, kDamaged, 0};
  }
}

CredentialResult set_local_credential(LocalCredentialState& state, const CredentialEnv& env,
                                      std::string_view current, std::string_view next) {
  if (!is_node_unlocked(state)) return {false, "node is locked", 0};
  try {
    LocalCredential record = load_local_credential(env.dir);
    const std::int64_t now = now_of(env);
    if (now < record.retry_after) return {false, kTryLater, record.retry_after - now};
    const std::string_view checked = state.state == kCredentialUnprotected ? "" : current;
    if (!verifier_matches(env, record, state.node_id, checked)) {
      const std::int64_t wait = count_failure(record, env, now);
      return {false, "current credential is invalid", wait};
    }
    LocalCredential fresh;
    fresh.node_id = state.node_id;
    fresh.salt = credential_random_bytes(kCredentialSaltSize);
    fresh.verifier = derive_with(env, fresh.node_id, next, fresh.salt);
    save_local_credential(env.dir, fresh);
    state.state = next.empty() ? kCredentialUnprotected : kCredentialUnlocked;
    return {true, next.empty() ? "local protection disabled" : "local credential saved", 0};
  } catch (const std::exception&) {
    return {false, kCannotSave, 0};
  }
}

std::int64_t get_credential_retry_wait(const CredentialEnv& env) {
  try {
    const LocalCredential record = load_local_credential(env.dir);
    const std::int64_t now = now_of(env);
    return record.retry_after > now ? record.retry_after - now : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace node
