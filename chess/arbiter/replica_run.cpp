// The replica run.
//
// A claimed message ends in one of three ways:
//   completed  handled, a duplicate, a game already decided, or dropped as
//              invalid (run_replica_once, complete_bus_message)
//   requeued   pending again later: a decision refused for a temporary
//              reason (2 s) or an event whose journal prefix is missing (1 s)
//   claimed    a local failure; stale claim recovery at the start of a run
//              30 s later puts it back to pending
// An event is stored before its clock receipt is queued and before the
// message is completed, so a run that fails after storing finds the event
// stored next time, takes the duplicate path, sends the receipt again and
// completes the message.

#include "chess/arbiter/replica_run.h"

#include <optional>
#include <string>
#include <vector>

#include "chess/arbiter/chess_messages.h"
#include "chess/arbiter/run_internal.h"
#include "chess/model/arbiter_decision.h"
#include "chess/model/decision_exchange.h"
#include "chess/model/event_codec.h"
#include "chess/model/replica.h"

namespace chess {
namespace {

constexpr std::int64_t kDecisionRetrySeconds = 2;
constexpr std::int64_t kJournalGapRetrySeconds = 1;

// Refusals of a decision that no later attempt can mend.
bool is_final_decision_refusal(std::string_view error) {
  for (std::string_view mark :
       {"mismatch", "does not match the local contract", "unsolicited", "conflicting final"}) {
    if (error.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

class ReplicaRun {
 public:
  ReplicaRun(const RunContext& run, std::string_view local_node_id)
      : run_(run), local_node_id_(local_node_id), store_(fixed_clock(run)) {}

  int run(std::string_view chess_database_path, std::string_view bus_path) {
    if (!open_run_stores(run_, chess_database_path, bus_path, store_, bus_)) return 1;
    std::string error;
    if (!bus_.recover_stale_claims(BusDirection::node_to_program, kChessProgramId,
                                   run_.now() - kStaleClaimSeconds, &error)) {
      return failure("stale Chess claim recovery failed: " + error);
    }
    std::optional<ProgramMessage> message = bus_.claim_next_chess_message(
        BusDirection::node_to_program, kChessProgramId, kReplicaConsumerId, run_.now(), &error);
    if (!message) {
      if (!error.empty()) return failure(error);
      run_.out << "No pending Chess events\n";
      return 0;
    }
    if (message->kind == "response") {
      run_.out << "Arbiter response: " << message->payload << '\n';
      (void)bus_.complete_bus_message(message->message_id, run_.now(), &error);
      return 0;
    }
    if (starts_with(message->payload, kDecisionTag) &&
        message->payload.substr(kDecisionTag.size(), 1) == "|") {
      return handle_decision(*message);
    }
    return handle_event(*message);
  }

 private:
  int failure(std::string_view line) {
    run_.err << line << '\n';
    return 1;
  }
  // Completes the message: `success` when that works, else 1 with `prefix`
  // and the error (or the error alone without one).
  int complete(const ProgramMessage& message, int success, std::string_view prefix = {}) {
    std::string error;
    if (!bus_.complete_bus_message(message.message_id, run_.now(), &error)) {
      return failure(std::string(prefix) + error);
    }
    return success;
  }

  int handle_decision(const ProgramMessage& message) {
    std::string error;
    if (import_decision(store_, bus_, message, run_.now(), &error, local_node_id_)) {
      return complete(message, 0);
    }
    run_.err << "arbiter decision rejected: " << error << '\n';
    if (parse_decision(message.payload) && !is_final_decision_refusal(error)) {
      std::string requeue_error;
      if (!bus_.requeue_chess_message(message.message_id, run_.now() + kDecisionRetrySeconds, error,
                                      &requeue_error)) {
        return failure(requeue_error);
      }
      return 0;
    }
    (void)complete(message, 1);
    return 1;
  }

  int handle_event(const ProgramMessage& message) {
    std::string error;
    const std::optional<ArbiterDecision> decision =
        store_.load_decision_payload(message.game_id, &error);
    if (!error.empty()) return failure(error);
    // The game is over here; its arbiter may still repeat events of it.
    if (decision && message.peer_node_id == decision->contract.arbiter_node_id) {
      return complete(message, 0);
    }

    const std::optional<GameEvent> event = parse_event(message.payload, &error);
    if (!event || message.kind != "event" || message.game_id != event->action.game_id ||
        message.peer_node_id != event->arbiter_node_id) {
      run_.err << "invalid committed event: " << (error.empty() ? "envelope mismatch" : error)
               << '\n';
      (void)complete(message, 1);
      return 1;
    }
    const std::int64_t sequence = event->action.sequence;

    const std::optional<GameContract> contract = store_.load_game_contract(message.game_id, &error);
    if (!contract) {
      return failure("game contract load failed: " + (error.empty() ? "game not found" : error));
    }
    const std::vector<GameEvent> journal = store_.load_game_events(message.game_id, &error);
    if (!error.empty()) return failure("stored event load failed: " + error);

    const std::int64_t last = journal.empty() ? 0 : journal.back().action.sequence;
    if (sequence > last + 1) {
      if (!bus_.requeue_chess_message(message.message_id, run_.now() + kJournalGapRetrySeconds,
                                      "waiting for earlier committed events", &error)) {
        return failure("event gap deferral failed: " + error);
      }
      run_.out << "Chess event deferred for missing journal prefix; game=" << message.game_id
               << " sequence=" << sequence << '\n';
      return 0;
    }
    for (const GameEvent& stored : journal) {
      if (stored.action.sequence != sequence) continue;
      if (build_event(stored) != build_event(*event)) {
        return failure("conflicting committed event at stored sequence");
      }
      if (!send_clock_receipt(bus_, *contract, local_node_id_, *event, run_.now_ms, &error)) {
        return failure("clock receipt enqueue failed: " + error);
      }
      const int code = complete(message, 0, "duplicate event completion failed: ");
      if (code == 0) run_.out << "Chess event already verified; sequence=" << sequence << '\n';
      return code;
    }

    std::optional<ReplicaState> replica =
        replay_replica_events(store_, message.game_id, local_node_id_, &error);
    if (!replica) return failure("replica game restore failed: " + error);
    const ActionResult result = apply_committed_event(*replica, *event);
    if (!result.accepted) return failure("committed event verification failed: " + result.code);
    if (!store_.store_committed_event(*event, make_replica_snapshot(*replica, *event, run_.now_ms),
                                      &error)) {
      return failure("replica storage failed: " + error);
    }
    if (!send_clock_receipt(bus_, *contract, local_node_id_, *event, run_.now_ms, &error)) {
      return failure("clock receipt enqueue failed: " + error);
    }
    const int code = complete(message, 0, "replica event completion failed: ");
    if (code == 0) {
      run_.out << "Chess event verified; sequence=" << sequence
               << " action=" << action_type_name(event->action.action_type)
               << " hash=" << result.state_hash << '\n';
    }
    return code;
  }

  const RunContext& run_;
  std::string local_node_id_;
  ChessStore store_;
  ChessBusStore bus_;
};

}  // namespace

int run_replica_once(const RunContext& run, std::string_view chess_database_path,
                     std::string_view bus_path, std::string_view local_node_id) {
  ReplicaRun replica(run, local_node_id);
  return replica.run(chess_database_path, bus_path);
}

}  // namespace chess
