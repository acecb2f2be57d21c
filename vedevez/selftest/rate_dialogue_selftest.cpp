// The rate dialogue self-test: offers, notes and requests between a
// provider and the partner whose units it accepts, over recorded mail, with
// late and repeated messages, the durable outbox across a restart, and what
// third parties and the partner may not change.

#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "vedevez/commerce/catalog.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/rate_dialogue.h"
#include "vedevez/commerce/rate_outbox.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/core/container.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

const CheckFailure kFailure{"Rate dialogue FAILED: ", "mail", "encrypted mail"};
constexpr std::int64_t kDenominator = 100000000;
constexpr std::string_view kPartnerNote = "Можно 1.2? / Could you offer 1.2?";
constexpr std::string_view kEarlyNoteMail = "early-note";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

class RateDialogueTest {
 public:
  explicit RateDialogueTest(const fs::path& root)
      : directory_(fresh_test_directory(root, "rate-dialogue-test")),
        provider_dir_(directory_ / "provider"),
        partner_dir_(directory_ / "partner"),
        a_(test_node_id('a')),
        b_(test_node_id('b')),
        c_(test_node_id('c')) {
    write_test_credential(provider_dir_, a_);
    write_test_credential(partner_dir_, b_);
    start_provider();
    partner_ = open_test_engine(partner_dir_, recording_mail_sender(partner_mail_));
  }

  void run(std::ostream& out) {
    open_dialogue();
    change_terms();
    retry_after_restart();
    check_outsiders();
    out << "RATE DIALOGUE PASS\n" << directory_.string() << "\n";
  }

 private:
  void start_provider() {
    provider_ = open_test_engine(provider_dir_,
                                 recording_mail_sender_while_online(provider_mail_, is_online_));
  }

  void to_partner() { deliver_recorded_mail(provider_mail_, *partner_, a_, kFailure); }
  void to_provider() { deliver_recorded_mail(partner_mail_, *provider_, b_, kFailure); }

  std::int64_t partner_integer(std::string_view sql) {
    return query_node_integer(partner_dir_, sql);
  }

  void open_dialogue() {
    save_shop(*provider_, "shop-one", "First shop");
    set_rate_and_limit(*provider_, "shop-one", b_, 110000000, kDenominator, 10000000000);
    send_rate_note(*provider_, a_, b_, "First message before offer / Реплика до условий");
    check(!provider_mail_.empty(), kFailure, "early chat waits for terms");
    const std::string early_note = provider_mail_.back().envelope_text;
    provider_mail_.pop_back();
    check(process_inbound_mail(*partner_, std::string(kEarlyNoteMail), a_, early_note) ==
              kMailWaiting,
          kFailure, "early chat waits for terms");
    to_partner();
    check(query_node_integer(partner_dir_,
                             "SELECT 1 FROM received_exchange_rates WHERE provider_node_id=? AND "
                             "payment_issuer_node_id=? AND enabled=1;",
                             {a_, b_}) == 1,
          kFailure, "unsolicited offer creates lower row");
    check(process_inbound_mail(*partner_, std::string(kEarlyNoteMail), a_, early_note) ==
              kMailProcessed,
          kFailure, "early chat recovered after terms");

    send_rate_note(*partner_, a_, b_, kPartnerNote);
    to_provider();
    check(contains(probe_rate_note(*provider_, b_), "Could you offer"), kFailure,
          "partner chat reaches upper row");

    send_rate_note(*provider_, a_, b_, "Да / Yes");
    const MailList answer = provider_mail_;
    to_partner();
    const std::int64_t messages = partner_integer("SELECT count(*) FROM rate_messages;");
    provider_mail_ = answer;
    to_partner();
    check(partner_integer("SELECT count(*) FROM rate_messages;") == messages, kFailure,
          "duplicate message not appended twice");
  }

