#include "node/services/vedevez_custody_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "node/mail/mail_store.h"

namespace node {
namespace {

namespace fs = std::filesystem;
const std::string kFrom(32, 'a');
const std::string kTo(32, 'b');

class CustodyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("custody_files_" + std::to_string(std::random_device{}()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    files_ = std::make_unique<CustodyFiles>(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static MailMessage mail(std::string id, std::string body = "KIV_VEDEVEZ_B64_1:abc") {
    MailMessage m;
    m.id = std::move(id);
    m.from = kFrom;
    m.to = kTo;
    m.body = std::move(body);
    m.created = 1700000000;
    return m;
  }
  static Packet carrying(const MailMessage& m) {
    Packet p = init_packet();
    p.id = "p-" + m.id;
    p.category = "MAIL";
    p.type = "MAIL_CUSTODY";
    p.to = kTo;
    p.payload = mail_json_text(m);
    return p;
  }
  static Packet receipt(const MailMessage& m) {
    Packet r = init_packet();
    r.type = "MAIL_CUSTODY_RECEIPT";
    r.reply_to = m.id;
    r.client_node_id = m.from;
    r.exit_node_id = m.to;
    r.payload = vedevez_mail_hash(m);
    return r;
  }

  fs::path dir_;
  std::unique_ptr<CustodyFiles> files_;
};

TEST_F(CustodyFilesTest, RecordsAreWrittenOnceAndCollisionsThrow) {
  const MailMessage m = mail("m1");
  EXPECT_TRUE(files_->store_custody_packet("held", m, carrying(m)));
  EXPECT_FALSE(files_->store_custody_packet("held", m, carrying(m)));
  MailMessage other = m;
  other.body += "x";
  EXPECT_THROW(
      {
        try {
          (void)files_->store_custody_packet("held", other, carrying(other));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Vedevez Mail ID/content collision: m1");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(parse_mail_json(files_->load_custody_record("held", "m1")->payload), m);

  EXPECT_TRUE(files_->store_vedevez_receipt(receipt(m)));
  EXPECT_FALSE(files_->store_vedevez_receipt(receipt(m)));
  Packet changed = receipt(m);
  changed.exit_node_id = std::string(32, 'c');
  EXPECT_THROW((void)files_->store_vedevez_receipt(changed), std::runtime_error);
  EXPECT_TRUE(files_->vedevez_receipt_known(m));
  EXPECT_THROW((void)files_->vedevez_receipt_known(other), std::runtime_error);

  // An acceptance record whose copy went to another node.
  Packet copy = carrying(m);
  copy.to = std::string(32, 'd');
  write_vedevez_custody_file(
      files_->custody_record_path("accepted", vedevez_custody_id(m, std::string(32, 'e'))), copy);
  EXPECT_THROW((void)files_->custody_accepted_by(m, std::string(32, 'e')), std::runtime_error);
  // The no-replace move: a second write of the same path fails and keeps the first.
  EXPECT_THROW(write_vedevez_custody_file(files_->custody_record_path("held", "m1"), copy),
               std::runtime_error);
  EXPECT_EQ(files_->load_custody_record("held", "m1")->to, kTo);
}

TEST_F(CustodyFilesTest, FailedWritesLeaveNoTemporaryAndStaleOnesAreSwept) {
  const MailMessage m = mail("m1");
  ASSERT_TRUE(files_->store_custody_packet("held", m, carrying(m)));
  const fs::path record = files_->custody_record_path("held", "m1");
  EXPECT_THROW(write_vedevez_custody_file(record, carrying(mail("m2"))), std::runtime_error);
  auto temporaries = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / kCustodyFolder)) {
      n += is_custody_temp_file_name(e.path().filename().string());
    }
    return n;
  };
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(parse_mail_json(files_->load_custody_record("held", "m1")->payload), m);

  // Left by a stopped process: an old one in two kinds, a fresh one, and
  // names that only look alike.
  const fs::path old_held = record.string() + ".3.tmp";
  const fs::path old_retired =
      dir_ / kCustodyFolder / "delivered" / "held" / (std::string(64, 'a') + ".pkt.12.tmp");
  const fs::path fresh = record.string() + ".4.tmp";
  fs::create_directories(old_retired.parent_path());
  for (const fs::path& p : {old_held, old_retired, fresh, dir_ / kCustodyFolder / "notes.tmp",
                            fs::path(record.string() + ".x.tmp")}) {
    std::ofstream(p) << "partial";
  }
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::path& p : {old_held, old_retired, dir_ / kCustodyFolder / "notes.tmp"}) {
    fs::last_write_time(p, hour_ago);
  }
  EXPECT_EQ(files_->remove_stale_temp_files(std::chrono::seconds(600)), 2u);
  EXPECT_FALSE(fs::exists(old_held));
  EXPECT_FALSE(fs::exists(old_retired));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(dir_ / kCustodyFolder / "notes.tmp"));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(files_->list_custody_records("held", 8).size(), 1u);
}

TEST_F(CustodyFilesTest, ListingServesRecordsInTurnAndSkipsTemporaries) {
  for (int i = 0; i < 20; ++i) {
    const MailMessage m = mail("m" + std::to_string(i));
    ASSERT_TRUE(files_->store_custody_packet("held", m, carrying(m)));
  }
  std::ofstream(files_->custody_record_path("held", "m0").string() + ".7.tmp") << "junk";
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(dir_ / kCustodyFolder / "held")) {
    if (e.path().extension() == ".pkt") order.push_back(e.path().string());
  }
  std::sort(order.begin(), order.end());
  auto ids = [&](const std::vector<Packet>& packets) {
    std::vector<std::string> out;
    for (const Packet& p : packets) out.push_back(p.id);
    return out;
  };
  auto expected = [&](std::initializer_list<int> positions) {
    std::vector<std::string> out;
    for (int i : positions) {
      out.push_back("p-" + parse_mail_json(read_custody_file(order[i]).payload).id);
    }
    return out;
  };
  EXPECT_EQ(ids(files_->list_custody_records("held", 8)), expected({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(ids(files_->list_custody_records("held", 8)),
            expected({8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(ids(files_->list_custody_records("held", 8)), expected({16, 17, 18, 19, 0, 1, 2, 3}));
}

TEST_F(CustodyFilesTest, RetiringKeepsBothFilesWhenTheTargetExists) {
  const MailMessage m = mail("m1");
  ASSERT_TRUE(files_->store_custody_packet("held", m, carrying(m)));
  files_->retire_held_custody("m1");
  EXPECT_FALSE(files_->record_exists("held", "m1"));
  EXPECT_TRUE(files_->record_exists("delivered/held", "m1"));
  ASSERT_TRUE(files_->store_custody_packet("held", m, carrying(m)));
  files_->retire_held_custody("m1");
  EXPECT_TRUE(files_->record_exists("held", "m1"));
  EXPECT_TRUE(files_->record_exists("delivered/held", "m1"));
}

TEST_F(CustodyFilesTest, LegacyRelayMailMovesOnlyWhenTheReceiptMatches) {
  MailStore store(dir_);
  const MailMessage m = mail("m1");
  ASSERT_TRUE(store.save_relay_mail(m));
  Packet wrong = receipt(m);
  wrong.payload = std::string(64, '0');
  EXPECT_THROW(files_->retire_legacy_relay_mail(wrong), std::runtime_error);
  EXPECT_TRUE(fs::exists(mail_record_path(store.relay_folder_path(), "m1")));
  files_->retire_legacy_relay_mail(receipt(m));
  EXPECT_FALSE(fs::exists(mail_record_path(store.relay_folder_path(), "m1")));
  EXPECT_EQ(files_->list_plain_relay_mails().size(), 0u);
}

TEST_F(CustodyFilesTest, PlainRelayListingLeavesFinanceMailOut) {
  MailStore store(dir_);
  ASSERT_TRUE(store.save_relay_mail(mail("finance")));
  ASSERT_TRUE(store.save_relay_mail(mail("plain", "hello")));
  EXPECT_EQ(files_->list_plain_relay_mails().size(), 2u);  // no custody folder yet
  const MailMessage held = mail("plain", "hello");
  fs::create_directories(dir_ / kCustodyFolder);
  const std::vector<MailMessage> plain = files_->list_plain_relay_mails();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].id, "plain");
  ASSERT_TRUE(files_->store_custody_packet("held", held, carrying(held)));
  EXPECT_TRUE(files_->list_plain_relay_mails().empty());
}

TEST_F(CustodyFilesTest, DerivedIdsHaveFixedLengthsAndAnyIdGetsAFileName) {
  const MailMessage m = mail("m1");
  EXPECT_EQ(vedevez_custody_id(m, kTo).size(), 80u);
  EXPECT_EQ(vedevez_delivery_id(m).size(), 81u);
  const fs::path path = files_->custody_record_path("held", "../../etc/passwd\n:*");
  EXPECT_EQ(path.parent_path(), dir_ / kCustodyFolder / "held");
  EXPECT_EQ(path.filename().string().size(), 64u + 4u);
}

}  // namespace
}  // namespace node
