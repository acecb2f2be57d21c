#pragma once
// Automation events: one payment a local application orders from its node
// under a one-time key (automation_events). With this node as issuer the
// pump writes the ISSUE or REDEEM row itself and tells the client; with a
// foreign issuer it pays the client from this node's holding by a direct
// transfer through that issuer and waits for the issuer's answer.
//
// The engine's thread; two engines on one database never move a balance or
// a status twice (every change is guarded by the status it expects).

#include <string_view>

namespace vedevez {

class VedevezEngine;
struct TransactionRow;

// One pass: the protected payment outbox, the chess stake outbox, expiry,
// at most 100 ready events taken, at most 100 working events carried on.
// A failure while ready events are taken ends the pass and is thrown; one
// working event's failure is kept in its error (AUTOMATION_RETRY once per
// new text) and the pass goes on.
void pump_automation_events(VedevezEngine& engine);

// Carries the event `event_key` one step further (processing, or confirmed
// with the client not yet told). Throws on failure; the pump catches.
void run_automation_pump(VedevezEngine& engine, std::string_view event_key);

// A PAYMENT_CONFIRMED row accepted at this node: ends the matching sent or
// processing event of a foreign issuer as confirmed. Other rows change
// nothing.
void confirm_automation_event(VedevezEngine& engine, const TransactionRow& row);

// A direct transfer `order_id` of this node rejected by `issuer`: ends the
// matching event as failed with `reason`; nothing when none matches.
void fail_automation_event(VedevezEngine& engine, std::string_view order_id,
                           std::string_view issuer, std::string_view reason);

}  // namespace vedevez
