#include "vedevez/backup/backup_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vedevez/backup/backup_test_internal.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
using test_support::file_text;

class BackupStreamTest : public ::testing::Test {
 protected:
  void add_sessions(int count, const std::string& state, std::int64_t bytes) {
    for (int i = 0; i < count; ++i) {
      Statement insert(engine_->db(),
                       "INSERT INTO backup_sessions(id,peer,owner,direction,purpose,hash,bytes,"
                       "chunks,created,state,transport) VALUES(?,'p','o','send','upload','h',?,1,"
                       "1,?,'stream');");
      insert.bind_text(1, state + std::to_string(next_row_++));
      insert.bind_int64(2, bytes);
      insert.bind_text(3, state);
      insert.step_done();
    }
  }
  std::string refusal(std::uint64_t size) {
    try {
      check_backup_limits(*engine_, size);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  test_support::TestNode node_;
  std::unique_ptr<VedevezEngine> engine_ = backup_test::start_node(node_);
  int next_row_ = 0;
};

TEST_F(BackupStreamTest, ArchiveSizeMustBeOneByteTo64MiB) {
  EXPECT_EQ(refusal(0), "backup size must be 1 byte to 64 MiB");
  EXPECT_EQ(refusal(1), "");
  EXPECT_EQ(refusal(67108864), "");
  EXPECT_EQ(refusal(67108865), "backup size must be 1 byte to 64 MiB");
}

TEST_F(BackupStreamTest, TheFourThousandNinetySixthSessionRowRefuses) {
  exec_sql(engine_->db(), "BEGIN;");
  add_sessions(4000, "failed", 1);
  add_sessions(95, "complete", 1);
  exec_sql(engine_->db(), "COMMIT;");
  EXPECT_EQ(refusal(1), "");
  add_sessions(1, "expired", 1);
  EXPECT_EQ(refusal(1), "backup session limit reached");
}

TEST_F(BackupStreamTest, QuotaCountsFilesUnderBackupAndActiveTransfers) {
  const fs::path backup = node_.path() / "Backup";
  backup_test::write_file(backup / "held" / "x.zip", std::string(1000, 'x'));
  backup_test::write_file(backup / "network" / "t" / "archive.zip", std::string(500, 'y'));
  add_sessions(1, "active", 536870912 - 1500 - 67108864);
  add_sessions(1, "complete", 67108864);  // counted by its files only
  EXPECT_EQ(refusal(67108864), "");
  backup_test::write_file(backup / "one-more", "z");
  EXPECT_EQ(refusal(67108864), "backup storage quota of 512 MiB reached");
}

TEST_F(BackupStreamTest, SpoolFolderNeedsAPlainId) {
  EXPECT_EQ(backup_stream_dir("/n", "backup-1_a"), "/n/Backup/network/backup-1_a");
  EXPECT_EQ(backup_stream_dir("/n", std::string(80, 'a')), "/n/Backup/network/" + std::string(80, 'a'));
  for (const std::string& id : {std::string(81, 'a'), std::string(), std::string("a.b"),
                                std::string("a/b"), std::string("a b"), std::string("..")}) {
    EXPECT_THROW(
        {
          try {
            backup_stream_dir("/n", id);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid backup ID");
            throw;
          }
        },
        std::runtime_error)
        << id;
  }
}

TEST_F(BackupStreamTest, FirstNoteOfANameWinsWithItsExpiry) {
  const std::string base = node_.path().string();
  {
    ScopedClockSource clock([] { return std::int64_t{1700000000}; });
    write_stream_note(base, "t1", "peer-a", kStreamGet);
  }
  {
    ScopedClockSource clock([] { return std::int64_t{1700000500}; });
    write_stream_note(base, "t1", "peer-b", kStreamGet);
  }
  const fs::path folder = backup_stream_dir(base, "t1");
  EXPECT_EQ(file_text(folder / "stream.get"), "peer=peer-a\nexpires=1700086400\n");
  EXPECT_FALSE(fs::exists(folder / "stream.get.new"));
}

}  // namespace
}  // namespace vedevez
