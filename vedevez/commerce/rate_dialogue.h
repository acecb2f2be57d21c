#pragma once
// The rate dialogue between a provider and a payment issuer about the
// provider's terms for the issuer's units: RATE_REQUEST (issuer asks),
// RATE_OFFER (provider's terms, sent by every saved change, see
// exchange_rates.h) and RATE_NOTE (free text, either side). Each node keeps
// its requests (rate_requests), every message of a pair once (rate_messages,
// and line by line in the note of the pair's rate row) and the pair's last
// revision (rate_versions), so a late offer never rolls newer terms back.
// No message of the dialogue moves any units.
//
// Refusals throw std::runtime_error with the texts the window shows;
// database failures throw `SqliteError`. Handlers and senders that write
// hold one immediate transaction and leave nothing behind on failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;

inline constexpr std::size_t kMaxRateNoteBytes = 16000;

// The prefix of a received offer's terms message when the offer came too
// late to change the terms.
inline constexpr std::string_view kPreviousRevisionPrefix =
    "[Предыдущая редакция / Previous revision] ";

// Asks `provider_node_id` for terms for this node's units: records the
// outbound pending request (alone, before sending), submits RATE_REQUEST at
// once and records RATE_REQUEST_SENT. Gives the "rate-request-..." id. A
// failed submission reaches the caller; the row stays pending and is not
// sent again by itself. Another node's id only: "invalid provider_node_id",
// "provider_node_id is this node's own id".
std::string send_rate_request(VedevezEngine& engine, std::string_view provider_node_id,
                              std::string_view shop_id, std::int64_t rate_numerator,
                              std::int64_t rate_denominator, std::int64_t payment_limit_minor,
                              std::string_view note);

// Sends `note` (1 to 16000 bytes) to the pair's other party through the
// rate outbox, after recording it as a "chat" message, and pumps the
// outbox. The other party must be another node: "invalid partner", or
// kOwnNodePartner (identifiers.h) for the own id.
void send_rate_note(VedevezEngine& engine, std::string_view provider_node_id,
                    std::string_view payment_issuer_node_id, std::string_view note);

// At the provider: records the request (inbound, pending), a disabled rate
// row with the proposal when the issuer has none, and a "request" message.
// A proposal over another denominator is stored over 100000000.
void handle_rate_request(VedevezEngine& engine, const Container& container,
                         const std::string& sender);
// At the payment issuer: applies the offer when its revision is newer than
// the stored one (or both are 0), records its "terms" message either way
// and marks every pending request to that provider offered.
void handle_rate_offer(VedevezEngine& engine, const Container& container,
                       const std::string& sender);
// At either party: records a "chat" message. Throws `RetryLater` "rate
// terms have not arrived yet" while this node has no rate row of the pair.
void handle_rate_note(VedevezEngine& engine, const Container& container,
                      const std::string& sender);

// Stores one message of the pair under `message_id` unless that id is
// stored already; a new one also appends its note line to the pair's rate
// row (when there is one) and is journalled as the event "RATE_<kind>" and
// the operation "rate.<kind>". Runs inside the caller's transaction.
void record_rate_message(VedevezEngine& engine, std::string_view message_id,
                         std::string_view provider, std::string_view issuer,
                         std::string_view sender, std::string_view kind, std::string_view body,
                         std::int64_t created);

// The conversation of the pair as this node's rate row holds it; "" when
// there is no row.
std::string read_rate_note(VedevezEngine& engine, std::string_view provider,
                           std::string_view issuer);

// The pair's stored revision, 0 when none.
std::int64_t read_rate_revision(VedevezEngine& engine, std::string_view provider,
                                std::string_view issuer);
// Inserts the pair's row or replaces its revision.
void store_rate_revision(VedevezEngine& engine, std::string_view provider,
                         std::string_view issuer, std::int64_t revision);

}  // namespace vedevez
