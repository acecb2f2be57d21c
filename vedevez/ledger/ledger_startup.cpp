// The ledger's start-up steps and container handlers: its tables, the
// protected payment set-up and the resend pass of payment requests; the
// payment, order and balance check handlers.

#include "vedevez/ledger/ledger_startup.h"

#include <string>
#include <utility>

#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/ledger_schema.h"
#include "vedevez/ledger/order_settlement.h"
#include "vedevez/ledger/order_status.h"
#include "vedevez/ledger/orders.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/ledger/protected_protocol.h"
#include "vedevez/ledger/reconciliation.h"

namespace vedevez {

void init_protected_payments(VedevezEngine& engine) {
  // Protected payments move balances; their writes must survive a power loss.
  exec_sql(engine.db(), "PRAGMA synchronous=FULL;");
  exec_sql(engine.db(), protected_payment_schema_text());
  set_up_protected_channels(engine);
}

void add_ledger_startup(EngineStartup& startup, ConfirmedRowSteps confirmed_row_steps,
                        ItemPaymentOptions item_payment_options) {
  startup.ledger_main_schema = ledger_main_schema_text();
  startup.init_protected_payments = init_protected_payments;
  startup.reconciliation_schema = reconciliation_schema_text();
  startup.resend_authorized_payment_requests = resend_authorized_payment_requests;

  ContainerHandlers& handlers = startup.handlers;
  handlers.protected_payment = handle_protected_container;
  handlers.balance_check_request = handle_balance_check;
  handlers.balance_check_reply = handle_balance_check;
  handlers.payment_authorization = handle_payment_authorization;
  handlers.payment_request = handle_payment_request;
  handlers.direct_transfer = handle_direct_transfer;
  handlers.payment_confirmation_request = handle_payment_confirmation_request;
  handlers.order = [options = item_payment_options](VedevezEngine& engine,
                                                    const Container& container,
                                                    const std::string& sender) {
    handle_order(engine, container, sender, options);
  };
  handlers.payment_retry = [options = item_payment_options](VedevezEngine& engine,
                                                            const Container& container,
                                                            const std::string& sender) {
    handle_payment_retry(engine, container, sender, options);
  };
  handlers.order_details_request = [options = std::move(item_payment_options)](
                                       VedevezEngine& engine, const Container& container,
                                       const std::string& sender) {
    handle_order_details_request(engine, container, sender, options);
  };
  handlers.order_accepted = handle_order_accepted;
  handlers.order_status = handle_order_status;
  handlers.payment_rejected = [steps = confirmed_row_steps](VedevezEngine& engine,
                                                           const Container& container,
                                                           const std::string& sender) {
    handle_payment_rejected(engine, container, sender, steps);
  };
  handlers.receipt = handle_receipt;
  handlers.reject = handle_reject;
  handlers.payment_confirmed = [steps = std::move(confirmed_row_steps)](VedevezEngine& engine,
                                                                        const Container& container,
                                                                        const std::string& sender) {
    handle_payment_confirmed(engine, container, sender, steps);
  };
}

}  // namespace vedevez
