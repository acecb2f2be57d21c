#pragma once
// Inside vedevez/backup only: what the container exchange, the lookups and
// the pump share.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "vedevez/core/container.h"

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kHolderFlagFile = "vedevez_master.flag";
inline constexpr std::int64_t kBackupMessageAge = 86400;

// `<node dir>/vedevez_master.flag` exists now.
bool is_holder_mode(const VedevezEngine& engine);

// The spool folder of a transfer of this node.
std::filesystem::path transfer_folder(const VedevezEngine& engine, std::string_view transfer_id);

// Sends a BACKUP_* container with `fields` to `peer`.
void send_backup_container(VedevezEngine& engine, std::string_view type, std::string_view peer,
                           std::map<std::string, std::string> fields);

// SHA-256 (lowercase hex) of the file's whole content.
std::string file_sha256(const std::filesystem::path& path);

// Removes a folder with everything in it; errors are ignored.
void remove_folder_quietly(const std::filesystem::path& folder);

// An error text as it may go to a peer: the node directory becomes a
// relative path and a file-system error loses its bracketed paths.
std::string peer_safe_reason(const VedevezEngine& engine, std::string_view text);

// The lookup, download and key types, after the acceptance checks.
void handle_backup_request_container(VedevezEngine& engine, const Container& container,
                                     const std::string& sender, const std::string& backup_id);

}  // namespace vedevez
