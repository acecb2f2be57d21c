// Fuzz target: every chess message a peer's row can carry (proposals,
// committed events, decisions, offers, contracts, profiles, clock receipts
// and finished acknowledgements). Older forms read into the newest, so a
// text that reads is written, read and written again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chess/model/arbiter_decision.h"
#include "chess/model/event_codec.h"
#include "chess/model/field_codec.h"
#include "chess/model/message_codec.h"

namespace {

// Reads `text`, writes what it read, and checks that writing is stable.
template <typename Parse, typename Build>
void check_stable(std::string_view text, Parse parse, Build build) {
  const auto first = parse(text);
  if (!first) return;
  const std::string written = build(*first);
  const auto again = parse(written);
  if (!again || build(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace chess;
  check_stable(
      text, [](std::string_view t) { return parse_proposal(t); },
      [](const GameAction& a) { return build_proposal(a); });
  check_stable(
      text, [](std::string_view t) { return parse_event(t); },
      [](const GameEvent& e) { return build_event(e); });
  check_stable(
      text, [](std::string_view t) { return parse_offer_message(t); },
      [](const GameOffer& o) { return build_offer_message(o); });
  check_stable(
      text, [](std::string_view t) { return parse_clock_receipt(t); },
      [](const ClockReceipt& r) { return build_clock_receipt(r); });
  check_stable(
      text, [](std::string_view t) { return parse_finished_ack(t); },
      [](const ClockReceipt& r) { return build_finished_ack(r); });
  check_stable(
      text, [](std::string_view t) { return parse_decision(t); },
      [](const ArbiterDecision& d) { return build_decision(d); });
  std::string origin;
  if (const auto contract = parse_contract_message(text, &origin)) {
    const std::string written = build_contract_message(*contract, origin);
    std::string origin_again;
    const auto again = parse_contract_message(written, &origin_again);
    if (!again || build_contract_message(*again, origin_again) != written) std::abort();
  }
  if (const auto profile = parse_profile_message(text)) {
    (void)build_profile_message(*profile);
    (void)build_public_profile_message(*profile);
  }
  for (const std::string_view field : split_fields(text)) {
    if (const auto bytes = unescape_field(field)) {
      if (unescape_field(escape_field(*bytes)) != bytes) std::abort();
    }
    if (const auto bytes = decode_hex_text(field)) {
      if (decode_hex_text(encode_hex_text(*bytes)) != bytes) std::abort();
    }
    (void)parse_uint64_text(field);
  }
  return 0;
}
