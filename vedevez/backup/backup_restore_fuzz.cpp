// Fuzz target: the restore of a finance backup, a plain one or a holder
// archive whose layer is unwrapped first, over the ZIP readers, as the
// restore command takes an archive a stranger may have handed over. The
// first byte picks the password the restore is given (the owner's id or
// another word) and whether it is required; the rest is the archive. A
// refused archive leaves neither the target folder nor a staging folder
// beside it; a restored one is removed again. One engine (the holder's
// node) serves every input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/fuzz_scratch.h"
#include "vedevez/backup/backup_schema.h"
#include "vedevez/backup/holder_archive.h"
#include "vedevez/backup/restore.h"
#include "vedevez/commerce/commerce_startup.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/information/information_startup.h"
#include "vedevez/ledger/ledger_startup.h"
#include "vedevez/test_support/test_node.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwner = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kHolder = "fedcba9876543210fedcba9876543210";

vedevez::VedevezEngine& engine() {
  static const vedevez::test_support::TestNode node(kHolder);
  static const std::unique_ptr<vedevez::VedevezEngine> started = [] {
    vedevez::EngineStartup startup;
    vedevez::add_ledger_startup(startup);
    vedevez::add_commerce_startup(startup);
    vedevez::add_backup_startup(startup);
    vedevez::add_information_startup(startup);
    return node.start_without_mail(startup);
  }();
  return *started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path zip = testing_support::write_fuzz_file(
      "input.zip", std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const fs::path place = testing_support::fuzz_scratch_folder() / "restores";
  const fs::path target = place / "target";
  fs::remove_all(place);
  fs::create_directories(place);
  const bool owner_password = (data[0] & 1) != 0;
  const bool required = (data[0] & 2) != 0;
  const std::string password = owner_password ? std::string(kOwner) : "fuzz recovery password";
  if (data[0] & 4) {
    try {
      (void)vedevez::unwrap_holder_archive(engine(), zip.string(), (place / "work").string(),
                                           kOwner, false);
    } catch (const std::runtime_error&) {
    }
    return 0;
  }
  try {
    (void)vedevez::restore_backup(engine(), zip.string(), kOwner, password, target.string(),
                                  "/final/place", required);
  } catch (const std::runtime_error& e) {
    const auto left = testing_support::folder_snapshot(place);
    if (!left.empty()) {
      std::fprintf(stderr, "restore: a refusal (%s) left %s\n", e.what(),
                   left.begin()->first.c_str());
      std::abort();
    }
  }
  return 0;
}
