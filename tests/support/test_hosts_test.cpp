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

}  // namespace
}  // namespace tests
