#include "node/console/node_layers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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

}  // namespace
}  // namespace node
