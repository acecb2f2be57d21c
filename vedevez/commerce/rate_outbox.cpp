// The rate outbox and its pump.

#include "vedevez/commerce/rate_outbox.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {

void queue_rate_outbox(VedevezEngine& engine, const Container& container) {
  Statement insert(engine.db(), "INSERT INTO rate_outbox(id,payload) VALUES(?,?);");
  insert.bind_text(1, container.container_id);
  insert.bind_text(2, write_container(container));
  insert.step_done();
}

void pump_rate_outbox(VedevezEngine& engine) {
  std::vector<std::pair<std::string, std::string>> due;
  {
    Statement select(engine.db(),
                     "SELECT id,payload FROM rate_outbox WHERE next_attempt<=? ORDER BY rowid "
                     "LIMIT ?;");
    select.bind_int64(1, now_seconds());
    select.bind_int64(2, kRateOutboxBatch);
    while (select.step_row()) due.emplace_back(select.column_text(0), select.column_text(1));
  }
  for (const auto& [id, payload] : due) {
    Statement push(engine.db(), "UPDATE rate_outbox SET next_attempt=? WHERE id=?;");
    push.bind_int64(1, now_seconds() + kRateOutboxRetrySeconds);
    push.bind_text(2, id);
    push.step_done();
    try {
      const std::optional<Container> container = parse_container(payload);
      if (!container) throw std::runtime_error("invalid stored rate message");
      submit_outbound_container(engine, *container, "");
      Statement remove(engine.db(), "DELETE FROM rate_outbox WHERE id=?;");
      remove.bind_text(1, id);
      remove.step_done();
    } catch (const std::exception& e) {
      record_vedevez_event(engine, "RATE_MAIL_RETRY", id, e.what());
    }
  }
}

}  // namespace vedevez
