// Fuzz target: the restore of a node backup (".7v7backup", a ZIP with its
// manifest) into a stopped node's directory, over the ZIP readers. After a
// refusal the node directory must be as it was; whatever the outcome,
// nothing may change beside it. Each input starts from the same directory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "node/core/node_backup.h"
#include "tests/support/fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;

const std::string kNodeId(32, 'a');

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = testing_support::fuzz_scratch_folder() / "restore";
  const fs::path node_dir = root / "node";
  const fs::path beside = root / "beside";
  fs::remove_all(root);
  write(node_dir / "identity.dat", kNodeId);
  write(node_dir / "network_rules.txt", "allow all\n");
  write(node_dir / "mail" / "inbox" / "keep.json", "{}");
  write(beside / "keep.txt", "beside the node");
  const auto archive = testing_support::write_fuzz_file(
      "input.7v7backup", std::string_view(reinterpret_cast<const char*>(data), size));
  const auto node_before = testing_support::folder_snapshot(node_dir);
  const auto beside_before = testing_support::folder_snapshot(beside);
  const node::BackupResult result = node::restore_node_backup(node_dir, archive);
  if (!result.success && testing_support::folder_snapshot(node_dir) != node_before) {
    std::fprintf(stderr, "node restore: a refused backup (%s) changed the node directory\n",
                 result.message.c_str());
    std::abort();
  }
  if (testing_support::folder_snapshot(beside) != beside_before) {
    std::fprintf(stderr, "node restore: a backup wrote beside the node directory\n");
    std::abort();
  }
  return 0;
}
