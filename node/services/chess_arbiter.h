#pragma once
// The chess arbiter cycle: while the arbiter switch is on, the node runs
// kiv_chess --arbiter-once about once a second, at once when a chess
// request arrives, and again while chess requests wait on the program bus.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "node/core/activity_log.h"
#include "node/core/packet_dispatcher.h"

namespace node {

class Node;
class ProgramBus;

// One run of `program` with "--arbiter-once", `database` and `bus`, waited
// for to its end. True when it ended with 0. `exit_code` is -1 unless the
// program ran. `error` is "Chess program not found: <path>" when the path
// is no regular file, "cannot start Chess arbiter: <reason>" when it could
// not be started, and empty otherwise.
[[nodiscard]] bool run_chess_arbiter_once(const std::string& program, const std::string& database,
                                          const std::string& bus, int* exit_code = nullptr,
                                          std::string* error = nullptr);

// What one cycle works with; every member must be set.
struct ChessArbiterCycleHooks {
  EventSink log_event;
  std::function<bool()> is_running;
  // Waits up to `timeout`, until woken or stopped; true while running.
  std::function<bool(std::chrono::milliseconds timeout)> wait_for_wake;
  // Pending chess requests on the bus; a non-empty error when counting failed.
  std::function<std::int32_t(std::string* error)> count_pending_requests;
  // One kiv_chess run, as run_chess_arbiter_once.
  std::function<bool(int* exit_code, std::string* error)> run_once;
};

// One pass: kiv_chess runs once, and again while the count taken before a
// run showed waiting requests. Failures end the pass with CHESS_ARBITER_ERROR.
void chess_arbiter_pass(const ChessArbiterCycleHooks& hooks);

// The arbiter thread's body: a pass at least once a second and at once when
// woken, until the node stops.
void run_chess_arbiter_cycle(const ChessArbiterCycleHooks& hooks);

// The cycle of `node` (its arbiter settings and wake-ups) over `bus`.
void run_chess_arbiter_cycle(Node& node, ProgramBus& bus);

// The dispatcher's bus handlers for service polls that are still empty:
// the identifier check of poll markers and the pending row a chess service
// poll becomes (`enqueue_program_request`).
void fill_program_request_handlers(DispatchHandlers& handlers, std::shared_ptr<ProgramBus> bus);

}  // namespace node
