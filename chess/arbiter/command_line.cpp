// The command line of kiv_chess: the dispatch table and one handler per
// command. A handler that finds its arguments unusable returns no value
// before it opens anything, and the caller prints the usage text.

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
// The exit code, or no value when the arguments are not recognised.
using Handler = std::function<std::optional<int>(const Args&, const RunContext&)>;

struct Command {
  std::string_view name;
  std::size_t min_count;  // arguments with the command word, without the program
  std::size_t max_count;
  Handler handler;
};

int report(const RunContext& run, std::string_view prefix, std::string_view error) {
  run.err << prefix << error << '\n';
  return 1;
}

std::optional<int> show_version(const Args&, const RunContext& run) {
  run.out << kChessVersionLine << '\n';
  return 0;
}

std::optional<int> show_role(const Args& args, const RunContext& run) {
  const std::string& role = args[1];
  if (role != "player" && role != "spectator" && role != "arbiter") return std::nullopt;
  run.out << "Kiv Chess core ready; role=" << role << '\n';
  return 0;
}

std::optional<int> init_db(const Args& args, const RunContext& run) {
  ChessStore store(fixed_clock(run));
  std::string error;
  if (!store.open_chess_database(args[1], &error)) {
    return report(run, "chess database initialization failed: ", error);
  }
  run.out << "Chess database ready; schema=" << store.read_user_version() << " path=" << args[1]
          << '\n';
  return 0;
}

std::optional<int> init_bus(const Args& args, const RunContext& run) {
  ChessBusStore bus;
  std::string error;
  if (!bus.open_bus_database(args[1], &error)) {
    return report(run, "program bus initialization failed: ", error);
  }
  run.out << "Program bus database ready; path=" << args[1] << '\n';
  return 0;
}

std::optional<int> compact_bus(const Args& args, const RunContext& run) {
  ChessBusStore bus;
  std::string error;
  if (!bus.open_bus_database(args[1], &error) || !bus.compact_bus(&error)) {
    return report(run, "", error);
  }
  run.out << "Program bus compacted; run this command only with the Node and GUI stopped.\n";
  return 0;
}

// --clear-live-games and --clear-open-offers: one clean-up of the store
// that counts what it removed.
using StoreCleanup = bool (ChessStore::*)(std::int64_t*, std::string*);

