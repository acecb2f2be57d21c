// The command words of the self-tests built in this version.

#include "vedevez/selftest/self_tests.h"

namespace vedevez::selftest {

SelfTestRunners self_test_runners() {
  return {
      {"automation-selftest", run_automation_selftest},
      {"backup-restore-selftest", run_backup_restore_selftest},
      {"chess-exchange-selftest", run_chess_exchange_selftest},
      {"demo", run_demo},
      {"exchange-selftest", run_exchange_selftest},
      {"external-automation-selftest", run_external_automation_selftest},
      {"information-selftest", run_information_exchange_tests},
      {"rate-dialogue-selftest", run_rate_dialogue_tests},
      {"reconciliation-selftest", run_reconciliation_tests},
  };
}

}  // namespace vedevez::selftest
