#include "tests/support/test_hosts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files/files.h"

namespace tests {
namespace {

bool host_has_address(const TestHosts& hosts, int host) {
  const std::string command = "ip netns exec " + hosts.name(host) + " ip -4 -o addr show dev eth0 | grep -q 'inet " +
                              hosts.address(host) + "/24'";
  return std::system(command.c_str()) == 0;
}

TEST(TestHosts, MakesHostsOnOneBridgeAndRemovesThem) {
  std::string first;
  {
    TestHosts hosts(3);
    first = hosts.name(1);
    EXPECT_EQ(hosts.address(3), "10.201.0.3");
    EXPECT_EQ(hosts.exec_prefix(2), (std::vector<std::string>{"ip", "netns", "exec", hosts.name(2)}));
    for (int host = 1; host <= 3; ++host) EXPECT_TRUE(host_has_address(hosts, host)) << host;
    EXPECT_TRUE(platform::files::exists("/run/netns/" + first));
  }
  EXPECT_FALSE(platform::files::exists("/run/netns/" + first));
}

TEST(TestHosts, AliasesLiveOnOneHostAndTheOthersRouteThemThere) {
  TestHosts hosts(3);
  hosts.add_aliases(2, 300);
  EXPECT_EQ(TestHosts::alias_address(0), "10.202.0.1");
  EXPECT_EQ(TestHosts::alias_address(299), "10.202.1.50");
  const std::string on_host_two =
      "ip -n " + hosts.name(2) + " -4 -o addr show dev eth0 | grep -c 'inet 10.202' | grep -qx 300";
  EXPECT_EQ(std::system(on_host_two.c_str()), 0);
  for (const int host : {1, 3}) {
    const std::string route =
        "ip -n " + hosts.name(host) + " route get 10.202.1.50 | grep -q 'via 10.201.0.2 dev eth0'";
    EXPECT_EQ(std::system(route.c_str()), 0) << host;
  }
}

}  // namespace
}  // namespace tests
