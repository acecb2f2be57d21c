#include "vedevez/console/finance_startup.h"

#include "vedevez/backup/backup_schema.h"
#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/information/information_startup.h"
#include "vedevez/ledger/ledger_startup.h"

namespace vedevez {

EngineStartup finance_startup() {
  EngineStartup startup;
  add_ledger_startup(startup);
  add_commerce_startup(startup);
  add_backup_startup(startup);
  add_information_startup(startup);
  return startup;
}

}  // namespace vedevez
