#include "node/routes/peer_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "node/routes/route_files.h"

namespace node {
namespace {

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

TEST(PeerLists, CapabilityTextPutsBootstrapLastOnlyInBootstrapMode) {
  const std::vector<std::string> words = {"chat", "bootstrap", "relay", "node-transport/v1"};
  EXPECT_EQ(node_capabilities_text(words, true), "chat,relay,node-transport/v1,bootstrap");
  EXPECT_EQ(node_capabilities_text(words, false), "chat,relay,node-transport/v1");
  EXPECT_EQ(node_capabilities_text({}, false), "");
  EXPECT_EQ(node_capabilities_text({}, true), "bootstrap");
}

TEST(PeerLists, MasterIsTheFirstWordOfBootstrapElsePeers) {
  testing::TempDir dir;
  EXPECT_EQ(choose_master_node(dir.path()), "");
  // Not a valid record, still its first word.
  dir.write(kPeersFileName, "\n  \nnot-an-id 1.2.3.4\n");
  EXPECT_EQ(choose_master_node(dir.path()), "not-an-id");
  dir.write(kBootstrapFileName, "\n" + kA + " 10.0.0.1:1\n");
  EXPECT_EQ(choose_master_node(dir.path()), kA);
}

TEST(PeerLists, ParsesPeerListLines) {
  const std::vector<PeerListLine> lines = parse_peer_list(
      "reply_to=x\\ncapabilities=chat,relay\\n" + kA + " 10.0.0.1 40127\\n\\n" + kB +
      " 10.0.0.2\n" + kB + " 10.0.0.2 4x\n" + kB + " 10.0.0.2 2 4\n" + kB + "\t::1  7\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].node_id, kA);
  EXPECT_EQ(lines[0].port, 40127);
  EXPECT_EQ(lines[1].host, "::1");
}

TEST(PeerLists, ServicePollEntries) {
  ServicePollTable table;
  const SteadyTime now{};
  ensure_peer_capabilities(table, kA, now);
  add_peer_capability(table, kA, "chess-arbiter/v1", "org.kivnodes.chess", now);
  ensure_peer_capabilities(table, kA, now);
  platform::MutexLock lock(table.mutex);
  ASSERT_EQ(table.entries.size(), 1u);
  const ServicePollEntry& entry = table.entries.begin()->second;
  EXPECT_EQ(entry.capability, "chess-arbiter/v1");
  EXPECT_EQ(entry.service, "org.kivnodes.chess");
  EXPECT_EQ(entry.next_due, now + std::chrono::seconds(30));
}

TEST(PeerLists, AlternateEndpointAvoidsTheNamedHop) {
  ResolvedRouteTable routes;
  PeerDirectory directory;
  EXPECT_FALSE(find_alternate_endpoint(routes, directory, kA, ""));
  directory.set_bootstrap_peers({BootstrapEntry{kA, "10.0.0.1", 1}});
  routes.put(kA, ResolvedRoute{Peer{kB, "10.0.0.2", 2}, 1, SteadyTime{}});
  EXPECT_EQ(find_alternate_endpoint(routes, directory, kA, "")->node_id, kB);
  EXPECT_EQ(find_alternate_endpoint(routes, directory, kA, kB)->host, "10.0.0.1");
  directory.note_runtime_peer(kA, "10.0.0.5", 5, kNoLink, 100);
  EXPECT_EQ(find_alternate_endpoint(routes, directory, kA, kB)->host, "10.0.0.5");
  // Avoiding the node itself leaves only the route through another hop.
  EXPECT_EQ(find_alternate_endpoint(routes, directory, kA, kA)->node_id, kB);
  routes.erase(kA);
  EXPECT_FALSE(find_alternate_endpoint(routes, directory, kA, kA));
}

TEST(ResolvedRoutes, SweepRemovesRoutesOlderThan150WholeSeconds) {
  ResolvedRouteTable routes;
  const SteadyTime now = SteadyTime{} + std::chrono::hours(1);
  routes.put(kA,
             ResolvedRoute{Peer{kA, "10.0.0.1", 1}, 1, now - std::chrono::milliseconds(150900)});
  routes.put(kB, ResolvedRoute{Peer{kB, "10.0.0.2", 2}, 1, now - std::chrono::seconds(151)});
  routes.sweep(now);
  EXPECT_TRUE(routes.find(kA));
  EXPECT_FALSE(routes.find(kB));
}

}  // namespace
}  // namespace node
