#include "node/core/peer_directory.h"

#include <gtest/gtest.h>

namespace node {
namespace {

const std::string kOwn(32, 'a');
const std::string kX(32, 'b');
const std::string kY(32, 'c');

TEST(PeerDirectory, RuntimeEndpointComesBeforeBootstrap) {
  PeerDirectory dir;
  dir.set_bootstrap_peers({{kX, "10.0.0.9", 40127}});
  dir.note_runtime_peer(kX, "10.0.0.1", 40128, 7, 1000);
  auto found = dir.find_peer_endpoint(kX);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->host, "10.0.0.1");
  EXPECT_EQ(found->source, PeerSource::runtime);
}

TEST(PeerDirectory, OwnIdIsRemovedAndNeverAddedBack) {
  PeerDirectory dir;
  dir.set_bootstrap_peers({{kOwn, "10.0.0.1", 1}, {kX, "10.0.0.2", 2}});
  dir.set_known_peers({{kOwn, "10.0.0.1", 1}});
  dir.note_runtime_peer(kOwn, "10.0.0.1", 1, 3, 10);
  dir.set_own_node_id(kOwn);
  EXPECT_EQ(dir.bootstrap_peer_count(), 1);
  EXPECT_EQ(dir.known_peer_count(), 0);
  EXPECT_EQ(dir.runtime_peer_count(), 0);
  dir.set_bootstrap_peers({{kOwn, "10.0.0.1", 1}});
  dir.set_known_peers({{kOwn, "10.0.0.1", 1}});
  dir.set_soft_peers({PeerEntry{kOwn, "10.0.0.1", 1}});
  dir.note_runtime_peer(kOwn, "10.0.0.1", 1, 3, 10);
  EXPECT_TRUE(dir.all_known_peers().empty());
  EXPECT_FALSE(dir.find_peer_endpoint(kOwn));
}

TEST(PeerDirectory, LiveLinkHoldsItsEndpointForThirtySeconds) {
  PeerDirectory dir;
  dir.note_runtime_peer(kX, "10.0.0.1", 40127, 11, 1000);
  dir.note_runtime_peer(kX, "10.0.0.2", 40128, 12, 1010);
  auto entry = dir.find_runtime_peer(kX);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->host, "10.0.0.1");
  EXPECT_EQ(entry->link_socket, 11);
  dir.note_runtime_peer(kX, "10.0.0.2", 40128, 12, 1030);
  entry = dir.find_runtime_peer(kX);
  EXPECT_EQ(entry->host, "10.0.0.2");
  EXPECT_EQ(entry->link_socket, 12);
  EXPECT_EQ(entry->last_seen, 1030);
}

TEST(PeerDirectory, SameEndpointWithoutLinkKeepsLiveLink) {
  PeerDirectory dir;
  dir.note_runtime_peer(kX, "10.0.0.1", 40127, 11, 1000);
  dir.note_runtime_peer(kX, "10.0.0.1", 40127, kNoLink, 1001);
  EXPECT_EQ(dir.find_peer_link(kX), 11);
  dir.drop_peer_link(11);
  EXPECT_FALSE(dir.find_peer_link(kX));
  EXPECT_TRUE(dir.find_runtime_peer(kX));
}

TEST(PeerDirectory, EndpointsAreUniqueAndUnusableOnesNeverReturned) {
  PeerDirectory dir;
  dir.set_bootstrap_peers({{kX, "10.0.0.1", 40127}, {kY, "", 40127}, {kY, "10.0.0.3", 0}});
  dir.set_known_peers({{kX, "10.0.0.1", 40127}, {kX, "10.0.0.2", 40127}});
  auto endpoints = dir.peer_endpoints_of(kX);
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].source, PeerSource::bootstrap);
  EXPECT_EQ(endpoints[1].host, "10.0.0.2");
  EXPECT_FALSE(dir.find_peer_endpoint(kY));
  EXPECT_EQ(dir.all_known_peers().size(), 3u);
  dir.note_runtime_peer(kY, "10.0.0.3", 0, 5, 1);
  EXPECT_EQ(dir.runtime_peer_count(), 0);
}

// A peer that answered: in the route files, or on a live link; a soft
// entry or a runtime one whose link went does not count.
TEST(PeerDirectory, AnsweredPeersAreTheFilesAndTheLiveLinks) {
  PeerDirectory dir;
  const std::string kZ(32, 'd');
  const std::string kSoft(32, 'e');
  dir.set_bootstrap_peers({{kX, "10.0.0.9", 40127}});
  dir.set_known_peers({{kY, "10.0.0.8", 40127}});
  dir.set_soft_peers({PeerEntry{kSoft, "10.0.0.7", 40127}});
  dir.note_runtime_peer(kZ, "10.0.0.6", 40127, 7, 1000);
  // The link's runtime entry stands before the known one of the same endpoint.
  dir.note_runtime_peer(kY, "10.0.0.8", 40127, 8, 1000);
  dir.drop_peer_link(8);
  EXPECT_TRUE(dir.has_answered(kX));
  EXPECT_TRUE(dir.has_answered(kY));
  EXPECT_TRUE(dir.has_answered(kZ));
  EXPECT_FALSE(dir.has_answered(kSoft));
  dir.drop_peer_link(7);
  EXPECT_FALSE(dir.has_answered(kZ));
}

}  // namespace
}  // namespace node
