#include "vedevez/core/container_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

using test_support::query_text;
using test_support::TestNode;

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";
constexpr char kPeer[] = "fedcba9876543210fedcba9876543210";

struct SentMail {
  std::string recipient;
  std::string envelope;
};

class ContainerRecordsTest : public ::testing::Test {
 protected:
  std::unique_ptr<VedevezEngine> start_with_recorder() {
    return std::make_unique<VedevezEngine>(
        node_.path(),
        [this](const std::string& recipient, const std::string& envelope) {
          sent_.push_back({recipient, envelope});
          return is_accepting_;
        },
        EngineStartup{});
  }
  Container container(const std::string& type = "PING", std::int64_t created_at = 1000) {
    Container c;
    c.container_id = "ctr-" + std::to_string(++serial_);
    c.type = type;
    c.from_node = kNode;
    c.to_node = kPeer;
    c.created_at = created_at;
    c.fields["nonce"] = "n";
    return c;
  }
  // The key text that opens `envelope`: the node id or the given key.
  static std::string opening_key(const std::string& envelope, const std::string& key) {
    const Envelope parsed = *parse_envelope(envelope);
    if (open_envelope(parsed, kNode)) return kNode;
    if (open_envelope(parsed, key)) return key;
    return "";
  }

  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  TestNode node_{kNode};
  std::vector<SentMail> sent_;
  bool is_accepting_ = true;
  int serial_ = 0;
};

TEST_F(ContainerRecordsTest, SubmissionRecordsSealsAndSends) {
  auto engine = start_with_recorder();
  const Container ping = container();
  submit_outbound_container(*engine, ping, "");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].recipient, kPeer);
  const Envelope envelope = *parse_envelope(sent_[0].envelope);
  EXPECT_EQ(envelope.node_id, kNode);
  EXPECT_EQ(envelope.stamp, 1700000000);
  EXPECT_EQ(open_envelope(envelope, kNode), write_container(ping));
  EXPECT_EQ(query_text(engine->db(), "SELECT * FROM containers;"),
            std::string("ctr-1|outbound|PING|") + kNode + "|" + kPeer + "|kiv_mail|ctr-1|" +
                write_container(ping) + "|submitted||1000|1700000000|\n");
  // Again: the one row stays submitted, the envelope goes again.
  submit_outbound_container(*engine, ping, "");
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(query_text(engine->db(), "SELECT COUNT(*), status FROM containers;"), "1|submitted|\n");
}

TEST_F(ContainerRecordsTest, RefusesForeignOrOversizedContainers) {
  auto engine = start_with_recorder();
  Container upper = container();
  upper.from_node = "0123456789ABCDEF0123456789abcdef";
  Container exact = container();
  exact.fields["nonce"] = "";
  exact.fields["nonce"] =
      std::string(kMaxOutboundContainerBytes - write_container(exact).size(), 'a');
  ASSERT_EQ(write_container(exact).size(), kMaxOutboundContainerBytes);
  Container over = exact;
  over.container_id = "ctr-over";
  over.fields["nonce"] += "a";
  for (const Container* refused : {&upper, &over}) {
    try {
      submit_outbound_container(*engine, *refused, "");
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid outbound container");
    }
  }
  EXPECT_TRUE(sent_.empty());
  submit_outbound_container(*engine, exact, "");
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(query_text(engine->db(), "SELECT container_id FROM containers;"),
            exact.container_id + "|\n");
}

TEST_F(ContainerRecordsTest, RefusedHandOverLeavesRowQueued) {
  is_accepting_ = false;
  auto engine = start_with_recorder();
  try {
    submit_outbound_container(*engine, container(), "");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot submit envelope to Kiv Mail");
  }
  EXPECT_EQ(query_text(engine->db(), "SELECT status, processed_at FROM containers;"),
            "queued|NULL|\n");
}

TEST_F(ContainerRecordsTest, EnvelopeNeedsAMailSender) {
  auto engine = node_.start_without_mail();
  try {
    submit_envelope(*engine, kPeer, "text", "");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "envelope send requires Kiv Mail transport");
  }
}

TEST_F(ContainerRecordsTest, WithoutMailSenderTheBusGetsOneEventRow) {
  auto engine = node_.start_without_mail();
  const Container ping = container();
  submit_outbound_container(*engine, ping, "");
  submit_outbound_container(*engine, ping, "");
  EXPECT_EQ(query_text(engine->bus(), "SELECT * FROM bus_messages;"),
            std::string("ctr-1|program_to_node|event|org.kivnodes.vedevez|vedevez||") + kPeer +
                "||" + write_container(ping) + "|pending|1000|NULL|NULL||0||\n");
  EXPECT_EQ(query_text(engine->db(), "SELECT transport_name, status FROM containers;"),
            "kiv_program_bus|submitted|\n");
}

