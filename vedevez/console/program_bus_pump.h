#pragma once
// Finance containers that travel as program-bus rows instead of mail: the
// pump that claims, handles and settles the node_to_program rows of
// "org.kivnodes.vedevez", the periodic finance pumps that run before it,
// and the relay that carries program_to_node rows between two node
// directories of one machine as their nodes would.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

class VedevezEngine;

// The consumer name written into claimed rows.
inline constexpr std::string_view kBusConsumer = "kiv_vedevez";
// Finance rows one tick handles at most. Whichever finance program runs
// claims the directory's finance rows on its tick (serve, the interactive
// console's mail worker, the window; the one-shot pump command with a
// limit of its own); the bus gives each row to one claimer, and no other
// program claims rows of "org.kivnodes.vedevez".
inline constexpr int kBusRowsPerTick = 100;

struct ClaimedBusMessage {
  std::string message_id;
  std::string peer_node_id;  // the node the row came from
  std::string payload;       // the container text
};

// The finance pumps every front end runs once a tick, in their fixed order.
void run_periodic_pumps(VedevezEngine& engine);

// Runs the periodic pumps, then handles up to `limit` pending finance rows
// one at a time, payment authorizations first, then oldest first. A row
// whose container must wait goes back to pending and is passed over for
// the rest of this call, so later rows still run. Returns the rows
// processed or failed. Throws `SqliteError` when a claim, settle or
// requeue fails (the row then stays as it was).
int pump_program_bus(VedevezEngine& engine, int limit);

// Claims the first pending finance row not named in `passed_over`, in one
// immediate transaction. Throws `SqliteError` after rolling back.
std::optional<ClaimedBusMessage> claim_vedevez_message(
    VedevezEngine& engine, const std::vector<std::string>& passed_over = {});
// A claimed row back to pending, with `reason` as its last error.
void requeue_bus_message(VedevezEngine& engine, std::string_view message_id,
                         std::string_view reason);
// Settles a claimed row: completed when `is_completed`, else failed with
// `error`. Rows no longer claimed stay as they are.
void fail_bus_message(VedevezEngine& engine, std::string_view message_id, bool is_completed,
                      std::string_view error);

// Copies every pending program_to_node row of FROM addressed to TO's node
// id into TO's bus as a pending node_to_program row from FROM's node id
// (a copy TO already has is kept), and completes it in FROM. Returns the
// rows handled. Throws the credential readers' texts or `SqliteError`.
int relay_program_bus(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vedevez
