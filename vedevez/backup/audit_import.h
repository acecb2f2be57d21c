#pragma once
// A holder's readable copy of the audit logs in an uploaded backup whose
// audit copies are sealed with the owner's external key.

#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

// Opens each "<log>.backup" of `extraction_folder`/audit with the owner's
// external keys this node knows, opens the envelope lines inside with
// their writers' keys, and writes the lines sealed again under this node's
// external key to Backup/audit/<owner>/<backup id>/<log>.kiv; a file no key
// opens is copied there unchanged, a line that does not open stays as it
// is. Without an audit folder nothing is written. Throws on file,
// database and key failures; files written before stay.
void import_audit_logs(VedevezEngine& engine, std::string_view owner, std::string_view backup_id,
                       const std::string& extraction_folder);

}  // namespace vedevez
