#include "vedevez/core/envelope_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vedevez/core/clock.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

using test_support::TestNode;

constexpr char kPeer[] = "fedcba9876543210fedcba9876543210";

class EnvelopeStoreTest : public ::testing::Test {
 protected:
  EnvelopeStoreTest() : engine_(node_.start_without_mail()) {}

  std::string rows() {
    return test_support::query_text(
        engine_->db(),
        "SELECT sender_node_id, envelope_time, layer_count, decryption_state, "
        "extracted_payload, source_type, source_reference FROM envelope_store "
        "ORDER BY created_at, envelope_time;");
  }
  Envelope envelope(const std::string& plaintext, const std::string& key,
                    std::int64_t stamp = 1000) {
    return *parse_envelope(wrap_envelope(kPeer, stamp, plaintext, key));
  }

  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  TestNode node_;
  std::unique_ptr<VedevezEngine> engine_;
};

TEST_F(EnvelopeStoreTest, RecordsHowFarEachEnvelopeOpened) {
  store_node_key(*engine_, kPeer, "external", "peer-external", 1, kPeer);
  store_node_key(*engine_, kPeer, "internal", "peer-internal", 1, "");
  const std::string inner_known = wrap_envelope(kPeer, 5, "deep secret", "peer-internal");
  const std::string inner_unknown = wrap_envelope(kPeer, 6, "hidden", "unknown-internal");
  EXPECT_FALSE(store_envelope(*engine_, envelope("sealed", "unknown", 1001), "mail", "m1"));
  EXPECT_TRUE(store_envelope(*engine_, envelope("plain", kPeer, 1002), "mail", "m2"));
  EXPECT_TRUE(store_envelope(*engine_, envelope("keyed", "peer-external", 1003), "file", "/f"));
  EXPECT_TRUE(store_envelope(*engine_, envelope(inner_known, "peer-external", 1004), "mail", ""));
  EXPECT_TRUE(store_envelope(*engine_, envelope(inner_unknown, kPeer, 1005), "mail", "m5"));
  const std::string p = std::string(kPeer) + "|";
  EXPECT_EQ(rows(), p + "1001|1|encrypted||mail|m1|\n" +                     //
                        p + "1002|1|fully_decrypted|plain|mail|m2|\n" +      //
                        p + "1003|1|fully_decrypted|keyed|file|/f|\n" +      //
                        p + "1004|2|fully_decrypted|deep secret|mail||\n" +  //
                        p + "1005|2|partially_decrypted|" + inner_unknown + "|mail|m5|\n");
}

TEST_F(EnvelopeStoreTest, SecondArrivalImprovesTheOneRow) {
  const Envelope sealed = envelope("later readable", "peer-external");
  EXPECT_FALSE(store_envelope(*engine_, sealed, "mail", "m1"));
  EXPECT_FALSE(store_envelope(*engine_, sealed, "file", "/copy"));
  store_node_key(*engine_, kPeer, "external", "peer-external", 1, kPeer);
  EXPECT_TRUE(store_envelope(*engine_, sealed, "file", "/copy"));
  EXPECT_EQ(rows(), std::string(kPeer) + "|1000|1|fully_decrypted|later readable|mail|m1|\n");
}

TEST_F(EnvelopeStoreTest, RestartOpensWhatANewKeyOpens) {
  store_envelope(*engine_, envelope("for later", "peer-external"), "mail", "m1");
  store_envelope(*engine_, envelope(wrap_envelope(kPeer, 1, "inner", "peer-internal"), kPeer),
                 "mail", "m2");
  exec_sql(engine_->db(),
           "INSERT INTO envelope_store(envelope_id, sender_node_id, envelope_time, "
           "decryption_state, raw_envelope, source_type, created_at) "
           "VALUES('env-broken', 'x', 1, 'encrypted', 'not an envelope', 'file', 1700000001);");
  store_node_key(*engine_, kPeer, "external", "peer-external", 1, kPeer);
  store_node_key(*engine_, kPeer, "internal", "peer-internal", 1, "");
  engine_.reset();
  testing::internal::CaptureStderr();
  engine_ = node_.start_without_mail();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string p = std::string(kPeer) + "|";
  EXPECT_EQ(rows(), p + "1000|1|fully_decrypted|for later|mail|m1|\n" + p +
                        "1000|2|fully_decrypted|inner|mail|m2|\n" + "x|1|1|encrypted||file||\n");
}

