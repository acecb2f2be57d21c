#pragma once
// Node keys: the history of key texts per node and kind in node_keys, the
// record of which own external key went to which peer, the keys to try when
// an envelope must be opened, and the KEY exchange.
//
// Kinds: "external" seals the envelopes peers send this node once they hold
// it (and the activity log); "internal" never leaves the node and serves its
// backups and the inner layer of information records. Rows are never
// deleted: old keys stay to open old envelopes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

class VedevezEngine;
struct Container;

inline constexpr std::string_view kKeyKindInternal = "internal";
inline constexpr std::string_view kKeyKindExternal = "external";

// Makes `key` the current key of (node_id, kind) from `valid_from` (0: now);
// the key it replaces gets that time as its valid_to. `received_from` is
// the node that sent it, empty for a key set here. Writes an "active" row
// of the operation journal after the commit and, for the own external key,
// brings the activity log up to date. Throws std::runtime_error "invalid
// key node_id" (not a node id), "key kind must be internal or external", "key must not be
// empty", or `SqliteError` (node_keys then unchanged).
void store_node_key(VedevezEngine& engine, std::string_view node_id, std::string_view kind,
                    std::string_view key, std::int64_t valid_from, std::string_view received_from);
// A peer's key typed by the user ("key set"): store_node_key from now,
// received from nobody. Also throws "key node_id is this node's own id"
// (the own keys come from set_local_node_keys).
void set_peer_node_key(VedevezEngine& engine, std::string_view node_id, std::string_view kind,
                       std::string_view key);

// The current key text of (node_id, kind); empty when there is none.
std::string current_node_key(VedevezEngine& engine, std::string_view node_id,
                             std::string_view kind);

// The key texts to try on an envelope of `node_id` stamped `stamp`, best
// first: the keys valid at the stamp, then the others; the current key
// first within each, then newest valid_from first. For "external" the node
// id itself comes last, since a node seals with it until it has delivered a
// key.
std::vector<std::string> candidate_node_keys(VedevezEngine& engine, std::string_view node_id,
                                             std::int64_t stamp, std::string_view kind);

// The own current external key, made ("external-" and 32 hex digits) and
// stored when there is none.
std::string ensure_external_key(VedevezEngine& engine);

// True when external_key_deliveries holds exactly (recipient, key).
bool is_key_delivered(VedevezEngine& engine, std::string_view recipient, std::string_view key);
// Records that `key` went to `recipient` now, replacing an earlier record.
void record_key_delivery(VedevezEngine& engine, std::string_view recipient, std::string_view key);

// A KEY container to a target is sealed with the own key that target was
// last sent, which it requires for a change (see handle_key), or with the
// own node id when it was sent none or already holds the key carried. So
// the target opens it and takes it whatever was sent to other peers in
// between, and the delivery recorded after it holds.

// Sends the own external key (made when missing) to `target` in a KEY
// container, records the delivery and writes a "sent" operation row. Gives
// the container id. Throws "invalid target_node_id", "key recipient is
// this node's own id" (before anything is stored), or whatever the
// submission throws (nothing is recorded then).
std::string send_external_key(VedevezEngine& engine, std::string_view target);
// send_external_key to every recipient of an earlier key but the own id,
// in ascending order; the first failure ends the pass. Gives the number of
// recipients sent to.
int resend_external_keys(VedevezEngine& engine);
// Sends `new_key` to `target`, then makes it the own external key and
// records the delivery. Gives the container id. Throws "invalid
// target_node_id", "key rotation target is this node's own id", "new key
// must not be empty", "run: key init" (no own external key yet), or what
// the submission throws; nothing is stored or sent before any of these.
std::string change_external_key(VedevezEngine& engine, std::string_view target,
                                std::string_view new_key);

// The KEY handler: stores the sender's new external key, valid from the
// container's created_at, and records EXTERNAL_KEY_RECEIVED. `envelope_key`
// is the key text that opened the envelope that carried it. Once the
// sender's key is known, another key is taken only from an envelope opened
// with that current key; one sealed with the public node id is refused with
// kKeyChangeRefused. Also throws "key sender mismatch" and "missing field:
// key".
void handle_key(VedevezEngine& engine, const Container& container, const std::string& sender,
                std::string_view envelope_key);
inline constexpr std::string_view kKeyChangeRefused =
    "key change must be sealed with the current key";

// The keys `sender` offered in KEY containers refused here with
// kKeyChangeRefused, the last to arrive first (not by the sender's own
// dates), at most kMaxRefusedKeysTried. They are never taken as the
// sender's key, but its envelopes are tried with them after its known
// keys: a sender whose record of what we hold ran ahead of us (a restore,
// a key typed by hand, a refusal) seals its later mail, payment
// confirmations among it, with such a key. That lets no one open or change
// more than the public node id, which opens any envelope, already does.
std::vector<std::string> refused_external_keys(VedevezEngine& engine, std::string_view sender);
inline constexpr int kMaxRefusedKeysTried = 8;

// The window's key command: `kind` "internal", "external" or "both" (else
// "key kind must be internal, external, or both"); an empty `key` means a
// new random key of each kind set.
void set_node_key(VedevezEngine& engine, std::string_view kind, std::string_view key);
// Sets both own keys; an empty text means a new random key of that kind.
void set_local_node_keys(VedevezEngine& engine, std::string_view external_key,
                         std::string_view internal_key);

}  // namespace vedevez
