#pragma once
// Chess message families carried with the events and proposals: game
// offers and offer lists, contracts, player profiles and clock receipts.
// Each is one line of "|" fields opening with a tag that names the family
// and its version. Builders write the fields unchanged and never fail;
// parsers check the field count for the tag, then the tag, then every
// field, and on failure give no value and one English message in *error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chess/model/game_records.h"

namespace chess {

inline constexpr std::string_view kOfferTag1 = "VOZUZARU-OFFER/1";
inline constexpr std::string_view kOfferTag2 = "VOZUZARU-OFFER/2";
inline constexpr std::string_view kOfferListTag = "VOZUZARU-OFFERS/2";
inline constexpr std::string_view kContractTag1 = "VOZUZARU-CONTRACT/1";
inline constexpr std::string_view kContractTag2 = "VOZUZARU-CONTRACT/2";
inline constexpr std::string_view kContractTag3 = "VOZUZARU-CONTRACT/3";
inline constexpr std::string_view kProfileTag = "VOZUZARU-PROFILE/1";
inline constexpr std::string_view kPublicProfileTag = "VOZUZARU-PUBLIC-PROFILE/1";
inline constexpr std::string_view kClockReceiptTag = "VOZUZARU-CLOCK-ACK/1";

// A player's profile.
struct PlayerProfile {
  std::string player_id;
  std::string source_node_id;
  std::string display_name;  // the player's login
  std::string country;
  std::string city;
  std::string about;
  std::string fide_id;
  // Private fields: left out of the public form.
  std::string email;
  std::string full_name;
  std::string address;
  std::string phone;
  std::string fax;
  std::string fide_rating;
  double rating = 1450.0;  // the qrb rating value
  std::int64_t profile_revision = 1;
  std::string profile_hash;
  std::string profile_signature;
  std::int64_t updated_at = 0;  // Unix seconds
  bool public_only = false;
};

// A player's acknowledgement of a committed event.
struct ClockReceipt {
  std::string game_id;
  std::int64_t sequence = 0;  // the acknowledged event's sequence
  std::string state_hash;     // the state hash after that event
  std::string player_node_id;
};

// "VOZUZARU-OFFER/2".
std::string build_offer_message(const GameOffer& offer);
// Reads "/1" and "/2"; messages "invalid offer format", "invalid offer
// fields". The read offer always has time control "fischer", clock start
// "after_each_players_first_move", spectators "public" and status "open".
std::optional<GameOffer> parse_offer_message(std::string_view text, std::string* error = nullptr);
// "VOZUZARU-OFFERS/2" and a line feed, then each offer's message and a
// line feed.
std::string build_offer_list(const std::vector<GameOffer>& offers);

// "VOZUZARU-CONTRACT/3" for a paid game, else "/2". `origin` names where
// the game comes from (an offer id, "spectator", "archive", "-").
std::string build_contract_message(const GameContract& contract, std::string_view origin);
// Reads "/1", "/2" and "/3"; messages "invalid game contract message",
// "invalid settlement terms", "invalid contract numeric field" and
// "invalid game contract: " with the contract check's code. *origin may be
// set even when the contract is then refused.
std::optional<GameContract> parse_contract_message(std::string_view text,
                                                   std::string* origin = nullptr,
                                                   std::string* error = nullptr);

// "VOZUZARU-PROFILE/1", every field.
std::string build_profile_message(const PlayerProfile& profile);
// "VOZUZARU-PUBLIC-PROFILE/1": id, revision, time, login and rating only.
std::string build_public_profile_message(const PlayerProfile& profile);
// Reads both forms; messages "invalid player profile format", "invalid
// player profile identity or rating", "invalid player profile login",
// "invalid player profile field", "invalid player login". profile_hash is
// the stable hash of the text as received.
std::optional<PlayerProfile> parse_profile_message(std::string_view text,
                                                   std::string* error = nullptr);

// "VOZUZARU-CLOCK-ACK/1".
std::string build_clock_receipt(const ClockReceipt& receipt);
// Message "invalid Chess clock receipt".
std::optional<ClockReceipt> parse_clock_receipt(std::string_view text,
                                                std::string* error = nullptr);

}  // namespace chess
