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

// A peer that answered: in the route files, or heard answer; a soft entry
// or a runtime one holding a live link does not count by itself.
TEST(PeerDirectory, AnsweredPeersAreTheFilesAndTheIdsHeardAnswer) {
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
  EXPECT_FALSE(dir.has_answered(kZ));
  EXPECT_FALSE(dir.has_answered(kSoft));
  dir.note_answered(kZ, "10.0.0.6");
  dir.drop_peer_link(7);
  EXPECT_TRUE(dir.has_answered(kZ));
}

// The standing of an id at an address: answered and in use count only at
// the address they were heard from; a route-file entry is in use once it
// answered where it is listed.
TEST(PeerDirectory, StandingBelongsToTheIdAtTheAddress) {
  PeerDirectory dir;
  const std::string kListed(32, 'd');
  const std::string kMail(32, 'e');
  dir.set_bootstrap_peers({{kX, "10.0.0.9", 40127}});
  dir.set_known_peers({{kListed, "10.0.0.8", 40127}});
  dir.note_answered(kX, "10.0.0.9");
  dir.note_answered(kListed, "10.0.0.7");  // answered elsewhere than listed
  dir.note_answered(kY, "10.0.0.6");
  dir.note_in_use(kMail, "10.0.0.5");
  struct Case {
    std::string id;
    std::string host;
    Standing standing;
  };
  for (const Case& c : {Case{kX, "10.0.0.9", Standing::in_use},
                        Case{kX, "10.0.0.1", Standing::stranger},
                        Case{kListed, "10.0.0.8", Standing::stranger},
                        Case{kListed, "10.0.0.7", Standing::answered},
                        Case{kY, "10.0.0.6", Standing::answered},
                        Case{kY, "", Standing::stranger},
                        Case{kMail, "10.0.0.5", Standing::in_use},
                        Case{kMail, "10.0.0.4", Standing::stranger},
                        Case{std::string(32, 'f'), "10.0.0.5", Standing::stranger}}) {
    SCOPED_TRACE(c.id + "@" + c.host);
    EXPECT_EQ(dir.standing_at(c.id, c.host), c.standing);
  }
  EXPECT_TRUE(dir.is_in_use(kX));
  EXPECT_TRUE(dir.is_in_use(kMail));
  EXPECT_FALSE(dir.is_in_use(kY));
  EXPECT_FALSE(dir.is_in_use(kListed));
  EXPECT_EQ(dir.counted_source(kMail), std::nullopt);
  dir.note_runtime_peer(kY, "10.0.0.6", 40127, kNoLink, 1);
  EXPECT_EQ(dir.counted_source(kY), "10.0.0.6");
}

// Answers made up behind one address are kept to a fair share: a full
// table forgets the address holding the most first.
TEST(PeerDirectory, AnsweredPairsOfOneAddressGiveWayFirst) {
  PeerDirectory dir;
  const auto made_up = [](std::size_t i) {
    std::string id = std::to_string(i);
    return std::string(32 - id.size(), 'f') + id;
  };
  dir.note_answered(kX, "10.0.0.1");
  for (std::size_t i = 0; i < kMaxAnsweredPeers + 100; ++i) dir.note_answered(made_up(i), "10.0.0.2");
  EXPECT_EQ(dir.standing_at(kX, "10.0.0.1"), Standing::answered);
  EXPECT_EQ(dir.standing_at(made_up(0), "10.0.0.2"), Standing::stranger);
  EXPECT_EQ(dir.standing_at(made_up(kMaxAnsweredPeers + 99), "10.0.0.2"), Standing::answered);
}

