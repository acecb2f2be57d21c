#pragma once
// Starting backup traffic and driving it on: sending this node's backup to
// a holder, offering an archive as a stream transfer, asking holders, the
// periodic pump, and the nodes that qualify as holders.

#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

class VedevezEngine;

// The nodes this node may leave its backup with: the node ids of
// bootstrap.dat and the recent providers of "vedevez-backup/v1" on the
// program bus (seen within 86400 s), plain ids only and never this node,
// sorted and without repeats. Throws `SqliteError` or "cannot read <path>".
std::vector<std::string> choose_backup_holders(VedevezEngine& engine);

// For this node's own id: builds the backup and returns the archive path.
// For a holder among choose_backup_holders: returns the id of the upload,
// the recent active one whose archive is still spooled (set to be sent
// again) or a new one (the backup built, offered and the pump run). Throws
// "choose an available bootstrap or backup holder" and what the build,
// offer or pump throw.
std::string send_backup(VedevezEngine& engine, std::string_view holder);

// Makes the sending end of one archive transfer: the ZIP is checked, the
// limits passed, the archive copied into the transfer's spool folder with
// "stream.offer", and the 'active' sending row written (the pump sends its
// BACKUP_BEGIN). An "archive.zip" already there fails with "copy_file".
void offer_backup_stream(VedevezEngine& engine, std::string_view transfer_id,
                         std::string_view peer, std::string_view owner, std::string_view purpose,
                         const std::string& archive);

// Records a lookup (or download) request of `owner`'s backup at `holder`
// and sends it; returns the request id. Throws "invalid backup identity"
// (holder and owner are node ids),
// "restore from a new node: specify the old identity, not this node" (a
// download of this node) or "backup request limit reached".
std::string request_backup(VedevezEngine& engine, std::string_view holder,
                           std::string_view owner, bool is_download);

// A lookup of `owner` at every holder candidate in turn; the first failure
// ends it.
void request_backup_from_holders(VedevezEngine& engine, std::string_view owner);

// One pass: requests time out (900 s) and are sent again (60 s, four a
// pass), arrived archives are stored, transfers expire (86400 s), and
// offered transfers get their BACKUP_BEGIN again (30 s, four a pass). An
// arrived archive that cannot be stored fails its transfer and tells the
// peer; any other failure ends the pass and is thrown.
void pump_backups(VedevezEngine& engine);

}  // namespace vedevez
