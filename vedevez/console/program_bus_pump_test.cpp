// The finance pump of the program bus over rows written as the node writes
// them, and the relay between two node directories.

#include "vedevez/console/program_bus_pump.h"

#include <gtest/gtest.h>

#include "vedevez/console/console_internal.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

using test_support::query_number;
using test_support::query_text;
using test_support::TestNode;

class BusPumpTest : public ::testing::Test {
 protected:
  // B's engine, whose ORDER and PAYMENT_AUTHORIZATION handlers note each
  // container; an ORDER with the field wait=1 must wait.
  std::unique_ptr<VedevezEngine> start_b() {
    EngineStartup startup = console_internal::finance_startup();
    const auto note = [this](VedevezEngine&, const Container& c, const std::string& sender) {
      handled_.push_back(c.container_id + "<" + sender);
      if (c.fields.count("wait")) throw RetryLater("waiting for its credit");
      if (c.fields.count("fail")) throw std::runtime_error("no such order");
    };
    startup.handlers.order = note;
    startup.handlers.payment_authorization = note;
    return std::make_unique<VedevezEngine>(b_.path(), MailSender{}, startup);
  }
  // A row on B's bus as B's node stores what A's finance program sent.
  void arrive(VedevezEngine& b, const std::string& id, const std::string& type,
              std::int64_t created_at, std::map<std::string, std::string> fields = {},
              std::string from = {}) {
    Container c{id, type, from.empty() ? a_.node_id() : from, b_.node_id(), created_at, fields};
    Statement insert(b.bus(),
                     "INSERT INTO bus_messages(message_id, direction, kind, program_id, command, "
                     "peer_node_id, payload, status, created_at) "
                     "VALUES(?1, 'node_to_program', 'event', ?2, ?3, ?4, ?5, 'pending', ?6);");
    insert.bind_text(1, id);
    insert.bind_text(2, kVedevezProgramId);
    insert.bind_text(3, kVedevezCommand);
    insert.bind_text(4, a_.node_id());
    insert.bind_text(5, write_container(c));
    insert.bind_int64(6, created_at);
    insert.step_done();
  }
  std::string row(VedevezEngine& b, const std::string& id) {
    return query_text(b.bus(),
                      "SELECT status, attempts, consumer_id, last_error FROM bus_messages "
                      "WHERE message_id = '" + id + "';");
  }

  TestNode a_;
  TestNode b_;
  std::vector<std::string> handled_;
};

TEST_F(BusPumpTest, AuthorizationsGoFirstThenTheOldestAndTheCountBoundsTheCall) {
  auto b = start_b();
  arrive(*b, "ctr-order-old", "ORDER", 100);
  arrive(*b, "ctr-order-new", "ORDER", 300);
  arrive(*b, "ctr-auth", "PAYMENT_AUTHORIZATION", 200);
  EXPECT_EQ(pump_program_bus(*b, 0), 0);
  EXPECT_TRUE(handled_.empty());
  EXPECT_EQ(pump_program_bus(*b, 2), 2);
  const std::string from = "<" + a_.node_id();
  EXPECT_EQ(handled_, (std::vector<std::string>{"ctr-auth" + from, "ctr-order-old" + from}));
  EXPECT_EQ(row(*b, "ctr-auth"), "completed|1|kiv_vedevez||\n");
  EXPECT_EQ(row(*b, "ctr-order-new"), "pending|0|||\n");
  EXPECT_EQ(query_text(b->db(),
                       "SELECT direction, status, transport_name, transport_message_id "
                       "FROM containers WHERE container_id = 'ctr-auth';"),
            "inbound|processed|kiv_program_bus|ctr-auth|\n");
  EXPECT_EQ(pump_program_bus(*b, 100), 1);
  EXPECT_EQ(pump_program_bus(*b, 100), 0);
}

