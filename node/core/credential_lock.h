#pragma once
// The local credential lock: local_credential.json holds a PBKDF2-SHA256
// verifier of the credential bound to the node id, a salt and a failure
// counter with a doubling wait. The node may run only while unprotected or
// unlocked. Nothing secret is encrypted with the credential.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/activity_log.h"
#include "node/core/node_crypto.h"

namespace node {

inline constexpr char kLocalCredentialFileName[] = "local_credential.json";
inline constexpr char kIdentityProtectedMark[] = "local_credential=v2";
inline constexpr std::uint32_t kCredentialIterations = 600000;
inline constexpr std::uint64_t kCredentialRecordVersion = 2;
inline constexpr std::string_view kCredentialAlgorithm = "PBKDF2-SHA256";
inline constexpr std::size_t kCredentialSaltSize = 16;
inline constexpr std::size_t kCredentialVerifierSize = 32;

// Values of LocalCredentialState::state.
inline constexpr int kCredentialUnprotected = 0;  // verifier of the empty credential
inline constexpr int kCredentialLocked = 1;
inline constexpr int kCredentialUnlocked = 2;
inline constexpr int kCredentialDamaged = 3;

struct LocalCredentialState {
  int state = kCredentialUnprotected;
  std::string node_id;  // read by the start check
};

// The record of local_credential.json (version 2, "PBKDF2-SHA256", 600000
// iterations are fixed and not held here).
struct LocalCredential {
  std::string node_id;
  Bytes salt;      // 16 bytes
  Bytes verifier;  // 32 bytes
  std::uint32_t failed_attempts = 0;
  std::int64_t retry_after = 0;  // Unix seconds; 0 = none
};

struct CredentialResult {
  bool ok = false;
  std::string message;
  std::int64_t retry_wait = 0;  // seconds the user must wait; 0 = none
};

// Makes the verifier of (node id, credential, salt).
using VerifierFunction =
    std::function<Bytes(std::string_view node_id, std::string_view credential, ByteView salt)>;

// Where the files are and what time it is. `now` defaults to the system
// clock and `derive` to derive_credential_verifier (tests pass cheaper ones).
struct CredentialEnv {
  std::filesystem::path dir;
  UnixClock now;
  VerifierFunction derive;
};

// The process-wide state (zero state until the start check runs).
LocalCredentialState& get_local_credential_state();

// True for states 0 and 2.
bool is_node_unlocked(const LocalCredentialState& state);

// Sets and returns the state from identity.dat and local_credential.json.
// With neither file, or a first start's unfinished work
// (is_first_start_pending), it creates the identity or keeps the one there
// and writes its record (unprotected) and mark; a failure there throws
// std::runtime_error. Any other error gives state 3.
int check_local_credential_at_start(LocalCredentialState& state, const CredentialEnv& env);

// True when the start check makes or finishes a first start: no
// local_credential.json, and identity.dat missing, empty, or holding just
// the new id as a first start writes it (32 lower-case hex digits, no line
// end, no mark), which a first start stopped before its record leaves. A
// marked or otherwise written identity without its record is damage, not
// this. Throws the file errors of the start check.
bool is_first_start_pending(const std::filesystem::path& dir);

// identity.dat, local_credential.json and the identity's mark line are all
// there: the first start, if any, is finished. Throws the file errors of
// the start check.
bool is_credential_storage_complete(const std::filesystem::path& dir);

// Another process that writes the node's first identity and credential
// record: it holds the node directory lock (node.lock) while the storage is
// not complete, as a node's first start does. Its busy text ("another node
// is running in this directory (rerur, process 4242)"); nullopt when the
// files are complete, the lock is free or this process holds it: the start
// check decides then. Throws the file errors of the start check.
std::optional<std::string> credential_writer(const std::filesystem::path& dir);

// Checks `credential` unless a wait runs; a wrong one is counted in the
// file (wait 2^min(failures,30) s) before the answer. Messages: "node
// unlocked", "try again later", "invalid credential", "local credential
// storage is damaged".
CredentialResult unlock_node(LocalCredentialState& state, const CredentialEnv& env,
                             std::string_view credential);

// Sets, changes or (with an empty `next`) removes the credential; needs
// state 0 or 2. Messages: "local credential saved", "local protection
// disabled", "node is locked", "try again later", "current credential is
// invalid", "cannot save local credential".
CredentialResult set_local_credential(LocalCredentialState& state, const CredentialEnv& env,
                                      std::string_view current, std::string_view next);

// Seconds until retry_after, 0 when none or the record cannot be read.
std::int64_t get_credential_retry_wait(const CredentialEnv& env);

// PBKDF2-HMAC-SHA256 (600000 rounds, 32 bytes) over label, 0, node id, 0,
// credential. Throws "PBKDF2 failed".
Bytes derive_credential_verifier(std::string_view node_id, std::string_view credential,
                                 ByteView salt);

// The one-line JSON text and its reader (plain text search, no escapes).
// The reader throws std::runtime_error for a damaged record.
std::string serialize_local_credential(const LocalCredential& record);
LocalCredential parse_local_credential(std::string_view text);
// The identifying members of a record as they stand, without the checks of
// parse_local_credential (a backup takes a record whatever its iterations).
// Throws std::runtime_error when a member is missing or unreadable.
struct LocalCredentialHeader {
  std::uint64_t version = 0;
  std::string algorithm;
  std::string node_id;
  std::string salt;      // Base64 text
  std::string verifier;  // Base64 text
};
LocalCredentialHeader read_local_credential_header(std::string_view text);

// The file in `dir`. Loading throws for a missing or damaged record; saving
// writes ".tmp" (mode 0600), then renames it over the file, and throws on
// failure.
LocalCredential load_local_credential(const std::filesystem::path& dir);
void save_local_credential(const std::filesystem::path& dir, const LocalCredential& record);

// First word of identity.dat as 32 lowercase hex digits; throws "invalid
// node identity" otherwise.
std::string read_node_identity(const std::filesystem::path& dir);

// The "local_credential=v2" line of identity.dat.
bool is_identity_protected(const std::filesystem::path& dir);
// Appends the mark line unless present; throws "cannot mark protected identity".
void mark_identity_protected(const std::filesystem::path& dir);

// From the system random source; throws "secure random failed".
Bytes credential_random_bytes(std::size_t n);
std::string credential_base64_encode(ByteView bytes);
// Strict: stops at the first "=", throws "invalid base64" for any other
// character outside the alphabet.
Bytes credential_base64_decode(std::string_view text);

}  // namespace node
