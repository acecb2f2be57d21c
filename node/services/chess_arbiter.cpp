// The chess arbiter cycle and one run of kiv_chess.

#include "node/services/chess_arbiter.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/core/node.h"
#include "node/services/program_bus.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"

namespace node {
namespace {

constexpr std::chrono::milliseconds kPassInterval{1000};

// The system's reason in a spawn error ("spawn <path>: <reason>").
std::string spawn_reason(const std::string& error, const std::string& program) {
  const std::string prefix = "spawn " + program + ": ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

}  // namespace

bool run_chess_arbiter_once(const std::string& program, const std::string& database,
                            const std::string& bus, int* exit_code, std::string* error) {
  if (exit_code != nullptr) *exit_code = -1;
  if (error != nullptr) error->clear();
  if (program.empty() || !platform::files::is_regular_file(program)) {
    if (error != nullptr) *error = "Chess program not found: " + program;
    return false;
  }
  platform::proc::SpawnOptions options;
  // An argument vector: nothing needs quoting.
  options.argv = {program, "--arbiter-once", database, bus};
  std::string spawn_error;
  std::optional<platform::proc::ChildProcess> child =
      platform::proc::ChildProcess::spawn(options, &spawn_error);
  if (!child) {
    if (error != nullptr) *error = "cannot start Chess arbiter: " + spawn_reason(spawn_error, program);
    return false;
  }
  const std::optional<int> code = child->wait();
  const int result = code.value_or(-1);
  if (exit_code != nullptr) *exit_code = result;
  return result == 0;
}

void chess_arbiter_pass(const ChessArbiterCycleHooks& hooks) {
  while (hooks.is_running()) {
    std::string error;
    const std::int32_t pending = hooks.count_pending_requests(&error);
    if (!error.empty()) {
      hooks.log_event("CHESS_ARBITER_ERROR", error);
      return;
    }
    int exit_code = -1;
    if (!hooks.run_once(&exit_code, &error)) {
      hooks.log_event("CHESS_ARBITER_ERROR", error);
      return;
    }
    if (pending <= 0) return;
    hooks.log_event("CHESS_ARBITER_CYCLE", "pending_before=" + std::to_string(pending));
  }
}

void run_chess_arbiter_cycle(const ChessArbiterCycleHooks& hooks) {
  while (hooks.wait_for_wake(kPassInterval)) chess_arbiter_pass(hooks);
}

void run_chess_arbiter_cycle(Node& node, ProgramBus& bus) {
  const ChessArbiterSettings& settings = node.chess_arbiter_settings();
  ChessArbiterCycleHooks hooks;
  hooks.log_event = node.event_sink();
  hooks.is_running = [&node] { return node.is_running(); };
  hooks.wait_for_wake = [&node](std::chrono::milliseconds timeout) {
    return node.wait_for_arbiter_wake(timeout);
  };
  hooks.count_pending_requests = [&bus](std::string* error) {
    return bus.count_pending_program_messages("chess", "request", error);
  };
  hooks.run_once = [&settings](int* exit_code, std::string* error) {
    return run_chess_arbiter_once(settings.program_path, settings.database_path, settings.bus_path,
                                  exit_code, error);
  };
  run_chess_arbiter_cycle(hooks);
}

void fill_program_request_handlers(DispatchHandlers& handlers, std::shared_ptr<ProgramBus> bus) {
  if (!handlers.is_bus_identifier) handlers.is_bus_identifier = is_bus_identifier;
  if (!handlers.enqueue_program_request) {
    handlers.enqueue_program_request = [bus](const ProgramRequest& request, std::string_view from,
                                             std::int64_t now) {
      ProgramMessage message;
      message.message_id = request.message_id;
      message.program_id = request.program_id;
      message.command = request.command;
      message.kind = request.kind;
      message.payload = request.payload;
      return bus->enqueue_program_message(message, from, now);
    };
  }
}

}  // namespace node