// Ids in use behind one address hold that address's room and no more: the
// newest stay in use there, the oldest are answered ids again, and a peer
// in use at an address of its own keeps its standing.
TEST(PeerDirectory, PeersInUseAtOneAddressHoldItsRoomAndNoMore) {
  PeerDirectory dir;
  const auto made_up = [](std::size_t i) {
    std::string id = std::to_string(i);
    return std::string(32 - id.size(), 'e') + id;
  };
  dir.note_in_use(kX, "10.0.0.1");
  const std::size_t many = kMaxPeersInUse + 100;
  for (std::size_t i = 0; i < many; ++i) {
    dir.note_answered(made_up(i), "10.0.0.2");
    dir.note_in_use(made_up(i), "10.0.0.2");
  }
  EXPECT_EQ(dir.standing_at(kX, "10.0.0.1"), Standing::in_use);
  std::size_t in_use = 0;
  for (std::size_t i = 0; i < many; ++i) {
    in_use += dir.standing_at(made_up(i), "10.0.0.2") == Standing::in_use;
  }
  EXPECT_EQ(in_use, kMaxPeersInUsePerHost);
  EXPECT_EQ(dir.standing_at(made_up(many - 1), "10.0.0.2"), Standing::in_use);
  EXPECT_EQ(dir.standing_at(made_up(0), "10.0.0.2"), Standing::answered);
}

// A made-up id per packet from one host: its entries give way to each
// other, oldest first, and never push out another host's entry, a peer in
// use or an entry that holds a live link.
TEST(PeerDirectory, StrangersFromOneHostGiveWayAmongThemselves) {
  PeerDirectory dir;
  const std::string answered(32, 'd');
  const std::string linked(32, 'e');
  dir.note_runtime_peer(kX, "10.0.0.2", 40127, kNoLink, 1);
  dir.note_runtime_peer(answered, "10.0.0.1", 40127, kNoLink, 1);
  dir.note_in_use(answered, "10.0.0.1");
  dir.note_runtime_peer(linked, "10.0.0.1", 40128, 9, 1);
  const auto made_up = [](std::size_t i) {
    std::string id = std::to_string(i);
    return std::string(32 - id.size(), 'f') + id;
  };
  const std::size_t flood = 3 * kMaxStrangerRuntimePeers;
  for (std::size_t i = 0; i < flood; ++i) {
    dir.note_runtime_peer(made_up(i), "10.0.0.1", 20000, kNoLink, 2);
  }
  EXPECT_EQ(dir.runtime_peer_count(), static_cast<int>(kMaxStrangerRuntimePeers) + 2);
  EXPECT_TRUE(dir.find_runtime_peer(kX));
  EXPECT_TRUE(dir.find_runtime_peer(answered));
  EXPECT_EQ(dir.find_peer_link(linked), 9);
  EXPECT_EQ(dir.linked_peer_ids(), std::vector<std::string>{linked});
  EXPECT_FALSE(dir.find_runtime_peer(made_up(flood - kMaxStrangerRuntimePeers)));
  EXPECT_TRUE(dir.find_runtime_peer(made_up(flood - kMaxStrangerRuntimePeers + 1)));
  // Its link closed, the entry is its host's newest stranger: the oldest
  // one gives way for it.
  dir.drop_peer_link(9);
  EXPECT_FALSE(dir.find_peer_link(linked));
  EXPECT_TRUE(dir.find_runtime_peer(linked));
  EXPECT_FALSE(dir.find_runtime_peer(made_up(flood - kMaxStrangerRuntimePeers + 1)));
  EXPECT_EQ(dir.runtime_peer_count(), static_cast<int>(kMaxStrangerRuntimePeers) + 1);
}

