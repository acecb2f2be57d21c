#include "vedevez/core/node_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/envelope_store.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";
constexpr char kPeer[] = "fedcba9876543210fedcba9876543210";
constexpr char kThirdNode[] = "00112233445566778899aabbccddeeff";

using Keys = std::vector<std::string>;

class NodeKeysTest : public ::testing::Test {
 protected:
  NodeKeysTest() {
    std::ofstream(folder_.path() / "local_credential.json") << "{\"node_id\":\"" << kNode << "\"}";
    engine_ = std::make_unique<VedevezEngine>(folder_.path(), nullptr, EngineStartup{});
  }
  std::string rows(const std::string& sql) { return test_support::query_text(engine_->db(), sql); }

  TempFolder folder_;
  std::int64_t now_ = 1700000000;
  ScopedClockSource clock_{[this] { return now_; }};
  std::unique_ptr<VedevezEngine> engine_;
};

TEST_F(NodeKeysTest, SecondKeyRetiresTheFirstAtItsValidFrom) {
  store_node_key(*engine_, kPeer, "external", "k1", 1000, kPeer);
  store_node_key(*engine_, kPeer, "external", "k2", 2000, kPeer);
  EXPECT_EQ(rows("SELECT key_value, valid_from, valid_to, is_current, received_from_node_id, "
                 "created_at FROM node_keys ORDER BY valid_from;"),
            std::string("k1|1000|2000|0|") + kPeer + "|1700000000|\nk2|2000|NULL|1|" + kPeer +
                "|1700000000|\n");
  EXPECT_EQ(current_node_key(*engine_, kPeer, "external"), "k2");
  EXPECT_EQ(current_node_key(*engine_, kPeer, "internal"), "");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM node_keys WHERE key_id LIKE 'key-%' "
                 "AND length(key_id) = 36;"),
            "2|\n");
}

TEST_F(NodeKeysTest, EachStoredKeyIsAnOperationRow) {
  store_node_key(*engine_, kPeer, "external", "k1", 0, kPeer);
  store_node_key(*engine_, kNode, "internal", "mine", 0, "");
  EXPECT_EQ(rows("SELECT kind, node_sender, node_receiver, currency_id, amount_atoms, order_id, "
                 "connected_operation_id, status, payload, source FROM operations "
                 "ORDER BY source;"),
            std::string("key=|") + kNode + "|" + kNode + "||0|||active|kind=internal|local|\n" +
                "key=|" + kPeer + "|" + kPeer + "||0|||active|kind=external|mail|\n");
  // A valid-from of 0 means now.
  EXPECT_EQ(rows("SELECT DISTINCT valid_from FROM node_keys;"), "1700000000|\n");
}

