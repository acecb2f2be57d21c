#pragma once
// The node's own encrypted backup, Backup/<node id>.zip in the format
// "KIV-BACKUP/1", and the atomic publication of finished files.

#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

// Shown when the node has no internal key to seal a backup with.
inline constexpr std::string_view kNoInternalKeyMessage =
    "Резервной копии нужен внутренний ключ узла; создайте его командой key init или "
    "key-configure internal (в окне: Ключи, Создать / сменить ключ) / A backup needs the node's "
    "internal key; create it with key init or key-configure internal (window: Keys, Create / "
    "change key)";

// Builds the backup of the engine's node: a consistent copy of the finance
// database without what peers can send again, the item pictures, the node
// files and the two logs, each sealed with the node's internal key, and
// manifest.json; checks the new ZIP, keeps the former one as
// <node id>.previous.zip, and records a "backup.create" operation. Returns
// the path of Backup/<node id>.zip. Builds of one node directory, in this
// process or another, run one after the other (Backup/.build.lock).
// Throws on any failure (kNoInternalKeyMessage without an internal key);
// the current and previous archives are untouched by a failure before they
// are replaced.
std::string build_backup(VedevezEngine& engine);

}  // namespace vedevez
