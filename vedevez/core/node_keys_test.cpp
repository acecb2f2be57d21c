#include "vedevez/core/node_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";
constexpr char kPeer[] = "fedcba9876543210fedcba9876543210";

using Keys = std::vector<std::string>;

class NodeKeysTest : public ::testing::Test {
 protected:
  NodeKeysTest() {
    std::ofstream(folder_.path() / "local_credential.json") << "{\"node_id\":\"" << kNode << "\"}";
    engine_ = std::make_unique<VedevezEngine>(folder_.path(), nullptr, EngineStartup{});
  }
  std::string rows(const std::string& sql) {
    Statement statement(engine_->db(), sql);
    std::string text;
    while (statement.step_row()) {
      for (int i = 0; i < statement.column_count(); ++i) {
        text += (statement.column_is_null(i) ? "NULL" : statement.column_text(i)) + "|";
      }
      text += "\n";
    }
    return text;
  }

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

}  // namespace
}  // namespace vedevez
