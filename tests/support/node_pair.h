#pragma once
// Tests only: two rerur node directories "a" and "b" under a temporary
// root, each started once alone for its identity, with B's bootstrap list
// naming A on 127.0.0.1:40127. Started nodes take the first free ports, so
// A started first gets 40127 and B 40128.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/rerur_process.h"

namespace tests {

class NodePairScenario : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir(const char* name) const { return root_ / name; }
  // Starts the node of `name` and waits until it reports `port`.
  std::unique_ptr<RerurProcess> start(const char* name, const std::string& port);
  // "stop" on its input, then a clean exit.
  static void stop(RerurProcess& node);

  std::filesystem::path root_;
  std::string a_id_;
  std::string b_id_;

 private:
  std::string first_start(const char* name);
};

}  // namespace tests
