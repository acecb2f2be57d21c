#pragma once
// The protocol of protected payments between payer, payee and issuer.
//
// The payer seals the payment's directive with the protection code and
// sends PROTECTED_CREATE; the issuer registers it (the payer's register
// debited), announces its state and channel key in PROTECTED_STATE; the
// payee seals the code it was told to that channel (PROTECTED_ATTEMPT); the
// issuer judges it: the right code releases the amount to the payee, three
// wrong codes or the end of the lifetime (issuer time, protected_clock.h)
// give it back to the payer. Every message but PROTECTED_ACK waits in
// protected_outbox and goes out from pump_protected_outbox every 30 s until
// the receiver's PROTECTED_ACK deletes it.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;
struct ProtectedPayment;

// The payer's side: debits the own holding of `issuer`'s units (when that
// is another node) and queues PROTECTED_CREATE; a payer that is its own
// issuer registers the payment at once. Gives the payment id. Throws the
// refusal texts for the users ("Invalid protection node_id", "Use a
// different recipient, positive amount, and lifetime 60..31622400
// seconds", "Protection code must contain 8..256 UTF-8 bytes without line
// breaks", "Memo must be at most 4096 UTF-8 bytes and must not contain the
// protection code", the balance mover's), `RetryLater` of the issuer
// clock; nothing stays behind a failure.
std::string create_protected_payment(VedevezEngine& engine, std::string_view payee,
                                     std::string_view issuer, std::int64_t amount,
                                     std::uint64_t lifetime_seconds, std::string_view code,
                                     std::string_view memo);
// The payee's side: seals `code` to the issuer's channel and queues it as
// an attempt of its own, under a new attempt id (an earlier attempt still
// unanswered stays queued and is judged too); an issuer that is the payee
// judges it at once. Gives the attempt id. Throws "Payment is not pending
// for this recipient", "Enter a protection code without line breaks",
// "Another code attempt is already pending" (another program submitted a
// code meanwhile), and `RetryLater` while the payment or the channel key
// has not arrived.
std::string submit_protected_attempt(VedevezEngine& engine, std::string_view payment_id,
                                     std::string_view code);
// Acknowledges a received protected container to its sender (not to this
// node itself).
void send_protected_ack(VedevezEngine& engine, const Container& received);

// Handles one received container whose type begins "PROTECTED_", from
// `sender`; acknowledges it after its changes committed. Throws the
// refusal texts, `RetryLater` and `SqliteError`.
void handle_protected_container(VedevezEngine& engine, const Container& container,
                                const std::string& sender);
// Ends a pending payment at the issuer: releases it to the payee or
// refunds the payer, with `reason` at issuer time `time`, and queues the new
// state. A payment that is not pending is left alone. Inside the caller's
// transaction.
void settle_protected_payment(VedevezEngine& engine, ProtectedPayment& payment, bool is_release,
                              std::string_view reason, std::int64_t time);
// Queues the issuer's state of `payment` for payer and payee (not this
// node), echoing `attempt_id` while pending; the payee's copy carries the
// channel key, made on first need. Inside the caller's transaction.
void send_protected_state(VedevezEngine& engine, const ProtectedPayment& payment,
                          std::string_view attempt_id);

// One pass of the periodic work: channel requests of the payee, expiry at
// the issuer, then the due outbox messages (at most 20 each pass). Failures
// of expiry and of single sends are written to the standard error stream;
// a database failure elsewhere is thrown.
void pump_protected_outbox(VedevezEngine& engine);

// The start-up pass: every pending payment of this issuer without a channel
// gets one, a new version and a fresh state to its parties. Throws (the
// engine is then not built).
void set_up_protected_channels(VedevezEngine& engine);

}  // namespace vedevez
