#pragma once
// A simulated internet made with tests/nat_hosts: the rendezvous "r" on a
// public segment and host "h<i>" for every kind given, behind a router of
// its own or on the public segment; a router given several hosts has
// "h<i>" and then "h<i>-<j>" (j = 2..n) behind it. Removed again by the
// destructor, and also when the process ends on a signal (an abort, a
// timeout's TERM). Only usable inside the private namespace CTest gives
// each test.

#include <cstddef>
#include <string>
#include <vector>

namespace tests {

enum class NatKind { open, plain, cone, symmetric };

// "public", "plain", "cone", "symmetric": the words of tests/nat_hosts.
const char* kind_name(NatKind kind);

// Router i of the network and how many hosts stand behind it (2..50 for a
// router that is not open).
struct NatRouter {
  NatKind kind = NatKind::cone;
  int hosts = 1;
};

class NatNetwork {
 public:
  // `prefix`: letters and digits, at most 8. ok() tells whether it was made.
  NatNetwork(const std::string& prefix, const std::vector<NatKind>& kinds);
  NatNetwork(const std::string& prefix, const std::vector<NatRouter>& routers);
  ~NatNetwork();
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;

  bool ok() const { return ok_; }
  // Prefix for running a program on a host: {"ip", "netns", "exec", ...}.
  std::vector<std::string> on(const std::string& host) const;
  // "10.200.0.1" for "r", the host's own address for "h<i>" and
  // "h<i>-<j>"; empty for a host the network has not.
  std::string address(const std::string& host) const;
  // True when no namespace of the network has a default route but the
  // hosts behind a router (whose default is that router): a packet for
  // any address outside the made nets has nowhere to go.
  bool closed() const;

 private:
  std::string prefix_;
  std::vector<NatKind> kinds_;
  std::vector<int> hosts_;  // per router
  bool ok_ = false;
};

}  // namespace tests
