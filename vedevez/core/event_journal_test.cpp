#include "vedevez/core/event_journal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

class EventJournalTest : public ::testing::Test {
 protected:
  EventJournalTest() {
    std::ofstream(folder_.path() / "local_credential.json")
        << "{\"node_id\":\"0123456789abcdef0123456789abcdef\"}";
    engine_ = std::make_unique<VedevezEngine>(folder_.path(), nullptr, EngineStartup{});
  }
  TempFolder folder_;
  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  std::unique_ptr<VedevezEngine> engine_;
};

TEST_F(EventJournalTest, KeepsOrderAndEmptyTexts) {
  record_vedevez_event(*engine_, "PING_SENT", "ctr-1", "to=x");
  record_vedevez_event(*engine_, "PONG_RECEIVED", "", "");
  Statement rows(engine_->db(),
                 "SELECT event_type, related_id IS NULL, details IS NULL, related_id, created_at "
                 "FROM vedevez_events ORDER BY event_id;");
  ASSERT_TRUE(rows.step_row());
  EXPECT_EQ(rows.column_text(0), "PING_SENT");
  EXPECT_EQ(rows.column_text(3), "ctr-1");
  EXPECT_EQ(rows.column_int64(4), 1700000000);
  ASSERT_TRUE(rows.step_row());
  EXPECT_EQ(rows.column_text(0), "PONG_RECEIVED");
  EXPECT_EQ(rows.column_int64(1), 0);
  EXPECT_EQ(rows.column_int64(2), 0);
  EXPECT_FALSE(rows.step_row());
}

TEST_F(EventJournalTest, RolledBackEventLeavesNoRow) {
  {
    ImmediateTransaction transaction(engine_->db());
    record_vedevez_event(*engine_, "ORDER_SENT", "ord-1", "");
  }
  Statement rows(engine_->db(), "SELECT COUNT(*) FROM vedevez_events;");
  ASSERT_TRUE(rows.step_row());
  EXPECT_EQ(rows.column_int64(0), 0);
}

}  // namespace
}  // namespace vedevez
