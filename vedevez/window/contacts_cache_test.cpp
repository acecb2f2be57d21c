#include "vedevez/window/contacts_cache.h"

#include <gtest/gtest.h>

#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"
#include "vedevez/window/gui_test_support.h"

namespace vedevez {
namespace {

constexpr char kPeer[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kOther[] = "11111111111111111111111111111111";
constexpr char kThird[] = "22222222222222222222222222222222";

class ContactsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = node_.start(); }
  void write(const std::string& name, const std::string& text) {
    testing::write_file(node_.path() / name, text);
  }
  std::string rows() {
    return test_support::query_text(
        engine_->db(),
        "SELECT source_file, node_id, endpoint, native_metadata FROM network_contacts_cache "
        "ORDER BY source_file, node_id, endpoint;");
  }
  test_support::TestNode node_;
  std::unique_ptr<VedevezEngine> engine_;
};

TEST_F(ContactsCacheTest, PeersLinesTakeThePortBootstrapLinesKeepItAsMetadata) {
  const std::string line = std::string(kPeer) + " 127.0.0.5 4242 seen twice\n";
  write("peers.dat", line);
  write("bootstrap.dat", line);
  load_contacts_cache(node_.path());
  EXPECT_EQ(rows(), "bootstrap.dat|" + std::string(kPeer) + "|127.0.0.5|4242 seen twice|\n" +
                        "peers.dat|" + std::string(kPeer) + "|127.0.0.5:4242|seen twice|\n");
}

TEST_F(ContactsCacheTest, BadIdsAreSkippedAndBadPortsDropped) {
  write("softpeers.dat", std::string(31, 'a') + " h 1\n" + std::string(33, 'a') + " h 1\n" +
                             std::string(31, 'a') + "g h 1\n" + kOther + " h1 123456 rest\n" +
                             kThird + " h2 12a4\n" + kPeer + "\n" + std::string(5000, ' ') + kPeer +
                             " long 1\n");
  write("identity.dat", std::string(kThird) + " 127.0.0.9 1\n");
  load_contacts_cache(node_.path());
  EXPECT_EQ(rows(), "softpeers.dat|" + std::string(kOther) + "|h1|rest|\n" + "softpeers.dat|" +
                        std::string(kThird) + "|h2||\n");
}

TEST_F(ContactsCacheTest, ContactsAreListedOnceBootstrapFirstWithoutTheOwnNode) {
  write("softpeers.dat",
        std::string(kOther) + " a 1\n" + kPeer + " b 2\n" + node_.node_id() + " c 3\n");
  write("bootstrap.dat", std::string(kThird) + " h:1\n" + kOther + " h:2\n");
  write("peers.dat", std::string(kPeer) + " d 4\n");
  load_contacts_cache(node_.path());
  EXPECT_EQ(list_contact_rerur(node_.path(), node_.node_id()),
            (std::vector<std::string>{kOther, kThird, kPeer}));
  // A reload starts from nothing.
  std::filesystem::remove(node_.path() / "bootstrap.dat");
  std::filesystem::remove(node_.path() / "softpeers.dat");
  load_contacts_cache(node_.path());
  EXPECT_EQ(list_contact_rerur(node_.path(), node_.node_id()), std::vector<std::string>{kPeer});
}

TEST_F(ContactsCacheTest, QueriesWithoutRowsGiveZeroAndNothing) {
  EXPECT_EQ(query_scalar(node_.path(), "SELECT 1 FROM network_contacts_cache WHERE 0;"), 0);
  EXPECT_TRUE(query_text_column(node_.path(), "SELECT node_id FROM network_contacts_cache WHERE 0;")
                  .empty());
  EXPECT_EQ(query_text_column(node_.path(), "SELECT NULL UNION ALL SELECT 'x';"),
            (std::vector<std::string>{"", "x"}));
}

}  // namespace
}  // namespace vedevez
