// Fuzz target: node files read back at start that no other target reads:
// bootstrap.dat (as the routes and the seed files read it), identity.dat,
// relay_permissions.dat and the artifact index artifacts.dat. The first
// byte picks the file; the rest is its content in a fresh node directory.
// Every bootstrap entry taken has a port, and a permission set saved and
// loaded again is the same set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/identity.h"
#include "node/routes/route_files.h"
#include "node/services/artifacts.h"
#include "node/services/relay_manager.h"
#include "node/services/seed_files.h"
#include "tests/support/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::filesystem::path dir = testing_support::fuzz_scratch_folder() / "node";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name) {
    return testing_support::write_fuzz_file(std::string("node/") + name, text);
  };
  switch (data[0] % 4) {
    case 0:
      (void)node::load_seed_bootstrap_entries(write("bootstrap.dat"));
      for (const node::BootstrapEntry& entry : node::load_bootstrap_entries(dir)) {
        if (entry.port == 0) std::abort();
      }
      break;
    case 1: {
      write("identity.dat");
      (void)node::read_identity(dir);
      (void)node::load_or_create_identity(dir, [](std::string_view, std::string_view) {});
      break;
    }
    case 2: {
      write("relay_permissions.dat");
      node::RelayManager relays;
      relays.set_node_dir(dir);
      relays.load_relay_permissions();
      // A set: compared in order.
      const auto sorted = [](std::vector<std::string> peers) {
        std::sort(peers.begin(), peers.end());
        return peers;
      };
      const auto permitted = sorted(relays.relay_permitted_peers());
      if (!relays.save_relay_permissions()) break;
      node::RelayManager again;
      again.set_node_dir(dir);
      again.load_relay_permissions();
      if (sorted(again.relay_permitted_peers()) != permitted) {
        std::fprintf(stderr, "relay permissions changed when saved and loaded again\n");
        std::abort();
      }
      break;
    }
    default:
      write(node::kArtifactsFileName);
      (void)node::load_artifacts(dir);
      break;
  }
  return 0;
}
