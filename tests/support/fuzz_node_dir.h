#pragma once
// Fuzz targets with a node of their own that is never started: its
// directory in the process's scratch folder, holding an identity file with
// a fixed id, and the per-user key file's folder there too.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "node/core/identity.h"
#include "tests/support/fuzz_scratch.h"

namespace testing_support {

// Makes <scratch>/node with identity.dat holding `own_id` and points
// XDG_CONFIG_HOME at <scratch>/home; gives the node directory.
inline std::filesystem::path fuzz_node_directory(std::string_view own_id) {
  const std::filesystem::path home = fuzz_scratch_folder() / "home";
  const std::filesystem::path dir = fuzz_scratch_folder() / "node";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / node::kIdentityFileName, std::ios::binary) << own_id;
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  return dir;
}

}  // namespace testing_support
