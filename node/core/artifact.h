#pragma once
// The record of one program file that nodes keep and hand to each other.

#include <cstdint>
#include <string>

namespace node {

// One program artifact (the node uses hash and local_path).
struct Artifact {
  std::string hash;
  std::string name;
  std::string local_path;
  std::uint64_t size = 0;
  std::string platform;
  std::string arch;
  std::int64_t timestamp = 0;
  std::string source;
};

}  // namespace node
