#pragma once
// The chess arbiter cycle: while the arbiter switch is on, the node runs
// kiv_chess --arbiter-once about once a second, at once when a chess
// request arrives, and again while chess requests wait on the program bus.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/activity_log.h"
#include "node/core/node.h"
#include "node/core/packet_dispatcher.h"

namespace node {

class ProgramBus;

// The file in the node directory that makes the node a chess arbiter.
inline constexpr char kChessArbiterConfigName[] = "chess_arbiter.conf";

// The arbiter settings of `node_dir`: off without chess_arbiter.conf; with
// it on, kiv_chess from `program_dir`, the arbiter's database chess.sqlite
// in the node directory and `bus_path` as the bus. Lines of the file (LF or
// CR LF, blanks around trimmed, empty lines and "#" comments skipped):
// "program=<path>" and "database=<path>", each at most once; relative
// paths lie in the node directory. nullopt with `error` for any other line
// ("invalid chess_arbiter.conf line: <line>"), a repeated key ("duplicate
// chess_arbiter.conf key: <key>"), an empty path or an unreadable file.
std::optional<ChessArbiterSettings> load_chess_arbiter_settings(
    const std::filesystem::path& node_dir, const std::filesystem::path& program_dir,
    const std::filesystem::path& bus_path, std::string* error);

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
