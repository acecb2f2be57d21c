#pragma once
// The append-only journal of the finance programs: one vedevez_events row
// per handled container, notable outcome, retry or failure.

#include <string_view>

namespace vedevez {

class VedevezEngine;

// Inserts one row with created_at = now_seconds(). Opens no transaction of
// its own, so inside a caller's transaction the event commits or rolls back
// with the caller's rows. Throws `SqliteError`.
void record_vedevez_event(VedevezEngine& engine, std::string_view event_type,
                          std::string_view related_id, std::string_view details);

}  // namespace vedevez