// Made-up ids on one connection kept open: each files the link under
// itself in turn, and only the id it is filed under last (and peers in
// use) stay out of the strangers' bound; the others give way to the
// strangers of other hosts first. The strangers' count holds the filed id
// too: it is no peer in use.
TEST(PeerDirectory, MadeUpIdsOnOneLiveLinkCountAsStrangers) {
  PeerDirectory dir;
  const LinkSocketId link = 41;
  const auto made_up = [](std::size_t i) {
    std::string id = std::to_string(i);
    return std::string(32 - id.size(), 'f') + id;
  };
  dir.note_runtime_peer(kX, "10.0.0.1", 40127, link, 1);
  dir.note_in_use(kX, "10.0.0.1");
  for (std::size_t i = 0; i < 100; ++i) {
    dir.note_runtime_peer(made_up(1000000 + i), "10.0.0." + std::to_string(2 + i), 40127, kNoLink,
                          1);
  }
  constexpr std::size_t kFlood = 2000;
  for (std::size_t i = 0; i < kFlood; ++i) {
    dir.note_runtime_peer(made_up(i), "10.0.0.1", 20000, link, 2);
    // The dispatcher notes every packet's sender too, without a link.
    dir.note_runtime_peer(made_up(i), "10.0.0.1", 20000, kNoLink, 2);
  }
  EXPECT_LE(dir.runtime_peer_count(), static_cast<int>(kMaxStrangerRuntimePeers) + 2);
  EXPECT_EQ(dir.stranger_runtime_peer_count(), static_cast<int>(kMaxStrangerRuntimePeers) + 1);
  EXPECT_EQ(dir.find_peer_link(made_up(kFlood - 1)), link);
  EXPECT_EQ(dir.find_peer_link(kX), link);
  EXPECT_EQ(dir.standing_at(kX, "10.0.0.1"), Standing::in_use);
  EXPECT_EQ(dir.standing_at(kX, "10.0.0.2"), Standing::stranger);
  EXPECT_EQ(dir.standing_at(made_up(kFlood - 1), "10.0.0.1"), Standing::stranger);
  // The other hosts' strangers kept their entries.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_TRUE(dir.find_runtime_peer(made_up(1000000 + i)));
  EXPECT_FALSE(dir.find_runtime_peer(made_up(0)));
  // The link goes: the id it was filed under is a stranger like the rest.
  dir.drop_peer_link(link);
  EXPECT_EQ(dir.stranger_runtime_peer_count(), static_cast<int>(kMaxStrangerRuntimePeers));
  EXPECT_TRUE(dir.find_runtime_peer(kX));
  EXPECT_LE(dir.runtime_peer_count(), static_cast<int>(kMaxStrangerRuntimePeers) + 1);
}

// A crowd of newcomers, one per host, all fit beside a flood from one host
// and a flood of ids that answered from another; peers in use, each at an
// address of its own, are kept past the bound, however many.
TEST(PeerDirectory, ACrowdOfGenuinePeersIsKeptThroughAFlood) {
  PeerDirectory dir;
  const auto id = [](char first, std::size_t i) {
    std::string n = std::to_string(i);
    return std::string(1, first) + std::string(31 - n.size(), '0') + n;
  };
  const std::size_t crowd = kMaxStrangerRuntimePeers / 2;
  for (std::size_t i = 0; i < crowd; ++i) {
    dir.note_runtime_peer(id('a', i), "10.1." + std::to_string(i / 200) + "." +
                                          std::to_string(i % 200), 40127, kNoLink, 1);
  }
  for (std::size_t i = 0; i < 2 * kMaxStrangerRuntimePeers; ++i) {
    const std::string b_host = "10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    dir.note_in_use(id('b', i), b_host);
    dir.note_runtime_peer(id('b', i), b_host, 40127, kNoLink, 1);
    dir.note_runtime_peer(id('c', i), "10.3.0.1", 20000, kNoLink, 2);
    dir.note_answered(id('d', i), "10.4.0.1");
    dir.note_runtime_peer(id('d', i), "10.4.0.1", 20000, kNoLink, 2);
  }
  for (std::size_t i = 0; i < crowd; ++i) EXPECT_TRUE(dir.find_runtime_peer(id('a', i))) << i;
  for (std::size_t i = 0; i < 2 * kMaxStrangerRuntimePeers; ++i) {
    ASSERT_TRUE(dir.find_runtime_peer(id('b', i))) << i;
  }
  EXPECT_EQ(dir.runtime_peer_count(),
            static_cast<int>(kMaxStrangerRuntimePeers + 2 * kMaxStrangerRuntimePeers));
  EXPECT_EQ(dir.stranger_runtime_peer_count(), static_cast<int>(kMaxStrangerRuntimePeers));
  EXPECT_TRUE(dir.is_in_use(id('b', 0)));
  EXPECT_FALSE(dir.has_answered(id('a', 0)));
  dir.set_known_peers({{id('a', 0), "10.1.0.0", 40127}});
  EXPECT_TRUE(dir.has_answered(id('a', 0)));
}

}  // namespace
}  // namespace node
