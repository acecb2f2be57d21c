#include "node/routes/resolved_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node {
namespace {

std::string id_of(int i) {
  std::string id = std::to_string(i);
  return std::string(32 - id.size(), 'a') + id;
}

// Made-up ids from 700 addresses fill only the strangers' places; the
// routes of answered peers and of a quiet source stay.
TEST(ResolvedRouteTable, StrangersRoutesStayWithinTheirBound) {
  ResolvedRouteTable table;
  const SteadyTime now{};
  const std::string peer = id_of(1);
  table.note(peer, Peer{peer, "10.0.0.1", 4000}, 1, now, false);
  const std::string quiet = id_of(2);
  table.note(quiet, Peer{quiet, "10.0.0.2", 4000}, 1, now, false, /*stranger=*/true);
  for (int i = 0; i < 20000; ++i) {
    const std::string id = id_of(1000 + i);
    table.note(id, Peer{id, "10.202." + std::to_string(i % 700 / 250) + "." +
                                std::to_string(i % 250), 4000},
               1, now, false, /*stranger=*/true);
  }
  EXPECT_EQ(table.size(), kMaxStrangerResolvedRoutes + 1);
  EXPECT_TRUE(table.find(peer).has_value());
  EXPECT_TRUE(table.find(quiet).has_value());
  EXPECT_FALSE(table.find(id_of(1000)).has_value());
  EXPECT_TRUE(table.find(id_of(1000 + 19999)).has_value());
  // Routes that go leave the bound's places too.
  table.sweep(now + std::chrono::seconds(kResolvedRouteMaxAgeSeconds + 1));
  EXPECT_EQ(table.size(), 0u);
  table.note(quiet, Peer{quiet, "10.0.0.2", 4000}, 1, now, false, /*stranger=*/true);
  EXPECT_EQ(table.size(), 1u);
}

// A route that a genuine packet taught holds no stranger's place, whatever
// strangers' packets noted of it before or after: a flood of made-up ids
// from its own host never pushes it out.
TEST(ResolvedRouteTable, ARouteTaughtByAGenuinePacketNeverGivesWay) {
  struct Case {
    const char* name;
    std::vector<bool> notes;  // in order; true: a stranger's packet
  };
  const Case cases[] = {
      {"genuine, then a stranger's", {false, true}},
      {"a stranger's, then genuine", {true, false}},
      {"a stranger's, genuine, a stranger's again", {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedRouteTable table;
    const SteadyTime now{};
    const std::string peer = id_of(1);
    for (const bool stranger : c.notes) {
      table.note(peer, Peer{peer, "10.202.0.1", 4000}, 1, now, false, stranger);
    }
    for (int i = 0; i < 2 * static_cast<int>(kMaxStrangerResolvedRoutes); ++i) {
      const std::string id = id_of(1000 + i);
      table.note(id, Peer{id, "10.202.0.1", 4000}, 1, now, false, /*stranger=*/true);
    }
    EXPECT_TRUE(table.find(peer).has_value());
    EXPECT_EQ(table.size(), kMaxStrangerResolvedRoutes + 1);
  }
}

}  // namespace
}  // namespace node