TEST_F(ContainerRecordsTest, SealsWithExternalKeyOnlyOnceDelivered) {
  auto engine = start_with_recorder();
  const std::string key = ensure_external_key(*engine);
  submit_envelope(*engine, kPeer, "before", "");
  record_key_delivery(*engine, kPeer, key);
  submit_envelope(*engine, kPeer, "after", "");
  submit_envelope(*engine, "other-peer", "elsewhere", "");
  submit_envelope(*engine, kPeer, "given", "given-key");
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(opening_key(sent_[0].envelope, key), kNode);
  EXPECT_EQ(opening_key(sent_[1].envelope, key), key);
  EXPECT_EQ(opening_key(sent_[2].envelope, key), kNode);
  EXPECT_EQ(open_envelope(*parse_envelope(sent_[3].envelope), "given-key"), "given");
}

TEST_F(ContainerRecordsTest, RequeueResendsStuckPaymentContainersOfOnePeer) {
  auto engine = start_with_recorder();
  is_accepting_ = false;
  auto stuck = [&](const std::string& type, std::int64_t created_at, const std::string& to) {
    Container c = container(type, created_at);
    c.to_node = to;
    EXPECT_THROW(submit_outbound_container(*engine, c, ""), std::runtime_error);
    return c;
  };
  for (int i = 0; i < 101; ++i) stuck("ORDER", 2000 + i, kPeer);
  const Container oldest = stuck("RECEIPT", 1500, kPeer);
  stuck("KEY", 1000, kPeer);
  stuck("PING", 1000, kPeer);
  stuck("ORDER", 1000, "other-peer");
  exec_sql(engine->bus(),
           "INSERT INTO bus_messages(message_id, direction, kind, program_id, command, "
           "peer_node_id, payload, status, created_at, last_error) VALUES "
           "('s1', 'program_to_node', 'request', 'org.kivnodes.mail', 'send', "
           "'fedcba9876543210fedcba9876543210', 'x', 'failed', 1, 'Node rejected'), "
           "('s2', 'program_to_node', 'request', 'org.kivnodes.mail', 'send', 'other', 'x', "
           "'failed', 1, 'Node rejected');");
  sent_.clear();
  is_accepting_ = true;
  requeue_failed_mail(*engine, kPeer);
  ASSERT_EQ(sent_.size(), 100u);
  EXPECT_EQ(open_envelope(*parse_envelope(sent_[0].envelope), kNode), write_container(oldest));
  EXPECT_EQ(query_text(engine->db(),
                       "SELECT container_type, to_node_id = 'other-peer', COUNT(*) FROM containers "
                       "WHERE status = 'queued' GROUP BY 1, 2 ORDER BY 1, 2;"),
            "KEY|0|1|\nORDER|0|2|\nORDER|1|1|\nPING|0|1|\n");
  EXPECT_EQ(query_text(engine->bus(),
                       "SELECT message_id, status, last_error FROM bus_messages "
                       "WHERE command = 'send' ORDER BY 1;"),
            "s1|pending||\ns2|failed|Node rejected|\n");
  EXPECT_EQ(
      query_text(engine->bus(), "SELECT peer_node_id FROM bus_messages WHERE command = 'refresh';"),
      std::string(kPeer) + "|\n");
}

TEST_F(ContainerRecordsTest, StatusChangesOnlyTheNamedRow) {
  auto engine = node_.start_without_mail();
  const Container c = container("ORDER");
  record_container(*engine, c, "inbound", "mail-1", "processing", "", "kiv_mail");
  Container changed = c;
  changed.type = "OTHER";
  record_container(*engine, changed, "outbound", "x", "queued", "why", "kiv_program_bus");
  set_container_status(*engine, c, "waiting", "later");
  Container missing = c;
  missing.container_id = "ctr-missing";
  set_container_status(*engine, missing, "failed", "");
  EXPECT_EQ(
      query_text(engine->db(),
                 "SELECT container_id, direction, container_type, transport_message_id, status, "
                 "status_reason, processed_at FROM containers;"),
      "ctr-1|inbound|ORDER|mail-1|waiting|later|1700000000|\n");
}

}  // namespace
}  // namespace vedevez
