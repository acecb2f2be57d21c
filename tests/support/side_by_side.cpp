// The sending side of the side-by-side scenarios and the receiver's checks.

#include "tests/support/side_by_side.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "platform/proc/proc.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"
#include "vedevez/commerce/catalog.h"
#include "vedevez/console/finance_startup.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_queries.h"

namespace tests {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;
using vedevez::test_support::query_number;

bool expect_run(const std::vector<std::string>& args, const std::string& input,
                const std::string& output_start, std::string* error) {
  const ProgramRun run = run_kiv_vedevez(args, input);
  if (run.code == 0 && run.out.starts_with(output_start)) return true;
  *error = args[0] + ": exit " + std::to_string(run.code) + " " + run.out + run.err;
  return false;
}

// What B still lacks of A's terms, lot and backup ("" when all are there).
std::string missing_at_receiver(const fs::path& dir, const std::string& sender) {
  std::string missing;
  try {
    vedevez::Database db = vedevez::open_vedevez_database(dir);
    if (query_number(db.get(),
                     "SELECT count(*) FROM received_exchange_rates WHERE "
                     "provider_node_id='" +
                         sender + "';") == 0) {
      missing += "terms ";
    }
    if (query_number(db.get(), std::string("SELECT count(*) FROM catalog_items WHERE "
                                           "owner_node_id='") +
                                   sender + "' AND item_id='" + OneShotSender::kLot +
                                   "' AND active=1;") == 0) {
      missing += "lot ";
    }
    if (query_number(db.get(),
                     "SELECT count(*) FROM backup_inventory WHERE owner='" + sender + "';") == 0 ||
        !fs::is_regular_file(dir / "Backup" / "held" / (sender + ".zip"))) {
      missing += "backup";
    }
  } catch (const std::exception& e) {
    return std::string("unreadable: ") + e.what();
  }
  return missing;
}

// Finance rows on B's bus that no program has claimed (-1 while unreadable).
int pending_finance_rows(const fs::path& dir) {
  try {
    vedevez::Database bus;
    vedevez::open_database(bus, (dir / vedevez::kProgramBusFile).string());
    return static_cast<int>(
        query_number(bus.get(),
                     "SELECT count(*) FROM bus_messages WHERE direction='node_to_program' AND "
                     "status='pending' AND program_id='" +
                         std::string(vedevez::kVedevezProgramId) + "';"));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

ProgramRun run_kiv_vedevez(const std::vector<std::string>& args, const std::string& input) {
  proc::SpawnOptions options;
  options.argv = {bin_dir() + "/kiv_vedevez"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_pipe = true;
  options.stdout_target.mode = proc::Output::pipe;
  options.stderr_target.mode = proc::Output::pipe;
  ProgramRun run;
  std::string error;
  std::optional<proc::ChildProcess> child = proc::ChildProcess::spawn(options, &error);
  if (!child) {
    run.err = error;
    return run;
  }
  if (!input.empty()) (void)child->write_stdin(input);
  child->close_stdin();
  run.code = child->wait(scaled(std::chrono::seconds(60))).value_or(-1);
  run.out = child->take_stdout();
  run.err = child->take_stderr();
  return run;
}

OneShotSender::OneShotSender(fs::path dir, std::string peer)
    : dir_(std::move(dir)), peer_(std::move(peer)) {}

bool OneShotSender::prepare(std::string* error) {
  if (!expect_run({"key-configure", "--node", dir_.string(), "internal"}, "a-backup-key\n",
                  "internal key configured", error)) {
    return false;
  }
  try {
    // A bus engine, as every one-shot command builds: the catalogue leaves
    // as a bus row.
    vedevez::VedevezEngine engine(dir_, vedevez::MailSender{}, vedevez::finance_startup());
    vedevez::exec_sql(engine.db(),
                      "INSERT INTO asset_balances(holder_node_id,issuer_node_id,balance_minor,"
                      "updated_at,last_transaction_id) VALUES('" +
                          engine.node_id() + "','" + kCurrency + "',500000000,1,'funded');");
    (void)vedevez::publish_shop_catalog(engine, "Exchange", peer_);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

bool OneShotSender::send(std::string* error) {
  const std::string dir = dir_.string();
  return expect_run({"rate-set", "--node", dir, "Exchange", peer_, "1.5", "10"}, "", "", error) &&
         expect_run({"exchange-lot", "--node", dir, kLot, kCurrency, "2", "3"}, "",
                    std::string("Lot: ") + kLot, error) &&
         expect_run({"backup-upload", "--node", dir, peer_}, "", "Backup queued: backup-", error);
}

void OneShotSender::take_mail() { (void)run_kiv_vedevez({"mail-pump", "--node", dir_.string()}); }

std::string await_receiver(const fs::path& dir, const std::string& sender, OneShotSender& a,
                           const std::function<void()>& tick) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto seconds = [&] {
    return std::to_string(std::chrono::duration<double>(Clock::now() - start).count());
  };
  const std::chrono::milliseconds rows_deadline = scaled(std::chrono::seconds(10));
  const std::chrono::milliseconds backup_deadline = scaled(std::chrono::seconds(30));
  bool has_rows = false;
  for (;;) {
    if (tick) tick();
    const std::string missing = missing_at_receiver(dir, sender);
    const int pending = pending_finance_rows(dir);
    if (!has_rows && (missing == "backup" || missing.empty())) {
      has_rows = true;
      std::fprintf(stderr, "terms and lot after %s s\n", seconds().c_str());
    }
    if (missing.empty() && pending == 0) {
      std::fprintf(stderr, "backup after %s s\n", seconds().c_str());
      return "";
    }
    if (!has_rows && Clock::now() - start > rows_deadline) {
      return "after " + seconds() + " s: " + missing + " pending=" + std::to_string(pending);
    }
    if (Clock::now() - start > backup_deadline) {
      return "after " + seconds() + " s: " + missing + " pending=" + std::to_string(pending);
    }
    a.take_mail();
  }
}

}  // namespace tests
