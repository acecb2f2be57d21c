#pragma once
// "KIV-PROGRAM/1": a bus message carried between nodes in a DATA/CHAT packet.
//
//   KIV-PROGRAM/1 LF
//   message_id=... LF  program_id=... LF  command=... LF  kind=... LF
//   correlation_id=... LF  game_id=... LF  payload_size=<decimal> LF
//   LF
//   <payload_size bytes, unchanged, to the end>
//
// Readers accept the fields in any order, ignore unknown names, refuse a
// header whose blank line starts after byte 4096 and a payload above 4 MiB.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "node/services/program_bus.h"

namespace node {

inline constexpr std::string_view kProgramMessageTag = "KIV-PROGRAM/1";
inline constexpr std::size_t kMaxProgramHeaderStart = 4096;
inline constexpr std::uint64_t kMaxProgramPayloadBytes = 4194304;

// True when `text` begins with the tag and LF (else a CHAT payload is a chat text).
bool is_program_message_text(std::string_view text);

// The text of `message`, or empty when it fails `is_valid_program_message`
// or its payload is longer than a reader takes (4 MiB).
std::string format_program_message(const ProgramMessage& message);

// Never throws. Nothing, without an error text, when `text` is not a program
// message at all; nothing with one of the "...Programs..." error texts when it
// is one but broken.
std::optional<ProgramMessage> parse_program_message(std::string_view text,
                                                    std::string* error = nullptr);

// A program message of "org.kivnodes.chess" with command "chess".
bool is_chess_program_message(std::string_view payload);
// The coalescing key of a chess list refresh (a DATA/CHAT chess request
// whose payload begins with "VOZUZARU-OFFER-LIST/1|" or
// "VOZUZARU-LIVE-GAMES/1|"): its to, LF and the message payload. Empty for
// every other packet.
std::string chess_refresh_key(const Packet& packet);

// What sending needs of the node core and the routes layer, filled in by the
// node at start-up.
struct ProgramSendHooks {
  EventSink log_event;
  // A fresh packet id for the DATA/CHAT packet.
  std::function<std::string()> new_packet_id;
  // Queues the DATA/CHAT packet (version 2, ttl 5, hops 0, priority, not
  // forced weak) with `text` for `peer` as a durable transaction.
  std::function<bool(std::string_view packet_id, std::string_view peer, std::string_view text)>
      queue_chat_packet;
  // The service tracker: note an outstanding request for a capability, and
  // the contact with the peer.
  std::function<void(std::string_view peer, std::string_view capability,
                     std::string_view program_id)>
      add_peer_capability;
  std::function<void(std::string_view peer)> ensure_peer_capabilities;
  // May be null; consulted for the capability a peer serves.
  ProgramBus* bus = nullptr;
};

// Queues `text` (from `format_program_message`) for `peer`. False, with
// nothing logged, for an invalid peer or an empty text; false after
// PROGRAM_TX when the packet could not be queued (the caller fails the row).
[[nodiscard]] bool send_program_message(const ProgramSendHooks& hooks, std::string_view peer,
                                        std::string_view text, std::string_view message_id,
                                        std::string_view command);

// Handles a CHAT payload that `is_program_message_text` from `sender`: stores
// it as a pending node_to_program row and logs PROGRAM_RX (or the reason it
// did not). Calls `wake_chess_arbiter` (may be empty) after a chess request
// was stored. True only when the message is stored, i.e. when the packet
// must be acknowledged.
[[nodiscard]] bool receive_program_message(ProgramBus& bus, std::string_view sender,
                                           std::string_view payload, std::int64_t now,
                                           const EventSink& log_event,
                                           const std::function<void()>& wake_chess_arbiter);

}  // namespace node
