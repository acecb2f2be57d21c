#include "node/core/bounded_peer_list.h"

#include <gtest/gtest.h>

#include <string>

namespace node {
namespace {

std::string id(char first, int i) {
  const std::string n = std::to_string(i);
  return std::string(1, first) + std::string(31 - n.size(), '0') + n;
}

// A flood of made-up ids from one host gives way among itself; the known
// peers, peers in use and newcomers from other hosts all stay, in the
// order they came.
TEST(BoundedPeerList, StrangersFromOneHostGiveWayAmongThemselves) {
  BoundedPeerList list;
  list.assign({Peer{id('a', 0), "10.0.0.1", 40127}});
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(list.add(Peer{id('b', i), "10.1.0." + std::to_string(i), 40127}, false));
  }
  for (int i = 0; i < 5000; ++i) {
    EXPECT_FALSE(list.add(Peer{id('c', i), "10.2.0.1", 40127}, true));
    EXPECT_FALSE(list.add(Peer{id('f', i), "10.3.0.1", 20000}, false));
  }
  EXPECT_EQ(list.size(), 1 + 5000 + kMaxStrangerListedPeers);
  const std::optional<Peer> listed = list.add(Peer{id('b', 7), "10.9.9.9", 1}, false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->host, "10.1.0.7");
  EXPECT_FALSE(list.add(Peer{id('f', 0), "10.3.0.1", 20000}, false));  // it gave way
  EXPECT_TRUE(list.add(Peer{id('f', 4999), "10.3.0.1", 20000}, false));
  EXPECT_EQ(list.list().front().node_id, id('a', 0));
  EXPECT_EQ(list.list()[1].node_id, id('b', 0));
}

}  // namespace
}  // namespace node
