// Stakes of paid games in the finance database.
//
// One stake row per offer, keyed (arbiter, offer), moves through:
//   (none)    -> reserved   reserve_creator_stake   creator pays coins
//   reserved  -> accepting  reserve_opponent_stake  opponent pays coins
//   accepting -> active     activate_stake
//   active    -> aborting   stake_heartbeat         gap over 120 s, clock back
//   active, aborting -> settled  settle_stake with a winner: 2 x coins to it
//   any unsettled    -> settled  settle_stake without: each owner's coins back
// "settled" is final. Each money movement is one transaction row with its
// balance change and outbox notice, written in the same immediate
// transaction as the state change, so after a crash a stake shows either
// both or neither.

#include "chess/arbiter/stake_ledger.h"

#include <charconv>
#include <limits>

#include "chess/model/canonical_text.h"
#include "chess/model/field_codec.h"
#include "chess/model/message_codec.h"

namespace chess {
namespace {

constexpr std::size_t kMaxTransactionIdBytes = 128;

[[noreturn]] void fail(std::string_view text) { throw StakeError(std::string(text)); }

// One prepared statement on the ledger's connection: every failure throws
// the connection's own SQLite text.
class LedgerStatement {
 public:
  LedgerStatement(sqlite3* db, std::string_view sql) : statement_(db, sql, nullptr) {
    if (!statement_.is_prepared()) fail_with_connection();
  }

  LedgerStatement& bind(int index, std::string_view text) {
    if (statement_.bind_text(index, text) != 0) fail_with_connection();
    return *this;
  }
  LedgerStatement& bind(int index, std::int64_t value) {
    if (statement_.bind_int64(index, value) != 0) fail_with_connection();
    return *this;
  }
  // True for a row, false when done.
  bool step() {
    const base::StoreStep step = statement_.step(nullptr);
    if (step == base::StoreStep::error) fail_with_connection();
    return step == base::StoreStep::row;
  }
  void run() {
    while (step()) {
    }
  }
  // NULL reads as the empty text.
  std::string text(int column) const { return base::column_store_text(statement_, column); }
  std::int64_t number(int column) const { return statement_.column_int64(column); }

 private:
  [[noreturn]] void fail_with_connection() { fail(base::store_error_message(statement_.handle())); }
  base::StoreStatement statement_;
};

LedgerStatement prepare_ledger_statement(sqlite3* db, std::string_view sql) {
  return LedgerStatement(db, sql);
}

// "BEGIN IMMEDIATE", and "ROLLBACK" unless commit() succeeded.
class LedgerTransaction {
 public:
  explicit LedgerTransaction(sqlite3* db) : transaction_(db, &error_) {
    if (!transaction_.is_active()) fail(error_);
  }
  void commit() {
    if (!transaction_.commit(&error_)) fail(error_);
  }

 private:
  std::string error_;
  base::StoreTransaction transaction_;
};

// The ledger's handle for one operation, under its connection's mutex.
class LedgerSession {
 public:
  explicit LedgerSession(StakeLedger& ledger)
      : lock_(ledger.connection()), arbiter_(ledger.arbiter_node_id()) {
    if (lock_.handle() == nullptr) fail("stake_vedevez_unavailable");
  }
  sqlite3* db() const { return lock_.handle(); }
  const std::string& arbiter() const { return arbiter_; }