TEST_F(NodeKeysTest, RefusesBadInput) {
  struct Case {
    std::string node_id, kind, key, message;
  };
  const Case cases[] = {
      {"", "external", "k", "invalid key node_id"},
      {"two words", "external", "k", "invalid key node_id"},
      {kPeer, "External", "k", "key kind must be internal or external"},
      {kPeer, "both", "k", "key kind must be internal or external"},
      {kPeer, "internal", "", "key must not be empty"},
  };
  for (const Case& c : cases) {
    try {
      store_node_key(*engine_, c.node_id, c.kind, c.key, 0, "");
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM node_keys;"), "0|\n");
}

TEST_F(NodeKeysTest, CandidatesPutKeysValidAtTheStampFirst) {
  store_node_key(*engine_, kPeer, "external", "old", 1000, kPeer);
  store_node_key(*engine_, kPeer, "external", "new", 2000, kPeer);
  // At the switch both are valid; the current one goes first.
  EXPECT_EQ(candidate_node_keys(*engine_, kPeer, 2000, "external"), (Keys{"new", "old", kPeer}));
  EXPECT_EQ(candidate_node_keys(*engine_, kPeer, 1500, "external"), (Keys{"old", "new", kPeer}));
  EXPECT_EQ(candidate_node_keys(*engine_, kPeer, 500, "external"), (Keys{"new", "old", kPeer}));
  EXPECT_EQ(candidate_node_keys(*engine_, kPeer, 1500, "internal"), Keys{});
  EXPECT_EQ(candidate_node_keys(*engine_, "unknown", 1, "external"), Keys{"unknown"});
}

TEST_F(NodeKeysTest, EarlierValidFromStillBecomesCurrent) {
  store_node_key(*engine_, kPeer, "internal", "later", 3000, "");
  store_node_key(*engine_, kPeer, "internal", "earlier", 1000, "");
  EXPECT_EQ(current_node_key(*engine_, kPeer, "internal"), "earlier");
  EXPECT_EQ(rows("SELECT valid_from, valid_to FROM node_keys WHERE key_value = 'later';"),
            "3000|1000|\n");
}

TEST_F(NodeKeysTest, EnsureExternalKeyMakesOneOnce) {
  const std::string key = ensure_external_key(*engine_);
  EXPECT_EQ(key.rfind("external-", 0), 0u);
  EXPECT_EQ(key.size(), 41u);
  EXPECT_EQ(ensure_external_key(*engine_), key);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM node_keys;"), "1|\n");
}

TEST_F(NodeKeysTest, DeliveriesRecordTheLastKeySent) {
  EXPECT_FALSE(is_key_delivered(*engine_, kPeer, "k1"));
  record_key_delivery(*engine_, kPeer, "k1");
  EXPECT_TRUE(is_key_delivered(*engine_, kPeer, "k1"));
  now_ += 10;
  record_key_delivery(*engine_, kPeer, "k2");
  EXPECT_FALSE(is_key_delivered(*engine_, kPeer, "k1"));
  EXPECT_TRUE(is_key_delivered(*engine_, kPeer, "k2"));
  EXPECT_EQ(rows("SELECT * FROM external_key_deliveries;"),
            std::string(kPeer) + "|k2|1700000010|\n");
}

TEST_F(NodeKeysTest, SetNodeKeyByKindWord) {
  set_node_key(*engine_, "both", "shared");
  EXPECT_EQ(current_node_key(*engine_, kNode, "external"), "shared");
  EXPECT_EQ(current_node_key(*engine_, kNode, "internal"), "shared");
  set_node_key(*engine_, "internal", "");
  EXPECT_EQ(current_node_key(*engine_, kNode, "internal").rfind("internal-", 0), 0u);
  EXPECT_EQ(current_node_key(*engine_, kNode, "external"), "shared");
  for (const char* word : {"BOTH", "External", ""}) {
    try {
      set_node_key(*engine_, word, "x");
      ADD_FAILURE() << word;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "key kind must be internal, external, or both");
    }
  }
  set_local_node_keys(*engine_, "", "inner");
  EXPECT_EQ(current_node_key(*engine_, kNode, "external").rfind("external-", 0), 0u);
  EXPECT_EQ(current_node_key(*engine_, kNode, "internal"), "inner");
}

// Two engines whose mail the carrier moves.
class KeyExchangeTest : public ::testing::Test {
 protected:
  KeyExchangeTest() {
    carrier_.add_node(a_.path());
    carrier_.add_node(b_.path());
    a_engine_ = a_.start();
    b_engine_ = b_.start();
  }
  static std::string rows(sqlite3* db, const std::string& sql) {
    return test_support::query_text(db, sql);
  }
  // The envelope of the newest "send" row on A's bus.
  Envelope last_envelope_of_a() {
    Statement select(a_engine_->bus(),
                     "SELECT payload FROM bus_messages WHERE command = 'send' "
                     "ORDER BY rowid DESC LIMIT 1;");
    EXPECT_TRUE(select.step_row());
    return *parse_envelope(*read_vedevez_mail_body(select.column_text(0)));
  }
  std::string process(const std::string& mail_id) {
    for (const InboxMail& mail : scan_mail_inbox(b_.path(), b_engine_.get())) {
      if (mail.mail_id == mail_id) {
        return process_inbound_mail(*b_engine_, mail.mail_id, mail.from, mail.text);
      }
    }
    return "not listed";
  }

  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  test_support::TestNode a_{kNode};
  test_support::TestNode b_{kPeer};
  test_support::MailCarrier carrier_{[] { return std::int64_t{1700000000}; }};
  std::unique_ptr<VedevezEngine> a_engine_;
  std::unique_ptr<VedevezEngine> b_engine_;
};

TEST_F(KeyExchangeTest, AfterTheKeyIsSentEnvelopesOpenOnlyWithIt) {
  const std::string key_container = send_external_key(*a_engine_, kPeer);
  const std::string key = current_node_key(*a_engine_, kNode, "external");
  // Sealed with the node id, carrying the key.
  const std::optional<Container> sent =
      parse_container(open_envelope(last_envelope_of_a(), kNode).value_or(""));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, "KEY");
  EXPECT_EQ(sent->container_id, key_container);
  EXPECT_EQ(sent->fields.at("key"), key);
  EXPECT_EQ(rows(a_engine_->db(),
                 "SELECT kind, node_sender, node_receiver, status, payload, source "
                 "FROM operations ORDER BY rowid;"),
            std::string("key=|") + kNode + "|" + kNode + "|active|kind=external|local|\n" +
                "key=|" + kNode + "|" + kPeer + "|sent|kind=external|local|\n");
  EXPECT_TRUE(is_key_delivered(*a_engine_, kPeer, key));
  ASSERT_EQ(carrier_.carry().size(), 1u);
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"processed"});
  EXPECT_EQ(current_node_key(*b_engine_, kNode, "external"), key);
  EXPECT_EQ(rows(b_engine_->db(),
                 "SELECT valid_from, received_from_node_id FROM node_keys "
                 "WHERE node_id = '0123456789abcdef0123456789abcdef';"),
            std::string("1700000000|") + kNode + "|\n");
  EXPECT_EQ(rows(b_engine_->db(), "SELECT event_type, related_id, details FROM vedevez_events;"),
            std::string("EXTERNAL_KEY_RECEIVED|") + kNode + "|key history updated|\n");

  send_ping(*a_engine_, kPeer);
  const Envelope ping = last_envelope_of_a();
  EXPECT_EQ(open_envelope(ping, kNode), std::nullopt);
  EXPECT_TRUE(open_envelope(ping, key));
  carrier_.carry();
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"processed"});
}

