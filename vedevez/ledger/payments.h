#pragma once
// Payments in an issuer's units, which that issuer alone executes. The
// payer first authorizes a payee up to a maximum under one order or
// transfer id (PAYMENT_AUTHORIZATION); the payment then reaches the issuer
// as the payee's PAYMENT_REQUEST (orders) or the payer's DIRECT_TRANSFER.
// The issuer executes it under the authorization (row written, register
// moved, authorization consumed, all in one immediate transaction) and
// tells the parties with PAYMENT_CONFIRMED, or PAYMENT_REJECTED when the
// execution fails. When the issuer is this node the payer's and payee's
// code call the issuer's handlers directly with this node as the sender.
//
// All take the engine first and run on its thread. Failures are
// std::runtime_error with the messages below, `SqliteError` for the
// database, and `RetryLater` where said (the container waits).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;
struct TransactionRow;

// Order and transfer ids are at most 125 bytes, so that "tx-" and the id
// stay a valid transaction id at every holder.
inline constexpr std::size_t kMaxPaymentIdLength = 125;
inline constexpr std::string_view kPaymentTransactionPrefix = "tx-";
inline constexpr std::string_view kWaitingForAuthorization = "waiting for payer authorization";
// The issuer's refusal of a payment to an id that cannot be a node.
inline constexpr std::string_view kPayeeIsNoNode = "payee is not a node id";
// A transfer of an issuer's own units to itself.
inline constexpr std::string_view kSelfIssue = "an issuer cannot issue units to itself";

// True for an identifier of 1 to kMaxPaymentIdLength bytes.
bool is_payment_id(std::string_view order_id);
// "tx-" followed by the order or transfer id.
std::string payment_transaction_id(std::string_view order_id);

// Issuer side of PAYMENT_AUTHORIZATION: stores the authorization (an
// identical repeat is accepted, consumed or not), records
// PAYMENT_AUTHORIZED_BY_PAYER and the "claim" operation, then bills an
// order of this node paid in its own units at once (send_payment_request).
// Throws "invalid payment authorization" (the sender is not the payer, this
// node is not the issuer, the maximum is below 1, an id is malformed, or
// payer or payee is not a node id) or
// "authorization id conflict".
void handle_payment_authorization(VedevezEngine& engine, const Container& container,
                                  const std::string& sender);

// Executes `row` under its authorization: a row applied before with the
// same text (also by another process meanwhile) returns at once; otherwise, in one immediate
// transaction, the authorization of the row's order, payer, payee and issuer is checked, the
// register moved, the row stored (received from `received_from`) and the
// authorization consumed. Throws `RetryLater` "waiting for payer
// authorization", or "transaction id conflict", "payment authorization was
// already consumed", "maximum payment exceeded", "payer and payee are the
// same holder", the register's refusals, "authorization consumption failed"
// or `SqliteError`; nothing of a failed execution remains.
void execute_authorized_payment(VedevezEngine& engine, const TransactionRow& row,
                                std::string_view received_from);

// Issuer side of PAYMENT_REQUEST (from the payee, or this node's own order
// code). A request for an authorization already consumed by a row of the
// same order, payer, payee and issuer replays that row's confirmation. A
// failed execution is answered with PAYMENT_REJECTED to the parties and
// ends normally; `RetryLater` passes on. A payee that is not a node id is
// refused so too ("payee is not a node id"). Throws "unauthorized payment
// request" for a request this node must not execute.
void handle_payment_request(VedevezEngine& engine, const Container& container,
                            const std::string& sender);

// Issuer side of DIRECT_TRANSFER (from the payer). The row's time is the
// container's created_at, so a redelivered transfer is a replay. A failed
// execution, and a payee that is not a node id ("payee is not a node id"),
// is answered with PAYMENT_REJECTED to the parties other than this node
// that are nodes, and ends normally. Throws "unauthorized direct transfer".
void handle_direct_transfer(VedevezEngine& engine, const Container& container,
                            const std::string& sender);

// Payer side of a direct transfer: sends the issuer the authorization and
// then the transfer (or handles both at once when the issuer is this node),
// records DIRECT_TRANSFER_SENT and the "transfer" operation, and gives the
// transfer id. An empty `transfer_id` makes a new "direct-" id; a
// `created_at` of 0 or less means now; an empty memo is sent as "direct
// transfer". Throws "invalid target_node_id", "invalid issuer_node_id"
// (each must be a node id), "amount must be positive", "invalid transfer
// id", "payer and payee are the same holder" (a target of this node's own
// id) or "an issuer cannot issue units to itself" before anything is sent. When this node is the
// issuer and the execution fails, that failure is thrown and the transfer is not recorded as sent.
std::string send_direct_transfer(VedevezEngine& engine, std::string_view target,
                                 std::string_view issuer, std::int64_t amount_minor,
                                 std::string_view memo, std::string_view transfer_id = {},
                                 std::int64_t created_at = 0);

// Bills an order that this node sells in its own units: when the order is
// "awaiting_payment" with this node as seller and payment issuer and a
// payment total of at least 1, its PAYMENT_REQUEST is executed at once
// through handle_payment_request; otherwise nothing happens.
void send_payment_request(VedevezEngine& engine, std::string_view order_id);

// Start-up pass: send_payment_request for every such order, oldest first,
// that has an open authorization at this node. The failure of one order is
// recorded as "PAYMENT_RETRY_FAILED" and the pass goes on; a failing query
// throws.
void resend_authorized_payment_requests(VedevezEngine& engine);

}  // namespace vedevez
