// BACKUP_LOOKUP, BACKUP_DOWNLOAD and BACKUP_KEY_REQUEST at a holder;
// BACKUP_FOUND and BACKUP_KEY at a requester.

#include "vedevez/backup/backup_lookup.h"

#include <filesystem>
#include <stdexcept>

#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_transfer_internal.h"
#include "vedevez/backup/backup_transfers.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/json_field.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLongestHolderKey = 4096;

constexpr char kSelectSession[] = "SELECT peer,owner FROM backup_sessions WHERE id=?;";
constexpr char kSelectInventoryHash[] = "SELECT hash FROM backup_inventory WHERE owner=?;";
constexpr char kUpdateFound[] =
    "UPDATE backup_requests SET status=?,hash=? WHERE id=? AND peer=? AND owner=?;";
constexpr char kSelectClaim[] =
    "SELECT 1 FROM backup_recovery_claims WHERE requester=? AND owner=?;";
constexpr char kSelectKeyRequest[] =
    "SELECT kind FROM backup_requests WHERE id=? AND peer=? AND owner=? AND created>?;";
constexpr char kUpsertHolderKey[] =
    "INSERT INTO backup_holder_keys(holder,key_ref,key_value) VALUES(?,?,?) ON "
    "CONFLICT(holder,key_ref) DO UPDATE SET key_value=excluded.key_value;";
constexpr char kCompleteKeyRequest[] =
    "UPDATE backup_requests SET status='complete' WHERE id=?;";
constexpr char kInsertClaim[] =
    "INSERT OR IGNORE INTO backup_recovery_claims(requester,owner,created) VALUES(?,?,?);";
constexpr char kSelectBinding[] = "SELECT owner FROM backup_recovery_claims WHERE requester=?;";
constexpr char kSelectExternalKey[] =
    "SELECT key_value FROM node_keys WHERE node_id=? AND key_kind='external' AND key_id=?;";

void handle_lookup_or_download(VedevezEngine& engine, const Container& container,
                               const std::string& sender, const std::string& backup_id) {
  if (!is_holder_mode(engine)) throw std::runtime_error("backup holder mode is disabled");
  const std::string& owner = required_field(container, "owner");
  if (!is_plain_id(owner)) throw std::runtime_error("invalid backup owner");
  const bool is_download = container.type == "BACKUP_DOWNLOAD";
  if (is_download) claim_recovery_identity(engine, sender, owner, false);
  {
    Statement session(engine.db(), kSelectSession);
    session.bind_text(1, backup_id);
    if (session.step_row()) {
      if (session.column_text(0) != sender || session.column_text(1) != owner) {
        throw std::runtime_error("backup request collision");
      }
      return;  // under way; the pump drives it
    }
  }
  std::optional<std::string> inventory_hash;
  {
    Statement inventory(engine.db(), kSelectInventoryHash);
    inventory.bind_text(1, owner);
    if (inventory.step_row()) inventory_hash = inventory.column_text(0);
  }
  const fs::path held = engine.node_directory() / "Backup" / "held" / (owner + ".zip");
  if (!is_download || !inventory_hash || !fs::exists(held)) {
    send_backup_container(engine, "BACKUP_FOUND", sender,
                          {{"backup_id", backup_id},
                           {"owner", owner},
                           {"found", inventory_hash ? "1" : "0"},
                           {"sha256", inventory_hash.value_or("")}});
    return;
  }
  claim_recovery_identity(engine, sender, owner, true);
  offer_backup_stream(engine, backup_id, sender, owner, "download", held.string());
  const fs::path metadata = transfer_folder(engine, backup_id) / "key-metadata";
  extract_checked_zip(held.string(), metadata.string(), "", [](const std::string& name) {
    return normalize_zip_name(name).path == kManifestFile;
  });
  const std::string manifest = read_whole_file((metadata / kManifestFile).string());
  fs::remove_all(metadata);
  if (json_string_field(manifest, "format") == kHolderFormat &&
      json_string_field(manifest, "key_mode") == kHolderKeyModeExternal) {
    send_holder_key(engine, sender, backup_id, owner,
                    json_string_field(manifest, "key_ref").value_or(""));
  }
}

