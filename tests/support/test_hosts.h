#pragma once
// Test hosts for scenarios that need several machines: named network
// namespaces on one bridge, made with tests/netns_hosts. Only usable inside
// the private namespace CTest gives each test.

#include <string>
#include <vector>

namespace tests {

class TestHosts {
 public:
  // Makes `count` hosts; host i (1-based) has address 10.201.0.i. Throws
  // std::runtime_error when they cannot be made.
  explicit TestHosts(int count);
  ~TestHosts();
  TestHosts(const TestHosts&) = delete;
  TestHosts& operator=(const TestHosts&) = delete;

  int count() const { return count_; }
  std::string name(int host) const;     // the namespace name
  std::string address(int host) const;  // "10.201.0.<host>"
  std::string bridge() const;           // the bridge's interface name
  // Prefix for running a program on `host`: {"ip", "netns", "exec", name}.
  std::vector<std::string> exec_prefix(int host) const;
  // Gives `host` `count` more addresses (alias_address(0 .. count - 1), /32
  // on its one interface), which every other host reaches through it: one
  // machine that holds many addresses. Once per set of hosts. Throws
  // std::runtime_error when they cannot be added.
  void add_aliases(int host, int count);
  // "10.202.<k / 250>.<k % 250 + 1>": the k-th alias (0-based).
  static std::string alias_address(int k);

 private:
  std::string prefix_;
  int count_ = 0;
};

// The folder of the source tree (KIV_SOURCE_DIR) and of the built programs
// (KIV_BIN_DIR), as CTest sets them.
std::string source_dir();
std::string bin_dir();

// The number in the environment variable `name` (read as atoi reads it), or
// `fallback` when the variable is unset or empty.
int env_int(const char* name, int fallback);

// "ASAN_OPTIONS=..." for a program a test starts: the inherited options and
// fewer frames per allocation and a smaller quarantine, which keep a node's
// 600000-round credential work (many small allocations inside the crypto
// library) to seconds in a sanitizer build. The sanitizers stay on.
std::string quick_credential_asan_options();

}  // namespace tests
