// Codecs of offers, offer lists, contracts, profiles and clock receipts.

#include "chess/model/message_codec.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <span>

#include "chess/model/canonical_text.h"
#include "chess/model/chess_defaults.h"
#include "chess/model/field_codec.h"

namespace chess {

namespace {

constexpr std::size_t kOffer1Fields = 11;
constexpr std::size_t kOffer2Fields = 12;
constexpr std::size_t kContract1Fields = 11;
constexpr std::size_t kContract2Fields = 12;
constexpr std::size_t kContract3Fields = 14;
constexpr std::size_t kProfileFields = 16;
constexpr std::size_t kPublicProfileFields = 6;
constexpr std::size_t kClockReceiptFields = 5;

constexpr std::int64_t kMinBaseTimeMs = 60000;
constexpr std::int64_t kMaxBaseTimeMs = 36000000;
constexpr std::int64_t kMaxIncrementMs = 30000;
constexpr std::size_t kMaxProfileFieldBytes = 1000;
constexpr std::size_t kMaxLoginBytes = 64;
constexpr double kMinRating = 1.0;
constexpr double kMaxRating = 1000000.0;

template <typename T>
std::optional<T> fail(std::string* error, std::string_view message) {
  if (error) *error = std::string(message);
  return std::nullopt;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// Fields of `text` when it has `count` of them and opens with `tag`.
std::optional<std::vector<std::string_view>> fields_with_tag(std::string_view text,
                                                             std::size_t count,
                                                             std::string_view tag) {
  if (count_fields(text) != count) return std::nullopt;
  std::vector<std::string_view> fields = split_fields(text);
  if (fields[0] != tag) return std::nullopt;
  return fields;
}

// Fixed notation with exactly four decimals, independent of the locale.
std::string rating_text(double rating) {
  char buffer[400];  // room for any double in fixed notation
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, rating, std::chars_format::fixed, 4);
  if (error != std::errc()) return "0.0000";
  return std::string(buffer, end);
}

// A decimal real filling the field after any leading white space.
std::optional<double> parse_rating(std::string_view field) {
  while (!field.empty() &&
         (field.front() == ' ' || (field.front() >= '\t' && field.front() <= '\r'))) {
    field.remove_prefix(1);
  }
  // A plus sign is allowed as in the C library's reader; from_chars takes none.
  if (field.size() > 1 && field.front() == '+' && field[1] != '-' && field[1] != '+') {
    field.remove_prefix(1);
  }
  if (field.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(field.data(), field.data() + field.size(), value, std::chars_format::general);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---- Offers ----

std::string build_offer_message(const GameOffer& offer) {
  return join_fields({std::string(kOfferTag2), offer.offer_id, offer.arbiter_node_id,
                      offer.creator_player_id, offer.preferred_color, offer.ruleset_id,
                      std::to_string(offer.ruleset_version), std::to_string(offer.base_time_ms),
                      std::to_string(offer.increment_ms), offer.variant_parameters,
                      std::to_string(offer.created_at), std::to_string(offer.expires_at)});
}

std::optional<GameOffer> parse_offer_message(std::string_view text, std::string* error) {
  auto fields = fields_with_tag(text, kOffer2Fields, kOfferTag2);
  bool is_version2 = fields.has_value();
  if (!fields) fields = fields_with_tag(text, kOffer1Fields, kOfferTag1);
  if (!fields) return fail<GameOffer>(error, "invalid offer format");
  const std::vector<std::string_view>& f = *fields;
  // Version 1 has no ruleset_version; later fields move up by one.
  std::size_t shift = is_version2 ? 1 : 0;

  GameOffer offer;
  offer.offer_id = std::string(f[1]);
  offer.arbiter_node_id = std::string(f[2]);
  offer.creator_player_id = std::string(f[3]);
  offer.preferred_color = std::string(f[4]);
  offer.ruleset_id = std::string(f[5]);
  std::optional<std::int64_t> version = 1;
  if (is_version2) version = parse_int64_text(f[6]);
  auto base_time = parse_int64_text(f[6 + shift]);
  auto increment = parse_int64_text(f[7 + shift]);
  offer.variant_parameters = std::string(f[8 + shift]);
  auto created_at = parse_int64_text(f[9 + shift]);
  auto expires_at = parse_int64_text(f[10 + shift]);

  bool valid = is_valid_field_text(offer.offer_id) && is_valid_field_text(offer.arbiter_node_id) &&
               is_valid_field_text(offer.creator_player_id) &&
               is_one_of(offer.preferred_color, {"white", "black", "any"}) &&
               is_one_of(offer.ruleset_id, {kVariantStandard, kVariantFisher, kVariantTamrin}) &&
               is_valid_field_text(offer.variant_parameters) && version && base_time && increment &&
               created_at && expires_at && *version >= 1 && *version <= 3 &&
               *base_time >= kMinBaseTimeMs && *base_time <= kMaxBaseTimeMs && *increment >= 0 &&
               *increment <= kMaxIncrementMs && *expires_at >= *created_at;
  if (!valid) return fail<GameOffer>(error, "invalid offer fields");
  offer.ruleset_version = static_cast<std::int32_t>(*version);
  offer.base_time_ms = *base_time;
  offer.increment_ms = *increment;
  offer.created_at = *created_at;
  offer.expires_at = *expires_at;
  // Terms this arbiter offers whatever the sender asked for.
  GameOffer presets;
  offer.time_control_type = presets.time_control_type;
  offer.clock_start_policy = presets.clock_start_policy;
  offer.spectator_policy = presets.spectator_policy;
  offer.status = presets.status;
  return offer;
}

std::string build_offer_list(const std::vector<GameOffer>& offers) {
  std::string text(kOfferListTag);
  text += '\n';
  for (const GameOffer& offer : offers) {
    text += build_offer_message(offer);
    text += '\n';
  }
  return text;
}

// ---- Contracts ----

std::string build_contract_message(const GameContract& contract, std::string_view origin) {
  bool is_paid = contract.stake_coins > 0;
  std::vector<std::string> fields = {std::string(is_paid ? kContractTag3 : kContractTag2),
                                     std::string(origin),
                                     contract.game_id,
                                     contract.variant,
                                     std::to_string(contract.rules_version),
                                     contract.white_node_id,
                                     contract.black_node_id,
                                     contract.arbiter_node_id,
                                     std::to_string(contract.initial_time_ms),
                                     std::to_string(contract.increment_ms),
                                     contract.spectator_policy,
                                     std::to_string(contract.broadcast_delay_ms)};
  if (is_paid) {
    fields.push_back(std::to_string(contract.stake_coins));
    fields.push_back(std::to_string(contract.settlement_version));
  }
  return join_fields(fields);
}

std::optional<GameContract> parse_contract_message(std::string_view text, std::string* origin,
                                                   std::string* error) {
  int version = 0;
  auto fields = fields_with_tag(text, kContract1Fields, kContractTag1);
  if (fields) version = 1;
  if (!fields && (fields = fields_with_tag(text, kContract2Fields, kContractTag2))) version = 2;
  if (!fields && (fields = fields_with_tag(text, kContract3Fields, kContractTag3))) version = 3;
  if (!fields) return fail<GameContract>(error, "invalid game contract message");
  const std::vector<std::string_view>& f = *fields;

  GameContract contract;
  if (version == 3) {
    auto stake = parse_int64_text(f[12]);
    auto settlement = parse_int64_text(f[13]);
    if (!stake || !settlement || *stake < 1 || *stake > 100 || *settlement != 1) {
      return fail<GameContract>(error, "invalid settlement terms");
    }
    contract.stake_coins = static_cast<std::int32_t>(*stake);
    contract.settlement_version = 1;
  }
  if (origin) *origin = std::string(f[1]);
  // Version 1 carries no rules_version; later fields move up by one.
  std::size_t shift = version == 1 ? 0 : 1;
  contract.game_id = std::string(f[2]);
  contract.variant = std::string(f[3]);
  contract.white_node_id = std::string(f[4 + shift]);
  contract.black_node_id = std::string(f[5 + shift]);
  contract.arbiter_node_id = std::string(f[6 + shift]);
  contract.spectator_policy = std::string(f[9 + shift]);

  std::optional<std::int64_t> rules = 1;
  if (version != 1) rules = parse_int64_text(f[4]);
  auto initial = parse_int64_text(f[7 + shift]);
  auto increment = parse_int64_text(f[8 + shift]);
  auto delay = parse_int64_text(f[10 + shift]);
  if (!rules || *rules < 1 || *rules > 3 || !initial || !increment || !delay) {
    return fail<GameContract>(error, "invalid contract numeric field");
  }
  contract.rules_version = static_cast<std::int32_t>(*rules);
  contract.initial_time_ms = *initial;
  contract.increment_ms = *increment;
  contract.broadcast_delay_ms = *delay;

  std::string code;
  if (!validate_contract(contract, &code)) {
    return fail<GameContract>(error, "invalid game contract: " + code);
  }
  return contract;
}

// ---- Profiles ----

std::string build_profile_message(const PlayerProfile& profile) {
  return join_fields({std::string(kProfileTag), profile.player_id,
                      std::to_string(profile.profile_revision), std::to_string(profile.updated_at),
                      encode_hex_text(profile.display_name), encode_hex_text(profile.email),
                      encode_hex_text(profile.full_name), encode_hex_text(profile.country),
                      encode_hex_text(profile.city), encode_hex_text(profile.address),
                      encode_hex_text(profile.phone), encode_hex_text(profile.fax),
                      encode_hex_text(profile.fide_rating), encode_hex_text(profile.fide_id),
                      encode_hex_text(profile.about), rating_text(profile.rating)});
}

std::string build_public_profile_message(const PlayerProfile& profile) {
  return join_fields({std::string(kPublicProfileTag), profile.player_id,
                      std::to_string(profile.profile_revision), std::to_string(profile.updated_at),
                      encode_hex_text(profile.display_name), rating_text(profile.rating)});
}

std::optional<PlayerProfile> parse_profile_message(std::string_view text, std::string* error) {
  auto fields = fields_with_tag(text, kProfileFields, kProfileTag);
  bool is_public = false;
  if (!fields) {
    fields = fields_with_tag(text, kPublicProfileFields, kPublicProfileTag);
    is_public = fields.has_value();
  }
  if (!fields) return fail<PlayerProfile>(error, "invalid player profile format");
  const std::vector<std::string_view>& f = *fields;

  PlayerProfile profile;
  profile.player_id = std::string(f[1]);
  profile.source_node_id = profile.player_id;
  profile.public_only = is_public;
  auto revision = parse_int64_text(f[2]);
  auto updated_at = parse_int64_text(f[3]);
  auto rating = parse_rating(f.back());
  if (!is_valid_field_text(profile.player_id) || !revision || !updated_at || !rating ||
      !std::isfinite(*rating) || *rating < kMinRating || *rating > kMaxRating) {
    return fail<PlayerProfile>(error, "invalid player profile identity or rating");
  }
  profile.profile_revision = *revision;
  profile.updated_at = *updated_at;
  profile.rating = *rating;

  auto login = decode_hex_text(f[4]);
  if (!login) return fail<PlayerProfile>(error, "invalid player profile login");
  profile.display_name = std::move(*login);

  if (!is_public) {
    std::string* targets[] = {&profile.email, &profile.full_name,   &profile.country,
                              &profile.city,  &profile.address,     &profile.phone,
                              &profile.fax,   &profile.fide_rating, &profile.fide_id,
                              &profile.about};
    for (std::size_t i = 0; i < std::size(targets); ++i) {
      auto value = decode_hex_text(f[5 + i]);
      if (!value || value->size() > kMaxProfileFieldBytes) {
        return fail<PlayerProfile>(error, "invalid player profile field");
      }
      *targets[i] = std::move(*value);
    }
  }
  if (profile.display_name.empty() || profile.display_name.size() > kMaxLoginBytes) {
    return fail<PlayerProfile>(error, "invalid player login");
  }
  profile.profile_hash = stable_hash(text);
  return profile;
}

// ---- Clock receipts ----

std::string build_clock_receipt(const ClockReceipt& receipt) {
  return join_fields({std::string(kClockReceiptTag), receipt.game_id,
                      std::to_string(receipt.sequence), receipt.state_hash,
                      receipt.player_node_id});
}

std::optional<ClockReceipt> parse_clock_receipt(std::string_view text, std::string* error) {
  auto fields = fields_with_tag(text, kClockReceiptFields, kClockReceiptTag);
  std::optional<std::int64_t> sequence;
  if (fields) sequence = parse_int64_text((*fields)[2]);
  if (!fields || !is_valid_field_text((*fields)[1]) || !sequence || *sequence < 0 ||
      !is_valid_field_text((*fields)[3]) || !is_valid_field_text((*fields)[4])) {
    return fail<ClockReceipt>(error, "invalid Chess clock receipt");
  }
  const std::vector<std::string_view>& f = *fields;
  return ClockReceipt{std::string(f[1]), *sequence, std::string(f[3]), std::string(f[4])};
}

}  // namespace chess