  void change_terms() {
    set_exchange_rate(*provider_, b_, {{"rate_numerator", "1.2"}});
    const MailList held_back = std::exchange(provider_mail_, {});
    set_exchange_rate(*provider_, b_,
                      {{"rate_numerator", "1.3"}, {"enabled", "0"}, {"shop_id", ""}});
    to_partner();
    provider_mail_ = held_back;
    to_partner();
    check(partner_integer("SELECT rate_numerator FROM received_exchange_rates;") == 130000000,
          kFailure, "late offer cannot roll rate back");
    check(partner_integer("SELECT enabled FROM received_exchange_rates;") == 0, kFailure,
          "disabled terms delivered");
    check(partner_integer("SELECT count(*) FROM received_exchange_rates WHERE shop_id='';") == 1,
          kFailure, "All shops delivered");
    check(contains(read_rate_note(*partner_, a_, b_), "Could you offer"), kFailure,
          "history survives term changes");

    exec_node_sql(provider_dir_, "UPDATE exchange_rates SET payment_limit_minor=7500000000;");
    set_exchange_rate(*provider_, b_, {{"rate_numerator", "1.4"}});
    check(probe_rate_payment_limit(*provider_, b_) == 7500000000, kFailure,
          "rate edit preserves concurrently consumed limit");
    to_partner();
    check_throws(
        [&] {
          set_exchange_rate(*provider_, b_, {{"shop_id", "not-owned"}});
        },
        kFailure, "unknown shop rejected");
  }

  void retry_after_restart() {
    is_online_ = false;
    set_exchange_rate(*provider_, b_, {{"enabled", "1"}, {"payment_limit_minor", "200"}});
    check(query_node_integer(provider_dir_, "SELECT count(*) FROM rate_outbox;") == 1, kFailure,
          "transport failure retains durable message");
    provider_.reset();
    start_provider();
    is_online_ = true;
    exec_node_sql(provider_dir_, "UPDATE rate_outbox SET next_attempt=0;");
    pump_rate_outbox(*provider_);
    to_partner();
    check(partner_integer("SELECT enabled FROM received_exchange_rates;") == 1, kFailure,
          "restart retry delivers enabled");
    check(
        partner_integer("SELECT payment_limit_minor FROM received_exchange_rates;") == 20000000000,
        kFailure, "limit delivered");

    send_rate_request(*partner_, a_, "", 140000000, kDenominator, 20000000000,
                      "Please confirm unchanged terms");
    to_provider();
    set_rate_and_limit(*provider_, "", b_, 140000000, kDenominator, 20000000000);
    to_partner();
    check(partner_integer("SELECT count(*) FROM rate_requests WHERE status='pending';") == 0,
          kFailure, "unchanged terms still answer pending request");
  }

  void check_outsiders() {
    const Container note = test_container(
        "RATE_NOTE", c_, b_, {{"provider", a_}, {"payment_issuer", b_}, {"note", "forged"}});
    deliver_forged_container(*partner_, note, "mail");
    check(!contains(read_rate_note(*partner_, a_, b_), "forged"), kFailure,
          "third-party cannot join dialogue");

    const Container offer = test_container("RATE_OFFER", b_, a_,
                                           {{"request_id", "forged-terms"},
                                            {"shop_id", ""},
                                            {"payment_issuer", b_},
                                            {"rate_numerator", "1"},
                                            {"rate_denominator", "100000000"},
                                            {"payment_limit_minor", "0"},
                                            {"note", "forged"}});
    deliver_forged_container(*provider_, offer, "mail");
    check(query_node_integer(provider_dir_, "SELECT rate_numerator FROM exchange_rates;") ==
              140000000,
          kFailure, "partner cannot edit provider terms");
    check(query_node_integer(provider_dir_,
                             "SELECT count(*) FROM operations WHERE kind LIKE 'rate.%';") > 0,
          kFailure, "audit operations recorded");
    check(query_node_integer(provider_dir_, "SELECT count(*) FROM transaction_rows;") == 0 &&
              partner_integer("SELECT count(*) FROM transaction_rows;") == 0,
          kFailure, "dialogue creates no financial transactions");

    const fs::path catalog_dir = directory_ / "catalog";
    write_test_credential(catalog_dir, c_);
    catalog_ = open_test_engine(catalog_dir, nullptr);
    publish_shop_catalog(*provider_, "shop-one", c_);
    deliver_recorded_mail(provider_mail_, *catalog_, a_, kFailure);
    check(query_node_integer(catalog_dir,
                             "SELECT count(*) FROM catalog_payment_options WHERE note<>'';") == 0,
          kFailure, "private dialogue excluded from published catalog");
  }

  fs::path directory_;
  fs::path provider_dir_;
  fs::path partner_dir_;
  std::string a_;
  std::string b_;
  std::string c_;
  bool is_online_ = true;
  MailList provider_mail_;
  MailList partner_mail_;
  std::unique_ptr<VedevezEngine> provider_;
  std::unique_ptr<VedevezEngine> partner_;
  std::unique_ptr<VedevezEngine> catalog_;
};

}  // namespace

void run_rate_dialogue_tests(const fs::path& root, std::ostream& out) {
  RateDialogueTest(root).run(out);
}

}  // namespace vedevez::selftest
