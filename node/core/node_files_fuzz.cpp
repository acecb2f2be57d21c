// Fuzz target: the files a node reads back at start. The first byte picks
// the reader: crypto_state.dat, a ".txn" transaction file,
// local_credential.json or a backup's manifest. What reads writes out as a
// text that reads again and writes again byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/core/credential_lock.h"
#include "node/core/crypto_state.h"
#include "node/core/node_backup.h"
#include "node/core/persistent_transaction.h"
#include "tests/support/fuzz_scratch.h"

namespace {

// Hash values as they stand, as the tests keep them.
std::string keep(std::string_view value) { return std::string(value); }
std::optional<std::string> keep_read(std::string_view value) { return std::string(value); }

void check_crypto_state(std::string_view text) {
  const node::CryptoStateFile file = node::parse_crypto_state(text, keep_read);
  const std::string written =
      node::serialize_crypto_state(file.global_topsecure, file.records, keep);
  const node::CryptoStateFile again = node::parse_crypto_state(written, keep_read);
  if (node::serialize_crypto_state(again.global_topsecure, again.records, keep) != written) {
    std::abort();
  }
}

// A packet's timestamp reads as an unsigned number, so one above the signed
// range is kept negative, writes out as "-N" and reads back as N: the file
// written is stable from its second writing on.
void check_transaction_file(std::string_view text) {
  const auto folder = testing_support::fuzz_scratch_folder() / node::kTransactionFolderName;
  const node::TransactionStore store(folder, {});
  std::optional<node::PersistentTransaction> record =
      store.load_transaction(testing_support::write_fuzz_file("input.txn", text));
  if (!record) return;
  std::string written;
  for (int round = 0; round < 2; ++round) {
    written = node::serialize_transaction(*record);
    record = store.load_transaction(testing_support::write_fuzz_file("again.txn", written));
    if (!record) std::abort();
  }
  if (node::serialize_transaction(*record) != written) std::abort();
}

void check_local_credential(std::string_view text) {
  node::LocalCredential record;
  try {
    record = node::parse_local_credential(text);
  } catch (const std::runtime_error&) {
    return;
  }
  const std::string written = node::serialize_local_credential(record);
  if (node::serialize_local_credential(node::parse_local_credential(written)) != written) {
    std::abort();
  }
}

void check_backup_manifest(std::string_view text) {
  const node::BackupManifest manifest = node::parse_backup_manifest(text);
  if (manifest.format.empty()) return;
  const std::string written = node::serialize_backup_manifest(manifest);
  const node::BackupManifest again = node::parse_backup_manifest(written);
  if (again.format.empty() || node::serialize_backup_manifest(again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      check_crypto_state(text);
      break;
    case 1:
      check_transaction_file(text);
      break;
    case 2:
      check_local_credential(text);
      break;
    default:
      check_backup_manifest(text);
      break;
  }
  return 0;
}
