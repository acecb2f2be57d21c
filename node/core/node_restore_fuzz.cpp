// Fuzz target: the restore of a node backup (".7v7backup", a ZIP with its
// manifest) into a stopped node's directory, over the ZIP readers. After a
// refusal the node directory must be as it was; whatever the outcome,
// nothing may change beside it. A restored node's identity.dat names the
// node the restore gives, and its secrets (identity.dat and the local
// credential) are readable by their owner alone, the other files it wrote
// by everyone. Each input starts from the same directory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "node/core/credential_lock.h"
#include "node/core/node_backup.h"
#include "tests/support/fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;

const std::string kNodeId(32, 'a');

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "node restore: %s\n", what.c_str());
  std::abort();
}

// The node directory after a restore that passed.
void check_restored(const fs::path& node_dir, const std::string& node_id,
                    const std::map<std::string, std::string>& before) {
  const auto after = testing_support::folder_snapshot(node_dir);
  const auto identity = after.find("identity.dat");
  if (identity == after.end() || identity->second.substr(0, identity->second.find_first_of("\r\n")) != node_id) {
    fault("the restored identity.dat does not name the restored node");
  }
  for (const auto& [name, bytes] : after) {
    const auto old = before.find(name);
    if (name.ends_with("/") || (old != before.end() && old->second == bytes)) continue;
    const fs::perms wanted = name == "identity.dat" || name == node::kLocalCredentialFileName
                                 ? fs::perms::owner_read | fs::perms::owner_write
                                 : fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read;
    const fs::perms got = fs::symlink_status(node_dir / name).permissions() & fs::perms::mask;
    if (got != wanted) fault("restored " + name + " with other permissions");
  }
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
  if (result.success) check_restored(node_dir, result.node_id, node_before);
  if (testing_support::folder_snapshot(beside) != beside_before) {
    std::fprintf(stderr, "node restore: a backup wrote beside the node directory\n");
    std::abort();
  }
  return 0;
}
