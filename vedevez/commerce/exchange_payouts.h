#pragma once
// What the shop "Exchange" pays out in other units than it was paid in:
// the return of a direct swap (a node paid this node foreign units with the
// memo "Exchange"; it gets this node's own units back at the Exchange's
// rate for that currency, within the rate's limit) and, at start, every
// payout still owed. Settlements of currency-lot orders are sent by the
// ledger (send_exchange_settlement); the restart here sends them again.
//
// A swap this node refuses never keeps the payer's units: the refusal is
// recorded once (exchange_swap_refunds, EXCHANGE_SWAP_REFUSED) and the
// incoming amount goes back in its own issuer's units by the transfer
// "swap-refund-<incoming transaction id>".
//
// The engine's thread; database failures throw `SqliteError`.

#include <string_view>

namespace vedevez {

class VedevezEngine;
struct TransactionRow;

// Fixed transfer ids and memos of the payouts.
inline constexpr std::string_view kSwapMemo = "Exchange";
inline constexpr std::string_view kSwapReturnPrefix = "swap-";
inline constexpr std::string_view kSwapReturnMemo = "Exchange return for ";
inline constexpr std::string_view kSwapRefundPrefix = "swap-refund-";
inline constexpr std::string_view kSwapRefundMemo = "Exchange refund for ";

// The swap step for a confirmed row paid to this node with the memo
// "Exchange" by another node in a third node's units; any other row is
// left alone. Returns this node's units once per incoming transaction (a
// repeat sends nothing), or refuses and returns the incoming units once;
// refusal reasons: "chess exchanger requires an automation scenario",
// "Exchange rate is unavailable", "Exchange limit or rate exceeded",
// "Exchange amount rounds to zero", "Exchange limit changed". Throws what
// the transfer or the database throws, the swap or refusal then recorded
// and its payout still owed.
void process_exchange_direct_swap(VedevezEngine& engine, const TransactionRow& row);

// Start-up pass: sends every pending settlement, every owed swap return
// and every owed refund; one failure is recorded as EXCHANGE_SETTLEMENT_RETRY
// or EXCHANGE_DIRECT_RETRY and the next follows. Throws `SqliteError` when
// a list cannot be read.
void retry_exchange_payouts(VedevezEngine& engine);

}  // namespace vedevez