void handle_found(VedevezEngine& engine, const Container& container, const std::string& sender,
                  const std::string& backup_id) {
  const bool is_found = required_field(container, "found") == "1";
  const std::string hash = is_found ? required_field(container, "sha256") : std::string();
  const std::string& owner = required_field(container, "owner");
  Statement update(engine.db(), kUpdateFound);
  update.bind_text(1, is_found ? "found" : "not_found");
  update.bind_text(2, hash);
  update.bind_text(3, backup_id);
  update.bind_text(4, sender);
  update.bind_text(5, owner);
  update.step_done();
}

void handle_key_request(VedevezEngine& engine, const Container& container,
                        const std::string& sender, const std::string& backup_id) {
  const std::string& owner = required_field(container, "owner");
  const std::string& key_ref = required_field(container, "key_ref");
  if (!is_plain_id(owner) || !is_plain_id(key_ref) || !is_holder_mode(engine)) {
    throw std::runtime_error("invalid holder key request");
  }
  claim_recovery_identity(engine, sender, owner, false);
  {
    Statement claim(engine.db(), kSelectClaim);
    claim.bind_text(1, sender);
    claim.bind_text(2, owner);
    if (!claim.step_row()) {
      throw std::runtime_error("download the backup before requesting its holder key");
    }
  }
  send_holder_key(engine, sender, backup_id, owner, key_ref);
}

void handle_key(VedevezEngine& engine, const Container& container, const std::string& sender,
                const std::string& backup_id) {
  const std::string& key_ref = required_field(container, "key_ref");
  const std::string& key = required_field(container, "key");
  if (!is_plain_id(key_ref) || key.size() > kLongestHolderKey) {
    throw std::runtime_error("invalid holder key response");
  }
  std::string kind;
  {
    Statement request(engine.db(), kSelectKeyRequest);
    request.bind_text(1, backup_id);
    request.bind_text(2, sender);
    request.bind_text(3, required_field(container, "owner"));
    request.bind_int64(4, now_seconds() - kBackupMessageAge);
    if (!request.step_row()) throw std::runtime_error("unsolicited holder key response");
    kind = request.column_text(0);
  }
  {
    Statement store(engine.db(), kUpsertHolderKey);
    store.bind_text(1, sender);
    store.bind_text(2, key_ref);
    store.bind_text(3, key);
    store.step_done();
  }
  if (kind == "key") {
    Statement complete(engine.db(), kCompleteKeyRequest);
    complete.bind_text(1, backup_id);
    complete.step_done();
  }
}

}  // namespace

void handle_backup_request_container(VedevezEngine& engine, const Container& container,
                                     const std::string& sender, const std::string& backup_id) {
  const std::string& type = container.type;
  if (type == "BACKUP_LOOKUP" || type == "BACKUP_DOWNLOAD") {
    handle_lookup_or_download(engine, container, sender, backup_id);
  } else if (type == "BACKUP_FOUND") {
    handle_found(engine, container, sender, backup_id);
  } else if (type == "BACKUP_KEY_REQUEST") {
    handle_key_request(engine, container, sender, backup_id);
  } else {
    handle_key(engine, container, sender, backup_id);
  }
}

void claim_recovery_identity(VedevezEngine& engine, std::string_view requester,
                             std::string_view owner, bool bind) {
  if (requester == owner) throw std::runtime_error("recovery requires a different requesting node");
  if (bind) {
    Statement insert(engine.db(), kInsertClaim);
    insert.bind_text(1, requester);
    insert.bind_text(2, owner);
    insert.bind_int64(3, now_seconds());
    insert.step_done();
  }
  Statement binding(engine.db(), kSelectBinding);
  binding.bind_text(1, requester);
  if (binding.step_row() && binding.column_text(0) != owner) {
    throw std::runtime_error("this requesting node is already bound to another recovery identity");
  }
}

void send_holder_key(VedevezEngine& engine, std::string_view requester,
                     std::string_view backup_id, std::string_view owner,
                     std::string_view key_ref) {
  std::string key;
  {
    Statement select(engine.db(), kSelectExternalKey);
    select.bind_text(1, engine.node_id());
    select.bind_text(2, key_ref);
    if (!select.step_row()) {
      throw std::runtime_error("holder external key for this archive was not found in key history");
    }
    key = select.column_text(0);
  }
  send_backup_container(engine, "BACKUP_KEY", requester,
                        {{"backup_id", std::string(backup_id)},
                         {"owner", std::string(owner)},
                         {"key_ref", std::string(key_ref)},
                         {"key", key}});
}

}  // namespace vedevez
