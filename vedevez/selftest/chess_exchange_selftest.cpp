// The chess exchange self-test: a player's quote from an arbiter priced by
// its rating and the arbiter's exchanger.conf, buying one unit of the
// arbiter's currency and selling it back through external automation, the
// operator's switch, and the quote dialogue over sealed mail.

#include <ostream>
#include <string>
#include <vector>

#include "vedevez/commerce/external_automation.h"
#include "vedevez/console/automation.h"
#include "vedevez/console/console_operations.h"
#include "vedevez/console/program_bus_pump.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

constexpr int kSettlePasses = 18;
constexpr int kPumpLimit = 100;
constexpr std::int64_t kUnit = 100000000;
constexpr std::int64_t kBuyRate = 144827586;
constexpr std::int64_t kSellRate = 131034483;
constexpr std::int64_t kLifetimeSeconds = 300;
constexpr std::string_view kFormulas =
    "rating_max=1450\nlimit_arbiter=100\nbuy_formula=2.1*rating/1450\n"
    "sell_formula=1.9*rating/1450\n";

// The arbiter's exchanger.conf and its chess database, rating the player
// node `player` 1000.
void write_arbiter_files(const fs::path& arbiter, const std::string& arbiter_id,
                         const std::string& player, bool on_service) {
  write_whole_file((arbiter / "exchanger.conf").string(),
                   std::string(on_service ? "All on service\n" : "All off service\n") +
                       std::string(kFormulas));
  Database db;
  open_database(db, (arbiter / "chess.sqlite").string());
  exec_sql(db.get(),
           "\nCREATE TABLE players(player_id TEXT PRIMARY KEY,source_node_id TEXT NOT NULL);\n"
           "CREATE TABLE player_ratings(player_id TEXT NOT NULL,rating_system_id TEXT NOT NULL,\n"
           "issuer_id TEXT NOT NULL,value REAL NOT NULL,calculated_at INTEGER NOT NULL);\n"
           "INSERT INTO players VALUES('player','" +
               player +
               "');\n"
               "INSERT INTO player_ratings VALUES('player','qrb','" +
               arbiter_id + "',1000,1);\n");
}

// Appends each envelope text and ignores the recipient.
MailSender text_recording_sender(std::vector<std::string>& list) {
  return [&list](const std::string&, const std::string& envelope_text) {
    list.push_back(envelope_text);
    return true;
  };
}

class ChessExchangeTest {
 public:
  explicit ChessExchangeTest(const fs::path& root)
      : root_(root),
        player_dir_(root / "player"),
        arbiter_dir_(root / "arbiter"),
        p_(test_node_id('a')),
        r_(test_node_id('b')) {
    require_new_root(root, "chess-exchange-selftest");
    write_test_credential(player_dir_, p_);
    write_test_credential(arbiter_dir_, r_);
    write_arbiter_files(arbiter_dir_, r_, p_, true);
    player_ = open_test_engine(player_dir_, nullptr);
    arbiter_ = open_test_engine(arbiter_dir_, nullptr);
    set_local_node_keys(*player_, "k-out", "k-inw");
    set_local_node_keys(*arbiter_, "m-out", "m-inw");
  }

  void run(std::ostream& out) {
    quote();
    buy();
    sell();
    shut_down();
    quote_over_mail();
    out << "Chess exchange self-test passed\n";
  }

 private:
  void settle() {
    for (int pass = 0; pass < kSettlePasses; ++pass) {
      relay_program_bus(player_dir_, arbiter_dir_);
      relay_program_bus(arbiter_dir_, player_dir_);
      pump_program_bus(*player_, kPumpLimit);
      pump_program_bus(*arbiter_, kPumpLimit);
      pump_external_automation(*player_);
      pump_external_automation(*arbiter_);
    }
  }
  bool quote_says(std::string_view part) {
    return contains(show_exchange_quote(*player_, r_), part);
  }
  // Starts a scenario at the arbiter paying the player, with exactly one
  // amount in.
  std::string start(const std::string& incoming_issuer, const std::string& payout_issuer,
                    std::int64_t numerator, std::int64_t denominator, std::int64_t incoming) {
    return start_external_automation(
        *player_, {r_, incoming_issuer, payout_issuer, p_, numerator, denominator, incoming,
                   incoming, kLifetimeSeconds});
  }
  void pay_and_finish(const std::string& key, const std::string& issuer, std::int64_t amount) {
    const std::string transfer =
        send_direct_transfer(*player_, r_, issuer, amount, "Automation key=" + key);
    finish_external_automation(*player_, r_, key, "tx-" + transfer);
  }

