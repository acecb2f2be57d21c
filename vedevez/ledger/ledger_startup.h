#pragma once
// The ledger's share of the finance engine's start-up: its schema texts,
// its start-up steps and the handlers of the containers it receives.

#include "vedevez/ledger/confirmations.h"
#include "vedevez/ledger/order_handling.h"

namespace vedevez {

class VedevezEngine;
struct EngineStartup;

// Switches the engine's finance connection to synchronous=FULL, creates
// the protected payment tables and gives every pending payment of this
// issuer that has no protection channel one, announced to its parties
// (set_up_protected_channels). Throws what fails; the engine is not built.
void init_protected_payments(VedevezEngine& engine);

// Fills in the ledger's schema texts, start-up steps and container
// handlers. `confirmed_row_steps` are what other folders do with each row
// confirmed at this node; `item_payment_options` gives the payment options
// the seller offers in ORDER_ACCEPTED (empty: own_item_payment_options).
void add_ledger_startup(EngineStartup& startup, ConfirmedRowSteps confirmed_row_steps = {},
                        ItemPaymentOptions item_payment_options = {});

}  // namespace vedevez
