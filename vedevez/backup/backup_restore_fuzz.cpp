// Fuzz target: the restore of a finance backup, a plain one or a holder
// archive whose layer is unwrapped first, over the ZIP readers, as the
// restore command takes an archive a stranger may have handed over. The
// first byte picks the password the restore is given (the owner's id or
// another word) and whether it is required, whether the archive is only
// unwrapped (4) and whether the rest is an owner's backup that this
// engine wraps in its holder layer first (8), as a holder hands it back;
// the rest is the archive. A
// refused archive leaves neither the target folder nor a staging folder
// beside it; a restored one is removed again. Whatever the outcome, the
// engine's own folder holds afterwards the files it held before, with
// their bytes (its databases aside, which the restore reads and where it
// may note a key request): nothing unwrapped or extracted stays there. One
// engine (the holder's node) serves every input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// The engine's folder as the restore must leave it: every file but the
// databases and the restore's own lock, with its bytes.
std::map<std::string, std::string> engine_files() {
  std::map<std::string, std::string> files =
      testing_support::folder_snapshot(engine().node_directory());
  std::erase_if(files, [](const auto& file) {
    const std::string& name = file.first;
    return name == vedevez::kRestoreLockFile || name.ends_with(".sqlite") || name.ends_with(".sqlite-wal") ||
           name.ends_with(".sqlite-shm") || name.ends_with(".sqlite-journal");
  });
  return files;
}

void check_engine_folder(const std::map<std::string, std::string>& before) {
  const std::map<std::string, std::string> after = engine_files();
  if (after == before) return;
  for (const auto& [name, bytes] : after) {
    const auto old = before.find(name);
    if (old == before.end() || old->second != bytes) {
      std::fprintf(stderr, "restore: left %s in the engine's folder\n", name.c_str());
      std::abort();
    }
  }
  std::fprintf(stderr, "restore: removed a file of the engine's folder\n");
  std::abort();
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
  const std::map<std::string, std::string> engine_before = engine_files();
  fs::path archive = zip;
  if (data[0] & 8) {
    try {
      archive = vedevez::write_holder_archive(engine(), zip.string(), kOwner,
                                              (place / "wrapping" / "work").string());
    } catch (const std::runtime_error&) {
      return 0;  // the holder takes no archive its check refuses
    }
    fs::rename(archive, testing_support::fuzz_scratch_folder() / "holder.zip");
    archive = testing_support::fuzz_scratch_folder() / "holder.zip";
    fs::remove_all(place / "wrapping");
  }
  if (data[0] & 4) {
    try {
      (void)vedevez::unwrap_holder_archive(engine(), archive.string(), (place / "work").string(),
                                           kOwner, false);
    } catch (const std::runtime_error&) {
    }
    check_engine_folder(engine_before);
    return 0;
  }
  try {
    (void)vedevez::restore_backup(engine(), archive.string(), kOwner, password, target.string(),
                                  "/final/place", required);
  } catch (const std::runtime_error& e) {
    const auto left = testing_support::folder_snapshot(place);
    if (!left.empty()) {
      std::fprintf(stderr, "restore: a refusal (%s) left %s\n", e.what(),
                   left.begin()->first.c_str());
      std::abort();
    }
  }
  check_engine_folder(engine_before);
  return 0;
}
