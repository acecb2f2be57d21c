#pragma once
// Restoring a backup: one archive of an identity back into a complete node
// directory of that identity in a new folder, and the recovery of a lost
// identity into the node directory's "retired_node".

#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kEnterRecoveryPasswordMessage =
    "Введите пароль восстановления / Enter the recovery password";
inline constexpr std::string_view kNoBackupFoundMessage =
    "Подходящая локальная или скачанная копия не найдена / No matching local or downloaded backup "
    "found";
// The lock file in the performing node's directory that restores of that
// directory take one after the other.
inline constexpr std::string_view kRestoreLockFile = ".vedevez-restore.lock";

// Restores `zip_path` (a backup or a holder archive, whose layer is
// unwrapped first): decrypts every member with the owner's recovery
// password straight from the archive into a folder beside `target_folder`
// (which must not exist) that becomes it only after every check, checks that the credential and the
// database belong to `owner` and that the database is whole, and writes `node_directory_value` into
// its local_identity. A "node-id" backup opens with the owner's id; with `password_required` the
// password must then be that id. Returns the target folder. On any failure neither a staging nor
// the target folder is left; the engine's own files are never touched. Throws runtime errors with
// the user's texts (bilingual where the user sees them), `SqliteError` and file system errors.
std::string restore_backup(VedevezEngine& engine, const std::string& zip_path,
                           std::string_view owner, std::string_view password,
                           const std::string& target_folder,
                           const std::string& node_directory_value, bool password_required);

// Restores the newest backup of `identity` (of any identity when empty)
// among Backup/*.zip and Backup/downloads/*.zip into "retired_node" of the
// node directory; an earlier "retired_node" moves to
// "retired_node.previous-restore-<32 hex>". When `expected_sha256` is not
// empty, the chosen archive must have that digest (the one the user
// reviewed). Records a "backup.restore" operation and returns the path of
// "retired_node". Throws with the user's texts; the operating identity and
// an earlier "retired_node" are left as they were by any failure.
std::string apply_restore(VedevezEngine& engine, std::string_view password,
                          std::string_view identity, std::string_view expected_sha256 = {});

}  // namespace vedevez
