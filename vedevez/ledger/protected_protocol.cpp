// Protected payments: creation and code attempts, the handler of the
// protected containers, the issuer's settlement, state announcements, the
// pump and the start-up pass.

#include "vedevez/ledger/protected_protocol.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/crypto/crypto.h"
#include "vedevez/core/activity_log.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/crypto_labels.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/ledger_internal.h"
#include "vedevez/ledger/protected_channel.h"
#include "vedevez/ledger/protected_clock.h"
#include "vedevez/ledger/protected_payments.h"
#include "vedevez/ledger/transaction_row.h"

namespace vedevez {
namespace {

constexpr std::int64_t kMinProtectedLifetime = 60;
constexpr std::size_t kMaxCodeBytes = 256;
constexpr std::size_t kMinCreationCodeBytes = 8;
constexpr std::size_t kMaxAttemptIdLength = 100;
constexpr std::int64_t kMaxPayerClockLead = 300;
constexpr int kWrongCodeLimit = 3;
constexpr int kChannelRequestsPerPass = 20;
constexpr int kExpiriesPerPass = 100;
constexpr int kSendsPerPass = 20;
constexpr std::int64_t kResendSeconds = 30;

void wipe(std::string& secret) { platform::crypto::secure_zero(secret.data(), secret.size()); }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// The payment's terms as the payer sealed them with the code.
std::string directive_text(const ProtectedPayment& payment) {
  return payment.id + "\n" + payment.payer + "\n" + payment.payee + "\n" + payment.issuer + "\n" +
         std::to_string(payment.amount) + "\n" + std::to_string(payment.expires);
}
std::string directive_context(std::string_view payment_id) {
  return std::string(kDirectiveLabel) + std::string(payment_id);
}
std::string attempt_context(std::string_view payment_id, std::string_view attempt_id) {
  return std::string(kAttemptLabel) + std::string(payment_id) + ":" + std::string(attempt_id);
}

Container protected_container(const VedevezEngine& engine, std::string_view type,
                              std::string container_id, std::string_view to,
                              std::int64_t created_at) {
  Container container;
  container.container_id = std::move(container_id);
  container.type = type;
  container.from_node = engine.node_id();
  container.to_node = to;
  container.created_at = created_at;
  return container;
}

bool has_protected_payment(VedevezEngine& engine, std::string_view payment_id) {
  Statement select(engine.db(), "SELECT 1 FROM protected_payments WHERE id = ?1;");
  select.bind_text(1, payment_id);
  return select.step_row();
}

std::vector<std::string> selected_ids(Statement& select) {
  std::vector<std::string> ids;
  while (select.step_row()) ids.push_back(select.column_text(0));
  return ids;
}

// The release's row: the issuer's units from payer to payee.
TransactionRow release_row(const ProtectedPayment& payment, std::int64_t time) {
  TransactionRow row;
  row.transaction_id = "tx-" + payment.id;
  row.transaction_kind = transaction_kind_for(payment.issuer, payment.payer, payment.payee);
  row.issuer_node_id = payment.issuer;
  row.from_node_id = payment.payer;
  row.to_node_id = payment.payee;
  row.amount_minor = payment.amount;
  row.order_id = payment.id;
  row.occurred_at = time;
  row.memo = payment.memo;
  return row;
}

// The issuer's releasing row of a completed state, checked against the
// local record.
TransactionRow checked_release_row(const ProtectedPayment& local, std::string_view tx) {
  const std::optional<TransactionRow> row = parse_transaction_row(tx);
  const bool is_valid =
      row && row->transaction_id == "tx-" + local.id &&
      row->transaction_kind == transaction_kind_for(local.issuer, local.payer, local.payee) &&
      row->issuer_node_id == local.issuer && row->from_node_id == local.payer &&
      row->to_node_id == local.payee && row->amount_minor == local.amount &&
      row->order_id == local.id && row->memo == local.memo && row->occurred_at < local.expires &&
      row->occurred_at >= local.created - kMaxPayerClockLead;
  if (!is_valid) throw std::runtime_error("Invalid protected issuer transaction");
  return *row;
}

void handle_ack(VedevezEngine& engine, const Container& container, const std::string& sender) {
  Statement remove(engine.db(), "DELETE FROM protected_outbox WHERE id = ?1 AND peer = ?2;");
  remove.bind_text(1, required_field(container, "packet"));
  remove.bind_text(2, sender);
  remove.step_done();
}

void handle_create(VedevezEngine& engine, const Container& container, const std::string& sender) {
  ProtectedPayment terms = parse_protected_terms(container);
  if (sender != terms.payer || terms.issuer != engine.node_id() ||
      terms.state != kProtectedRegistering || terms.version != 0 || terms.attempts != 0 ||
      terms.sealed.empty()) {
    throw std::runtime_error("Unauthorized protected creation");
  }
  terms.tx.clear();
  terms.reason.clear();
  const std::int64_t now = check_protected_clock(engine);
  {
    ImmediateTransaction transaction(engine.db());
    if (has_protected_payment(engine, terms.id)) {
      const ProtectedPayment existing = load_protected_payment(engine, terms.id);
      if (!same_protected_terms(existing, terms) || existing.sealed != terms.sealed) {
        throw std::runtime_error("Protected payment id conflict");
      }
      send_protected_state(engine, existing, "");
    } else {
      terms.version = 1;
      if (terms.created > now + kMaxPayerClockLead) {
        terms.state = kProtectedRejected;
        terms.reason = "payer clock is ahead of issuer";
      } else if (terms.expires > now) {
        terms.state = kProtectedPending;
        try {
          move_issuer_balance_reserved(engine, terms.payer, -terms.amount, terms.id, now);
          terms.issuer_debit = 1;
        } catch (const SqliteError&) {
          throw;
        } catch (const std::exception&) {
          terms.state = kProtectedRejected;
          terms.reason = "insufficient issuer-register funds";
        }
      } else {
        terms.state = kProtectedCancelled;
        terms.reason = "expired before registration";
      }
      insert_protected_payment(engine, terms);
      send_protected_state(engine, terms, "");
    }
    transaction.commit();
  }
  send_protected_ack(engine, container);
}

void handle_channel_request(VedevezEngine& engine, const Container& container,
                            const std::string& sender) {
  const std::string& payment_id = required_field(container, "id");
  const ProtectedPayment known = load_protected_payment(engine, payment_id);
  if (known.issuer != engine.node_id() || sender != known.payee) {
    throw std::runtime_error("Unauthorized protection channel request");
  }
  {
    ImmediateTransaction transaction(engine.db());
    send_protected_state(engine, load_protected_payment(engine, payment_id), "");
    transaction.commit();
  }
  send_protected_ack(engine, container);
}

// Stores the issuer's announced channel key at the payee, once.
void store_channel_announcement(VedevezEngine& engine, std::string_view payment_id,
                                const std::string& channel) {
  const std::optional<std::string> key = base64_decode(channel);
  if (!key || key->size() != 32) {
    throw std::runtime_error("Invalid protection channel announcement");
  }
  {
    Statement select(engine.db(), "SELECT public_key FROM protected_channels WHERE payment = ?1;");
    select.bind_text(1, payment_id);
    if (select.step_row() && select.column_text(0) != channel) {
      throw std::runtime_error("Protection channel changed unexpectedly");
    }
  }
  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO protected_channels(payment, public_key) VALUES(?1, ?2);");
  insert.bind_text(1, payment_id);
  insert.bind_text(2, channel);
  insert.step_done();
  withdraw_protected_outbox(engine, "pp-channel-" + std::string(payment_id), "");
}

void handle_state(VedevezEngine& engine, const Container& container, const std::string& sender) {
  const ProtectedPayment state = parse_protected_terms(container);
  const std::string& self = engine.node_id();
  const bool is_known_state = state.state == kProtectedPending ||
                              is_final_protected_state(state.state);
  if (sender != state.issuer || (self != state.payer && self != state.payee) ||
      state.version < 1 || !is_known_state) {
    throw std::runtime_error("Unauthorized protected state");
  }
  {
    ImmediateTransaction transaction(engine.db());
    ProtectedPayment local;
    bool is_new = false;
    if (has_protected_payment(engine, state.id)) {
      local = load_protected_payment(engine, state.id);
    } else if (self == state.payer) {
      throw std::runtime_error("Unknown outgoing protected payment");
    } else {
      local = state;
      is_new = true;
    }
    if (!same_protected_terms(local, state)) {
      throw std::runtime_error("Protected state terms conflict");
    }
    const std::string channel = protected_field(container, "channel_public");
    if (self == local.payee && state.state == kProtectedPending &&
        state.version >= local.version && !channel.empty()) {
      store_channel_announcement(engine, local.id, channel);
    }
    if (is_new) {
      local.version = 0;
      local.state = kProtectedRegistering;
      local.attempts = 0;
      local.tx.clear();
      local.reason.clear();
      insert_protected_payment(engine, local);
    }
    if (local.version < state.version) {
      if (is_final_protected_state(local.state)) {
        throw std::runtime_error("Protected payment is already terminal");
      }
      if (state.state == kProtectedCompleted) {
        const TransactionRow row = checked_release_row(local, state.tx);
        if (self == local.payee) {
          try {
            move_asset_balance_reserved(engine, local.issuer, local.amount, row.transaction_id,
                                        row.occurred_at);
          } catch (const SqliteError&) {
            throw;
          } catch (const std::exception&) {
            throw RetryLater("Waiting for preceding asset changes or protected refund capacity");
          }
        }
        apply_transaction_row(engine, row, sender);
        local.local_debit = 0;
      } else if (state.state != kProtectedPending && local.local_debit == 1) {
        move_asset_balance_reserved(engine, local.issuer, local.amount, local.id, now_seconds());
        local.local_debit = 0;
      }
      local.state = state.state;
      local.attempts = state.attempts;
      local.version = state.version;
      local.reason = state.reason;
      local.tx = state.tx;
    }
    const std::string attempt = protected_field(container, "attempt");
    if (!attempt.empty() && attempt == local.attempt_pending) {
      withdraw_protected_outbox(engine, "pp-attempt-" + attempt, local.issuer);
      local.attempt_pending.clear();
    }
    if (is_final_protected_state(local.state) && !local.attempt_pending.empty()) {
      withdraw_protected_outbox(engine, "pp-attempt-" + local.attempt_pending, "");
      local.attempt_pending.clear();
    }
    update_protected_payment(engine, local);
    transaction.commit();
  }
  if (state.state == kProtectedCompleted) log_transaction_activity(engine, "tx-" + state.id);
  send_protected_ack(engine, container);
}

bool is_judged_attempt(VedevezEngine& engine, std::string_view payment_id,
                       std::string_view attempt_id) {
  Statement select(engine.db(),
                   "SELECT 1 FROM protected_attempts WHERE payment = ?1 AND attempt = ?2;");
  select.bind_text(1, payment_id);
  select.bind_text(2, attempt_id);
  return select.step_row();
}

// The code a pending attempt carries, opened with the issuer's channel.
// Throws the refusals of a malformed attempt and `RetryLater` when nothing
// opens it.
std::string open_attempt_code(VedevezEngine& engine, const Container& container,
                              const ProtectedPayment& payment, std::string_view attempt_id) {
  const std::optional<std::string> sealed = base64_decode(required_field(container, "sealed_code"));
  if (!sealed || sealed->size() > kMaxProtectedSealedBytes) {
    throw std::runtime_error("Invalid sealed code attempt");
  }
  // Without the payee's one-time key the code would travel under keys
  // others may know: such an attempt is refused.
  const std::optional<std::string> attempt_key =
      base64_decode(protected_field(container, "channel_public"));
  if (!attempt_key || attempt_key->size() != 32) {
    throw std::runtime_error("Invalid protection attempt public key");
  }
  const std::optional<std::string> channel_key = protection_channel_keys(engine, payment, true);
  std::string secret = protection_channel_secret(engine, payment.id);
  std::string key_text;
  try {
    key_text = derive_channel_key(secret, *attempt_key, *channel_key, *attempt_key, payment.id,
                                  attempt_id);
  } catch (...) {
    wipe(secret);
    throw;
  }
  wipe(secret);
  std::optional<std::string> code =
      open_sealed_backup(*sealed, key_text, attempt_context(payment.id, attempt_id));
  wipe(key_text);
  if (!code) throw RetryLater("Cannot open protection attempt; awaiting retransmission");
  return std::move(*code);
}

// Judges a fresh attempt of a pending payment with `code` (empty: none
// opened).
void judge_attempt(VedevezEngine& engine, ProtectedPayment& payment, const std::string& code,
                   bool has_code) {
  std::optional<std::string> plain;
  const std::optional<std::string> directive = base64_decode(payment.sealed);
  if (directive && has_code) {
    plain = open_sealed_backup(*directive, code, directive_context(payment.id));
  }
  const std::int64_t time = check_protected_clock(engine);
  if (time >= payment.expires) {
    settle_protected_payment(engine, payment, false, "expired", time);
  } else if (plain && *plain == directive_text(payment)) {
    settle_protected_payment(engine, payment, true, "code accepted", time);
  } else {
    ++payment.attempts;
    if (payment.attempts >= kWrongCodeLimit) {
      settle_protected_payment(engine, payment, false, "three incorrect codes", time);
    } else {
      ++payment.version;
      payment.reason = "incorrect code";
      update_protected_payment(engine, payment);
    }
  }
  if (plain) wipe(*plain);
}

void handle_attempt(VedevezEngine& engine, const Container& container, const std::string& sender) {
  const std::string& payment_id = required_field(container, "id");
  const std::string& attempt_id = required_field(container, "attempt");
  require_identifier(attempt_id, "protection attempt");
  ProtectedPayment payment = load_protected_payment(engine, payment_id);
  if (payment.issuer != engine.node_id() || sender != payment.payee ||
      attempt_id.size() > kMaxAttemptIdLength) {
    throw std::runtime_error("Only the intended recipient may submit a protection code");
  }
  const std::int64_t now = check_protected_clock(engine);
  std::string code;
  bool has_code = false;
  if (payment.state == kProtectedPending && now < payment.expires) {
    if (is_judged_attempt(engine, payment_id, attempt_id)) {
      {
        ImmediateTransaction transaction(engine.db());
        send_protected_state(engine, load_protected_payment(engine, payment_id), attempt_id);
        transaction.commit();
      }
      send_protected_ack(engine, container);
      return;
    }
    code = open_attempt_code(engine, container, payment, attempt_id);
    has_code = true;
  }
  try {
    ImmediateTransaction transaction(engine.db());
    payment = load_protected_payment(engine, payment_id);
    bool is_fresh = false;
    if (payment.state == kProtectedPending) {
      Statement insert(engine.db(),
                       "INSERT OR IGNORE INTO protected_attempts(payment, attempt) VALUES(?1, ?2);");
      insert.bind_text(1, payment_id);
      insert.bind_text(2, attempt_id);
      insert.step_done();
      is_fresh = changes(engine.db()) == 1;
    }
    if (payment.state == kProtectedPending && payment.expires <= now) {
      settle_protected_payment(engine, payment, false, "expired", now);
    } else if (payment.state == kProtectedPending && is_fresh) {
      judge_attempt(engine, payment, code, has_code);
    }
    send_protected_state(engine, payment, attempt_id);
    transaction.commit();
  } catch (...) {
    wipe(code);
    throw;
  }
  wipe(code);
  if (payment.state == kProtectedCompleted) log_transaction_activity(engine, "tx-" + payment_id);
  send_protected_ack(engine, container);
}

}  // namespace

std::string create_protected_payment(VedevezEngine& engine, std::string_view payee,
                                     std::string_view issuer, std::int64_t amount,
                                     std::uint64_t lifetime_seconds, std::string_view code,
                                     std::string_view memo) {
  const std::string& self = engine.node_id();
  check_protection_node_id(self);
  check_protection_node_id(payee);
  check_protection_node_id(issuer);
  if (payee == self || amount <= 0 || lifetime_seconds < kMinProtectedLifetime ||
      lifetime_seconds > static_cast<std::uint64_t>(kMaxProtectedLifetime)) {
    throw std::runtime_error(
        "Use a different recipient, positive amount, and lifetime 60..31622400 seconds");
  }
  if (code.size() < kMinCreationCodeBytes || code.size() > kMaxCodeBytes ||
      has_line_break(code)) {
    throw std::runtime_error("Protection code must contain 8..256 UTF-8 bytes without line breaks");
  }
  if (memo.size() > kMaxProtectedMemoBytes || memo.find(code) != memo.npos) {
    throw std::runtime_error(
        "Memo must be at most 4096 UTF-8 bytes and must not contain the protection code");
  }
  ProtectedPayment payment;
  payment.created = check_protected_clock(engine);
  payment.expires = checked_add(payment.created, static_cast<std::int64_t>(lifetime_seconds),
                                "Issuer clock is outside supported range");
  payment.id = random_hex_id("protected");
  payment.payer = self;
  payment.payee = payee;
  payment.issuer = issuer;
  payment.amount = amount;
  payment.memo = memo;
  payment.state = kProtectedRegistering;
  payment.sealed = base64_encode(
      seal_backup(directive_text(payment), code, directive_context(payment.id)));
  const bool is_own_issuer = issuer == self;

  ImmediateTransaction transaction(engine.db());
  if (!is_own_issuer) {
    move_asset_balance_reserved(engine, issuer, -amount, payment.id, payment.created);
    payment.local_debit = 1;
  }
  insert_protected_payment(engine, payment);
  if (!is_own_issuer) {
    Container create = protected_container(engine, "PROTECTED_CREATE", "pp-create-" + payment.id,
                                           issuer, payment.created);
    create.fields = protected_terms_fields(payment);
    queue_protected_outbox(engine, create, false);
  } else {
    payment.state = kProtectedPending;
    payment.version = 1;
    update_protected_payment(engine, payment);
    send_protected_state(engine, payment, "");
  }
  transaction.commit();
  return payment.id;
}

std::string submit_protected_attempt(VedevezEngine& engine, std::string_view payment_id,
                                     std::string_view code) {
  const std::string& self = engine.node_id();
  const ProtectedPayment payment = load_protected_payment(engine, payment_id);
  if (payment.payee != self || payment.state != kProtectedPending) {
    throw std::runtime_error("Payment is not pending for this recipient");
  }
  if (code.empty() || code.size() > kMaxCodeBytes || has_line_break(code)) {
    throw std::runtime_error("Enter a protection code without line breaks");
  }
  const std::optional<std::string> issuer_key =
      protection_channel_keys(engine, payment, payment.issuer == self);
  if (!issuer_key) {
    throw RetryLater("Waiting for the issuer's automatic protection channel announcement");
  }
  // Every code is an attempt of its own. An earlier attempt may already
  // have been judged by the issuer, which judges an attempt id only once:
  // sending this code under that id would report success for a code never
  // tried. The earlier attempt stays queued until the issuer acknowledges
  // it.
  const std::string attempt_id = random_hex_id("attempt");
  const std::int64_t now = now_seconds();
  std::string secret = random_channel_secret();
  std::string key_text;
  std::string attempt_key;
  try {
    attempt_key = channel_public_key(secret);
    key_text = derive_channel_key(secret, *issuer_key, *issuer_key, attempt_key, payment.id,
                                  attempt_id);
  } catch (...) {
    wipe(secret);
    throw;
  }
  wipe(secret);
  std::string sealed_code;
  try {
    sealed_code = seal_backup(code, key_text, attempt_context(payment.id, attempt_id));
  } catch (...) {
    wipe(key_text);
    throw;
  }
  wipe(key_text);

  Container attempt = protected_container(engine, "PROTECTED_ATTEMPT", "pp-attempt-" + attempt_id,
                                          payment.issuer, now);
  attempt.fields = {{"attempt", attempt_id},
                    {"channel_public", base64_encode(attempt_key)},
                    {"id", payment.id},
                    {"sealed_code", base64_encode(sealed_code)}};
  if (payment.issuer == self) {
    handle_protected_container(engine, attempt, self);
    return attempt_id;
  }
  ImmediateTransaction transaction(engine.db());
  // Another program's submission since the record was read is refused.
  Statement mark(engine.db(),
                 "UPDATE protected_payments SET attempt_pending = ?2 WHERE id = ?1 AND "
                 "state = 'pending' AND attempt_pending = ?3;");
  mark.bind_text(1, payment.id);
  mark.bind_text(2, attempt_id);
  mark.bind_text(3, payment.attempt_pending);
  mark.step_done();
  if (changes(engine.db()) != 1) throw std::runtime_error("Another code attempt is already pending");
  queue_protected_outbox(engine, attempt, true);
  transaction.commit();
  return attempt_id;
}

void send_protected_ack(VedevezEngine& engine, const Container& received) {
  if (received.from_node == engine.node_id()) return;
  Container ack = protected_container(engine, "PROTECTED_ACK", "pp-ack-" + received.container_id,
                                      received.from_node, now_seconds());
  ack.fields["packet"] = received.container_id;
  submit_outbound_container(engine, ack, "");
}

void handle_protected_container(VedevezEngine& engine, const Container& container,
                                const std::string& sender) {
  if (container.from_node != sender || container.to_node != engine.node_id()) {
    throw std::runtime_error("Protected packet sender mismatch");
  }
  const std::string& type = container.type;
  if (type == "PROTECTED_ACK") return handle_ack(engine, container, sender);
  if (type == "PROTECTED_CREATE") return handle_create(engine, container, sender);
  if (type == "PROTECTED_CHANNEL_REQUEST") return handle_channel_request(engine, container, sender);
  if (type == "PROTECTED_STATE") return handle_state(engine, container, sender);
  if (type == "PROTECTED_ATTEMPT") return handle_attempt(engine, container, sender);
  throw std::runtime_error("Unknown protected payment packet");
}

void settle_protected_payment(VedevezEngine& engine, ProtectedPayment& payment, bool is_release,
                              std::string_view reason, std::int64_t time) {
  if (payment.state != kProtectedPending) return;
  if (!is_release) {
    if (payment.issuer_debit == 1) {
      move_issuer_balance_reserved(engine, payment.payer, payment.amount, payment.id, time);
    }
    payment.state = kProtectedCancelled;
  } else {
    if (payment.payee != engine.node_id()) {
      try {
        move_issuer_balance_reserved(engine, payment.payee, payment.amount, "tx-" + payment.id,
                                     time);
      } catch (const SqliteError&) {
        throw;
      } catch (const std::exception&) {
        settle_protected_payment(engine, payment, false, "recipient balance limit", time);
        return;
      }
    }
    const TransactionRow row = release_row(payment, time);
    apply_transaction_row(engine, row, engine.node_id());
    payment.tx = format_transaction_row(row);
    payment.state = kProtectedCompleted;
  }
  payment.issuer_debit = 0;
  payment.reason = reason;
  ++payment.version;
  update_protected_payment(engine, payment);
  send_protected_state(engine, payment, "");
}

void send_protected_state(VedevezEngine& engine, const ProtectedPayment& payment,
                          std::string_view attempt_id) {
  const bool is_pending = payment.state == kProtectedPending;
  std::map<std::string, std::string> fields = protected_terms_fields(payment);
  fields.erase("sealed");
  fields["attempt"] = is_pending ? std::string(attempt_id) : std::string();
  const std::string echoed = fields["attempt"];
  for (const std::string& recipient :
       payment_parties(payment.payer, payment.payee, engine.node_id())) {
    std::string id = "pp-state-" + payment.id + "-" + std::to_string(payment.version) + "-" +
                     recipient;
    if (!echoed.empty()) id += "-" + echoed;
    Container state =
        protected_container(engine, "PROTECTED_STATE", std::move(id), recipient, payment.created);
    state.fields = fields;
    if (recipient == payment.payee && is_pending) {
      state.fields["channel_public"] =
          base64_encode(protection_channel_keys(engine, payment, true).value());
    }
    queue_protected_outbox(engine, state, true);
  }
}

void pump_protected_outbox(VedevezEngine& engine) {
  const std::string& self = engine.node_id();
  // Channel requests of the payee. A payee that is the issuer makes its
  // channel itself.
  {
    Statement select(engine.db(),
                     "SELECT id, issuer FROM protected_payments p WHERE payee = ?1 AND "
                     "state = 'pending' AND issuer <> ?1 AND NOT EXISTS (SELECT 1 FROM "
                     "protected_channels c WHERE c.payment = p.id) ORDER BY id LIMIT ?2;");
    select.bind_text(1, self);
    select.bind_int64(2, kChannelRequestsPerPass);
    std::vector<std::pair<std::string, std::string>> payments;
    while (select.step_row()) payments.emplace_back(select.column_text(0), select.column_text(1));
    for (const auto& [payment_id, issuer] : payments) {
      Container request = protected_container(engine, "PROTECTED_CHANNEL_REQUEST",
                                              "pp-channel-" + payment_id, issuer, now_seconds());
      request.fields["id"] = payment_id;
      queue_protected_outbox(engine, request, false);
    }
  }
  // Expiry at the issuer; the clock is read only where it decides something.
  try {
    const bool is_issuer_of_pending = [&] {
      Statement any(engine.db(),
                    "SELECT 1 FROM protected_payments WHERE issuer = ?1 AND state = 'pending' "
                    "LIMIT 1;");
      any.bind_text(1, self);
      return any.step_row();
    }();
    if (is_issuer_of_pending) {
      const std::int64_t now = check_protected_clock(engine);
      Statement select(engine.db(),
                       "SELECT id FROM protected_payments WHERE issuer = ?1 AND state = 'pending' "
                       "AND expires <= ?2 ORDER BY expires, id LIMIT ?3;");
      select.bind_text(1, self);
      select.bind_int64(2, now);
      select.bind_int64(3, kExpiriesPerPass);
      for (const std::string& payment_id : selected_ids(select)) {
        ImmediateTransaction transaction(engine.db());
        ProtectedPayment payment = load_protected_payment(engine, payment_id);
        if (payment.state == kProtectedPending && now >= payment.expires) {
          settle_protected_payment(engine, payment, false, "expired", now);
        }
        transaction.commit();
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "Protected expiry deferred: " << e.what() << "\n";
  }
  // Sending of the due messages.
  std::vector<Container> due;
  {
    Statement select(engine.db(),
                     "SELECT body FROM protected_outbox WHERE due <= ?1 ORDER BY due, id "
                     "LIMIT ?2;");
    select.bind_int64(1, now_seconds());
    select.bind_int64(2, kSendsPerPass);
    while (select.step_row()) {
      if (std::optional<Container> container = parse_container(select.column_text(0))) {
        due.push_back(std::move(*container));
      }
    }
  }
  for (const Container& container : due) {
    try {
      submit_outbound_container(engine, container, "");
      Statement update(engine.db(), "UPDATE protected_outbox SET due = ?2 WHERE id = ?1;");
      update.bind_text(1, container.container_id);
      update.bind_int64(2, now_seconds() + kResendSeconds);
      update.step_done();
    } catch (const std::exception& e) {
      std::cerr << "Protected delivery deferred: " << e.what() << "\n";
    }
  }
}

void set_up_protected_channels(VedevezEngine& engine) {
  Statement select(engine.db(),
                   "SELECT id FROM protected_payments p WHERE issuer = ?1 AND state = 'pending' "
                   "AND NOT EXISTS (SELECT 1 FROM protected_channels c WHERE c.payment = p.id);");
  select.bind_text(1, engine.node_id());
  for (const std::string& payment_id : selected_ids(select)) {
    ImmediateTransaction transaction(engine.db());
    ProtectedPayment payment = load_protected_payment(engine, payment_id);
    if (payment.state == kProtectedPending) {
      static_cast<void>(protection_channel_keys(engine, payment, true));
      ++payment.version;
      update_protected_payment(engine, payment);
      send_protected_state(engine, payment, "");
    }
    transaction.commit();
  }
}

}  // namespace vedevez
