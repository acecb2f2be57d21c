#pragma once
// The rate outbox (table rate_outbox): the durable queue of the RATE_OFFER
// and RATE_NOTE containers this node sends. A container is queued inside
// the transaction of the change it reports and leaves through the pump,
// which tries a row every 10 seconds until the finance core has taken it.

#include <cstdint>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;

// Rows a pass sends at most, and the seconds a tried row waits.
inline constexpr int kRateOutboxBatch = 8;
inline constexpr std::int64_t kRateOutboxRetrySeconds = 10;

// Queues `container` (its text), due at once. Runs inside the caller's
// transaction; throws `SqliteError`.
void queue_rate_outbox(VedevezEngine& engine, const Container& container);

// One pass: the due rows, oldest first and at most 8, are read, then each
// is pushed 10 seconds ahead, submitted and deleted. A row that fails
// (a payload that does not parse, a refused hand-over) stays and is
// recorded as a RATE_MAIL_RETRY event; the pass goes on. Only the pass's
// own selection and push throw `SqliteError`.
void pump_rate_outbox(VedevezEngine& engine);

}  // namespace vedevez
