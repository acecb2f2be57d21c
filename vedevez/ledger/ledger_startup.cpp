// The ledger's start-up steps: its tables, the protected payment set-up and
// the resend pass of payment requests.

#include "vedevez/ledger/ledger_startup.h"

#include <string>

#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_schema.h"

namespace vedevez {

void init_protected_payments(VedevezEngine& engine) {
  // Protected payments move balances; their writes must survive a power loss.
  exec_sql(engine.db(), "PRAGMA synchronous=FULL;");
  exec_sql(engine.db(), protected_payment_schema_text());
  // Channels of pending payments are set up here once the protection channel
  // and its announcements exist.
}

void resend_authorized_payment_requests(VedevezEngine&) {
  // Waits for the seller's order handling and outbound submission; until
  // then there is no payment request to resend.
}

void add_ledger_startup(EngineStartup& startup) {
  startup.ledger_main_schema = ledger_main_schema_text();
  startup.init_protected_payments = init_protected_payments;
  startup.reconciliation_schema = reconciliation_schema_text();
  startup.resend_authorized_payment_requests = resend_authorized_payment_requests;
}

}  // namespace vedevez
