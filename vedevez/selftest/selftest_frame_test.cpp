// The self-test frame: credential files, test directories, recording
// senders, the delivery checks, the probes and the stream simulation.

#include "vedevez/selftest/selftest_frame.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/selftest/self_tests.h"

namespace vedevez::selftest {
namespace {

namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(SelfTestFrame, CredentialIsFiftyEightBytesWithoutLineEnd) {
  TempFolder temp;
  const fs::path node = temp.path() / "deep" / "A";
  write_test_credential(node, test_node_id('a'));
  EXPECT_EQ(read_whole_file((node / "local_credential.json").string()),
            "{\"version\":2,\"node_id\":\"" + std::string(32, 'a') + "\"}");
  EXPECT_EQ(fs::file_size(node / "local_credential.json"), 58u);
  EXPECT_EQ(read_credential_node_id(node), std::string(32, 'a'));
}

TEST(SelfTestFrame, UnwritableCredentialFailsAtTheWrite) {
  TempFolder temp;
  // A folder where the file should be cannot be written over.
  fs::create_directories(temp.path() / "A" / "local_credential.json");
  EXPECT_EQ(error_of([&] { write_test_credential(temp.path() / "A", test_node_id('a')); }),
            "cannot write " + (temp.path() / "A" / "local_credential.json").string());
}

TEST(SelfTestFrame, TestDirectoriesAndNewRoots) {
  TempFolder temp;
  const fs::path directory = fresh_test_directory(temp.path(), "restore-test");
  EXPECT_EQ(directory.parent_path(), temp.path());
  EXPECT_TRUE(
      std::regex_match(directory.filename().string(), std::regex("restore-test-[0-9a-f]{32}")));
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_TRUE(fresh_test_directory("relative", "x").is_absolute());
  EXPECT_EQ(error_of([&] { require_new_root(temp.path(), "exchange-selftest"); }),
            "exchange-selftest root must not exist");
  EXPECT_NO_THROW(require_new_root(temp.path() / "new", "exchange-selftest"));
}

TEST(SelfTestFrame, SenderWhileOfflineRecordsNothing) {
  MailList list;
  bool is_online = false;
  const MailSender sender = recording_mail_sender_while_online(list, is_online);
  EXPECT_FALSE(sender("r", "text"));
  EXPECT_TRUE(list.empty());
  is_online = true;
  EXPECT_TRUE(sender("r", "text"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].recipient, "r");
  EXPECT_EQ(list[0].envelope_text, "text");
}

class SelfTestEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_credential(temp_.path() / "A", test_node_id('a'));
    engine_ = open_test_engine(temp_.path() / "A", nullptr);
  }
  TempFolder temp_;
  std::unique_ptr<VedevezEngine> engine_;
};

TEST_F(SelfTestEngine, DeliveryChecksRecipientAndOutcome) {
  const CheckFailure failure{"Rate dialogue FAILED: ", "mail", "encrypted mail"};
  MailList list = {{test_node_id('b'), "anything"}};
  EXPECT_EQ(error_of([&] { deliver_recorded_mail(list, *engine_, test_node_id('b'), failure); }),
            "Rate dialogue FAILED: recipient");
  EXPECT_TRUE(list.empty());
  list = {{test_node_id('a'), "not an envelope"}};
  EXPECT_EQ(error_of([&] { deliver_recorded_mail(list, *engine_, test_node_id('b'), failure); }),
            "Rate dialogue FAILED: encrypted mail");
}

TEST_F(SelfTestEngine, ProbesAnswerTheirEmptyValues) {
  const std::string issuer = test_node_id('b');
  EXPECT_EQ(probe_rate_payment_limit(*engine_, issuer), -1);
  EXPECT_EQ(probe_rate_note(*engine_, issuer), "");
  set_rate_and_limit(*engine_, "", issuer, 1, 100000000, 0);
  EXPECT_EQ(probe_rate_payment_limit(*engine_, issuer), 0);
  EXPECT_EQ(error_of([&] { probe_order_status(*engine_, "ord-none"); }), "order missing: ord-none");
  EXPECT_EQ(error_of([&] { probe_item_quantity_on_hand(*engine_, "i-none"); }),
            "item missing: i-none");
  EXPECT_FALSE(probe_catalog_shop_exists(*engine_, issuer, "s"));
  EXPECT_EQ(probe_result_count(*engine_, "search"), 0);
  EXPECT_EQ(probe_result_fulfillment(*engine_, "search", "item"), "");
  EXPECT_EQ(query_node_integer(temp_.path() / "A", "SELECT 1 WHERE 0;"), -1);
}

TEST(SimulateBackupStream, MovesAnOfferedArchiveOnce) {
  TempFolder temp;
  const fs::path sender = temp.path() / "S" / "Backup" / "network" / "bk-1";
  const fs::path receiver = temp.path() / "R" / "Backup" / "network" / "bk-1";
  struct Case {
    const char* name;
    std::vector<fs::path> markers;
    bool is_moved;
  };
  const std::vector<Case> cases = {
      {"no offer", {receiver / "stream.expected", sender / "stream.send"}, false},
      {"not expected", {sender / "stream.offer", sender / "stream.send"}, false},
      {"already ready",
       {sender / "stream.offer", receiver / "stream.expected", receiver / "stream.ready",
        sender / "stream.send"},
       false},
      {"nobody asks", {sender / "stream.offer", receiver / "stream.expected"}, false},
      {"sender sends",
       {sender / "stream.offer", receiver / "stream.expected", sender / "stream.send"},
       true},
      {"receiver gets",
       {sender / "stream.offer", receiver / "stream.expected", receiver / "stream.get"},
       true},
  };
  for (const Case& test : cases) {
    fs::remove_all(temp.path() / "S");
    fs::remove_all(temp.path() / "R");
    write_whole_file((sender / "archive.zip").string(), "archive bytes");
    fs::create_directories(receiver);
    for (const fs::path& marker : test.markers) write_whole_file(marker.string(), "x");
    simulate_backup_stream(temp.path() / "S", temp.path() / "R", "bk-1");
    EXPECT_EQ(fs::exists(receiver / "archive.zip"), test.is_moved) << test.name;
    if (!test.is_moved) continue;
    EXPECT_EQ(read_whole_file((receiver / "archive.zip").string()), "archive bytes");
    EXPECT_EQ(read_whole_file((receiver / "stream.ready").string()),
              sha256_hex("archive bytes") + "\n");
    EXPECT_FALSE(fs::exists(sender / "stream.send")) << test.name;
    EXPECT_FALSE(fs::exists(receiver / "stream.get")) << test.name;
    // A second call finds stream.ready and does nothing.
    write_whole_file((sender / "archive.zip").string(), "newer");
    write_whole_file((sender / "stream.send").string(), "x");
    simulate_backup_stream(temp.path() / "S", temp.path() / "R", "bk-1");
    EXPECT_EQ(read_whole_file((receiver / "archive.zip").string()), "archive bytes");
  }
  fs::remove(sender / "archive.zip");
  fs::remove(receiver / "stream.ready");
  EXPECT_THROW(simulate_backup_stream(temp.path() / "S", temp.path() / "R", "bk-1"),
               fs::filesystem_error);
}

}  // namespace
}  // namespace vedevez::selftest
