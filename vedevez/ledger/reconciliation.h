#pragma once
// Balance reconciliation with a partner node: both keep a copy of one
// balance, the holder in asset_balances, the issuer in issuer_balances. A
// check per side ("asset": what this node holds of the partner's units;
// "liability": what this node owes the partner) sends the partner a
// snapshot with a probe id, the partner answers with its copy at least five
// seconds later, and the check ends "match" or "mismatch", but only when
// this node's balance did not move in between.
//
// Statements stand alone (no explicit transaction); every update names its
// check and requires it to be still pending.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;

inline constexpr std::string_view kSideAsset = "asset";
inline constexpr std::string_view kSideLiability = "liability";
// Seconds a pending check waits before its request goes out again.
inline constexpr std::int64_t kReconciliationResendSeconds = 60;
// Seconds after a request's arrival before it is answered.
inline constexpr std::int64_t kReconciliationReplyDelaySeconds = 5;
// Answers sent per pump pass at most.
inline constexpr int kReconciliationRepliesPerPass = 100;

// Runs the schema text of both reconciliation tables. Throws `SqliteError`.
void create_reconciliation_tables(VedevezEngine& engine);

struct SideBalance {
  std::int64_t balance_minor = 0;
  std::string last_transaction_id;  // empty when there is no balance row
};

// This node's balance of `side` with `partner`. Throws "Use asset or
// liability / Укажите asset или liability" for another side.
SideBalance read_side_balance(VedevezEngine& engine, std::string_view side,
                              std::string_view partner);

// Starts (or restarts in place) the check of `side` with `partner` and gives
// its new request id; the next pump pass sends it. Throws "Invalid partner
// node_id / Неверный node_id партнёра" unless the partner is 32 hexadecimal
// digits other than this node's id, or read_side_balance's refusal.
std::string start_balance_reconciliation(VedevezEngine& engine, std::string_view side,
                                         std::string_view partner);

// Handler of BALANCE_CHECK_REQUEST (an answer is owed in five seconds) and
// BALANCE_CHECK_REPLY (the check ends, or is sent again when this node's
// balance moved meanwhile; a stale reply is ignored). Throws "invalid
// balance reconciliation", "unknown balance reconciliation type", "invalid
// remote balance", "balance reconciliation snapshot mismatch" or the field
// readers' messages.
void handle_balance_check(VedevezEngine& engine, const Container& container,
                          const std::string& sender);

// Sends every pending check not sent for 60 seconds (with a fresh snapshot
// and, when the balance moved, a new probe), then at most 100 due answers.
// A failure stops the pass; what was done stays.
void pump_reconciliation(VedevezEngine& engine);
// As pump_reconciliation; a failure is one "Balance reconciliation deferred
// / Сверка отложена: " line on standard error.
void pump_reconciliation_logged(VedevezEngine& engine) noexcept;

// One line per check, by side and partner: "<side> <partner> | Checking"
// while pending, else "<side> <partner> | <checked, local time> | Match |
// <local - remote>", with " | Balance changed — check again" when the
// balance has moved since. Russian texts when `is_russian`.
std::string reconciliation_list(VedevezEngine& engine, bool is_russian);
// Writes reconciliation_list to standard output.
void format_reconciliation_list(VedevezEngine& engine, bool is_russian);

}  // namespace vedevez
