#pragma once
// Tests only: a node directory of its own for a finance engine, with the
// local_credential.json a node would have written, removed with everything
// in it when the object goes.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vedevez/core/vedevez_engine.h"

namespace vedevez::test_support {

class TestNode {
 public:
  // `node_id` empty: 32 random lowercase hexadecimal digits.
  explicit TestNode(std::string_view node_id = {});
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& node_id() const { return node_id_; }

  // An engine of the directory whose mail sender queues "send" rows on the
  // directory's program bus, as the front ends install it.
  std::unique_ptr<VedevezEngine> start(const EngineStartup& startup = {}) const;
  // An engine without a mail sender: containers go to the bus as events.
  std::unique_ptr<VedevezEngine> start_without_mail(const EngineStartup& startup = {}) const;

 private:
  std::filesystem::path path_;
  std::string node_id_;
};

}  // namespace vedevez::test_support
