#pragma once
// Holder archives "KIV-BACKUP-HOLDER/1": a holder keeps another owner's
// backup only inside a layer sealed with its own external key (or its node
// id while it has none), and the owner unwraps that layer when it restores.

#include <string>
#include <string_view>
#include <vector>

#include "vedevez/backup/backup_zip_reader.h"

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kHolderKeyRequestedMessage =
    "bootstrap external key requested; wait for its reply and retry Come Back; node_id cannot "
    "replace an installed external key";

// Seals the owner's backup ZIP at `owner_zip` under this node's current
// external key into `work_folder`/archive.crypt beside its manifest, and
// packs both as holder.zip in the parent folder of `work_folder`, which it
// returns. An existing holder.zip there is checked and returned as it is.
// Throws "invalid backup owner", the ZIP check's refusals and file errors;
// the work folder keeps whatever was written.
std::string write_holder_archive(VedevezEngine& engine, const std::string& owner_zip,
                                 std::string_view owner, const std::string& work_folder);

// A plain backup archive that passed the ZIP check, with its entries and
// its manifest's text.
struct PlainBackup {
  std::string zip;
  std::vector<CheckedZipMember> members;
  std::string manifest;
};

// The plain backup inside the archive at `zip_path` (checked first): the
// archive itself when it is a plain backup; for a holder archive its layer
// is opened with the holder keys this node knows and the backup inside is
// written, checked, as "owner.zip" in `work_folder` (created owner-only
// when missing). When no key opens an "external"
// layer and `may_request_key` is set, a 'key' request goes to the holder (a
// backup_requests row and a BACKUP_KEY_REQUEST) and
// kHolderKeyRequestedMessage is thrown; without the flag "cannot open holder
// backup layer with the required key". Also throws the ZIP check's
// refusals, "invalid holder backup metadata" and "holder archive contains a
// different owner or nested holder".
PlainBackup unwrap_holder_archive(VedevezEngine& engine, const std::string& zip_path,
                                  const std::string& work_folder, std::string_view owner,
                                  bool may_request_key);

}  // namespace vedevez