TEST_F(KeyExchangeTest, EnvelopeWaitsEncryptedUntilItsKeyArrivesAndTheEngineRestarts) {
  send_external_key(*a_engine_, kPeer);
  const std::vector<test_support::CarriedMail> key_mail = carrier_.carry();
  ASSERT_EQ(key_mail.size(), 1u);
  const std::filesystem::path inbox = b_.path() / "mail" / "inbox";
  const std::filesystem::path held = b_.path() / "held.json";
  std::filesystem::rename(inbox / (key_mail[0].mail_id + ".json"), held);
  send_ping(*a_engine_, kPeer);
  carrier_.carry();
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"ignored"});
  EXPECT_EQ(
      rows(b_engine_->db(), "SELECT decryption_state, extracted_payload FROM envelope_store;"),
      "encrypted||\n");

  std::filesystem::rename(held, inbox / (key_mail[0].mail_id + ".json"));
  EXPECT_EQ(process(key_mail[0].mail_id), "processed");
  EXPECT_EQ(rows(b_engine_->db(),
                 "SELECT COUNT(*) FROM envelope_store WHERE decryption_state = 'encrypted';"),
            "1|\n");
  b_engine_.reset();
  b_engine_ = b_.start();
  const std::string payload = rows(b_engine_->db(),
                                   "SELECT decryption_state, extracted_payload FROM envelope_store "
                                   "WHERE extracted_payload LIKE '%type=PING%';");
  EXPECT_EQ(payload.rfind("fully_decrypted|KIV-VEDEVEZ/1\n", 0), 0u) << payload;
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"processed"});
}