TEST_F(BusPumpTest, RowsThatDoNotHoldTheirOwnContainerFailAndAreNotDispatched) {
  auto b = start_b();
  arrive(*b, "ctr-1", "ORDER", 100, {}, b_.node_id());  // claims another sender
  {
    Container other{"ctr-other", "ORDER", a_.node_id(), b_.node_id(), 100, {}};
    Statement insert(b->bus(),
                     "INSERT INTO bus_messages(message_id, direction, kind, program_id, command, "
                     "peer_node_id, payload, status, created_at) VALUES('ctr-2', "
                     "'node_to_program', 'event', ?1, ?2, ?3, ?4, 'pending', 101), ('ctr-3', "
                     "'node_to_program', 'event', ?1, ?2, ?3, 'not a container', 'pending', 102);");
    insert.bind_text(1, kVedevezProgramId);
    insert.bind_text(2, kVedevezCommand);
    insert.bind_text(3, a_.node_id());
    insert.bind_text(4, write_container(other));
    insert.step_done();
  }
  arrive(*b, "ctr-4", "ORDER", 103, {{"fail", "1"}});
  EXPECT_EQ(pump_program_bus(*b, 100), 4);
  EXPECT_EQ(handled_, std::vector<std::string>{"ctr-4<" + a_.node_id()});
  EXPECT_EQ(row(*b, "ctr-1"), "failed|1|kiv_vedevez|transport/container identity mismatch|\n");
  EXPECT_EQ(row(*b, "ctr-2"), "failed|1|kiv_vedevez|transport/container identity mismatch|\n");
  EXPECT_EQ(row(*b, "ctr-3"), "failed|1|kiv_vedevez|invalid Vedevez container|\n");
  EXPECT_EQ(row(*b, "ctr-4"), "failed|1|kiv_vedevez|no such order|\n");
  EXPECT_EQ(query_number(b->db(), "SELECT COUNT(*) FROM vedevez_events "
                                  "WHERE event_type = 'CONTAINER_REJECTED';"),
            4);
}

TEST_F(BusPumpTest, AWaitingContainerGoesBackBehindTheOthers) {
  auto b = start_b();
  arrive(*b, "ctr-wait", "ORDER", 100, {{"wait", "1"}});
  arrive(*b, "ctr-next", "ORDER", 200);
  EXPECT_EQ(pump_program_bus(*b, 100), 1);
  EXPECT_EQ(row(*b, "ctr-wait"), "pending|1||waiting for its credit|\n");
  EXPECT_EQ(row(*b, "ctr-next"), "completed|1|kiv_vedevez||\n");
  EXPECT_EQ(query_text(b->db(), "SELECT status, status_reason FROM containers "
                                "WHERE container_id = 'ctr-wait';"),
            "waiting|waiting for its credit|\n");
  // Still the oldest: the next call tries it first, and once more only.
  EXPECT_EQ(pump_program_bus(*b, 100), 0);
  EXPECT_EQ(row(*b, "ctr-wait"), "pending|2||waiting for its credit|\n");
  const std::string from = "<" + a_.node_id();
  EXPECT_EQ(handled_, (std::vector<std::string>{"ctr-wait" + from, "ctr-next" + from,
                                                "ctr-wait" + from}));
}

TEST_F(BusPumpTest, RelayCarriesEveryProgramToItsNodeOnceAndLeavesOthers) {
  TestNode c;
  auto a = a_.start_without_mail(console_internal::finance_startup());
  const auto queue = [&](const std::string& id, const std::string& program,
                         const std::string& peer) {
    Statement insert(a->bus(),
                     "INSERT INTO bus_messages(message_id, direction, kind, program_id, command, "
                     "correlation_id, peer_node_id, game_id, payload, status, created_at) "
                     "VALUES(?1, 'program_to_node', 'request', ?2, 'send', 'corr', ?3, 'g7', "
                     "'body', 'pending', 42);");
    insert.bind_text(1, id);
    insert.bind_text(2, program);
    insert.bind_text(3, peer);
    insert.step_done();
  };
  queue("m-mail", "org.kivnodes.mail", b_.node_id());
  queue("m-chess", "org.kivnodes.chess", b_.node_id());
  queue("m-third", "org.kivnodes.mail", c.node_id());
  EXPECT_EQ(relay_program_bus(a_.path(), b_.path()), 2);
  // The first completion lost: the rows are pending again at A.
  exec_sql(a->bus(), "UPDATE bus_messages SET status = 'pending' WHERE message_id = 'm-mail';");
  EXPECT_EQ(relay_program_bus(a_.path(), b_.path()), 1);
  auto b = b_.start_without_mail(console_internal::finance_startup());
  EXPECT_EQ(query_text(b->bus(),
                       "SELECT message_id, direction, kind, program_id, command, correlation_id, "
                       "peer_node_id, game_id, payload, status, created_at FROM bus_messages "
                       "ORDER BY message_id;"),
            "m-chess|node_to_program|request|org.kivnodes.chess|send|corr|" + a_.node_id() +
                "|g7|body|pending|42|\n"
                "m-mail|node_to_program|request|org.kivnodes.mail|send|corr|" + a_.node_id() +
                "|g7|body|pending|42|\n");
  EXPECT_EQ(query_text(a->bus(), "SELECT message_id, status FROM bus_messages ORDER BY message_id;"),
            "m-chess|completed|\nm-mail|completed|\nm-third|pending|\n");
}

}  // namespace
}  // namespace vedevez
