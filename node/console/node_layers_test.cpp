#include "node/console/node_layers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "node/core/persistent_transaction.h"
#include "node/core/test_temp_dir.h"
#include "node/mail/mail_store.h"
#include "node/routes/node_routes.h"
#include "node/services/vedevez_custody_files.h"

namespace node {
namespace {

// A node running with every layer, on loopback of the test's namespace.
class NodeLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The per-user key file goes to the test's own folder.
    ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
    dir_.write("bootstrap.dat", custodian_ + " 127.0.0.1:40999\r\n");
    NodeOptions options;
    options.node_dir = dir_.path();
    options.bind_address = "127.0.0.1";
    options.hooks.print_line = [](std::string_view) {};
    layers_.install(options);
    node_ = std::make_unique<Node>(std::move(options));
    ASSERT_TRUE(node_->start_node());
  }
  void TearDown() override {
    if (node_) node_->stop_node();
  }

  testing::TempDir dir_;
  testing::TempDir home_;
  const std::string custodian_ = std::string(32, 'c');
  const std::string receiver_ = std::string(32, 'd');
  NodeLayers layers_;
  std::unique_ptr<Node> node_;
};

// Finance mail that the routes layer queues is also offered to finance
// custody: the custodian of bootstrap.dat gets a custody copy to deliver.
TEST_F(NodeLayersTest, FinanceMailQueuedByTheRoutesIsOfferedToCustody) {
  const MailMessage mail =
      new_mail_message(node_->node_id(), receiver_, "", std::string(kVedevezBodyPrefix) + "AAAA",
                       {}, 20, system_unix_seconds());
  Packet p = init_packet();
  p.id = new_packet_id(node_->node_id());
  p.from = node_->node_id();
  p.to = receiver_;
  p.category = "MAIL";
  p.type = "MAIL_SEND";
  p.timestamp = system_unix_seconds();
  p.ttl = 20;
  p.payload = mail_json_text(mail);
  p.payload_size = static_cast<std::int32_t>(p.payload.size());
  ASSERT_TRUE(node_->transactions().pending_for_peer(custodian_).empty());
  layers_.routes().queue_outbound_packet(*node_, p, false);
  EXPECT_EQ(node_->transactions().pending_for_peer(receiver_), std::vector<std::string>{p.id});
  EXPECT_EQ(node_->transactions().pending_for_peer(custodian_).size(), 1u);
}

// A way to a peer opening (a punched route, an active circuit, a link, an
// acknowledgement) wakes its stored transactions through the one wake of
// the routes layer: at most eight, and the call returns.
TEST_F(NodeLayersTest, AWakeOfAPeerMakesAtMostEightOfItsTransactionsDue) {
  const std::int64_t later = system_unix_seconds() + 3600;
  for (int i = 0; i < 12; ++i) {
    PersistentTransaction t;
    t.packet = init_packet();
    t.packet.id = new_packet_id(node_->node_id());
    t.packet.from = node_->node_id();
    t.packet.to = receiver_;
    t.packet.category = "DATA";
    t.packet.type = "CHAT";
    t.packet.timestamp = system_unix_seconds();
    t.packet.ttl = 20;
    t.packet.payload = "hello " + std::to_string(i);
    t.packet.payload_size = static_cast<std::int32_t>(t.packet.payload.size());
    t.created_at = later - 3600;
    t.next_attempt = later;
    ASSERT_TRUE(node_->transactions().save_transaction(
        node_->transactions().make_transaction_path(t.packet.id), t));
  }
  layers_.routes().wake_deliveries_for_peer(receiver_);
  const std::string wanted = "peer=" + receiver_ + " count=8";
  const std::string log_name = node_->node_id() + ".debug.log";
  bool found = false;
  for (int i = 0; i < 50 && !found; ++i) {
    found = dir_.read(log_name).find(wanted) != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found) << dir_.read(log_name);
}

}  // namespace
}  // namespace node
