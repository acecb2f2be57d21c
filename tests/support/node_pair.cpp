// Two node directories for scenarios.

#include "tests/support/node_pair.h"

#include <cstdlib>
#include <random>

#include "platform/files/files.h"

namespace tests {

namespace fs = std::filesystem;

void NodePairScenario::SetUp() {
  std::random_device rd;
  root_ = fs::temp_directory_path() / ("kiv_pair_" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir("a"));
  fs::create_directories(dir("b"));
  a_id_ = first_start("a");
  b_id_ = first_start("b");
  // B knows A through its bootstrap list; A learns B when B greets it.
  ASSERT_TRUE(platform::files::write_file((dir("b") / "bootstrap.dat").string(),
                                          a_id_ + " 127.0.0.1:40127\r\n"));
}

void NodePairScenario::TearDown() {
  // KIV_KEEP_SCENARIO keeps the directories for a look after a failure.
  if (!std::getenv("KIV_KEEP_SCENARIO")) fs::remove_all(root_);
}

std::string NodePairScenario::first_start(const char* name) {
  try {
    return make_identity(dir(name));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
}

std::unique_ptr<RerurProcess> NodePairScenario::start(const char* name, const std::string& port) {
  auto node = std::make_unique<RerurProcess>(dir(name));
  EXPECT_TRUE(node->send("\r\n"));
  EXPECT_TRUE(node->wait_for_output("[PORT] using " + port)) << node->out() << node->err();
  return node;
}

void NodePairScenario::stop(RerurProcess& node) {
  ASSERT_TRUE(node.send("stop\r\n"));
  EXPECT_EQ(node.wait_exit(), 0) << node.out() << node.err();
}

}  // namespace tests
