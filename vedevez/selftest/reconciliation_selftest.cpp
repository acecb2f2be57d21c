// The reconciliation self-test: balance checks between an issuer and a
// holder of its units over recorded, encrypted mail, with a restart, retries,
// stale, repeated and foreign replies, and no ledger writes.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/reconciliation.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

const CheckFailure kFailure{"Reconciliation self-check FAILED: ", "test-mail",
                            "encrypted Kiv Mail delivery"};
constexpr std::string_view kMakeRepliesDue = "UPDATE balance_reconciliation_replies SET due=0;";

enum class Side { asset, issuer };

// A balance row of holder b in issuer a's units, straight into the node's
// database, with no transaction row behind it.
void set_test_balance(const fs::path& node, Side side, std::int64_t amount,
                      std::string_view transaction_id) {
  Database db;
  open_database(db, (node / "vedevez_v2.sqlite").string());
  Statement statement(db.get(),
                      side == Side::asset
                          ? "INSERT OR REPLACE INTO asset_balances(holder_node_id,issuer_node_id,"
                            "balance_minor,updated_at,last_transaction_id) VALUES(?,?,?,1,?);"
                          : "INSERT OR REPLACE INTO issuer_balances(holder_node_id,issuer_node_id,"
                            "balance_minor,updated_at,last_transaction_id) VALUES(?,?,?,1,?);");
  statement.bind_text(1, test_node_id('b'));
  statement.bind_text(2, test_node_id('a'));
  statement.bind_int64(3, amount);
  statement.bind_text(4, transaction_id);
  statement.step_done();
}

std::string read_reconciliation_status(const fs::path& node, std::string_view side) {
  return query_node_text(node, "SELECT status FROM balance_reconciliations WHERE side=?;",
                         {std::string(side)});
}

class ReconciliationTest {
 public:
  explicit ReconciliationTest(const fs::path& root)
      : directory_(fresh_test_directory(root, "reconciliation-test")),
        issuer_dir_(directory_ / "issuer"),
        holder_dir_(directory_ / "holder"),
        a_(test_node_id('a')),
        b_(test_node_id('b')) {
    fs::create_directories(directory_);
    write_test_credential(issuer_dir_, a_);
    write_test_credential(holder_dir_, b_);
    issuer_ = open_test_engine(issuer_dir_, recording_mail_sender(issuer_mail_));
    holder_ = open_test_engine(holder_dir_, recording_mail_sender(holder_mail_));
  }