  void quote() {
    request_exchange_quote(*player_, r_);
    settle();
    require(quote_says("status=ready") && quote_says("limit=100"), "chess exchange quote failed");
  }

  void buy() {
    send_external_key(*player_, r_);
    const std::string key = start(p_, r_, kUnit, kBuyRate, kBuyRate);
    settle();
    require(query_node_integer(player_dir_,
                               "SELECT 1 FROM chess_exchange_acks WHERE arbiter_node_id=? AND "
                               "event_key=?;",
                               {r_, key}) == 1,
            "exchange start not acknowledged");
    pay_and_finish(key, p_, kBuyRate);
    settle();
    require(asset_balance_of(*player_, r_) == kUnit && read_issuer_balance(*arbiter_, p_) == kUnit,
            "chess exchange buy failed");
  }

  void sell() {
    request_exchange_quote(*player_, r_);
    settle();
    const std::string key = start(r_, p_, kSellRate, kUnit, kUnit);
    settle();
    pay_and_finish(key, r_, kUnit);
    settle();
    require(asset_balance_of(*player_, r_) == 0 && read_issuer_balance(*arbiter_, p_) == 0 &&
                asset_balance_of(*player_, p_) == 0,
            "chess exchange sell failed");
  }

  void shut_down() {
    write_whole_file((arbiter_dir_ / "exchanger.conf").string(),
                     "All off service\n" + std::string(kFormulas));
    request_exchange_quote(*player_, r_);
    settle();
    require(quote_says("status=unavailable"), "manual exchange shutdown failed");
  }

  void quote_over_mail() {
    const fs::path player_dir = root_ / "mail-player";
    const fs::path arbiter_dir = root_ / "mail-arbiter";
    const std::string mp = test_node_id('c');
    const std::string mr = test_node_id('d');
    write_test_credential(player_dir, mp);
    write_test_credential(arbiter_dir, mr);
    write_arbiter_files(arbiter_dir, mr, mp, true);
    std::vector<std::string> player_mail, arbiter_mail;
    const std::unique_ptr<VedevezEngine> player =
        open_test_engine(player_dir, text_recording_sender(player_mail));
    const std::unique_ptr<VedevezEngine> arbiter =
        open_test_engine(arbiter_dir, text_recording_sender(arbiter_mail));
    set_local_node_keys(*player, "p-out", "p-inw");
    set_local_node_keys(*arbiter, "r-out", "r-inw");

    request_exchange_quote(*player, mr);
    require(player_mail.size() == 1 &&
                process_inbound_mail(*arbiter, "mail-quote", mp, player_mail[0]) == kMailProcessed,
            "Kiv Mail exchange request failed");
    for (std::size_t i = 0; i < arbiter_mail.size(); ++i) {
      require(process_inbound_mail(*player, "mail-reply-" + std::to_string(i), mr,
                                   arbiter_mail[i]) == kMailProcessed,
              "Kiv Mail exchange reply failed");
    }
    require(contains(show_exchange_quote(*player, mr), "status=ready"),
            "Kiv Mail exchange quote missing");
  }

  fs::path root_, player_dir_, arbiter_dir_;
  std::string p_, r_;
  std::unique_ptr<VedevezEngine> player_, arbiter_;
};

}  // namespace

void run_chess_exchange_selftest(const fs::path& root, std::ostream& out) {
  ChessExchangeTest(root).run(out);
}

}  // namespace vedevez::selftest