TEST_F(EnvelopeStoreTest, RetryWarnsOnceAndKeepsRowsOnDatabaseError) {
  store_envelope(*engine_, envelope("a", "k-a"), "mail", "m1");
  // The key lookup fails for every row once its table is gone.
  exec_sql(engine_->db(), "ALTER TABLE node_keys RENAME TO node_keys_gone;");
  testing::internal::CaptureStderr();
  retry_stored_envelopes(*engine_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Envelope retry warning: no such table: node_keys\n");
  EXPECT_EQ(rows(), std::string(kPeer) + "|1000|1|encrypted||mail|m1|\n");
}

TEST_F(EnvelopeStoreTest, MailEnvelopeOpensOnlyForItsSender) {
  store_node_key(*engine_, kPeer, "external", "peer-external", 1, kPeer);
  // Sealed with the node id although the sender has a key: the id is the
  // last candidate.
  const std::string text = wrap_envelope(kPeer, 1000, "by id", kPeer);
  const std::optional<OpenedEnvelope> opened = open_mail_envelope(*engine_, text, kPeer, "m1");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, "by id");
  EXPECT_EQ(opened->key_text, kPeer);
  const std::string keyed = wrap_envelope(kPeer, 1000, "by key", "peer-external");
  EXPECT_EQ(open_mail_envelope(*engine_, keyed, kPeer, "m2")->key_text, "peer-external");
  // Another sender named by the mail: nothing is stored.
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  EXPECT_FALSE(open_mail_envelope(*engine_, wrap_envelope(upper, 1, "x", upper),
                                  "0123456789abcdef0123456789abcdef", "m3"));
  EXPECT_FALSE(open_mail_envelope(*engine_, "no envelope", kPeer, "m4"));
  Statement count(engine_->db(), "SELECT COUNT(*) FROM envelope_store;");
  ASSERT_TRUE(count.step_row());
  EXPECT_EQ(count.column_int64(0), 2);
}

TEST_F(EnvelopeStoreTest, ImportCountsWhatOpensAndStoresAll) {
  const std::string file = (node_.path() / "pasted.txt").string();
  std::ofstream(file) << "one " << wrap_envelope(kPeer, 1, "open", kPeer) << "\ntwo "
                      << wrap_envelope(kPeer, 2, "closed", "k2")
                      << wrap_envelope(kPeer, 3, "x", "k3") << " end";
  EXPECT_EQ(import_envelope_file(*engine_, file), 1);
  Statement count(engine_->db(),
                  "SELECT COUNT(*) FROM envelope_store WHERE source_type = 'file' "
                  "AND source_reference = ?1;");
  count.bind_text(1, file);
  ASSERT_TRUE(count.step_row());
  EXPECT_EQ(count.column_int64(0), 3);
  try {
    import_envelope_file(*engine_, file + ".missing");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + file + ".missing");
  }
}

// What a console's "info import FILE" may be pointed at: none of these is
// read, and none blocks the command loop.
TEST_F(EnvelopeStoreTest, ImportRefusesFifosDevicesAndOversizeFilesAtOnce) {
  const std::string fifo = (node_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang
  const std::string big = (node_.path() / "big.txt").string();
  std::ofstream(big) << wrap_envelope(kPeer, 1, "open", kPeer);
  std::filesystem::resize_file(big, kMaxImportedEnvelopeFileBytes + 1);
  for (const std::string& path : {fifo, std::string("/dev/zero"), big}) {
    try {
      import_envelope_file(*engine_, path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot read " + path + ": not a regular file of at most 50331648 bytes");
    }
  }
  EXPECT_EQ(test_support::query_number(engine_->db(), "SELECT COUNT(*) FROM envelope_store;"), 0);
  // At the limit it is read.
  std::filesystem::resize_file(big, kMaxImportedEnvelopeFileBytes);
  EXPECT_EQ(import_envelope_file(*engine_, big), 1);
}

}  // namespace
}  // namespace vedevez
