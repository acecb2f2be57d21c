#pragma once
// A holder's side of recovery: a requester is bound to the one identity it
// recovers at this holder, and only a bound requester gets the holder's key
// to a downloaded holder archive.

#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

// Returns when `requester` may recover `owner` here; with `bind` the
// requester is bound to `owner` first unless bound already. Throws
// "recovery requires a different requesting node" or "this requesting node
// is already bound to another recovery identity".
void claim_recovery_identity(VedevezEngine& engine, std::string_view requester,
                             std::string_view owner, bool bind);

// Sends BACKUP_KEY with this node's external key `key_ref` to `requester`;
// throws "holder external key for this archive was not found in key
// history" when there is no such key.
void send_holder_key(VedevezEngine& engine, std::string_view requester,
                     std::string_view backup_id, std::string_view owner,
                     std::string_view key_ref);

}  // namespace vedevez