TEST_F(KeyExchangeTest, KnownKeyIsReplacedOnlyUnderItself) {
  send_external_key(*a_engine_, kPeer);
  carrier_.carry();
  test_support::process_inbox(*b_engine_);
  const std::string first = current_node_key(*b_engine_, kNode, "external");
  ASSERT_FALSE(first.empty());

  // Anyone can seal with the public node id.
  Container forged;
  forged.container_id = "ctr-forged";
  forged.type = "KEY";
  forged.from_node = kNode;
  forged.to_node = kPeer;
  forged.created_at = 1700000000;
  forged.fields["key"] = "attacker-key";
  test_support::deliver_mail(
      b_.path(), "mail_forged", kNode, kPeer,
      vedevez_mail_body(wrap_envelope(kNode, 1700000000, write_container(forged), kNode)));
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"failed"});
  EXPECT_EQ(rows(b_engine_->db(),
                 "SELECT status_reason FROM mail_inbox_state "
                 "WHERE mail_id = 'mail_forged';"),
            "key change must be sealed with the current key|\n");
  EXPECT_EQ(current_node_key(*b_engine_, kNode, "external"), first);

  // The same key again under the node id changes nothing that matters.
  resend_external_keys(*a_engine_);
  carrier_.carry();
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"processed"});
  EXPECT_EQ(current_node_key(*b_engine_, kNode, "external"), first);

  // A change sealed with the delivered key is taken.
  change_external_key(*a_engine_, kPeer, "external-second");
  EXPECT_TRUE(open_envelope(last_envelope_of_a(), first));
  carrier_.carry();
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"processed"});
  EXPECT_EQ(current_node_key(*b_engine_, kNode, "external"), "external-second");
  EXPECT_EQ(current_node_key(*a_engine_, kNode, "external"), "external-second");
  EXPECT_TRUE(is_key_delivered(*a_engine_, kPeer, "external-second"));
}

TEST_F(KeyExchangeTest, ResendCarriesAChangedKeyToHoldersOfTheOldOne) {
  test_support::TestNode c_node{kThirdNode};
  carrier_.add_node(c_node.path());
  auto c_engine = c_node.start();
  send_external_key(*a_engine_, kPeer);
  send_external_key(*a_engine_, kThirdNode);
  carrier_.carry();
  test_support::process_inbox(*b_engine_);
  test_support::process_inbox(*c_engine);
  const std::string first = current_node_key(*c_engine, kNode, "external");
  change_external_key(*a_engine_, kPeer, "external-second");
  carrier_.carry();
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"processed"});
  // C was sent the first key: the new one goes to it sealed with that; B
  // holds it already and gets it under the node id.
  EXPECT_EQ(resend_external_keys(*a_engine_), 2);
  carrier_.carry();
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"processed"});
  EXPECT_EQ(test_support::process_inbox(*c_engine), std::vector<std::string>{"processed"});
  EXPECT_EQ(current_node_key(*b_engine_, kNode, "external"), "external-second");
  EXPECT_EQ(current_node_key(*c_engine, kNode, "external"), "external-second");
  EXPECT_NE(first, "external-second");
}

TEST_F(KeyExchangeTest, ChangeToANewTargetSealsWithTheNodeId) {
  try {
    change_external_key(*a_engine_, kThirdNode, "new");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "run: key init");
  }
  ensure_external_key(*a_engine_);
  EXPECT_THROW(change_external_key(*a_engine_, kThirdNode, ""), std::runtime_error);
  change_external_key(*a_engine_, kThirdNode, "new");
  EXPECT_TRUE(open_envelope(last_envelope_of_a(), kNode));
  EXPECT_EQ(current_node_key(*a_engine_, kNode, "external"), "new");
}

TEST_F(KeyExchangeTest, ResendGoesToEveryRecipientAgain) {
  send_external_key(*a_engine_, kPeer);
  send_external_key(*a_engine_, kThirdNode);
  EXPECT_EQ(resend_external_keys(*a_engine_), 2);
  EXPECT_EQ(rows(a_engine_->bus(),
                 "SELECT peer_node_id, COUNT(*) FROM bus_messages "
                 "GROUP BY 1 ORDER BY 1;"),
            std::string(kThirdNode) + "|2|\n" + kPeer + "|2|\n");
}

