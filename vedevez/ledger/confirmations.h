#pragma once
// Payment confirmations at a holder: a holder learns of a payment in an
// issuer's units only from that issuer's PAYMENT_CONFIRMED, which carries
// the issuer's canonical row. The holder checks it, moves its own copy of
// the balance and stores the row in one immediate transaction, then hands
// the payment on to its orders and to the follow-ups of other folders. A
// holder that hears of a transaction from the other party asks the issuer
// for the confirmation again (PAYMENT_CONFIRMATION_REQUEST).
//
// Confirmations of one issuer may arrive in any order: a debit that does
// not fit yet waits (`RetryLater`) for the credit before it.

#include <functional>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;
struct TransactionRow;

// What other folders do with a row confirmed at this node (new or
// replayed): the Exchange's direct swaps and the automation payouts of
// commerce; and with a direct transfer of this node that its issuer
// rejected (transfer id, issuer, reason), the automation payouts again. An
// empty member is skipped.
using ConfirmedRowStep = std::function<void(VedevezEngine&, const TransactionRow&)>;
using RejectedTransferStep = std::function<void(VedevezEngine&, std::string_view transfer_id,
                                                std::string_view issuer, std::string_view reason)>;
struct ConfirmedRowSteps {
  ConfirmedRowStep process_exchange_direct_swap{};
  ConfirmedRowStep confirm_automation_event{};
  ConfirmedRowStep confirm_external_automation_payout{};
  RejectedTransferStep fail_automation_event{};
  RejectedTransferStep fail_external_automation_payout{};
};

// Holder side of PAYMENT_CONFIRMED from `sender`. A new row moves this
// node's balance and is stored; the payer's order becomes
// "payment_confirmed" and a matching Exchange settlement "confirmed"; the
// event PAYMENT_CONFIRMED and the "confirm" operation are written. A
// replay runs only `steps`. Throws "invalid issuer confirmation" (no row,
// or not the sender's), "Protected payments require their dedicated issuer
// state confirmation", "transaction id conflict", "confirmation does not
// concern this holder", "payer and payee are the same holder", or
// `RetryLater` "waiting for preceding issuer credit" / "waiting for
// protected refund capacity or preceding issuer debit" (nothing applied).
void handle_payment_confirmed(VedevezEngine& engine, const Container& container,
                              const std::string& sender, const ConfirmedRowSteps& steps = {});

// Issuer side of PAYMENT_CONFIRMATION_REQUEST: sends the stored row of this
// node's units again to the party that asks, and records
// PAYMENT_CONFIRMATION_REPLAYED. Throws "payment confirmation request is not
// authorized" unless the row exists and the sender is its payer or payee.
void handle_payment_confirmation_request(VedevezEngine& engine, const Container& container,
                                         const std::string& sender);

// Asks `issuer` for the confirmation of `transaction_id` of `order_id`;
// does nothing when the issuer is empty or this node, the id is empty, or
// the row is already stored here.
void send_payment_confirmation_request(VedevezEngine& engine, std::string_view order_id,
                                       std::string_view issuer, std::string_view transaction_id);

}  // namespace vedevez
