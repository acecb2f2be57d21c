// Two finance engines, a provider P and a payment issuer I, with their mail
// carried between them: rate requests, offers, revisions and notes.

#include "vedevez/commerce/rate_dialogue.h"

#include <map>
#include <string>

#include "vedevez/commerce/commerce_pair_test_internal.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/rate_outbox.h"
#include "vedevez/core/container_dispatch.h"

namespace vedevez::commerce_test {
namespace {

// A is the provider P, B the payment issuer I.
constexpr const char* kP = kA;
constexpr const char* kI = kB;

// The first save of a rate 1.5 with a limit of 10 for a new issuer.
constexpr char kFirstTerms[] =
    "Курс изменён с 0.00000000 на 1.50000000 / Rate changed from 0.00000000 to 1.50000000\r\n"
    "Лимит изменён с 0.00000000 на 10.00000000 / Limit changed from 0.00000000 to 10.00000000\r\n"
    "Магазин / Shop: Все / All -> Все / All\r\n"
    "Разрешено / Enabled: yes -> yes\r\n";

class RateDialogueTest : public CommercePairTest {
 protected:
  Container sent_by_p(const std::string& type, int skip = 0) {
    return recorded(*a_, "outbound", type, skip);
  }
  std::unique_ptr<VedevezEngine>& p_ = a_;
  std::unique_ptr<VedevezEngine>& i_ = b_;
  bool& is_p_mail_down_ = is_a_mail_down_;
};

TEST_F(RateDialogueTest, FirstSaveReachesTheIssuerAndAnIdenticalSaveAddsNothing) {
  set_exchange_rate(*p_, kI, {{"rate_numerator", "1.5"}, {"payment_limit_minor", "10"}});
  const std::string line = std::to_string(kStart) + " " + kP + ": " + kFirstTerms;
  EXPECT_EQ(rows(*p_, "SELECT shop_id,rate_numerator,rate_denominator,payment_limit_minor,"
                      "enabled,note,updated_at FROM exchange_rates;"),
            "|150000000|100000000|1000000000|1|" + line + "|" + std::to_string(kStart) + "|\n");
  EXPECT_EQ(rows(*p_, "SELECT provider,issuer,revision FROM rate_versions;"),
            std::string(kP) + "|" + kI + "|1|\n");
  EXPECT_EQ(rows(*p_, "SELECT sender,kind,body FROM rate_messages;"),
            std::string(kP) + "|terms|" + kFirstTerms + "|\n");
  EXPECT_EQ(rows(*p_, "SELECT event_type,details FROM vedevez_events WHERE event_type "
                      "LIKE 'RATE%';"),
            "RATE_terms|" + line + "|\n");
  EXPECT_EQ(rows(*p_, "SELECT kind,node_receiver,currency_id,order_id,status,source FROM "
                      "operations WHERE kind LIKE 'rate.%';"),
            std::string("rate.terms|") + kI + "|" + kI + "|" + kP + "|recorded|local|\n");
  EXPECT_EQ(count(*p_, "rate_outbox"), 0);  // sent at once

  const Container offer = sent_by_p("RATE_OFFER");
  EXPECT_EQ(offer.fields.at("note"), kFirstTerms);
  EXPECT_EQ(offer.fields.at("revision"), "1");
  EXPECT_EQ(offer.fields.at("rate_denominator"), "100000000");
  EXPECT_EQ(offer.fields.at("enabled"), "1");
  EXPECT_EQ(offer.fields.at("request_id").rfind("rate-update-", 0), 0u);

  now_ += 5;
  exchange();
  EXPECT_EQ(rows(*i_, "SELECT provider_node_id,shop_id,payment_issuer_node_id,rate_numerator,"
                      "rate_denominator,payment_limit_minor,enabled,note,updated_at FROM "
                      "received_exchange_rates;"),
            std::string(kP) + "||" + kI + "|150000000|100000000|1000000000|1|" + line + "|" +
                std::to_string(kStart) + "|\n");
  EXPECT_EQ(read_rate_revision(*i_, kP, kI), 1);
  EXPECT_EQ(read_rate_note(*i_, kP, kI), line);
  EXPECT_EQ(rows(*i_, "SELECT id,body FROM rate_messages;"),
            offer.container_id + "|" + kFirstTerms + "|\n");
  EXPECT_EQ(rows(*i_, "SELECT kind,node_sender,node_receiver,source FROM operations WHERE "
                      "kind LIKE 'rate.%';"),
            std::string("rate.terms|") + kP + "|" + kI + "|kiv_mail|\n");

  // The same terms again: no revision, message, offer or mail.
  set_exchange_rate(*p_, kI, {{"rate_numerator", "1.50000000"}, {"payment_limit_minor", "10"}});
  set_rate_and_limit(*p_, "", kI, 150000000, 100000000, 1000000000);
  EXPECT_EQ(read_rate_revision(*p_, kP, kI), 1);
  EXPECT_EQ(count(*p_, "rate_messages"), 1);
  EXPECT_EQ(count(*p_, "rate_outbox"), 0);
  EXPECT_TRUE(carrier_.carry().empty());
}

TEST_F(RateDialogueTest, RequestIsAnsweredByTheNextSaveAndOldRevisionsKeepTheNewestTerms) {
  const std::string request_id = send_rate_request(*i_, kP, "", 200000000, 100000000, 0, "hi");
  EXPECT_EQ(request_id.size(), std::string("rate-request-").size() + 32);
  exchange();
  EXPECT_EQ(rows(*p_, "SELECT requester_node_id,direction,status,proposed_rate_numerator FROM "
                      "rate_requests;"),
            std::string(kI) + "|inbound|pending|200000000|\n");
  EXPECT_EQ(rows(*p_, "SELECT rate_numerator,enabled,note FROM exchange_rates;"),
            "200000000|0|" + std::to_string(kStart) + " " + kI + ": requester=" + kI +
                "; proposed_rate=2.00000000; proposed_limit=0.00000000; note=hi|\n");

  // An unchanged save confirms the pending request.
  now_ += 1;
  set_exchange_rate(*p_, kI, {});
  EXPECT_EQ(sent_by_p("RATE_OFFER").fields.at("note"),
            "Условия подтверждены / Terms confirmed: 2.00000000; лимит / limit: 0.00000000");
  EXPECT_EQ(rows(*p_, "SELECT status FROM rate_requests;"), "offered|\n");
  now_ += 1;
  set_exchange_rate(*p_, kI, {{"enabled", "1"}});  // revision 2
  const Container first = sent_by_p("RATE_OFFER", 1);
  const Container second = sent_by_p("RATE_OFFER");
  ASSERT_EQ(second.fields.at("revision"), "2");

  // Revision 2 arrives before revision 1.
  dispatch_container(*i_, second, kP, "");
  dispatch_container(*i_, first, kP, "");
  EXPECT_EQ(rows(*i_, "SELECT enabled,updated_at FROM received_exchange_rates;"),
            "1|" + std::to_string(kStart + 2) + "|\n");
  EXPECT_EQ(read_rate_revision(*i_, kP, kI), 2);
  EXPECT_EQ(rows(*i_, "SELECT body FROM rate_messages WHERE id='" + first.container_id + "';"),
            std::string(kPreviousRevisionPrefix) + first.fields.at("note") + "|\n");
  EXPECT_EQ(rows(*i_, "SELECT status FROM rate_requests;"), "offered|\n");
  // The same container once more stores nothing new.
  dispatch_container(*i_, first, kP, "");
  EXPECT_EQ(count(*i_, "rate_messages"), 2);
  EXPECT_EQ(read_rate_note(*i_, kP, kI),
            std::to_string(kStart + 2) + " " + kP + ": Разрешено / Enabled: no -> yes\r\n\n" +
                std::to_string(kStart + 1) + " " + kP + ": " + std::string(kPreviousRevisionPrefix) +
                "Условия подтверждены / Terms confirmed: 2.00000000; лимит / limit: 0.00000000");
}

TEST_F(RateDialogueTest, NoteBeforeTheTermsWaitsUntilTheyArrive) {
  is_p_mail_down_ = true;
  set_exchange_rate(*p_, kI, {{"rate_numerator", "1.5"}, {"payment_limit_minor", "10"}});
  EXPECT_EQ(count(*p_, "rate_outbox"), 1);
  EXPECT_EQ(test_support::query_number(p_->db(), "SELECT COUNT(*) FROM vedevez_events WHERE "
                                   "event_type='RATE_MAIL_RETRY';"),
            1);
  is_p_mail_down_ = false;
  send_rate_note(*p_, kP, kI, "привет / hello");  // the offer waits 10 s, the note goes
  EXPECT_EQ(count(*p_, "rate_outbox"), 1);
  exchange();
  EXPECT_EQ(rows(*i_, "SELECT container_type,status,status_reason FROM containers WHERE "
                      "direction='inbound';"),
            "RATE_NOTE|waiting|rate terms have not arrived yet|\n");
  EXPECT_EQ(count(*i_, "rate_messages"), 0);

  now_ += 10;
  pump_rate_outbox(*p_);
  EXPECT_EQ(count(*p_, "rate_outbox"), 0);
  exchange();
  test_support::process_inbox(*i_);
  EXPECT_EQ(rows(*i_, "SELECT kind,body FROM rate_messages ORDER BY kind;"),
            std::string("chat|привет / hello|\nterms|") + kFirstTerms + "|\n");
  EXPECT_EQ(read_rate_note(*i_, kP, kI), read_rate_note(*p_, kP, kI));

  // The issuer answers; the provider stores the chat once.
  send_rate_note(*i_, kP, kI, "ok");
  exchange();
  EXPECT_EQ(rows(*p_, "SELECT sender,kind,body FROM rate_messages WHERE body='ok';"),
            std::string(kI) + "|chat|ok|\n");
}

TEST_F(RateDialogueTest, BusyDatabaseLeavesTheOfferWaiting) {
  set_exchange_rate(*p_, kI, {{"rate_numerator", "1"}});
  Database other = open_vedevez_database(b_node_.path());
  begin_immediate(other.get());  // another program writes meanwhile
  EXPECT_EQ(failure_of([&] { dispatch_container(*i_, sent_by_p("RATE_OFFER"), kP, ""); }),
            "retry: database is locked");
  rollback_quietly(other.get());
  EXPECT_EQ(failure_of([&] { dispatch_container(*i_, sent_by_p("RATE_OFFER"), kP, ""); }), "");
}

TEST_F(RateDialogueTest, HandlersRefuseWhatDoesNotBelongToThePair) {
  set_exchange_rate(*p_, kI, {{"rate_numerator", "1"}});
  const auto request = [&](std::map<std::string, std::string> changes, std::string from = kI) {
    Container c;
    c.container_id = "ctr-request";
    c.type = "RATE_REQUEST";
    c.from_node = from;
    c.to_node = kP;
    c.created_at = kStart;
    c.fields = {{"request_id", "rate-request-1"}, {"payment_issuer", kI},
                {"rate_numerator", "5"},           {"rate_denominator", "100000000"},
                {"payment_limit_minor", "0"}};
    for (const auto& [name, value] : changes) {
      if (value == "(absent)") {
        c.fields.erase(name);
      } else {
        c.fields[name] = value;
      }
    }
    return failure_of([&] { handle_rate_request(*p_, c, from); });
  };
  EXPECT_EQ(request({{"payment_issuer", "cccccccccccccccccccccccccccccccc"}}),
            "invalid rate request: requester must pay only with own units");
  EXPECT_EQ(request({}, "cccccccccccccccccccccccccccccccc"),
            "invalid rate request: requester must pay only with own units");
  EXPECT_EQ(request({{"rate_numerator", "0"}}),
            "invalid rate request: requester must pay only with own units");
  EXPECT_EQ(request({{"shop_id", "none"}}), "requested shop is not available");
  EXPECT_EQ(request({{"request_id", "bad id"}}), "invalid request_id");
  EXPECT_EQ(request({{"rate_numerator", "x"}}), "invalid number: rate_numerator");
  EXPECT_EQ(request({{"payment_issuer", "(absent)"}}), "missing field: payment_issuer");
  // A rate too small to count over 100000000 is refused.
  EXPECT_EQ(request({{"rate_numerator", "1"}, {"rate_denominator", "1000000000"}}),
            "invalid proposed rate or limit");
  EXPECT_EQ(count(*p_, "rate_requests"), 0);

  const Container offer = sent_by_p("RATE_OFFER");
  const auto offer_with = [&](const std::string& name, const std::string& value) {
    Container c = offer;
    c.container_id = "ctr-offer-" + name + value;
    c.fields[name] = value;
    return failure_of([&] { handle_rate_offer(*i_, c, kP); });
  };
  EXPECT_EQ(offer_with("payment_issuer", kP),
            "invalid rate offer: offer must concern requester's own units");
  EXPECT_EQ(offer_with("enabled", "2"), "invalid rate revision or enabled value");
  EXPECT_EQ(offer_with("enabled", "-1"), "invalid rate revision or enabled value");
  EXPECT_EQ(offer_with("revision", "-1"), "invalid rate revision or enabled value");
  EXPECT_EQ(count(*i_, "received_exchange_rates"), 0);
  EXPECT_EQ(offer_with("enabled", "0"), "");
  EXPECT_EQ(rows(*i_, "SELECT enabled FROM received_exchange_rates;"), "0|\n");

  const auto note = [&](const std::string& provider, const std::string& issuer,
                        const std::string& text, const std::string& from) {
    Container c;
    c.container_id = "ctr-note";
    c.type = "RATE_NOTE";
    c.from_node = from;
    c.to_node = kP;
    c.created_at = kStart;
    c.fields = {{"provider", provider}, {"payment_issuer", issuer}, {"note", text}};
    return failure_of([&] { handle_rate_note(*p_, c, from); });
  };
  const std::string third = "cccccccccccccccccccccccccccccccc";
  EXPECT_EQ(note(kP, kI, "x", third), "invalid rate note participants or size");
  EXPECT_EQ(note(kP, third, "x", third), "retry: rate terms have not arrived yet");
  EXPECT_EQ(note(kP, kI, std::string(16001, 'x'), kI), "invalid rate note participants or size");
  EXPECT_EQ(note(kP, kI, "", kI), "missing field: note");
  EXPECT_EQ(note(kP, kI, std::string(16000, 'x'), kI), "");
  EXPECT_EQ(count(*p_, "rate_messages"), 2);
}

}  // namespace
}  // namespace vedevez::commerce_test