// A sender whose record of what the peer holds ran ahead of it: the peer
// refuses the key, and the refused key still opens what comes after.
TEST_F(KeyExchangeTest, ARefusedChangeStillOpensTheMailSealedWithItsKey) {
  set_local_node_keys(*a_engine_, "k0", "i0");
  send_external_key(*a_engine_, kPeer);
  carrier_.carry();
  ASSERT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"processed"});
  // A believes B holds k2 (as a rotation sealed with the node id once left
  // it) and seals with it.
  set_node_key(*a_engine_, "external", "k2");
  record_key_delivery(*a_engine_, kPeer, "k2");
  send_ping(*a_engine_, kPeer);
  carrier_.carry();
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"ignored"});
  // A gives the key again; B holds k0 and refuses a change under the node id.
  send_external_key(*a_engine_, kPeer);
  EXPECT_TRUE(open_envelope(last_envelope_of_a(), kNode));
  carrier_.carry();
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"failed"});
  EXPECT_EQ(refused_external_keys(*b_engine_, kNode), Keys{"k2"});
  // The waiting PING opens at the next scan.
  EXPECT_EQ(test_support::process_inbox(*b_engine_), std::vector<std::string>{"processed"});
  // A later change sealed with the refused key opens too, but is no more
  // trusted than the key it is sealed with.
  change_external_key(*a_engine_, kPeer, "k3");
  EXPECT_TRUE(open_envelope(last_envelope_of_a(), "k2"));
  send_ping(*a_engine_, kPeer);
  carrier_.carry();
  // Read in either order: the PING waits for the change that brings its key.
  std::vector<std::string> outcomes;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& outcome : test_support::process_inbox(*b_engine_)) {
      if (outcome != "ignored") outcomes.push_back(outcome);
    }
  }
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"failed", "processed"}));
  EXPECT_EQ(refused_external_keys(*b_engine_, kNode), (Keys{"k3", "k2"}));
  EXPECT_EQ(current_node_key(*b_engine_, kNode, "external"), "k0");
  EXPECT_EQ(
      rows(b_engine_->db(), "SELECT COUNT(*) FROM mail_inbox_state WHERE status = 'processed';"),
      "3|\n");
}

TEST_F(KeyExchangeTest, RefusedKeysTriedAreTheNewestFew) {
  set_local_node_keys(*a_engine_, "k0", "i0");
  send_external_key(*a_engine_, kPeer);
  carrier_.carry();
  test_support::process_inbox(*b_engine_);
  for (int i = 0; i <= kMaxRefusedKeysTried; ++i) {
    Container forged;
    forged.container_id = "ctr-forged-" + std::to_string(i);
    forged.type = "KEY";
    forged.from_node = kNode;
    forged.to_node = kPeer;
    forged.created_at = 1700000000 + i;
    forged.fields["key"] = "forged-" + std::to_string(i);
    test_support::deliver_mail(
        b_.path(), "mail_forged_" + std::to_string(i), kNode, kPeer,
        vedevez_mail_body(wrap_envelope(kNode, 1700000000, write_container(forged), kNode)));
  }
  test_support::process_inbox(*b_engine_);
  const Keys keys = refused_external_keys(*b_engine_, kNode);
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kMaxRefusedKeysTried));
  EXPECT_EQ(keys.front(), "forged-" + std::to_string(kMaxRefusedKeysTried));
  EXPECT_EQ(keys.back(), "forged-1");
  EXPECT_EQ(current_node_key(*b_engine_, kNode, "external"), "k0");
}

// Refusals dated far ahead by their sender do not keep a later arrival out.
TEST_F(KeyExchangeTest, RefusedKeysAreRankedByArrival) {
  set_local_node_keys(*a_engine_, "k0", "i0");
  send_external_key(*a_engine_, kPeer);
  carrier_.carry();
  test_support::process_inbox(*b_engine_);
  const auto deliver_change = [&](const std::string& name, std::int64_t created_at) {
    Container forged;
    forged.container_id = "ctr-" + name;
    forged.type = "KEY";
    forged.from_node = kNode;
    forged.to_node = kPeer;
    forged.created_at = created_at;
    forged.fields["key"] = name;
    test_support::deliver_mail(
        b_.path(), "mail_" + name, kNode, kPeer,
        vedevez_mail_body(wrap_envelope(kNode, created_at, write_container(forged), kNode)));
    test_support::process_inbox(*b_engine_);
  };
  for (int i = 0; i < kMaxRefusedKeysTried; ++i) {
    deliver_change("future-" + std::to_string(i), 4102444800 + i);  // 2100
  }
  deliver_change("today", 1700000000);
  const Keys keys = refused_external_keys(*b_engine_, kNode);
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kMaxRefusedKeysTried));
  EXPECT_EQ(keys.front(), "today");
  EXPECT_EQ(keys.back(), "future-1");
}