 private:
  base::StoreLock lock_;
  const std::string& arbiter_;
};

// Writes one money movement; runs inside the caller's transaction.
void post_stake_transactions(const LedgerSession& session, std::string_view offer_id,
                             std::string_view player, std::int64_t amount, StakeStep step,
                             std::int64_t now) {
  const std::string& arbiter = session.arbiter();
  const std::string_view label = stake_step_label(step);
  std::string transaction_id = "tx-chess-" + arbiter + ":";
  transaction_id += offer_id;
  transaction_id += ":";
  transaction_id += label;
  if (transaction_id.size() > kMaxTransactionIdBytes) fail("stake_identifier_too_long");
  const std::string order_id = transaction_id.substr(3);
  if (amount == 0) return;

  std::int64_t balance = 0;
  {
    LedgerStatement query = prepare_ledger_statement(
        session.db(),
        "SELECT balance_minor FROM issuer_balances WHERE issuer_node_id = ?1 AND "
        "holder_node_id = ?2;");
    query.bind(1, arbiter).bind(2, player);
    if (query.step()) balance = query.number(0);
  }
  const bool is_issue = amount > 0;
  std::int64_t moved = 0;
  if (is_issue) {
    if (balance > std::numeric_limits<std::int64_t>::max() - amount) {
      fail("stake_balance_overflow");
    }
    moved = amount;
  } else {
    if (amount == std::numeric_limits<std::int64_t>::min() || balance < -amount) {
      fail("insufficient_arbiter_currency");
    }
    moved = -amount;
  }
  const std::string_view kind = is_issue ? "ISSUE" : "REDEEM";
  const std::string_view from = is_issue ? std::string_view(arbiter) : player;
  const std::string_view to = is_issue ? player : std::string_view(arbiter);
  const std::string memo = "Chess-" + std::string(label) + "-" + stable_hash(offer_id);
  std::string canonical = "KF-TX/1\t" + transaction_id + "\t";
  canonical += kind;
  canonical += "\t" + arbiter + "\t";
  canonical += from;
  canonical += "\t";
  canonical += to;
  canonical +=
      "\t" + std::to_string(moved) + "\t" + order_id + "\t" + std::to_string(now) + "\t" + memo;

  prepare_ledger_statement(session.db(), R"sql(
INSERT INTO transaction_rows (
  transaction_id, transaction_kind, issuer_node_id, from_node_id, to_node_id, amount_minor,
  order_id, occurred_at, memo, canonical_row, authority_node_id, received_from_node_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?3, ?4);
)sql")
      .bind(1, transaction_id)
      .bind(2, kind)
      .bind(3, arbiter)
      .bind(4, from)
      .bind(5, to)
      .bind(6, moved)
      .bind(7, order_id)
      .bind(8, now)
      .bind(9, memo)
      .bind(10, canonical)
      .run();
  prepare_ledger_statement(session.db(), R"sql(
INSERT INTO issuer_balances (
  issuer_node_id, holder_node_id, balance_minor, updated_at, last_transaction_id)
VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT (issuer_node_id, holder_node_id) DO UPDATE SET
  balance_minor = excluded.balance_minor, updated_at = excluded.updated_at,
  last_transaction_id = excluded.last_transaction_id;
)sql")
      .bind(1, arbiter)
      .bind(2, player)
      .bind(3, balance + amount)
      .bind(4, now)
      .bind(5, transaction_id)
      .run();
  prepare_ledger_statement(
      session.db(),
      "INSERT INTO chess_stake_outbox (transaction_id, recipient, created_at) VALUES (?1, ?2, ?3);")
      .bind(1, transaction_id)
      .bind(2, player)
      .bind(3, now)
      .run();
}

std::int64_t coins_minor(std::int32_t coins) { return coins * kStakeCoinMinor; }

}  // namespace

std::string_view stake_step_label(StakeStep step) {
  switch (step) {
    case StakeStep::reserve_creator:
      return "reserve-creator";
    case StakeStep::reserve_opponent:
      return "reserve-opponent";
    case StakeStep::refund_creator:
      return "refund-creator";
    case StakeStep::refund_opponent:
      return "refund-opponent";
    case StakeStep::payout:
      return "payout";
  }
  return "payout";
}

std::unique_ptr<StakeLedger> open_stake_ledger(std::string_view path,
                                               std::string_view arbiter_node_id) {
  auto ledger = std::make_unique<StakeLedger>(std::string(arbiter_node_id));
  if (!ledger->connection().open(path, "stake ledger open", {}, nullptr,
                                 base::StoreOpenMode::existing_only)) {
    fail("stake_vedevez_unavailable");
  }
  // Any throw below destroys the ledger, which closes the connection.
  LedgerSession session(*ledger);
  prepare_ledger_statement(session.db(), "PRAGMA busy_timeout=5000;").run();
  prepare_ledger_statement(session.db(), "PRAGMA synchronous=FULL;").run();
  {
    LedgerStatement identity = prepare_ledger_statement(
        session.db(), "SELECT node_id FROM local_identity WHERE singleton = 1;");
    if (!identity.step() || identity.text(0) != arbiter_node_id) {
      fail("stake_vedevez_identity_mismatch");
    }
  }
  {
    LedgerStatement capability = prepare_ledger_statement(
        session.db(), "SELECT version FROM chess_stake_capability WHERE singleton = 1;");
    if (!capability.step() || capability.number(0) != 1) fail("stake_vedevez_upgrade_required");
  }
  return ledger;
}

std::int32_t stake_coins_of_offer(const GameOffer& offer) {
  const std::string_view text = offer.variant_parameters;
  if (text.empty()) return 0;
  constexpr std::string_view kPrefix = "stake=";
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    fail("unsupported_stake_terms");
  }
  const std::string_view digits = text.substr(kPrefix.size());
  std::int32_t coins = 0;
  const char* end = digits.data() + digits.size();
  // from_chars takes a leading '-' (so "-0" is 0) but never '+'.
  const auto [ptr, ec] = std::from_chars(digits.data(), end, coins, 10);
  if (digits.empty() || ec != std::errc() || ptr != end || coins < 0 || coins > kMaxStakeCoins) {
    fail("invalid_stake");
  }
  return coins;
}