Handler clear_rows(StoreCleanup cleanup, std::string_view failure, std::string_view success) {
  return [=](const Args& args, const RunContext& run) -> std::optional<int> {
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

std::optional<int> bus_receive(const Args& args, const RunContext& run) {
  ChessBusStore bus;
  std::string error;
  if (!bus.open_bus_database(args[1], &error)) return report(run, "", error);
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

std::optional<int> arbiter_once(const Args& args, const RunContext& run) {
  try {
    return run_arbiter_once(run, args[1], args[2], system_now_ms);
  } catch (const std::exception& e) {
    return report(run, "arbiter: ", e.what());
  }
}

std::optional<int> show_game(const Args& args, const RunContext& run) {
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

std::optional<int> abort_game_command(const Args& args, const RunContext& run) {
  try {
    return abort_game(run, args[1], args[2], args[3]);
  } catch (const std::exception& e) {
    return report(run, "abort: ", e.what());
  }
}

std::optional<int> replica_once(const Args& args, const RunContext& run) {
  return run_replica_once(run, args[1], args[2], args[3]);
}

std::optional<int> add_spectator(const Args& args, const RunContext& run) {
  ChessStore store(fixed_clock(run));
  std::string error;
  if (!store.open_chess_database(args[1], &error) ||
      !store.register_spectator(args[2], args[3], run.now(), &error)) {
    return report(run, "spectator registration failed: ", error);
  }
  run.out << "Spectator registered; game=" << args[2] << " node=" << args[3] << '\n';
  return 0;
}

Handler end_action(ActionType type) {
  return [type](const Args& args, const RunContext& run) -> std::optional<int> {
    const bool queued = submit_player_action(run, args[1], args[2], args[3], args[4], type,
                                             PieceType::pawn, Square{}, Square{}, false);
    return queued ? 0 : 1;
  };
}

std::optional<int> rebroadcast(const Args& args, const RunContext& run) {
  const std::optional<std::int64_t> sequence = parse_int64_text(args[4]);
  if (!sequence || *sequence < 1) return std::nullopt;
  return rebroadcast_event(run, args[1], args[2], args[3], *sequence, args[5]);
}

std::optional<int> bus_send(const Args& args, const RunContext& run) {
  const std::string& kind = args[3];
  // The bus takes only these four; any other word would leave no row.
  if (kind != "request" && kind != "response" && kind != "event" && kind != "ack") {
    return std::nullopt;
  }
  ChessBusStore bus;
  std::string error;
  if (!bus.open_bus_database(args[1], &error)) return report(run, "", error);
  const std::string& payload = args[5];
  const std::string game_id = args[4] == "-" ? std::string() : args[4];
  const ProgramMessage message = make_outgoing_chess_message(
      make_message_id("chess", payload), kind, args[2], game_id, payload, run.now());
  if (!bus.enqueue_bus_message(message, &error)) return report(run, "", error);
  run.out << "Chess message queued; id=" << message.message_id << '\n';
  return 0;
}

// The optional last argument of --place and --move.
std::optional<bool> draw_offer_at(const Args& args, std::size_t index) {
  if (args.size() <= index) return false;
  if (args[index] != "drawoffer") return std::nullopt;
  return true;
}

std::optional<int> place(const Args& args, const RunContext& run) {
  const std::optional<PieceType> piece = parse_piece_name(args[5]);
  const std::optional<Square> square = parse_square(args[6]);
  const std::optional<bool> draw_offer = draw_offer_at(args, 7);
  if (!piece || !square || !draw_offer) return std::nullopt;
  const bool queued =
      submit_player_action(run, args[1], args[2], args[3], args[4], ActionType::placement, *piece,
                           Square{}, *square, *draw_offer);
  return queued ? 0 : 1;
}

std::optional<int> move(const Args& args, const RunContext& run) {
  const std::optional<Square> from = parse_square(args[5]);
  const std::optional<Square> to = parse_square(args[6]);
  const std::optional<PieceType> piece = parse_piece_name(args[7]);
  const std::optional<bool> draw_offer = draw_offer_at(args, 8);
  if (!from || !to || !piece || !draw_offer) return std::nullopt;
  const bool queued = submit_player_action(run, args[1], args[2], args[3], args[4],
                                           ActionType::move, *piece, *from, *to, *draw_offer);
  return queued ? 0 : 1;
}

std::optional<int> create_game(const Args& args, const RunContext& run) {
  const std::optional<GameRole> role = parse_role(args[2]);
  const std::optional<std::int64_t> base_ms = parse_int64_text(args[7]);
  const std::optional<std::int64_t> increment_ms = parse_int64_text(args[8]);
  if (!role || !base_ms || !increment_ms) return std::nullopt;
  GameContract contract;
  contract.game_id = args[3];
  contract.white_node_id = args[4];
  contract.black_node_id = args[5];
  contract.arbiter_node_id = args[6];
  contract.initial_time_ms = *base_ms;
  contract.increment_ms = *increment_ms;

  ChessStore store(fixed_clock(run));
  std::string error;
  if (!store.open_chess_database(args[1], &error) || !store.create_game(contract, *role, &error)) {
    return report(run, "game creation failed: ", error);
  }
  run.out << "Chess game ready; game=" << contract.game_id << " role=" << role_name(*role)
          << " contract=" << contract_hash(contract) << '\n';
  return 0;
}

const std::array<Command, 20>& commands() {
  static const std::array<Command, 20> table = {{
      {"--version", 1, 1, show_version},
      {"--role", 2, 2, show_role},
      {"--init-db", 2, 2, init_db},
      {"--init-bus", 2, 2, init_bus},
      {"--compact-bus", 2, 2, compact_bus},
      {"--clear-live-games", 2, 2,
       clear_rows(&ChessStore::clear_live_games,
                  "live game cleanup failed: ", "Live Chess games removed; count=")},
      {"--clear-open-offers", 2, 2,
       clear_rows(&ChessStore::clear_open_offers,
                  "open offer cleanup failed: ", "Open Chess offers removed; count=")},
      {"--bus-receive", 2, 2, bus_receive},
      {"--arbiter-once", 3, 3, arbiter_once},
      {"--show-game", 3, 3, show_game},
      {"--abort-game", 4, 4, abort_game_command},
      {"--replica-once", 4, 4, replica_once},
      {"--add-spectator", 4, 4, add_spectator},
      {"--drawagree", 5, 5, end_action(ActionType::drawagree)},
      {"--resign", 5, 5, end_action(ActionType::resign)},
      {"--rebroadcast", 6, 6, rebroadcast},
      {"--bus-send", 6, 6, bus_send},
      {"--place", 7, 8, place},
      {"--move", 8, 9, move},
      {"--create-game", 9, 9, create_game},
  }};
  return table;
}

}  // namespace

std::string_view chess_usage_text() { return kUsage; }

int run_chess_command_line(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) {
  const RunContext run{out, err, system_now_ms()};
  for (const Command& command : commands()) {
    if (args.empty() || args[0] != command.name || args.size() < command.min_count ||
        args.size() > command.max_count) {
      continue;
    }
    std::optional<int> code;
    try {
      code = command.handler(args, run);
    } catch (const std::exception& e) {
      // Stored data that cannot be read ends the job as a failure.
      return report(run, "", e.what());
    }
    if (code) return *code;
    break;
  }
  err << kUsage;
  return 2;
}

}  // namespace chess
