#include "vedevez/commerce/rate_outbox.h"

#include <string>

#include "vedevez/commerce/commerce_test_internal.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/sqlite.h"

namespace vedevez::commerce_test {
namespace {

class RateOutboxTest : public CommerceTest {
 protected:
  // Queues a note container of this node; gives its id.
  std::string queue() {
    Container note = new_outbound_container(engine(), "RATE_NOTE", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    note.fields["note"] = "n";
    queue_rate_outbox(engine(), note);
    return note.container_id;
  }
  std::int64_t queued() { return query_number(db(), "SELECT COUNT(*) FROM rate_outbox;"); }
  // Finance rows the engine without mail sent over the program bus.
  std::int64_t sent() {
    return query_number(engine().bus(), "SELECT COUNT(*) FROM bus_messages;");
  }
};

TEST_F(RateOutboxTest, PassSendsAtMostEightDueRowsOldestFirst) {
  std::string ids[10];
  for (std::string& id : ids) id = queue();
  pump_rate_outbox(engine());
  EXPECT_EQ(sent(), 8);
  EXPECT_EQ(rows("SELECT id FROM rate_outbox ORDER BY rowid;"), ids[8] + "|\n" + ids[9] + "|\n");
  pump_rate_outbox(engine());
  EXPECT_EQ(sent(), 10);
  EXPECT_EQ(queued(), 0);

  const std::string later = queue();
  const std::string due = queue();
  exec_sql(db(), "UPDATE rate_outbox SET next_attempt=" + std::to_string(now_ + 1) +
                     " WHERE id='" + later + "';");
  exec_sql(db(), "UPDATE rate_outbox SET next_attempt=" + std::to_string(now_) + " WHERE id='" +
                     due + "';");
  pump_rate_outbox(engine());
  EXPECT_EQ(rows("SELECT id FROM rate_outbox;"), later + "|\n");
}

TEST_F(RateOutboxTest, UnreadableRowIsRetriedEveryTenSecondsAndNeverDeleted) {
  exec_sql(db(), "INSERT INTO rate_outbox(id,payload) VALUES('ctr-bad','not a container');");
  const std::string good = queue();
  pump_rate_outbox(engine());
  EXPECT_EQ(sent(), 1);  // the row after it still goes
  EXPECT_EQ(rows("SELECT id,next_attempt FROM rate_outbox;"),
            "ctr-bad|" + std::to_string(kStart + 10) + "|\n");
  now_ += 9;
  pump_rate_outbox(engine());
  now_ += 1;
  pump_rate_outbox(engine());
  EXPECT_EQ(events(), "RATE_MAIL_RETRY|ctr-bad|invalid stored rate message|\n"
                      "RATE_MAIL_RETRY|ctr-bad|invalid stored rate message|\n");
  EXPECT_EQ(queued(), 1);
  (void)good;
}

TEST_F(RateOutboxTest, RolledBackSaveLeavesNoRow) {
  begin_immediate(db());
  queue();
  rollback_quietly(db());
  EXPECT_EQ(queued(), 0);
}

}  // namespace
}  // namespace vedevez::commerce_test
