#pragma once
// The chess currency exchange: a chess exchanger (a node with
// exchanger.conf, usually the chess arbiter) exchanges its own units
// against each player's units at terms that follow the player's rating.
//
// Player                                  Arbiter
//   EXCHANGE_QUOTE_REQUEST  ------------>  terms now; the Exchange rate of
//                                          the player's units kept in step
//   chess_exchange_quotes   <------------  EXCHANGE_QUOTE
//   AUTOMATION_START        ------------>  register_chess_exchange stores
//                                          the policy, the scenario is
//                                          registered (external_automation.h)
//   chess_exchange_acks     <------------  EXCHANGE_START_ACK
// then the payment and the payout run as external automation.
//
// A buy pays the player P own minor units for I of the player's (incoming
// issuer the player, payout issuer this node, rate P/I); a sell pays O of
// the player's units for M own ones (incoming issuer this node, payout
// issuer the player, rate O/M); the recipient is the player, the incoming
// range exactly I or M.
//
// The engine's thread. Refusals throw std::runtime_error; database
// failures `SqliteError`.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;

// Arbiter side. Answers the sender with its terms (or zeros, enabled "0"
// and the refusal as reason) and sets or disables the Exchange rate of its
// units. Throws only when the rate cannot be disabled or the answer sent.
void handle_exchange_quote_request(VedevezEngine& engine, const Container& container,
                                   const std::string& sender);

// Player side: stores the arbiter's newest quote. Throws "missing field: "
// or "invalid number: " + name, or "invalid exchange quote", with nothing
// stored.
void handle_exchange_quote(VedevezEngine& engine, const Container& container,
                           const std::string& sender);

// Player side: records the arbiter's acknowledgement of a scenario key
// once. Throws "invalid exchange acknowledgement".
void handle_exchange_start_ack(VedevezEngine& engine, const Container& container,
                               const std::string& sender);

// True on a chess exchanger for a scenario of a chess exchange's shape:
// recipient the partner, and the issuers the partner and this node.
bool is_chess_exchange_shape(VedevezEngine& engine, std::string_view partner,
                             std::string_view incoming_issuer, std::string_view payout_issuer,
                             std::string_view recipient);

// For a scenario of a chess exchange's shape: checks it against the
// partner's current terms and stores its policy (budget P or O); any
// other scenario is left alone. Throws "another exchange is waiting for
// payment", the terms' refusals, "invalid chess exchange terms", "chess
// exchange terms changed; request a new quote", "exchange amount
// overflow" or "arbiter has insufficient player currency".
void register_chess_exchange(VedevezEngine& engine, std::string_view partner,
                             std::string_view incoming_issuer, std::string_view payout_issuer,
                             std::string_view recipient, std::int64_t rate_numerator,
                             std::int64_t rate_denominator, std::int64_t minimum_incoming_minor,
                             std::int64_t maximum_incoming_minor);

// Sends EXCHANGE_START_ACK with `key` to the partner.
void send_exchange_start_ack(VedevezEngine& engine, std::string_view partner,
                             std::string_view key);

}  // namespace vedevez