TEST_F(KeyExchangeTest, KeyHandlerRefusesForeignOrEmptyKeys) {
  Container key;
  key.container_id = "ctr-k";
  key.type = "KEY";
  key.from_node = kThirdNode;
  key.to_node = kPeer;
  key.created_at = 5;
  key.fields["key"] = "k";
  try {
    handle_key(*b_engine_, key, kNode, kNode);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "key sender mismatch");
  }
  key.from_node = kNode;
  key.fields["key"] = "";
  try {
    handle_key(*b_engine_, key, kNode, kNode);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "missing field: key");
  }
  EXPECT_EQ(rows(b_engine_->db(), "SELECT COUNT(*) FROM node_keys;"), "0|\n");
}

}  // namespace
}  // namespace vedevez

namespace vedevez {
namespace {

// Node A sends and rotates its external key toward B and C in the orders
// of a table; after each sequence both peers take every KEY mail and open
// A's next mail, and A's delivery record says what each peer holds.
class KeySequenceTest : public ::testing::Test {
 protected:
  KeySequenceTest() {
    for (test_support::TestNode* node : {&a_, &b_, &c_}) carrier_.add_node(node->path());
    a_engine_ = a_.start();
    b_engine_ = b_.start();
    c_engine_ = c_.start();
    set_local_node_keys(*a_engine_, "k0", "i0");
  }
  VedevezEngine& peer(char name) { return name == 'b' ? *b_engine_ : *c_engine_; }
  std::string id_of(char name) { return name == 'b' ? kPeer : kThirdNode; }
  // The key that opens A's newest mail, by its name in the table ("node"
  // for the node id), or "none".
  std::string seal_of_last_mail() {
    Statement select(a_engine_->bus(),
                     "SELECT payload FROM bus_messages WHERE command = 'send' "
                     "ORDER BY rowid DESC LIMIT 1;");
    if (!select.step_row()) return "none";
    const Envelope envelope = *parse_envelope(*read_vedevez_mail_body(select.column_text(0)));
    if (open_envelope(envelope, kNode)) return "node";
    for (const char* key : {"k0", "k1", "k2", "k3"}) {
      if (open_envelope(envelope, key)) return key;
    }
    return "none";
  }
  // Carries and reads mail until nothing moves; gives the outcomes other
  // than "ignored", sorted.
  std::vector<std::string> settle() {
    std::vector<std::string> outcomes;
    for (int pass = 0; pass < 8; ++pass) {
      const bool has_carried = !carrier_.carry().empty();
      bool has_decided = false;
      for (VedevezEngine* engine : {b_engine_.get(), c_engine_.get()}) {
        for (const std::string& outcome : test_support::process_inbox(*engine)) {
          if (outcome == "ignored") continue;
          outcomes.push_back(outcome);
          has_decided = true;
        }
      }
      if (!has_carried && !has_decided) break;
    }
    std::sort(outcomes.begin(), outcomes.end());
    return outcomes;
  }

  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  test_support::TestNode a_{kNode};
  test_support::TestNode b_{kPeer};
  test_support::TestNode c_{kThirdNode};
  test_support::MailCarrier carrier_{[] { return std::int64_t{1700000000}; }};
  std::unique_ptr<VedevezEngine> a_engine_;
  std::unique_ptr<VedevezEngine> b_engine_;
  std::unique_ptr<VedevezEngine> c_engine_;
};

TEST_F(KeySequenceTest, EveryPeerTakesEveryKeyAndOpensTheMailAfter) {
  struct Step {
    char target;       // 'b' or 'c'
    std::string key;   // empty: key send; else key rotate to it
    std::string seal;  // what the KEY mail is sealed with
  };
  struct Sequence {
    std::string name;
    std::vector<Step> steps;
    bool is_read_at_once;    // each peer reads its mail after every step
    std::string deliveries;  // "b=...,c=..." afterwards ("-" when none)
  };
  const Sequence sequences[] = {
      {"B then C",
       {{'b', "", "node"}, {'c', "", "node"}, {'b', "k1", "k0"}, {'c', "k2", "k0"}},
       true,
       "b=k1,c=k2"},
      {"C then B, a send between",
       {{'b', "", "node"},
        {'c', "", "node"},
        {'c', "k1", "k0"},
        {'c', "", "node"},
        {'b', "k2", "k0"}},
       true,
       "b=k2,c=k1"},
      {"a send after a rotation toward the other",
       {{'b', "", "node"}, {'c', "", "node"}, {'b', "k1", "k0"}, {'c', "", "k0"}},
       true,
       "b=k1,c=k1"},
      {"rotations one after another, read in any order",
       {{'b', "", "node"},
        {'b', "k1", "k0"},
        {'b', "k2", "k1"},
        {'c', "", "node"},
        {'c', "k3", "k2"}},
       false,
       "b=k2,c=k3"},
      {"rotations toward peers that got nothing",
       {{'c', "k1", "node"}, {'b', "", "node"}, {'b', "k2", "k1"}},
       false,
       "b=k2,c=k1"},
      {"back to the key the peer holds",
       {{'b', "", "node"}, {'c', "k1", "node"}, {'b', "k0", "node"}},
       true,
       "b=k0,c=k1"},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    exec_sql(a_engine_->db(), "DELETE FROM external_key_deliveries;");
    for (VedevezEngine* engine : {b_engine_.get(), c_engine_.get()}) {
      exec_sql(engine->db(), "DELETE FROM node_keys;");
    }
    set_local_node_keys(*a_engine_, "k0", "i0");
    std::vector<std::string> outcomes;
    for (const Step& step : sequence.steps) {
      if (step.key.empty()) {
        send_external_key(*a_engine_, id_of(step.target));
      } else {
        change_external_key(*a_engine_, id_of(step.target), step.key);
      }
      EXPECT_EQ(seal_of_last_mail(), step.seal) << step.target << " " << step.key;
      if (sequence.is_read_at_once) {
        for (const std::string& outcome : settle()) outcomes.push_back(outcome);
      }
    }
    for (const std::string& outcome : settle()) outcomes.push_back(outcome);
    EXPECT_EQ(outcomes, std::vector<std::string>(sequence.steps.size(), "processed"));
    std::string deliveries;
    for (const char name : {'b', 'c'}) {
      Statement select(a_engine_->db(),
                       "SELECT key_value FROM external_key_deliveries "
                       "WHERE recipient_node_id = ?1;");
      select.bind_text(1, id_of(name));
      const std::string delivered = select.step_row() ? select.column_text(0) : "-";
      deliveries += std::string(deliveries.empty() ? "" : ",") + name + "=" + delivered;
      // What A's record says is what the peer holds and takes changes under.
      EXPECT_EQ(current_node_key(peer(name), kNode, "external"), delivered == "-" ? "" : delivered)
          << name;
    }
    EXPECT_EQ(deliveries, sequence.deliveries);
    // A's next mail opens at both peers.
    send_ping(*a_engine_, kPeer);
    send_ping(*a_engine_, kThirdNode);
    EXPECT_EQ(settle(), (std::vector<std::string>{"processed", "processed"}));
    EXPECT_EQ(test_support::query_number(b_engine_->db(),
                                         "SELECT COUNT(*) FROM mail_inbox_state "
                                         "WHERE status <> 'processed';") +
                  test_support::query_number(c_engine_->db(),
                                             "SELECT COUNT(*) FROM mail_inbox_state "
                                             "WHERE status <> 'processed';"),
              0);
  }
}

TEST_F(KeySequenceTest, KeyCommandsRefuseTheOwnIdBeforeAnythingIsStored) {
  exec_sql(a_engine_->db(), "DELETE FROM node_keys;");
  const std::string before =
      test_support::query_text(a_engine_->db(), "SELECT COUNT(*) FROM operations;");
  try {
    send_external_key(*a_engine_, kNode);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "key recipient is this node's own id");
  }
  try {
    change_external_key(*a_engine_, kNode, "k9");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "key rotation target is this node's own id");
  }
  EXPECT_EQ(test_support::query_text(a_engine_->db(), "SELECT COUNT(*) FROM node_keys;"), "0|\n");
  EXPECT_EQ(test_support::query_text(a_engine_->db(), "SELECT COUNT(*) FROM operations;"), before);
  EXPECT_EQ(seal_of_last_mail(), "none");
  // A delivery to the own id that a rotation toward it once left is
  // passed over by the resend, which then reaches the others.
  send_external_key(*a_engine_, kPeer);
  record_key_delivery(*a_engine_, kNode, "k0");
  EXPECT_EQ(resend_external_keys(*a_engine_), 1);
}

}  // namespace
}  // namespace vedevez
