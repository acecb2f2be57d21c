// Protected payment records, their field map, the protected outbox and the
// reserve-respecting balance movers.

#include "vedevez/ledger/protected_payments.h"

#include <limits>
#include <stdexcept>

#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/balances.h"

namespace vedevez {
namespace {

constexpr std::int64_t kMaxMinor = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMaxProtectedIdLength = 100;
constexpr std::int64_t kMaxProtectedVersion = 10;

constexpr char kSelectPayment[] =
    "SELECT id, payer, payee, issuer, amount, memo, created, expires, sealed, state, attempts, "
    "version, local_debit, issuer_debit, tx, reason, attempt_pending FROM protected_payments "
    "WHERE id = ?1;";

// Throws `message` unless `delta` can move `balance`: a debit within it, a
// credit that still leaves room for `reserve` below the 64-bit limit.
void check_reserved_move(std::int64_t balance, std::int64_t delta, std::int64_t reserve,
                         std::string_view message) {
  const bool is_refused =
      (delta < 0 && balance < -delta) ||
      (delta > 0 && (balance > kMaxMinor - delta || balance + delta > kMaxMinor - reserve));
  if (is_refused) throw std::runtime_error(std::string(message));
}

}  // namespace

bool is_final_protected_state(std::string_view state) {
  return state == kProtectedCompleted || state == kProtectedCancelled ||
         state == kProtectedRejected;
}

void check_protection_node_id(std::string_view text) {
  if (!is_lower_hex_node_id(text)) throw std::runtime_error("Invalid protection node_id");
}

std::map<std::string, std::string> protected_terms_fields(const ProtectedPayment& payment) {
  return {
      {"id", payment.id},
      {"payer", payment.payer},
      {"payee", payment.payee},
      {"issuer", payment.issuer},
      {"amount", std::to_string(payment.amount)},
      {"memo", payment.memo},
      {"created", std::to_string(payment.created)},
      {"expires", std::to_string(payment.expires)},
      {"sealed", payment.sealed},
      {"state", payment.state},
      {"attempts", std::to_string(payment.attempts)},
      {"version", std::to_string(payment.version)},
      {"tx", payment.tx},
      {"reason", payment.reason},
  };
}

ProtectedPayment parse_protected_terms(const Container& container) {
  ProtectedPayment payment;
  payment.id = required_field(container, "id");
  payment.payer = required_field(container, "payer");
  payment.payee = required_field(container, "payee");
  payment.issuer = required_field(container, "issuer");
  payment.state = required_field(container, "state");
  payment.amount = integer_field(container, "amount");
  payment.created = integer_field(container, "created");
  payment.expires = integer_field(container, "expires");
  payment.attempts = integer_field(container, "attempts");
  payment.version = integer_field(container, "version");
  payment.memo = protected_field(container, "memo");
  payment.sealed = protected_field(container, "sealed");
  payment.tx = protected_field(container, "tx");
  payment.reason = protected_field(container, "reason");

  check_protection_node_id(payment.payer);
  check_protection_node_id(payment.payee);
  check_protection_node_id(payment.issuer);
  if (!is_identifier(payment.id, kMaxIdLength)) {
    throw std::runtime_error("invalid protected payment id");
  }
  // expires > created > 0 first, so the difference cannot overflow.
  const bool is_valid =
      payment.id.size() <= kMaxProtectedIdLength && payment.payer != payment.payee &&
      payment.amount > 0 && payment.created > 0 && payment.expires > payment.created &&
      payment.expires - payment.created <= kMaxProtectedLifetime && payment.attempts >= 0 &&
      payment.attempts <= 3 && payment.version >= 0 && payment.version <= kMaxProtectedVersion &&
      payment.sealed.size() <= kMaxProtectedSealedBytes &&
      payment.memo.size() <= kMaxProtectedMemoBytes;
  if (!is_valid) throw std::runtime_error("Invalid protected payment terms");
  return payment;
}

bool same_protected_terms(const ProtectedPayment& a, const ProtectedPayment& b) {
  return a.id == b.id && a.payer == b.payer && a.payee == b.payee && a.issuer == b.issuer &&
         a.amount == b.amount && a.memo == b.memo && a.created == b.created &&
         a.expires == b.expires;
}

std::string protected_field(const Container& container, const std::string& name) {
  const auto found = container.fields.find(name);
  return found == container.fields.end() ? std::string() : found->second;
}

std::string protected_message_id(std::string_view text) { return "pp-" + sha256_hex(text); }

void insert_protected_payment(VedevezEngine& engine, const ProtectedPayment& payment) {
  Statement insert(engine.db(),
                   "INSERT INTO protected_payments(id, payer, payee, issuer, amount, memo, created, "
                   "expires, sealed, state, attempts, version, local_debit, issuer_debit, tx, "
                   "reason, attempt_pending) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                   "?12, ?13, ?14, ?15, ?16, ?17);");
  insert.bind_text(1, payment.id);
  insert.bind_text(2, payment.payer);
  insert.bind_text(3, payment.payee);
  insert.bind_text(4, payment.issuer);
  insert.bind_int64(5, payment.amount);
  insert.bind_text(6, payment.memo);
  insert.bind_int64(7, payment.created);
  insert.bind_int64(8, payment.expires);
  insert.bind_text(9, payment.sealed);
  insert.bind_text(10, payment.state);
  insert.bind_int64(11, payment.attempts);
  insert.bind_int64(12, payment.version);
  insert.bind_int64(13, payment.local_debit);
  insert.bind_int64(14, payment.issuer_debit);
  insert.bind_text(15, payment.tx);
  insert.bind_text(16, payment.reason);
  insert.bind_text(17, payment.attempt_pending);
  insert.step_done();
}

void update_protected_payment(VedevezEngine& engine, const ProtectedPayment& payment) {
  Statement update(engine.db(),
                   "UPDATE protected_payments SET state = ?2, attempts = ?3, version = ?4, "
                   "local_debit = ?5, issuer_debit = ?6, tx = ?7, reason = ?8, "
                   "attempt_pending = ?9 WHERE id = ?1;");
  update.bind_text(1, payment.id);
  update.bind_text(2, payment.state);
  update.bind_int64(3, payment.attempts);
  update.bind_int64(4, payment.version);
  update.bind_int64(5, payment.local_debit);
  update.bind_int64(6, payment.issuer_debit);
  update.bind_text(7, payment.tx);
  update.bind_text(8, payment.reason);
  update.bind_text(9, payment.attempt_pending);
  update.step_done();
}

ProtectedPayment load_protected_payment(VedevezEngine& engine, std::string_view payment_id) {
  Statement select(engine.db(), kSelectPayment);
  select.bind_text(1, payment_id);
  if (!select.step_row()) throw RetryLater("Waiting for protected payment registration");
  ProtectedPayment payment;
  payment.id = select.column_text(0);
  payment.payer = select.column_text(1);
  payment.payee = select.column_text(2);
  payment.issuer = select.column_text(3);
  payment.amount = select.column_int64(4);
  payment.memo = select.column_text(5);
  payment.created = select.column_int64(6);
  payment.expires = select.column_int64(7);
  payment.sealed = select.column_text(8);
  payment.state = select.column_text(9);
  payment.attempts = select.column_int64(10);
  payment.version = select.column_int64(11);
  payment.local_debit = select.column_int64(12);
  payment.issuer_debit = select.column_int64(13);
  payment.tx = select.column_text(14);
  payment.reason = select.column_text(15);
  payment.attempt_pending = select.column_text(16);
  return payment;
}

void queue_protected_outbox(VedevezEngine& engine, const Container& container, bool is_replacing) {
  Container stored = container;
  stored.container_id = protected_message_id(container.container_id);
  Statement insert(engine.db(),
                   is_replacing
                       ? "INSERT INTO protected_outbox(id, peer, body, due) VALUES(?1, ?2, ?3, 0) "
                         "ON CONFLICT(id) DO UPDATE SET body = excluded.body, due = 0 "
                         "WHERE protected_outbox.peer = excluded.peer;"
                       : "INSERT OR IGNORE INTO protected_outbox(id, peer, body, due) "
                         "VALUES(?1, ?2, ?3, 0);");
  insert.bind_text(1, stored.container_id);
  insert.bind_text(2, stored.to_node);
  insert.bind_text(3, write_container(stored));
  insert.step_done();
}

void withdraw_protected_outbox(VedevezEngine& engine, std::string_view container_id,
                               std::string_view peer) {
  Statement remove(engine.db(),
                   "DELETE FROM protected_outbox WHERE id = ?1 AND (?2 = '' OR peer = ?2);");
  remove.bind_text(1, protected_message_id(container_id));
  remove.bind_text(2, peer);
  remove.step_done();
}

void move_asset_balance_reserved(VedevezEngine& engine, std::string_view issuer,
                                 std::int64_t delta, std::string_view reference,
                                 std::int64_t time) {
  const std::int64_t balance = asset_balance_of(engine, issuer);
  const std::int64_t reserve =
      delta > 0 ? protected_refund_reserve(engine, true, issuer, reference) : 0;
  check_reserved_move(balance, delta, reserve, kInsufficientProtectedAsset);
  upsert_asset_balance(engine, issuer, balance + delta, time, reference);
}

void move_issuer_balance_reserved(VedevezEngine& engine, std::string_view holder,
                                  std::int64_t delta, std::string_view reference,
                                  std::int64_t time) {
  const std::int64_t balance = issuer_balance_of(engine, holder);
  const std::int64_t reserve =
      delta > 0 ? protected_refund_reserve(engine, false, holder, reference) : 0;
  check_reserved_move(balance, delta, reserve, kInsufficientProtectedRegister);
  upsert_issuer_balance(engine, holder, balance + delta, time, reference);
}

}  // namespace vedevez
