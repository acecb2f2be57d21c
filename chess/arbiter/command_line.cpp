// The command line of kiv_chess: the dispatch table, with a reader and a
// runner per command. The line is read whole before any job runs: a line
// whose words a reader finds unusable opens nothing, and the caller prints
// the usage text.

#include "chess/arbiter/command_line.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "chess/arbiter/arbiter_run.h"
#include "chess/arbiter/chess_messages.h"
#include "chess/arbiter/game_aborts.h"
#include "chess/arbiter/replica_run.h"
#include "chess/arbiter/run_context.h"
#include "chess/arbiter/run_internal.h"
#include "chess/model/canonical_text.h"
#include "chess/model/chess_defaults.h"

namespace chess {
namespace {

constexpr std::string_view kUsage =
    "usage: kiv_chess --version | --role player|spectator|arbiter | --init-db <chess.sqlite> | "
    "--init-bus <program_bus.sqlite>\n"
    "  --clear-live-games <chess.sqlite>\n"
    "  --abort-game <arbiter-db> <arbiter-bus> <game>\n"
    "  --clear-open-offers <chess.sqlite>\n"
    "  --create-game <db> <arbiter|white|black|spectator> <game> <white-node> <black-node> "
    "<arbiter-node> <base-ms> <increment-ms>\n"
    "  --place <db> <bus> <game> <local-node> <king|queen|rook|bishop|knight|pawn> <square> "
    "[drawoffer]\n"
    "  --move <db> <bus> <game> <local-node> <from> <to> <king|queen|rook|bishop|knight|pawn> "
    "[drawoffer]\n"
    "  --drawagree <db> <bus> <game> <local-node> | --resign <db> <bus> <game> <local-node>\n"
    "  --arbiter-once <db> <bus> | --replica-once <db> <bus> <local-node>\n"
    "  --rebroadcast <arbiter-db> <arbiter-bus> <game> <sequence> <peer-node>\n"
    "  --add-spectator <arbiter-db> <game> <spectator-node> | --show-game <db> <game>\n"
    "  --bus-send <bus> <peer> <request|response|event|ack> <game|-> <payload> | --bus-receive "
    "<bus>\n";

using Args = std::vector<std::string>;
// Checks and converts the words a job reads into `command`; false when
// they are unusable. Reads nothing but `command.args`.
using Reader = bool (*)(ChessCommand& command);
// The exit code of the job.
using Runner = std::function<int(const ChessCommand&, const RunContext&)>;

struct Command {
  std::string_view name;
  std::size_t min_count;  // arguments with the command word, without the program
  std::size_t max_count;
  Reader read;  // empty: the count is all there is to check
  Runner run;
};

int report(const RunContext& run, std::string_view prefix, std::string_view error) {
  run.err << prefix << error << '\n';
  return 1;
}

// --- Readers.

bool read_role(ChessCommand& c) {
  const std::string& role = c.args[1];
  return role == "player" || role == "spectator" || role == "arbiter";
}

bool read_rebroadcast(ChessCommand& c) {
  const std::optional<std::int64_t> sequence = parse_int64_text(c.args[4]);
  if (!sequence || *sequence < 1) return false;
  c.sequence = *sequence;
  return true;
}

bool read_bus_send(ChessCommand& c) {
  const std::string& kind = c.args[3];
  // The bus takes only these four; any other word would leave no row.
  return kind == "request" || kind == "response" || kind == "event" || kind == "ack";
}

// The optional last argument of --place and --move.
std::optional<bool> draw_offer_at(const Args& args, std::size_t index) {
  if (args.size() <= index) return false;
  if (args[index] != "drawoffer") return std::nullopt;
  return true;
}

bool read_place(ChessCommand& c) {
  const std::optional<PieceType> piece = parse_piece_name(c.args[5]);
  const std::optional<Square> square = parse_square(c.args[6]);
  const std::optional<bool> draw_offer = draw_offer_at(c.args, 7);
  if (!piece || !square || !draw_offer) return false;
  c.piece = *piece;
  c.to = *square;
  c.draw_offer = *draw_offer;
  return true;
}

bool read_move(ChessCommand& c) {
  const std::optional<Square> from = parse_square(c.args[5]);
  const std::optional<Square> to = parse_square(c.args[6]);
  const std::optional<PieceType> piece = parse_piece_name(c.args[7]);
  const std::optional<bool> draw_offer = draw_offer_at(c.args, 8);
  if (!from || !to || !piece || !draw_offer) return false;
  c.from = *from;
  c.to = *to;
  c.piece = *piece;
  c.draw_offer = *draw_offer;
  return true;
}

bool read_create_game(ChessCommand& c) {
  const std::optional<GameRole> role = parse_role(c.args[2]);
  const std::optional<std::int64_t> base_ms = parse_int64_text(c.args[7]);
  const std::optional<std::int64_t> increment_ms = parse_int64_text(c.args[8]);
  if (!role || !base_ms || !increment_ms) return false;
  c.role = *role;
  c.base_ms = *base_ms;
  c.increment_ms = *increment_ms;
  return true;
}

// --- Runners, on a command line already read.

int show_version(const ChessCommand&, const RunContext& run) {
  run.out << kChessVersionLine << '\n';
  return 0;
}

int show_role(const ChessCommand& c, const RunContext& run) {
  run.out << "Kiv Chess core ready; role=" << c.args[1] << '\n';
  return 0;
}

int init_db(const ChessCommand& c, const RunContext& run) {
  const Args& args = c.args;
  ChessStore store(fixed_clock(run));
  std::string error;
  if (!store.open_chess_database(args[1], &error)) {
    return report(run, "chess database initialization failed: ", error);
  }
  run.out << "Chess database ready; schema=" << store.read_user_version() << " path=" << args[1]
          << '\n';
  return 0;
}

int init_bus(const ChessCommand& c, const RunContext& run) {
  const Args& args = c.args;
  ChessBusStore bus;
  std::string error;
  if (!bus.open_bus_database(args[1], &error)) {
    return report(run, "program bus initialization failed: ", error);
  }
  run.out << "Program bus database ready; path=" << args[1] << '\n';
  return 0;
}

int compact_bus(const ChessCommand& c, const RunContext& run) {
  ChessBusStore bus;
  std::string error;
  if (!bus.open_bus_database(c.args[1], &error) || !bus.compact_bus(&error)) {
    return report(run, "", error);
  }
  run.out << "Program bus compacted; run this command only with the Node and GUI stopped.\n";
  return 0;
}

// --clear-live-games and --clear-open-offers: one clean-up of the store
// that counts what it removed.
using StoreCleanup = bool (ChessStore::*)(std::int64_t*, std::string*);

Runner clear_rows(StoreCleanup cleanup, std::string_view failure, std::string_view success) {
  return [=](const ChessCommand& c, const RunContext& run) {
    const Args& args = c.args;
    ChessStore store(fixed_clock(run));
    std::string error;
    std::int64_t count = 0;
    if (!store.open_chess_database(args[1], &error) || !(store.*cleanup)(&count, &error)) {
      return report(run, failure, error);
    }
    run.out << success << count << " path=" << args[1] << '\n';
    return 0;
  };
}

int bus_receive(const ChessCommand& c, const RunContext& run) {
  ChessBusStore bus;
  std::string error;
  if (!bus.open_bus_database(c.args[1], &error)) return report(run, "", error);
  // Only rows of the chess program are ever claimed here.
  const std::optional<ProgramMessage> message =
      bus.claim_bus_message(BusDirection::node_to_program, kCliConsumerId, run.now(), &error);
  if (!message) {
    if (!error.empty()) return report(run, "", error);
    run.out << "No pending Chess messages\n";
    return 0;
  }
  run.out << "Chess message received\n"
          << "id=" << message->message_id << '\n'
          << "kind=" << message->kind << '\n'
          << "peer=" << message->peer_node_id << '\n'
          << "game_id=" << message->game_id << '\n'
          << "payload=" << message->payload << '\n';
  if (!bus.complete_bus_message(message->message_id, run.now(), &error)) {
    return report(run, "", error);
  }
  return 0;
}

int arbiter_once(const ChessCommand& c, const RunContext& run) {
  try {
    return run_arbiter_once(run, c.args[1], c.args[2], system_now_ms);
  } catch (const std::exception& e) {
    return report(run, "arbiter: ", e.what());
  }
}

int show_game(const ChessCommand& c, const RunContext& run) {
  const Args& args = c.args;
  const std::string& game_id = args[2];
  ChessStore store(fixed_clock(run));
  std::string error;
  if (!store.open_chess_database(args[1], &error)) return report(run, "", error);
  const std::optional<ArbiterDecision> decision = store.load_decision_payload(game_id, &error);
  if (!error.empty()) return report(run, "", error);
  if (decision) {
    const GameSnapshot& final_snapshot = decision->final_snapshot;
    run.out << "game=" << game_id << " phase=finished result=" << final_snapshot.result
            << " reason=" << final_snapshot.termination_reason << '\n'
            << final_snapshot.position_text << '\n';
    return 0;
  }
  const std::optional<GameState> game = replay_stored_events(store, game_id, &error);
  if (!game) return report(run, "", error);
  const std::string& result = game_result(*game);
  run.out << "game=" << game_id << " phase=" << phase_name(game_phase(*game))
          << " event_sequence=" << game_event_sequence(*game)
          << " board_ply=" << game_board_ply(*game)
          << " next=" << colour_name(game_side_to_move(*game))
          << " result=" << (result.empty() ? "-" : result) << " hash=" << game_state_hash(*game)
          << '\n'
          << format_game_record(*game, game_move_history(*game));
  return 0;
}

int abort_game_command(const ChessCommand& c, const RunContext& run) {
  try {
    return abort_game(run, c.args[1], c.args[2], c.args[3]);
  } catch (const std::exception& e) {
    return report(run, "abort: ", e.what());
  }
}

int replica_once(const ChessCommand& c, const RunContext& run) {
  return run_replica_once(run, c.args[1], c.args[2], c.args[3]);
}

int add_spectator(const ChessCommand& c, const RunContext& run) {
  const Args& args = c.args;
  ChessStore store(fixed_clock(run));
  std::string error;
  if (!store.open_chess_database(args[1], &error) ||
      !store.register_spectator(args[2], args[3], run.now(), &error)) {
    return report(run, "spectator registration failed: ", error);
  }
  run.out << "Spectator registered; game=" << args[2] << " node=" << args[3] << '\n';
  return 0;
}

Runner end_action(ActionType type) {
  return [type](const ChessCommand& c, const RunContext& run) {
    const Args& args = c.args;
    const bool queued = submit_player_action(run, args[1], args[2], args[3], args[4], type,
                                             PieceType::pawn, Square{}, Square{}, false);
    return queued ? 0 : 1;
  };
}

int rebroadcast(const ChessCommand& c, const RunContext& run) {
  const Args& args = c.args;
  return rebroadcast_event(run, args[1], args[2], args[3], c.sequence, args[5]);
}

int bus_send(const ChessCommand& c, const RunContext& run) {
  const Args& args = c.args;
  ChessBusStore bus;
  std::string error;
  if (!bus.open_bus_database(args[1], &error)) return report(run, "", error);
  const std::string& payload = args[5];
  const std::string game_id = args[4] == "-" ? std::string() : args[4];
  const ProgramMessage message = make_outgoing_chess_message(
      make_message_id("chess", payload), args[3], args[2], game_id, payload, run.now());
  if (!bus.enqueue_bus_message(message, &error)) return report(run, "", error);
  run.out << "Chess message queued; id=" << message.message_id << '\n';
  return 0;
}

int place(const ChessCommand& c, const RunContext& run) {
  const Args& args = c.args;
  const bool queued =
      submit_player_action(run, args[1], args[2], args[3], args[4], ActionType::placement, c.piece,
                           Square{}, c.to, c.draw_offer);
  return queued ? 0 : 1;
}

int move(const ChessCommand& c, const RunContext& run) {
  const Args& args = c.args;
  const bool queued = submit_player_action(run, args[1], args[2], args[3], args[4],
                                           ActionType::move, c.piece, c.from, c.to, c.draw_offer);
  return queued ? 0 : 1;
}

int create_game(const ChessCommand& c, const RunContext& run) {
  const Args& args = c.args;
  GameContract contract;
  contract.game_id = args[3];
  contract.white_node_id = args[4];
  contract.black_node_id = args[5];
  contract.arbiter_node_id = args[6];
  contract.initial_time_ms = c.base_ms;
  contract.increment_ms = c.increment_ms;

  ChessStore store(fixed_clock(run));
  std::string error;
  if (!store.open_chess_database(args[1], &error) || !store.create_game(contract, c.role, &error)) {
    return report(run, "game creation failed: ", error);
  }
  run.out << "Chess game ready; game=" << contract.game_id << " role=" << role_name(c.role)
          << " contract=" << contract_hash(contract) << '\n';
  return 0;
}

const std::array<Command, 20>& commands() {
  static const std::array<Command, 20> table = {{
      {"--version", 1, 1, nullptr, show_version},
      {"--role", 2, 2, read_role, show_role},
      {"--init-db", 2, 2, nullptr, init_db},
      {"--init-bus", 2, 2, nullptr, init_bus},
      {"--compact-bus", 2, 2, nullptr, compact_bus},
      {"--clear-live-games", 2, 2, nullptr,
       clear_rows(&ChessStore::clear_live_games,
                  "live game cleanup failed: ", "Live Chess games removed; count=")},
      {"--clear-open-offers", 2, 2, nullptr,
       clear_rows(&ChessStore::clear_open_offers,
                  "open offer cleanup failed: ", "Open Chess offers removed; count=")},
      {"--bus-receive", 2, 2, nullptr, bus_receive},
      {"--arbiter-once", 3, 3, nullptr, arbiter_once},
      {"--show-game", 3, 3, nullptr, show_game},
      {"--abort-game", 4, 4, nullptr, abort_game_command},
      {"--replica-once", 4, 4, nullptr, replica_once},
      {"--add-spectator", 4, 4, nullptr, add_spectator},
      {"--drawagree", 5, 5, nullptr, end_action(ActionType::drawagree)},
      {"--resign", 5, 5, nullptr, end_action(ActionType::resign)},
      {"--rebroadcast", 6, 6, read_rebroadcast, rebroadcast},
      {"--bus-send", 6, 6, read_bus_send, bus_send},
      {"--place", 7, 8, read_place, place},
      {"--move", 8, 9, read_move, move},
      {"--create-game", 9, 9, read_create_game, create_game},
  }};
  return table;
}

// The row of the command word with a count it takes; null for none.
const Command* find_command(const Args& args) {
  if (args.empty()) return nullptr;
  for (const Command& command : commands()) {
    if (args[0] == command.name && args.size() >= command.min_count &&
        args.size() <= command.max_count) {
      return &command;
    }
  }
  return nullptr;
}

// `args` read by the reader of `command` (null: none found); no value when
// there is no command or its words are unusable.
std::optional<ChessCommand> read_with(const Command* command, const Args& args) {
  if (command == nullptr) return std::nullopt;
  ChessCommand read;
  read.args = args;
  if (command->read != nullptr && !command->read(read)) return std::nullopt;
  return read;
}

}  // namespace

std::string_view chess_usage_text() { return kUsage; }

std::optional<ChessCommand> read_chess_command_line(const std::vector<std::string>& args) {
  return read_with(find_command(args), args);
}

int run_chess_command_line(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) {
  const RunContext run{out, err, system_now_ms()};
  const Command* row = find_command(args);
  const std::optional<ChessCommand> command = read_with(row, args);
  if (!command) {
    err << kUsage;
    return 2;
  }
  try {
    return row->run(*command, run);
  } catch (const std::exception& e) {
    // Stored data that cannot be read ends the job as a failure.
    return report(run, "", e.what());
  }
}

}  // namespace chess
