#pragma once
// Notices of chess stakes: kiv_chess writes the arbiter's stake rows in
// this node's own units and queues one chess_stake_outbox row per row; the
// pump tells the player whose balance it changed with a PAYMENT_CONFIRMED
// "stake-notice-<transaction id>", as the issuer of any payment does.

namespace vedevez {

class VedevezEngine;

// Sends at most 100 owed notices of rows this node issued, oldest first,
// and marks each submitted. A failing row is recorded as
// CHESS_STAKE_NOTIFY_RETRY and stays owed; the next follows. Throws
// `SqliteError` when the queue cannot be read. The engine's thread.
void pump_chess_stake_outbox(VedevezEngine& engine);

}  // namespace vedevez
