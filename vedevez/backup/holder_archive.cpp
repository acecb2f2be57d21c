// Writing and opening the holder layer around an owner's backup.

#include "vedevez/backup/holder_archive.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_internal.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/json_field.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kHolderZip[] = "holder.zip";
constexpr char kInnerZip[] = "owner.zip";

constexpr char kSelectOwnExternalKey[] =
    "SELECT key_id,key_value FROM node_keys WHERE node_id=? AND key_kind='external' AND "
    "is_current=1;";
constexpr char kSelectSentHolderKey[] =
    "SELECT key_value FROM backup_holder_keys WHERE holder=? AND key_ref=?;";
constexpr char kSelectKnownHolderKeys[] =
    "SELECT key_value FROM node_keys WHERE node_id=? AND key_kind='external' "
    "ORDER BY key_id=? DESC,is_current DESC LIMIT 256;";
constexpr char kInsertKeyRequest[] =
    "INSERT INTO backup_requests(id,peer,owner,kind,created) VALUES(?,?,?,'key',?);";

std::string field_or_empty(std::string_view json, std::string_view name) {
  return json_string_field(json, name).value_or("");
}

// The passwords to try on a layer, best first, each once: for "external"
// the key the holder sent for the reference, then the holder's keys this
// node knows (that one first, then the current one, at most 256).
std::vector<std::string> candidate_passwords(VedevezEngine& engine, const HolderManifest& layer) {
  std::vector<std::string> candidates;
  const auto add = [&candidates](std::string key) {
    if (std::find(candidates.begin(), candidates.end(), key) == candidates.end()) {
      candidates.push_back(std::move(key));
    }
  };
  if (layer.key_mode == kKeyModeNodeId) {
    add(layer.holder);
    return candidates;
  }
  {
    Statement sent(engine.db(), kSelectSentHolderKey);
    sent.bind_text(1, layer.holder);
    sent.bind_text(2, layer.key_ref);
    if (sent.step_row()) add(sent.column_text(0));
  }
  Statement known(engine.db(), kSelectKnownHolderKeys);
  known.bind_text(1, layer.holder);
  known.bind_text(2, layer.key_ref);
  while (known.step_row()) add(known.column_text(0));
  return candidates;
}

void request_holder_key(VedevezEngine& engine, const HolderManifest& layer) {
  const std::string request_id = random_hex_id("backup");
  const std::int64_t now = now_seconds();
  {
    Statement insert(engine.db(), kInsertKeyRequest);
    insert.bind_text(1, request_id);
    insert.bind_text(2, layer.holder);
    insert.bind_text(3, layer.owner);
    insert.bind_int64(4, now);
    insert.step_done();
  }
  Container request;
  request.container_id = random_hex_id("ctr");
  request.type = "BACKUP_KEY_REQUEST";
  request.from_node = engine.node_id();
  request.to_node = layer.holder;
  request.created_at = now;
  request.fields = {{"backup_id", request_id}, {"owner", layer.owner}, {"key_ref", layer.key_ref}};
  submit_outbound_container(engine, request, "");
}

}  // namespace

std::string write_holder_archive(VedevezEngine& engine, const std::string& owner_zip,
                                 std::string_view owner, const std::string& work_folder) {
  const fs::path work(work_folder);
  const std::string result = (work.parent_path() / kHolderZip).string();
  if (fs::exists(result)) {
    read_backup_zip(result, "");
    return result;
  }
  if (!is_plain_id(owner)) throw std::runtime_error("invalid backup owner");
  read_backup_zip(owner_zip, "");
  fs::create_directories(work);

  HolderManifest layer{std::string(owner), engine.node_id(), std::string(kKeyModeNodeId),
                       std::string(kKeyModeNodeId)};
  std::string password = engine.node_id();
  {
    Statement key(engine.db(), kSelectOwnExternalKey);
    key.bind_text(1, engine.node_id());
    if (key.step_row()) {
      layer.key_mode = kHolderKeyModeExternal;
      layer.key_ref = key.column_text(0);
      password = key.column_text(1);
    }
  }
  write_whole_file((work / kHolderPayloadFile).string(),
                   seal_backup(read_whole_file(owner_zip), password,
                               holder_layer_label(layer.holder, layer.owner, layer.key_ref)));
  write_whole_file((work / kManifestFile).string(), write_holder_manifest(layer));
  pack_folder_zip(work.string(), result);
  read_backup_zip(result, "");
  return result;
}

PlainBackup unwrap_holder_archive(VedevezEngine& engine, const std::string& zip_path,
                                  const std::string& work_folder, std::string_view owner,
                                  bool may_request_key) {
  PlainBackup outer{zip_path, read_backup_zip(zip_path, ""), ""};
  outer.manifest = read_zip_member(zip_path, outer.members, kManifestFile);
  if (json_string_field(outer.manifest, "format") != kHolderFormat) return outer;  // plain
  const std::string& manifest = outer.manifest;

  const HolderManifest layer{
      field_or_empty(manifest, "node_id"), field_or_empty(manifest, "holder"),
      field_or_empty(manifest, "key_mode"), field_or_empty(manifest, "key_ref")};
  if (!is_plain_id(layer.holder) || !is_plain_id(layer.key_ref) || layer.owner != owner ||
      (layer.key_mode != kHolderKeyModeExternal && layer.key_mode != kKeyModeNodeId)) {
    throw std::runtime_error("invalid holder backup metadata");
  }

  const std::string sealed = read_zip_member(zip_path, outer.members, kHolderPayloadFile);
  const std::string label = holder_layer_label(layer.holder, layer.owner, layer.key_ref);
  std::optional<std::string> inner;
  for (const std::string& password : candidate_passwords(engine, layer)) {
    inner = open_sealed_backup(sealed, password, label);
    if (inner) break;
  }
  if (!inner) {
    if (layer.key_mode == kHolderKeyModeExternal && may_request_key) {
      request_holder_key(engine, layer);
      throw std::runtime_error(std::string(kHolderKeyRequestedMessage));
    }
    throw std::runtime_error("cannot open holder backup layer with the required key");
  }

  const fs::path work(work_folder);
  if (!fs::exists(fs::symlink_status(work))) create_private_folder(work);
  PlainBackup backup{(work / kInnerZip).string(), {}, ""};
  write_whole_file(backup.zip, *inner, 0600);
  inner.reset();
  backup.members = read_backup_zip(backup.zip, "");
  backup.manifest = read_zip_member(backup.zip, backup.members, kManifestFile);
  const std::string database = std::string(kRecoveryFolder) + "/" + std::string(kRecoveryDatabase) +
                               std::string(kSealedSuffix);
  if (json_string_field(backup.manifest, "format") != kBackupFormat ||
      json_string_field(backup.manifest, "node_id") != owner ||
      find_zip_member(backup.members, database) == nullptr) {
    throw std::runtime_error("holder archive contains a different owner or nested holder");
  }
  return backup;
}

}  // namespace vedevez