  void run(std::ostream& out) {
    set_test_balance(issuer_dir_, Side::issuer, 123456789, "tx-one");
    set_test_balance(holder_dir_, Side::asset, 123456789, "tx-one");
    start_balance_reconciliation(*holder_, "asset", a_);
    expect_status("pending", "pending before send");

    holder_.reset();
    holder_ = open_test_engine(holder_dir_, recording_mail_sender(holder_mail_));
    pump_reconciliation_logged(*holder_);
    run_reply_cycle();
    expect_status("match", "asset match after restart");

    start_balance_reconciliation(*issuer_, "liability", b_);
    pump_reconciliation_logged(*issuer_);
    deliver_recorded_mail(issuer_mail_, *holder_, a_, kFailure);
    exec_node_sql(holder_dir_, kMakeRepliesDue);
    pump_reconciliation_logged(*holder_);
    deliver_recorded_mail(holder_mail_, *issuer_, b_, kFailure);
    check(read_reconciliation_status(issuer_dir_, "liability") == "match", kFailure,
          "liability match");

    set_test_balance(holder_dir_, Side::asset, 123456790, "tx-two");
    start_and_send();
    run_reply_cycle();
    expect_status("mismatch", "one atom difference");
    check(asset_balance_of(*holder_, a_) == 123456790 &&
              read_issuer_balance(*issuer_, b_) == 123456789,
          kFailure, "no correction of balances");

    // The same check sent twice; the reply to the first sending comes last.
    start_and_send();
    const MailList first_sending = std::exchange(holder_mail_, {});
    exec_node_sql(holder_dir_, "UPDATE balance_reconciliations SET sent=0;");
    pump_reconciliation_logged(*holder_);
    holder_mail_ = first_sending;
    run_reply_cycle();
    expect_status("mismatch", "late reply across retry");

    start_and_send();
    set_test_balance(holder_dir_, Side::asset, 123456789, "tx-three");
    run_reply_cycle();
    expect_status("pending", "changed local snapshot remains pending");
    pump_reconciliation_logged(*holder_);
    run_reply_cycle();
    expect_status("match", "new snapshot completes");

    // A reply to a request id the check no longer has.
    start_and_send();
    deliver_recorded_mail(holder_mail_, *issuer_, b_, kFailure);
    exec_node_sql(issuer_dir_, kMakeRepliesDue);
    pump_reconciliation_logged(*issuer_);
    start_balance_reconciliation(*holder_, "asset", a_);
    deliver_recorded_mail(issuer_mail_, *holder_, a_, kFailure);
    expect_status("pending", "obsolete reply ignored");

    pump_reconciliation_logged(*holder_);
    deliver_recorded_mail(holder_mail_, *issuer_, b_, kFailure);
    exec_node_sql(issuer_dir_, kMakeRepliesDue);
    pump_reconciliation_logged(*issuer_);
    const MailList reply = issuer_mail_;
    deliver_recorded_mail(issuer_mail_, *holder_, a_, kFailure);
    issuer_mail_ = reply;
    deliver_recorded_mail(issuer_mail_, *holder_, a_, kFailure);
    expect_status("match", "duplicate reply is harmless");

    start_and_send();
    deliver_foreign_reply();
    expect_status("pending", "wrong partner ignored");
    holder_mail_.clear();

    set_test_balance(holder_dir_, Side::asset, 9223372036854775807, "tx-max");
    exec_node_sql(issuer_dir_, "DELETE FROM issuer_balances;");
    start_and_send();
    run_reply_cycle();
    expect_status("mismatch", "maximum balance and missing counterpart");

    set_test_balance(holder_dir_, Side::asset, 0, "tx-zero");
    start_and_send();
    run_reply_cycle();
    expect_status("match", "missing counterpart equals zero");

    check(query_bus_integer(holder_dir_,
                            "SELECT count(*) FROM bus_messages WHERE "
                            "program_id='org.kivnodes.mail' AND command='refresh';") > 0,
          kFailure, "transport refresh requested");
    check(query_bus_integer(holder_dir_,
                            "SELECT count(*) FROM bus_messages WHERE "
                            "program_id='org.kivnodes.mail' AND command='refresh' AND "
                            "peer_node_id<>?;",
                            {a_}) == 0,
          kFailure, "refresh must target the reconciliation partner");
    check(query_node_integer(holder_dir_, "SELECT count(*) FROM transaction_rows;") == 0, kFailure,
          "no transactions introduced");

    out << "RECONCILIATION PASS: encrypted mail, both sides, restart, mismatch, retry, "
           "stale/duplicate/wrong-peer replies, zero, exact amounts, no ledger writes.\n"
        << "Test files: " << directory_.string() << "\n";
  }

 private:
  void expect_status(std::string_view expected, std::string_view label) {
    check(read_reconciliation_status(holder_dir_, "asset") == expected, kFailure, label);
  }

  void start_and_send() {
    start_balance_reconciliation(*holder_, "asset", a_);
    pump_reconciliation_logged(*holder_);
  }

  // The holder's requests to the issuer, the issuer's replies made due and
  // sent, and the replies back to the holder.
  void run_reply_cycle() {
    deliver_recorded_mail(holder_mail_, *issuer_, b_, kFailure);
    exec_node_sql(issuer_dir_, kMakeRepliesDue);
    pump_reconciliation_logged(*issuer_);
    deliver_recorded_mail(issuer_mail_, *holder_, a_, kFailure);
  }

  // A reply with the pending check's request id and probe, sealed and sent
  // by node c, which is not the partner.
  void deliver_foreign_reply() {
    Database db;
    open_database(db, (holder_dir_ / "vedevez_v2.sqlite").string());
    Statement pending(db.get(),
                      "SELECT request_id,probe,local_minor FROM balance_reconciliations WHERE "
                      "side='asset';");
    check(pending.step_row(), kFailure, "request exists");
    const std::string c = test_node_id('c');
    const std::string local = std::to_string(pending.column_int64(2));
    const Container reply = test_container("BALANCE_CHECK_REPLY", c, b_,
                                           {{"version", "1"},
                                            {"request_id", pending.column_text(0)},
                                            {"probe", pending.column_text(1)},
                                            {"side", "asset"},
                                            {"balance_minor", local},
                                            {"remote_minor", local}});
    deliver_forged_container(*holder_, reply, "test-mail");
  }

  fs::path directory_;
  fs::path issuer_dir_;
  fs::path holder_dir_;
  std::string a_;
  std::string b_;
  MailList issuer_mail_;
  MailList holder_mail_;
  std::unique_ptr<VedevezEngine> issuer_;
  std::unique_ptr<VedevezEngine> holder_;
};

}  // namespace

void run_reconciliation_tests(const fs::path& root, std::ostream& out) {
  ReconciliationTest(root).run(out);
}

}  // namespace vedevez::selftest
