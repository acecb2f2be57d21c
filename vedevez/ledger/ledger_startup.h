#pragma once
// The ledger's share of the finance engine's start-up.

namespace vedevez {

class VedevezEngine;
struct EngineStartup;

// Switches the engine's finance connection to synchronous=FULL and creates
// the protected payment tables. Throws `SqliteError`.
void init_protected_payments(VedevezEngine& engine);

// Start-up pass over the seller's orders whose payment request waits for
// an authorization that has arrived; the failure of one order is recorded
// as "PAYMENT_RETRY_FAILED" and the pass goes on.
void resend_authorized_payment_requests(VedevezEngine& engine);

// Fills in the ledger's schema texts and start-up steps.
void add_ledger_startup(EngineStartup& startup);

}  // namespace vedevez
