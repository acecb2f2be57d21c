// Holder archives: the layer a holder seals, and how the owner opens it
// with the keys it knows or asks the holder for.

#include "vedevez/backup/holder_archive.h"

#include <gtest/gtest.h>

#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_archive.h"
#include "vedevez/backup/backup_test_internal.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/core/container.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

using test_support::file_text;
using test_support::query_text;
namespace fs = std::filesystem;

class HolderArchiveTest : public ::testing::Test {
 protected:
  // One owner backup for the whole suite: builds cost key derivations.
  static void SetUpTestSuite() {
    owner_node_ = new test_support::TestNode;
    owner_zip_ = new std::string(build_backup(*backup_test::start_node(*owner_node_, "owner-key")));
  }
  static void TearDownTestSuite() {
    delete owner_zip_;
    delete owner_node_;
  }

  const std::string& owner() const { return owner_node_->node_id(); }

  // Wraps the owner's backup at this test's holder.
  std::string wrap(VedevezEngine& holder_engine, const std::string& transfer = "t1") {
    return write_holder_archive(
        holder_engine, *owner_zip_, owner(),
        (holder_.path() / "Backup/network" / transfer / "holder-wrapper").string());
  }
  // Unpacks an archive into a fresh folder.
  fs::path extracted(const std::string& zip) {
    const fs::path folder = scratch_.path() / ("f" + std::to_string(++folders_));
    extract_checked_zip(zip, folder.string(), "");
    return folder;
  }
  // Packs `folder` as a new archive.
  std::string packed(const fs::path& folder) {
    const std::string zip =
        (scratch_.path() / ("p" + std::to_string(++folders_) + ".zip")).string();
    pack_folder_zip(folder.string(), zip);
    return zip;
  }
  // Unwraps as restore does; the plain backup's path goes to `unwrapped_`.
  std::string open_error(const std::string& zip, bool may_request) {
    try {
      unwrapped_ = unwrap_holder_archive(*owner_engine_, zip, (scratch_.path() / "work").string(),
                                         owner(), may_request)
                       .zip;
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  static test_support::TestNode* owner_node_;
  static std::string* owner_zip_;
  test_support::TestNode holder_;
  std::unique_ptr<VedevezEngine> owner_engine_ = backup_test::start_node(*owner_node_, "owner-key");
  TempFolder scratch_;
  int folders_ = 0;
  std::string unwrapped_;
};

test_support::TestNode* HolderArchiveTest::owner_node_ = nullptr;
std::string* HolderArchiveTest::owner_zip_ = nullptr;

TEST_F(HolderArchiveTest, ExternalKeyLayerOpensOnceTheHolderSentItsKey) {
  auto holder_engine = backup_test::start_node(holder_);
  const std::string holder_key = ensure_external_key(*holder_engine);
  const std::string key_id = query_text(holder_engine->db(),
                                        "SELECT key_id FROM node_keys WHERE is_current=1 AND "
                                        "key_kind='external';");
  const std::string zip = wrap(*holder_engine);
  EXPECT_EQ(zip, (holder_.path() / "Backup/network/t1/holder.zip").string());
  read_backup_zip(zip, "");

  const fs::path folder = extracted(zip);
  EXPECT_EQ(file_text(folder / "manifest.json"),
            "{\"format\":\"KIV-BACKUP-HOLDER/1\",\"node_id\":\"" + owner() + "\",\"holder\":\"" +
                holder_.node_id() + "\",\"key_mode\":\"external\",\"key_ref\":\"" +
                key_id.substr(0, key_id.size() - 2) + "\"}\n");
  EXPECT_TRUE(file_text(folder / "archive.crypt").starts_with("KIVCRYPT/1\n"));

  // The owner knows no key of the holder: without a request the layer stays
  // shut, with one a key request goes out.
  EXPECT_EQ(open_error(zip, false), "cannot open holder backup layer with the required key");
  EXPECT_EQ(open_error(zip, true), std::string(kHolderKeyRequestedMessage));
  const std::string request =
      query_text(owner_engine_->db(), "SELECT id,peer,owner,kind,status FROM backup_requests;");
  EXPECT_EQ(request.substr(39), "|" + holder_.node_id() + "|" + owner() + "|key|pending|\n");
  const std::string sent =
      query_text(owner_engine_->db(),
                 "SELECT plaintext FROM containers WHERE container_type='BACKUP_KEY_REQUEST' "
                 "AND direction='outbound';");
  auto container = parse_container(sent.substr(0, sent.size() - 2));
  ASSERT_TRUE(container) << sent;
  EXPECT_EQ(container->to_node, holder_.node_id());
  EXPECT_EQ(container->fields.at("backup_id"), request.substr(0, 39));
  EXPECT_EQ(container->fields.at("owner"), owner());
  EXPECT_EQ(container->fields.at("key_ref"), key_id.substr(0, key_id.size() - 2));

  // The holder's answer, as its key reply stores it.
  Statement store(owner_engine_->db(), "INSERT INTO backup_holder_keys VALUES(?,?,?);");
  store.bind_text(1, holder_.node_id());
  store.bind_text(2, key_id.substr(0, key_id.size() - 2));
  store.bind_text(3, holder_key);
  store.step_done();
  EXPECT_EQ(open_error(zip, true), "");
  EXPECT_EQ(unwrapped_, (scratch_.path() / "work/owner.zip").string());
  EXPECT_EQ(file_text(unwrapped_), file_text(*owner_zip_));
  // A plain backup is its own plain backup.
  EXPECT_EQ(open_error(*owner_zip_, true), "");
  EXPECT_EQ(unwrapped_, *owner_zip_);

  // A second write for the same folder keeps the archive, new key or not.
  const std::string before = file_text(zip);
  set_node_key(*holder_engine, "external", "a newer key");
  EXPECT_EQ(wrap(*holder_engine), zip);
  EXPECT_EQ(file_text(zip), before);
}

TEST_F(HolderArchiveTest, OlderHolderKeysAndTheNodeIdOpenTheLayer) {
  auto holder_engine = backup_test::start_node(holder_);
  // Without an external key the holder seals with its node id.
  const std::string by_id = wrap(*holder_engine, "by-id");
  EXPECT_NE(file_text(extracted(by_id) / "manifest.json")
                .find("\"key_mode\":\"node-id\",\"key_ref\":\"node-id\""),
            std::string::npos);
  EXPECT_EQ(open_error(by_id, true), "");
  EXPECT_EQ(file_text(unwrapped_), file_text(*owner_zip_));

  // The holder rotated its key after sealing; the owner knows the old one.
  const std::string old_key = ensure_external_key(*holder_engine);
  const std::string old_zip = wrap(*holder_engine, "old-key");
  set_node_key(*holder_engine, "external", "rotated key");
  store_node_key(*owner_engine_, holder_.node_id(), "external", old_key, 1, holder_.node_id());
  store_node_key(*owner_engine_, holder_.node_id(), "external", "rotated key", 2,
                 holder_.node_id());
  fs::remove_all(scratch_.path() / "work");
  EXPECT_EQ(open_error(old_zip, false), "");
  EXPECT_EQ(file_text(unwrapped_), file_text(*owner_zip_));
}

TEST_F(HolderArchiveTest, ForeignOrNestedLayersAreRefused) {
  auto holder_engine = backup_test::start_node(holder_);
  const std::string zip = wrap(*holder_engine);

  // An archive of no holder format is none of the opener's business.
  const fs::path plain = scratch_.path() / "plain";
  backup_test::write_file(plain / "manifest.json", "{\"format\":\"other\",\"node_id\":\"x\"}");
  backup_test::write_file(plain / "recovery/vedevez_recovery.sqlite.crypt", "sealed");
  const std::string other = packed(plain);
  EXPECT_EQ(open_error(other, true), "");
  EXPECT_EQ(unwrapped_, other);

  const fs::path foreign = extracted(zip);
  std::string manifest = file_text(foreign / "manifest.json");
  backup_test::replace_all(manifest, owner(), "fedcba9876543210fedcba9876543210");
  backup_test::write_file(foreign / "manifest.json", manifest);
  EXPECT_EQ(open_error(packed(foreign), true), "invalid holder backup metadata");

  // A holder archive wrapped once more by the same holder.
  const std::string nested = write_holder_archive(
      *holder_engine, zip, owner(), (holder_.path() / "nest/holder-wrapper").string());
  EXPECT_EQ(open_error(nested, true), "holder archive contains a different owner or nested holder");
}

}  // namespace
}  // namespace vedevez