std::string stake_terms_of_offer(const GameOffer& offer) {
  GameOffer terms = offer;
  terms.created_at = 0;
  terms.expires_at = 0;
  return encode_hex_text(build_offer_message(terms));
}

void reserve_creator_stake(StakeLedger& ledger, const GameOffer& offer, std::int64_t now) {
  const std::int32_t coins = stake_coins_of_offer(offer);
  if (coins < 1 || offer.arbiter_node_id != ledger.arbiter_node_id() ||
      offer.creator_player_id == ledger.arbiter_node_id()) {
    fail("invalid_stake_owner");
  }
  const std::string terms = stake_terms_of_offer(offer);
  LedgerSession session(ledger);
  LedgerTransaction transaction(session.db());
  {
    LedgerStatement stored = prepare_ledger_statement(
        session.db(), "SELECT terms, state FROM chess_stakes WHERE arbiter = ?1 AND offer = ?2;");
    stored.bind(1, session.arbiter()).bind(2, offer.offer_id);
    if (stored.step()) {
      if (stored.text(0) != terms || stored.text(1) != kStakeReserved) {
        fail("stake_offer_closed_or_changed");
      }
      transaction.commit();  // the same offer again: already reserved
      return;
    }
  }
  prepare_ledger_statement(
      session.db(),
      "INSERT INTO chess_stakes (arbiter, offer, creator, coins, terms, state) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'reserved');")
      .bind(1, session.arbiter())
      .bind(2, offer.offer_id)
      .bind(3, offer.creator_player_id)
      .bind(4, std::int64_t{coins})
      .bind(5, terms)
      .run();
  post_stake_transactions(session, offer.offer_id, offer.creator_player_id, -coins_minor(coins),
                          StakeStep::reserve_creator, now);
  transaction.commit();
}

void reserve_opponent_stake(StakeLedger& ledger, const GameOffer& offer,
                            const GameContract& contract, std::string_view opponent_node_id,
                            std::int64_t now) {
  if (opponent_node_id == offer.creator_player_id || opponent_node_id == ledger.arbiter_node_id() ||
      contract.arbiter_node_id != ledger.arbiter_node_id()) {
    fail("invalid_stake_opponent");
  }
  const std::string terms = stake_terms_of_offer(offer);
  LedgerSession session(ledger);
  LedgerTransaction transaction(session.db());
  std::int32_t coins = 0;
  {
    LedgerStatement stored = prepare_ledger_statement(
        session.db(),
        "SELECT terms, state, coins FROM chess_stakes WHERE arbiter = ?1 AND offer = ?2;");
    stored.bind(1, session.arbiter()).bind(2, offer.offer_id);
    if (!stored.step() || stored.text(0) != terms || stored.text(1) != kStakeReserved) {
      fail("stake_offer_unavailable");
    }
    coins = static_cast<std::int32_t>(stored.number(2));
  }
  post_stake_transactions(session, offer.offer_id, opponent_node_id, -coins_minor(coins),
                          StakeStep::reserve_opponent, now);
  prepare_ledger_statement(session.db(),
                           "UPDATE chess_stakes SET opponent = ?3, game = ?4, contract = ?5, "
                           "state = 'accepting' WHERE arbiter = ?1 AND offer = ?2;")
      .bind(1, session.arbiter())
      .bind(2, offer.offer_id)
      .bind(3, opponent_node_id)
      .bind(4, contract.game_id)
      .bind(5, contract_hash(contract))
      .run();
  transaction.commit();
}

void activate_stake(StakeLedger& ledger, std::string_view offer_id) {
  LedgerSession session(ledger);
  prepare_ledger_statement(session.db(),
                           "UPDATE chess_stakes SET state = 'active' "
                           "WHERE arbiter = ?1 AND offer = ?2 AND state = 'accepting';")
      .bind(1, session.arbiter())
      .bind(2, offer_id)
      .run();
  if (base::store_changes(session.db()) != 1) fail("stake_activation_failed");
}

