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

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<ChessArbiterSettings> load_chess_arbiter_settings(
    const std::filesystem::path& node_dir, const std::filesystem::path& program_dir,
    const std::filesystem::path& bus_path, std::string* error) {
  auto fail = [error](std::string text) -> std::optional<ChessArbiterSettings> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  ChessArbiterSettings settings;
  const std::filesystem::path file = node_dir / kChessArbiterConfigName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return fail(std::string(kChessArbiterConfigName) + ": " + ec.message());
    return settings;
  }
  std::string read_error;
  const std::optional<std::string> text = platform::files::read_file(file.string(), &read_error);
  if (!text) return fail(std::string(kChessArbiterConfigName) + ": " + read_error);

  std::optional<std::string> program;
  std::optional<std::string> database;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_blanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    const std::string_view key =
        equals == std::string_view::npos ? line : trim_blanks(line.substr(0, equals));
    std::optional<std::string>* slot =
        key == "program" ? &program : key == "database" ? &database : nullptr;
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : trim_blanks(line.substr(equals + 1));
    if (slot == nullptr || equals == std::string_view::npos || value.empty()) {
      return fail("invalid " + std::string(kChessArbiterConfigName) + " line: " + std::string(line));
    }
    if (slot->has_value()) {
      return fail("duplicate " + std::string(kChessArbiterConfigName) + " key: " + std::string(key));
    }
    *slot = std::string(value);
  }
  settings.enabled = true;
  settings.program_path = (node_dir / program.value_or((program_dir / "kiv_chess").string())).string();
  settings.database_path = (node_dir / database.value_or("chess.sqlite")).string();
  settings.bus_path = (node_dir / bus_path).string();
  return settings;
}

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
