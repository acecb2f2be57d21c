#include "vedevez/console/finance_startup.h"

#include "vedevez/backup/backup_schema.h"
#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/commerce/payment_options.h"
#include "vedevez/information/information_startup.h"
#include "vedevez/ledger/ledger_startup.h"

namespace vedevez {

EngineStartup finance_startup() {
  EngineStartup startup;
  add_ledger_startup(startup, commerce_confirmed_row_steps(), collect_item_payment_options);
  add_commerce_startup(startup);
  add_backup_startup(startup);
  add_information_startup(startup);
  return startup;
}

}  // namespace vedevez
