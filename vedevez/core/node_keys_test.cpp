#include "vedevez/core/node_keys.h"

#include <gtest/gtest.h>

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
