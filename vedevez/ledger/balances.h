#pragma once
// Balances: the issuer register (issuer_balances rows of this node's own
// units, the authoritative ledger of them) and this node's copies of what it
// holds in other issuers' units (asset_balances), and the one writer of
// transaction_rows. A balance moves only together with its transaction row,
// inside the caller's immediate transaction; the protected payments' reserve
// moves are the only other writers.
//
// The replay rule that issuer and holders share: a transaction id seen with
// the same canonical text is a replay (nothing moves), with another text a
// conflict.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vedevez/ledger/transaction_row.h"

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kTransactionIdConflict = "transaction id conflict";
inline constexpr std::string_view kInsufficientRegisterBalance =
    "insufficient issuer-register balance";
inline constexpr std::string_view kIssuerBalanceOverflow =
    "issuer balance overflow or protected refund capacity exceeded";
inline constexpr std::string_view kNotThisHolder = "confirmation does not concern this holder";
inline constexpr std::string_view kSameHolderTransfer = "payer and payee are the same holder";
inline constexpr std::string_view kWaitingForCredit = "waiting for preceding issuer credit";
inline constexpr std::string_view kWaitingForCapacity =
    "waiting for protected refund capacity or preceding issuer debit";

// The canonical text stored under `transaction_id`, if any. Throws
// `SqliteError`.
std::optional<std::string> stored_canonical_row(VedevezEngine& engine,
                                                std::string_view transaction_id);
// The replay rule: false for a new transaction, true for one applied before
// with the same canonical text; throws "transaction id conflict" for one
// stored with another text.
[[nodiscard]] bool is_applied_transaction(VedevezEngine& engine, const TransactionRow& row);

// The sum of the amounts that protected payments hold back and must be able
// to give back. Payer side: this node's payments to `counterpart` as issuer
// with the local debit taken; issuer side: payments of holder `counterpart`
// in this node's units with the issuer's debit taken. The payment
// `excluded_payment_id` is left out (empty leaves out nothing). Throws
// "Invalid protected refund reserve" for a stored amount not above 0 or a
// sum beyond the 64-bit range, `SqliteError` when the query fails.
std::int64_t protected_refund_reserve(VedevezEngine& engine, bool is_payer_side,
                                      std::string_view counterpart,
                                      std::string_view excluded_payment_id);

// --- Issuer side: this node's register, in the context of `row` being
// executed. Run inside the caller's immediate transaction.

// The holder's register balance; 0 without a row.
std::int64_t issuer_balance_of(VedevezEngine& engine, std::string_view holder);
// Upserts the holder's register balance, stamped with the row's occurred_at
// and transaction_id.
void store_issuer_balance(VedevezEngine& engine, const TransactionRow& row, std::string_view holder,
                          std::int64_t balance);
// The holder's register balance set to `balance`, stamped with `time` and
// `reference` (the last transaction id column).
void upsert_issuer_balance(VedevezEngine& engine, std::string_view holder, std::int64_t balance,
                           std::int64_t time, std::string_view reference);
// Adds the row's amount, leaving room below 2^63-1 for the holder's
// protected refund reserve; throws "issuer balance overflow or protected
// refund capacity exceeded".
void credit_issuer_balance(VedevezEngine& engine, const TransactionRow& row,
                           std::string_view holder);
// Takes the row's amount; throws "insufficient issuer-register balance".
void debit_issuer_balance(VedevezEngine& engine, const TransactionRow& row,
                          std::string_view holder);
// The register move of the row's kind: ISSUE credits the payee, REDEEM
// debits the payer, TRANSFER debits the payer and then credits the payee.
void move_issuer_register(VedevezEngine& engine, const TransactionRow& row);

// The holder's register balance outside any payment; 0 without a row.
std::int64_t read_issuer_balance(VedevezEngine& engine, std::string_view holder);

// --- Holder side: this node's copy of a balance in another issuer's units.

// This node's balance in `issuer`'s units; 0 without a row.
std::int64_t asset_balance_of(VedevezEngine& engine, std::string_view issuer);
// This node's balance in `issuer`'s units set to `balance`, stamped as
// upsert_issuer_balance.
void upsert_asset_balance(VedevezEngine& engine, std::string_view issuer, std::int64_t balance,
                          std::int64_t time, std::string_view reference);
// The change a confirmed row makes to this node's balance: +amount as its
// payee, -amount as its payer. Throws "confirmation does not concern this
// holder" when this node is the row's issuer or neither party, and "payer
// and payee are the same holder" when it is both. Reads nothing.
std::int64_t holder_delta(const VedevezEngine& engine, const TransactionRow& row);
// Applies `delta` (from holder_delta) to this node's balance in the row's
// issuer's units, inside the caller's immediate transaction. Throws
// `RetryLater` "waiting for preceding issuer credit" when a debit does not
// fit yet, "waiting for protected refund capacity or preceding issuer
// debit" when a credit would leave no room for the refund reserve.
void move_holder_balance(VedevezEngine& engine, const TransactionRow& row, std::int64_t delta);

// Inserts the row with its canonical text, authority = its issuer,
// `received_from`, and this node's balance after the move (the register's
// total at the issuer, the asset balance at a party, else empty). The
// caller holds the immediate transaction, has applied the replay rule and
// moved the balances. Throws `SqliteError`, also for a repeated id or text.
void apply_transaction_row(VedevezEngine& engine, const TransactionRow& row,
                           std::string_view received_from);

}  // namespace vedevez
