#pragma once
// The stakes of paid games in the arbiter node's finance database
// vedevez_v2.sqlite, beside the chess database. The finance programs create
// and own its tables; the chess program only keeps its own stake rows
// (chess_stakes), writes the arbiter's "KF-TX/1" transaction rows and the
// players' balances at the arbiter, queues one notice per transaction row
// for the finance program to deliver (chess_stake_outbox), and keeps its
// heartbeat (chess_stake_heartbeat).
//
// Every operation either completes or throws StakeError with one of the
// texts named below, or with SQLite's own message. Each change of more
// than one statement is one immediate transaction, rolled back when it
// throws. Times are Unix seconds from the caller.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/store_connection.h"
#include "chess/model/game_records.h"

namespace chess {

inline constexpr std::string_view kVedevezDatabaseFile = "vedevez_v2.sqlite";
// One coin of stake in minor units.
inline constexpr std::int64_t kStakeCoinMinor = 100000000;
inline constexpr std::int32_t kMaxStakeCoins = 100;
// A heartbeat gap above this (or a clock gone back) ends running stakes.
inline constexpr std::int64_t kStakeHeartbeatGapSeconds = 120;

class StakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stake states as stored.
inline constexpr std::string_view kStakeReserved = "reserved";
inline constexpr std::string_view kStakeAccepting = "accepting";
inline constexpr std::string_view kStakeActive = "active";
inline constexpr std::string_view kStakeAborting = "aborting";
inline constexpr std::string_view kStakeSettled = "settled";

// The money movements of one stake, each one transaction row.
enum class StakeStep { reserve_creator, reserve_opponent, refund_creator, refund_opponent, payout };
// "reserve-creator", "reserve-opponent", "refund-creator",
// "refund-opponent", "payout".
//
// A posting moves money between the arbiter and one player inside the
// operation's transaction: a REDEEM from the player (its balance at the
// arbiter must cover it: "insufficient_arbiter_currency") or an ISSUE to
// the player ("stake_balance_overflow"), with transaction id
// "tx-chess-<arbiter>:<offer>:<step>" (at most 128 bytes:
// "stake_identifier_too_long"). The same step twice fails on that id.
std::string_view stake_step_label(StakeStep step);

// One unsettled stake as read back.
struct StakeRow {
  std::string offer;
  std::string creator;
  std::string opponent;  // empty before acceptance
  std::string game;      // empty before acceptance
  std::string contract;  // the game's contract hash, empty before acceptance
  std::string state;
  std::string proof;
  std::int32_t coins = 0;
};

// The chess program's connection to the finance database and the
// arbiter's node id. One thread; closing is destruction.
class StakeLedger {
 public:
  // Not yet open; see open_stake_ledger.
  explicit StakeLedger(std::string arbiter_node_id)
      : arbiter_node_id_(std::move(arbiter_node_id)) {}
  StakeLedger(const StakeLedger&) = delete;
  StakeLedger& operator=(const StakeLedger&) = delete;

  base::StoreConnection& connection() { return connection_; }
  const std::string& arbiter_node_id() const { return arbiter_node_id_; }

 private:
  base::StoreConnection connection_;
  std::string arbiter_node_id_;
};

// Opens the existing finance database at `path` (never creating it),
// busy timeout 5000 ms, synchronous FULL, and checks that it is this
// arbiter's and speaks stake version 1. Throws "stake_vedevez_unavailable"
// (cannot be opened read-write), "stake_vedevez_identity_mismatch",
// "stake_vedevez_upgrade_required", or SQLite's text (a database without
// the stake tables).
std::unique_ptr<StakeLedger> open_stake_ledger(std::string_view path,
                                               std::string_view arbiter_node_id);

// The stake of each player in coins: 0 for empty variant parameters, else
// "stake=" and a whole number 0..100. Throws "unsupported_stake_terms" or
// "invalid_stake".
std::int32_t stake_coins_of_offer(const GameOffer& offer);
// Every term of the offer (its times aside) as lowercase hex of its offer
// message; the same offer always gives the same text.
std::string stake_terms_of_offer(const GameOffer& offer);

// Takes the creator's stake for a new stake offer of this arbiter; the same
// unchanged offer again is accepted as already reserved. Throws
// "invalid_stake_owner", "stake_offer_closed_or_changed" and the posting's
// texts.
void reserve_creator_stake(StakeLedger& ledger, const GameOffer& offer, std::int64_t now);
// Takes the opponent's stake at acceptance and records the new game.
// Throws "invalid_stake_opponent", "stake_offer_unavailable" and the
// posting's texts.
void reserve_opponent_stake(StakeLedger& ledger, const GameOffer& offer,
                            const GameContract& contract, std::string_view opponent_node_id,
                            std::int64_t now);
// accepting -> active once the game exists; "stake_activation_failed".
void activate_stake(StakeLedger& ledger, std::string_view offer_id);
// Records this pass; true when a gap over 120 s or a clock gone back
// turned the running stakes to "aborting". The first heartbeat never does.
bool stake_heartbeat(StakeLedger& ledger, std::int64_t now);
// Every stake of this arbiter not yet settled, in the database's order.
std::vector<StakeRow> list_unsettled_stakes(StakeLedger& ledger);
// Pays both stakes to `winner_node_id`, or refunds each owner when it is
// empty. A repeat with the same winner and proof pays nothing again.
// Throws "stake_result_proof_required", "stake_not_found",
// "stake_result_conflict", "invalid_stake_winner" and the posting's texts.
void settle_stake(StakeLedger& ledger, std::string_view offer_id, std::string_view winner_node_id,
                  std::string_view proof, std::int64_t now);

}  // namespace chess
