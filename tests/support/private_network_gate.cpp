// Linked into every test executable that uses the test support: no case
// runs unless the process started in a network namespace with only
// loopback. Listing the cases (--gtest_list_tests) runs nothing and needs
// no namespace.

#include <gtest/gtest.h>

#include "tests/support/private_network.h"

namespace {

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string& refusal = tests::private_network_refusal();
    // A fatal failure here keeps every case from running.
    if (!refusal.empty()) GTEST_FAIL() << refusal;
  }
};

[[maybe_unused]] ::testing::Environment* const kGate =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace
