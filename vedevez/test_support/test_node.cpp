// Test node directories.

#include "vedevez/test_support/test_node.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "vedevez/core/local_mail.h"

namespace vedevez::test_support {
namespace {

std::string random_node_id() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += kHex[random() % 16];
  return id;
}

}  // namespace

TestNode::TestNode(std::string_view node_id)
    : node_id_(node_id.empty() ? random_node_id() : std::string(node_id)) {
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  for (std::random_device random;;) {
    path_ = temp / ("vedevez-node-" + std::to_string(random()) + std::to_string(random()));
    if (std::filesystem::create_directory(path_)) break;
  }
  std::ofstream credential(path_ / "local_credential.json", std::ios::binary);
  credential << "{\"node_id\":\"" << node_id_ << "\",\"salt\":\"test\"}";
  if (!credential.flush()) throw std::runtime_error("cannot write test credential");
}

TestNode::~TestNode() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<VedevezEngine> TestNode::start(const EngineStartup& startup) const {
  return std::make_unique<VedevezEngine>(path_, local_mail_sender(path_), startup);
}

std::unique_ptr<VedevezEngine> TestNode::start_without_mail(const EngineStartup& startup) const {
  return std::make_unique<VedevezEngine>(path_, nullptr, startup);
}

}  // namespace vedevez::test_support
