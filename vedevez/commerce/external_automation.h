#pragma once
// External automation at the exchanger: a partner node pays this node an
// amount of one issuer's units and this node pays a recipient the amount of
// another issuer's units that a fixed rate gives, without a person at
// either window. The operator's permissions are policies
// (external_automation_policies: partner, incoming issuer, payout issuer,
// recipient, rate, incoming range and the payout budget left); each
// scenario a partner starts is one row of external_automation_events.
//
// The partner sends AUTOMATION_START (the scenario's key, terms and
// expiry), pays the incoming amount with the memo "Automation key=" + key,
// then sends AUTOMATION_FINISH naming that payment. The finish reserves the
// payout from the policy's budget; `pump_external_automation` pays it as
// the transfer "extauto-" + key, and the payout issuer's answer ends the
// scenario (a rejection gives the payout back to the budget).
//
// The engine's thread; two engines on one database never reserve or give
// back a payout twice (every change is guarded by the statuses it expects,
// the finish runs in one immediate transaction). Refusals throw
// std::runtime_error with their English message; database failures
// `SqliteError`.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;
struct TransactionRow;

// The largest payout of one scenario (200 units).
inline constexpr std::int64_t kMaxAutomationPayout = 20000000000;

// Creates or replaces (budget included, enabled again) the policy of the
// four node ids. Throws "invalid partner", "invalid incoming issuer",
// "invalid payout issuer", "invalid recipient" or "invalid external
// automation policy" (the partner or recipient this node, a rate part, the
// minimum or the budget out of range, a maximum below the minimum or above
// 2^62-1) with nothing written.
void add_external_automation_policy(VedevezEngine& engine, std::string_view partner,
                                    std::string_view incoming_issuer,
                                    std::string_view payout_issuer, std::string_view recipient,
                                    std::int64_t rate_numerator, std::int64_t rate_denominator,
                                    std::int64_t minimum_incoming_minor,
                                    std::int64_t maximum_incoming_minor,
                                    std::int64_t remaining_payout_minor);

// floor(incoming * numerator / denominator) on reduced factors. Throws
// "invalid automation formula", "automation amount overflow" or
// "automation payout outside 200-unit safety limit".
std::int64_t check_automation_formula(std::int64_t incoming, std::int64_t rate_numerator,
                                      std::int64_t rate_denominator);

// AUTOMATION_START from `sender`: registers the scenario (a chess exchange
// first stores its policy) and, on a chess exchanger, answers a chess
// exchange with EXCHANGE_START_ACK.
void handle_automation_start(VedevezEngine& engine, const Container& container,
                             const std::string& sender);

// AUTOMATION_FINISH from the partner `sender`: checks the named incoming
// payment and reserves the payout, or, while the payment is not stored
// here, leaves the scenario awaiting it. Throws with nothing changed.
void handle_automation_finish(VedevezEngine& engine, const Container& container,
                              const std::string& sender);

// One pass: expiry, at most 100 awaiting finishes run again (a failure
// ends that scenario as failed), at most 100 reserved payouts sent (a
// failure is kept in the scenario's error and tried again next pass).
// Throws what the expiry or the two selections throw.
void pump_external_automation(VedevezEngine& engine);

// A PAYMENT_CONFIRMED row accepted at this node: confirms the scenario
// whose payout it is (transfer id, issuer, recipient and amount all
// matching). Other rows change nothing.
void confirm_external_automation_payout(VedevezEngine& engine, const TransactionRow& row);

// A PAYMENT_REJECTED of the payout transfer `order_id` by `issuer`: the
// scenario fails with `reason` and its payout goes back to the policy's
// budget, both or neither. Nothing when no scenario waits for it.
void fail_external_automation_payout(VedevezEngine& engine, std::string_view order_id,
                                     std::string_view issuer, std::string_view reason);

}  // namespace vedevez
