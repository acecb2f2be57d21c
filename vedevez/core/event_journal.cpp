// The finance event journal: the only writer of vedevez_events.

#include "vedevez/core/event_journal.h"

#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {

void record_vedevez_event(VedevezEngine& engine, std::string_view event_type,
                          std::string_view related_id, std::string_view details) {
  Statement statement(engine.db(),
                      "INSERT INTO vedevez_events(event_type, related_id, details, created_at) "
                      "VALUES(?1, ?2, ?3, ?4);");
  statement.bind_text(1, event_type);
  statement.bind_text(2, related_id);
  statement.bind_text(3, details);
  statement.bind_int64(4, now_seconds());
  statement.step_done();
}

}  // namespace vedevez