bool stake_heartbeat(StakeLedger& ledger, std::int64_t now) {
  LedgerSession session(ledger);
  LedgerTransaction transaction(session.db());
  std::int64_t last_tick = now;
  {
    LedgerStatement stored = prepare_ledger_statement(
        session.db(), "SELECT last_tick FROM chess_stake_heartbeat WHERE arbiter = ?1;");
    stored.bind(1, session.arbiter());
    if (stored.step()) last_tick = stored.number(0);
  }
  prepare_ledger_statement(session.db(),
                           "INSERT INTO chess_stake_heartbeat (arbiter, last_tick) VALUES (?1, ?2) "
                           "ON CONFLICT (arbiter) DO UPDATE SET last_tick = excluded.last_tick;")
      .bind(1, session.arbiter())
      .bind(2, now)
      .run();
  // A clock gone back counts as a gap: the time between is unknown.
  const bool is_gap = last_tick > now || now - last_tick > kStakeHeartbeatGapSeconds;
  if (is_gap) {
    prepare_ledger_statement(session.db(),
                             "UPDATE chess_stakes SET state = 'aborting' "
                             "WHERE arbiter = ?1 AND state = 'active';")
        .bind(1, session.arbiter())
        .run();
  }
  transaction.commit();
  return is_gap;
}

std::vector<StakeRow> list_unsettled_stakes(StakeLedger& ledger) {
  LedgerSession session(ledger);
  LedgerStatement query = prepare_ledger_statement(
      session.db(),
      "SELECT offer, creator, opponent, game, contract, state, proof, coins FROM chess_stakes "
      "WHERE arbiter = ?1 AND state <> 'settled';");
  query.bind(1, session.arbiter());
  std::vector<StakeRow> rows;
  while (query.step()) {
    StakeRow row;
    row.offer = query.text(0);
    row.creator = query.text(1);
    row.opponent = query.text(2);
    row.game = query.text(3);
    row.contract = query.text(4);
    row.state = query.text(5);
    row.proof = query.text(6);
    row.coins = static_cast<std::int32_t>(query.number(7));
    rows.push_back(std::move(row));
  }
  return rows;
}

void settle_stake(StakeLedger& ledger, std::string_view offer_id, std::string_view winner_node_id,
                  std::string_view proof, std::int64_t now) {
  if (proof.empty()) fail("stake_result_proof_required");
  LedgerSession session(ledger);
  LedgerTransaction transaction(session.db());
  StakeRow stake;
  {
    LedgerStatement stored =
        prepare_ledger_statement(session.db(),
                                 "SELECT creator, opponent, coins, state, proof FROM chess_stakes "
                                 "WHERE arbiter = ?1 AND offer = ?2;");
    stored.bind(1, session.arbiter()).bind(2, offer_id);
    if (!stored.step()) fail("stake_not_found");
    stake.creator = stored.text(0);
    stake.opponent = stored.text(1);
    stake.coins = static_cast<std::int32_t>(stored.number(2));
    stake.state = stored.text(3);
    stake.proof = stored.text(4);
  }
  std::string final_proof(proof);
  final_proof += "|winner=";
  final_proof += winner_node_id;
  if (stake.state == kStakeSettled) {
    if (stake.proof != final_proof) fail("stake_result_conflict");
    transaction.commit();  // the same settlement again pays nothing
    return;
  }
  if (!winner_node_id.empty()) {
    const bool is_running = stake.state == kStakeActive || stake.state == kStakeAborting;
    if (!is_running || stake.opponent.empty() ||
        (winner_node_id != stake.creator && winner_node_id != stake.opponent)) {
      fail("invalid_stake_winner");
    }
    post_stake_transactions(session, offer_id, winner_node_id, 2 * coins_minor(stake.coins),
                            StakeStep::payout, now);
  } else {
    post_stake_transactions(session, offer_id, stake.creator, coins_minor(stake.coins),
                            StakeStep::refund_creator, now);
    if (!stake.opponent.empty()) {
      post_stake_transactions(session, offer_id, stake.opponent, coins_minor(stake.coins),
                              StakeStep::refund_opponent, now);
    }
  }
  prepare_ledger_statement(session.db(),
                           "UPDATE chess_stakes SET state = 'settled', proof = ?3 "
                           "WHERE arbiter = ?1 AND offer = ?2;")
      .bind(1, session.arbiter())
      .bind(2, offer_id)
      .bind(3, final_proof)
      .run();
  transaction.commit();
}

}  // namespace chess
