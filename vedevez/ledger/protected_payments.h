#pragma once
// Protected payments: the record every node involved keeps of one payment
// (payer, payee and the issuer whose units move), its field map in the
// protected containers, the outbox that carries each protected message
// until its acknowledgement, and the two balance movers that keep every
// held-back amount refundable. The issuer's copy is the authority; payer
// and payee follow its versioned states (protected_protocol.h).
//
// None of these opens a transaction: callers hold "BEGIN IMMEDIATE;".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "vedevez/core/container.h"

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kProtectedRegistering = "registering";
inline constexpr std::string_view kProtectedPending = "pending";
inline constexpr std::string_view kProtectedCompleted = "completed";
inline constexpr std::string_view kProtectedCancelled = "cancelled";
inline constexpr std::string_view kProtectedRejected = "rejected";

inline constexpr std::int64_t kMaxProtectedLifetime = 31622400;
inline constexpr std::size_t kMaxProtectedMemoBytes = 4096;
inline constexpr std::size_t kMaxProtectedSealedBytes = 16384;

inline constexpr std::string_view kInsufficientProtectedAsset =
    "Insufficient available asset or protected refund capacity";
inline constexpr std::string_view kInsufficientProtectedRegister =
    "Insufficient issuer-register funds or protected refund capacity";

// One row of protected_payments, fields in column order.
struct ProtectedPayment {
  std::string id;
  std::string payer;
  std::string payee;
  std::string issuer;
  std::int64_t amount = 0;
  std::string memo;
  std::int64_t created = 0;
  std::int64_t expires = 0;
  std::string sealed;  // Base64 of the sealed directive; empty at the payee
  std::string state;
  std::int64_t attempts = 0;
  std::int64_t version = 0;
  std::int64_t local_debit = 0;
  std::int64_t issuer_debit = 0;
  std::string tx;
  std::string reason;
  std::string attempt_pending;
};

// "completed", "cancelled" or "rejected".
bool is_final_protected_state(std::string_view state);

// Throws "Invalid protection node_id" unless `text` is 32 lowercase
// hexadecimal digits.
void check_protection_node_id(std::string_view text);

// The 14 fields that carry a record: the terms, "sealed", "state",
// "attempts", "version", "tx" and "reason".
std::map<std::string, std::string> protected_terms_fields(const ProtectedPayment& payment);
// The record of a container's field map (debit flags 0, no pending
// attempt). Throws the field readers' messages, "Invalid protection
// node_id", "invalid protected payment id" or "Invalid protected payment
// terms".
ProtectedPayment parse_protected_terms(const Container& container);
// Equal id, parties, amount, memo, created and expires.
bool same_protected_terms(const ProtectedPayment& a, const ProtectedPayment& b);
// The field's value, empty when absent.
std::string protected_field(const Container& container, const std::string& name);
// "pp-" and the SHA-256 hex of `text`.
std::string protected_message_id(std::string_view text);

void insert_protected_payment(VedevezEngine& engine, const ProtectedPayment& payment);
// Writes the mutable columns of the row with the record's id.
void update_protected_payment(VedevezEngine& engine, const ProtectedPayment& payment);
// Throws `RetryLater` "Waiting for protected payment registration" when this
// node has no such payment.
ProtectedPayment load_protected_payment(VedevezEngine& engine, std::string_view payment_id);

// Stores `container` in protected_outbox under the message id of its own
// container id (the stored copy carries that id). With `is_replacing` a
// queued message for the same peer takes the new body and is due at once;
// without it a queued message is left as it is.
void queue_protected_outbox(VedevezEngine& engine, const Container& container, bool is_replacing);
// Deletes the queued message whose unhashed container id is `container_id`,
// for `peer` only unless it is empty.
void withdraw_protected_outbox(VedevezEngine& engine, std::string_view container_id,
                               std::string_view peer);

// This node's asset balance in `issuer`'s units moved by `delta`, stamped
// with `reference` and `time`. Throws "Insufficient available asset or
// protected refund capacity" for a debit beyond the balance or a credit
// that leaves no room for the payer-side refund reserve (the payment named
// by `reference` left out).
void move_asset_balance_reserved(VedevezEngine& engine, std::string_view issuer,
                                 std::int64_t delta, std::string_view reference, std::int64_t time);
// The same on `holder`'s balance in this node's register, with the
// issuer-side reserve; "Insufficient issuer-register funds or protected
// refund capacity".
void move_issuer_balance_reserved(VedevezEngine& engine, std::string_view holder,
                                  std::int64_t delta, std::string_view reference,
                                  std::int64_t time);

}  // namespace vedevez
