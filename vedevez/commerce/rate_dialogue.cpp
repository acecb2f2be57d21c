// The rate dialogue: requests, offers and notes between a provider and a
// payment issuer, and the message journal of a pair.

#include "vedevez/commerce/rate_dialogue.h"

#include <stdexcept>

#include "vedevez/commerce/commerce_internal.h"
#include "vedevez/commerce/rate_outbox.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/operation_journal.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

using commerce_internal::numerator_per_unit;
using commerce_internal::optional_field;

constexpr char kNoteTooLong[] =
    "Enter a message (max 16000 UTF-8 bytes) / Введите сообщение (до 16000 байт UTF-8)";

// What a request and an offer both carry.
struct RateTerms {
  std::string request_id;
  std::string payment_issuer;
  std::string shop_id;
  std::string note;
  std::int64_t rate_numerator = 0;
  std::int64_t rate_denominator = 0;
  std::int64_t payment_limit_minor = 0;

  bool has_valid_numbers() const {
    return rate_numerator > 0 && rate_denominator > 0 && payment_limit_minor >= 0;
  }
};

RateTerms read_rate_terms(const Container& container) {
  RateTerms terms;
  terms.request_id = required_field(container, "request_id");
  terms.payment_issuer = required_field(container, "payment_issuer");
  terms.shop_id = optional_field(container, "shop_id");
  terms.note = optional_field(container, "note");
  terms.rate_numerator = integer_field(container, "rate_numerator");
  terms.rate_denominator = integer_field(container, "rate_denominator");
  terms.payment_limit_minor = integer_field(container, "payment_limit_minor");
  require_identifier(terms.request_id, "request_id");
  if (!terms.shop_id.empty()) require_identifier(terms.shop_id, "shop_id");
  require_identifier(terms.payment_issuer, "issuer_node_id");
  return terms;
}

bool row_exists(sqlite3* db, std::string_view sql, std::string_view first,
                std::string_view second = {}) {
  Statement statement(db, sql);
  statement.bind_text(1, first);
  if (!second.empty()) statement.bind_text(2, second);
  return statement.step_row();
}

// Whether this node holds the pair's rate row: its own row for the issuer
// as provider, else the row received from the provider.
bool has_rate_row(VedevezEngine& engine, std::string_view provider, std::string_view issuer) {
  if (provider == engine.node_id()) {
    return row_exists(engine.db(),
                      "SELECT 1 FROM exchange_rates WHERE payment_issuer_node_id=?1;", issuer);
  }
  return row_exists(engine.db(),
                    "SELECT 1 FROM received_exchange_rates WHERE provider_node_id=?1 AND "
                    "payment_issuer_node_id=?2;",
                    provider, issuer);
}

std::string request_body(const RateTerms& terms, std::string_view requester) {
  std::string body = "requester=" + std::string(requester) +
                     "; proposed_rate=" + format_minor_amount(terms.rate_numerator) +
                     "; proposed_limit=" + format_minor_amount(terms.payment_limit_minor);
  if (!terms.note.empty()) body += "; note=" + terms.note;
  return body;
}

}  // namespace

void record_rate_message(VedevezEngine& engine, std::string_view message_id,
                         std::string_view provider, std::string_view issuer,
                         std::string_view sender, std::string_view kind, std::string_view body,
                         std::int64_t created) {
  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO rate_messages(id,provider,issuer,sender,kind,body,created) "
                   "VALUES(?,?,?,?,?,?,?);");
  insert.bind_text(1, message_id);
  insert.bind_text(2, provider);
  insert.bind_text(3, issuer);
  insert.bind_text(4, sender);
  insert.bind_text(5, kind);
  insert.bind_text(6, body);
  insert.bind_int64(7, created);
  insert.step_done();
  if (changes(engine.db()) == 0) return;  // delivered before

  const std::string line =
      std::to_string(created) + " " + std::string(sender) + ": " + std::string(body);
  const bool is_provider = provider == engine.node_id();
  Statement append(engine.db(),
                   is_provider
                       ? "UPDATE exchange_rates SET note=CASE WHEN note='' THEN ?1 "
                         "ELSE note||char(10)||?1 END WHERE payment_issuer_node_id=?3;"
                       : "UPDATE received_exchange_rates SET note=CASE WHEN note='' THEN ?1 "
                         "ELSE note||char(10)||?1 END WHERE provider_node_id=?2 AND "
                         "payment_issuer_node_id=?3;");
  append.bind_text(1, line);
  if (!is_provider) append.bind_text(2, provider);
  append.bind_text(3, issuer);
  append.step_done();

  record_vedevez_event(engine, "RATE_" + std::string(kind), message_id, line);
  const bool is_own = sender == engine.node_id();
  const std::string_view receiver = !is_own ? std::string_view(engine.node_id())
                                    : is_provider ? issuer
                                                  : provider;
  append_operation(engine, "rate." + std::string(kind), receiver, issuer, 0, provider, message_id,
                   "recorded", body, is_own ? "local" : std::string_view(kTransportMail), sender);
}

std::string read_rate_note(VedevezEngine& engine, std::string_view provider,
                           std::string_view issuer) {
  const bool is_provider = provider == engine.node_id();
  Statement select(engine.db(),
                   is_provider ? "SELECT note FROM exchange_rates WHERE payment_issuer_node_id=?2;"
                               : "SELECT note FROM received_exchange_rates WHERE "
                                 "provider_node_id=?1 AND payment_issuer_node_id=?2;");
  if (!is_provider) select.bind_text(1, provider);
  select.bind_text(2, issuer);
  return select.step_row() ? select.column_text(0) : std::string();
}

std::int64_t read_rate_revision(VedevezEngine& engine, std::string_view provider,
                                std::string_view issuer) {
  Statement select(engine.db(), "SELECT revision FROM rate_versions WHERE provider=? AND issuer=?;");
  select.bind_text(1, provider);
  select.bind_text(2, issuer);
  return select.step_row() ? select.column_int64(0) : 0;
}

void store_rate_revision(VedevezEngine& engine, std::string_view provider,
                         std::string_view issuer, std::int64_t revision) {
  Statement upsert(engine.db(),
                   "INSERT INTO rate_versions(provider,issuer,revision) VALUES(?,?,?) "
                   "ON CONFLICT(provider,issuer) DO UPDATE SET revision=excluded.revision;");
  upsert.bind_text(1, provider);
  upsert.bind_text(2, issuer);
  upsert.bind_int64(3, revision);
  upsert.step_done();
}

std::string send_rate_request(VedevezEngine& engine, std::string_view provider_node_id,
                              std::string_view shop_id, std::int64_t rate_numerator,
                              std::int64_t rate_denominator, std::int64_t payment_limit_minor,
                              std::string_view note) {
  require_peer_node_id(provider_node_id, engine.node_id(), "provider_node_id");
  if (!shop_id.empty()) require_identifier(shop_id, "shop_id");
  if (rate_numerator < 1 || rate_denominator < 1 || payment_limit_minor < 0) {
    throw std::runtime_error("invalid proposed rate or limit");
  }
  const std::string request_id = random_hex_id("rate-request");
  const std::int64_t now = now_seconds();
  Statement insert(engine.db(),
                   "INSERT INTO rate_requests(request_id,requester_node_id,provider_node_id,"
                   "shop_id,payment_issuer_node_id,proposed_rate_numerator,"
                   "proposed_rate_denominator,proposed_limit_minor,note,direction,status,"
                   "created_at,updated_at) VALUES(?1,?2,?3,?4,?2,?5,?6,?7,?8,'outbound','pending',"
                   "?9,?9);");
  insert.bind_text(1, request_id);
  insert.bind_text(2, engine.node_id());
  insert.bind_text(3, provider_node_id);
  insert.bind_text(4, shop_id);
  insert.bind_int64(5, rate_numerator);
  insert.bind_int64(6, rate_denominator);
  insert.bind_int64(7, payment_limit_minor);
  insert.bind_text(8, note);
  insert.bind_int64(9, now);
  insert.step_done();

  Container request = new_outbound_container(engine, "RATE_REQUEST", provider_node_id);
  request.created_at = now;
  request.fields = {{"request_id", request_id},
                    {"shop_id", std::string(shop_id)},
                    {"payment_issuer", engine.node_id()},
                    {"rate_numerator", std::to_string(rate_numerator)},
                    {"rate_denominator", std::to_string(rate_denominator)},
                    {"payment_limit_minor", std::to_string(payment_limit_minor)},
                    {"note", std::string(note)}};
  submit_outbound_container(engine, request, "");
  record_vedevez_event(engine, "RATE_REQUEST_SENT", request_id,
                       "to=" + std::string(provider_node_id));
  return request_id;
}

void send_rate_note(VedevezEngine& engine, std::string_view provider_node_id,
                    std::string_view payment_issuer_node_id, std::string_view note) {
  if (note.empty() || note.size() > kMaxRateNoteBytes) throw std::runtime_error(kNoteTooLong);
  const bool is_provider = provider_node_id == engine.node_id();
  if (!is_provider && payment_issuer_node_id != engine.node_id()) {
    throw std::runtime_error("not a rate participant");
  }
  const std::string_view partner = is_provider ? payment_issuer_node_id : provider_node_id;
  require_node_id(partner, "partner");
  if (partner == engine.node_id()) throw std::runtime_error(std::string(kOwnNodePartner));
  if (!has_rate_row(engine, provider_node_id, payment_issuer_node_id)) {
    throw std::runtime_error("rate not found");
  }
  Container message = new_outbound_container(engine, "RATE_NOTE", partner);
  message.fields = {{"provider", std::string(provider_node_id)},
                    {"payment_issuer", std::string(payment_issuer_node_id)},
                    {"note", std::string(note)}};
  {
    ImmediateTransaction transaction(engine.db());
    record_rate_message(engine, message.container_id, provider_node_id, payment_issuer_node_id,
                        engine.node_id(), "chat", note, message.created_at);
    queue_rate_outbox(engine, message);
    transaction.commit();
  }
  pump_rate_outbox(engine);
}

void handle_rate_request(VedevezEngine& engine, const Container& container,
                         const std::string& sender) {
  RateTerms terms = read_rate_terms(container);
  if (container.from_node != sender || container.to_node != engine.node_id() ||
      terms.payment_issuer != sender || !terms.has_valid_numbers()) {
    throw std::runtime_error("invalid rate request: requester must pay only with own units");
  }
  if (!terms.shop_id.empty() &&
      !row_exists(engine.db(),
                  "SELECT 1 FROM shops WHERE shop_id=?1 AND owner_node_id=?2 AND active=1;",
                  terms.shop_id, engine.node_id())) {
    throw std::runtime_error("requested shop is not available");
  }
  // Every stored rate counts over 100000000, so that a later save, which
  // writes that denominator, keeps the proposed rate.
  const std::optional<std::int64_t> numerator =
      numerator_per_unit(terms.rate_numerator, terms.rate_denominator);
  if (!numerator) throw std::runtime_error("invalid proposed rate or limit");
  terms.rate_numerator = *numerator;
  terms.rate_denominator = kMinorPerUnit;

  const std::int64_t now = now_seconds();
  ImmediateTransaction transaction(engine.db());
  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO rate_requests(request_id,requester_node_id,"
                   "provider_node_id,shop_id,payment_issuer_node_id,proposed_rate_numerator,"
                   "proposed_rate_denominator,proposed_limit_minor,note,direction,status,"
                   "created_at,updated_at) VALUES(?1,?2,?3,?4,?2,?5,?6,?7,?8,'inbound','pending',"
                   "?9,?10);");
  insert.bind_text(1, terms.request_id);
  insert.bind_text(2, sender);
  insert.bind_text(3, engine.node_id());
  insert.bind_text(4, terms.shop_id);
  insert.bind_int64(5, terms.rate_numerator);
  insert.bind_int64(6, terms.rate_denominator);
  insert.bind_int64(7, terms.payment_limit_minor);
  insert.bind_text(8, terms.note);
  insert.bind_int64(9, container.created_at);
  insert.bind_int64(10, now);
  insert.step_done();

  Statement rate(engine.db(),
                 "INSERT INTO exchange_rates(shop_id,payment_issuer_node_id,rate_numerator,"
                 "rate_denominator,payment_limit_minor,enabled,note,updated_at) "
                 "VALUES(?,?,?,?,?,0,'',?) ON CONFLICT(payment_issuer_node_id) "
                 "DO UPDATE SET updated_at=excluded.updated_at;");
  rate.bind_text(1, terms.shop_id);
  rate.bind_text(2, sender);
  rate.bind_int64(3, terms.rate_numerator);
  rate.bind_int64(4, terms.rate_denominator);
  rate.bind_int64(5, terms.payment_limit_minor);
  rate.bind_int64(6, now);
  rate.step_done();

  record_rate_message(engine, container.container_id, engine.node_id(), sender, sender, "request",
                      request_body(terms, sender), container.created_at);
  record_vedevez_event(engine, "RATE_REQUEST_RECEIVED", terms.request_id, "from=" + sender);
  transaction.commit();
}

void handle_rate_offer(VedevezEngine& engine, const Container& container,
                       const std::string& sender) {
  const RateTerms terms = read_rate_terms(container);
  if (container.from_node != sender || container.to_node != engine.node_id() ||
      terms.payment_issuer != engine.node_id() || !terms.has_valid_numbers()) {
    throw std::runtime_error("invalid rate offer: offer must concern requester's own units");
  }
  const std::int64_t revision =
      container.fields.count("revision") ? integer_field(container, "revision") : 0;
  const std::int64_t enabled =
      container.fields.count("enabled") ? integer_field(container, "enabled") : 1;
  if (revision < 0 || (enabled != 0 && enabled != 1)) {
    throw std::runtime_error("invalid rate revision or enabled value");
  }

  ImmediateTransaction transaction(engine.db());
  const std::int64_t stored = read_rate_revision(engine, sender, engine.node_id());
  const bool is_applied = revision > 0 ? revision > stored : stored == 0;
  if (is_applied) {
    Statement upsert(engine.db(),
                     "INSERT INTO received_exchange_rates(provider_node_id,shop_id,"
                     "payment_issuer_node_id,rate_numerator,rate_denominator,payment_limit_minor,"
                     "enabled,note,updated_at) VALUES(?,?,?,?,?,?,?,'',?) "
                     "ON CONFLICT(provider_node_id,payment_issuer_node_id) DO UPDATE SET "
                     "shop_id=excluded.shop_id,rate_numerator=excluded.rate_numerator,"
                     "rate_denominator=excluded.rate_denominator,"
                     "payment_limit_minor=excluded.payment_limit_minor,enabled=excluded.enabled,"
                     "updated_at=excluded.updated_at;");
    upsert.bind_text(1, sender);
    upsert.bind_text(2, terms.shop_id);
    upsert.bind_text(3, engine.node_id());
    upsert.bind_int64(4, terms.rate_numerator);
    upsert.bind_int64(5, terms.rate_denominator);
    upsert.bind_int64(6, terms.payment_limit_minor);
    upsert.bind_int64(7, enabled);
    upsert.bind_int64(8, container.created_at);
    upsert.step_done();
    if (revision > 0) store_rate_revision(engine, sender, engine.node_id(), revision);
  }
  record_rate_message(engine, container.container_id, sender, engine.node_id(), sender, "terms",
                      is_applied ? terms.note : std::string(kPreviousRevisionPrefix) + terms.note,
                      container.created_at);
  Statement offered(engine.db(),
                    "UPDATE rate_requests SET status='offered',updated_at=? WHERE "
                    "direction='outbound' AND status='pending' AND provider_node_id=? AND "
                    "requester_node_id=?;");
  offered.bind_int64(1, now_seconds());
  offered.bind_text(2, sender);
  offered.bind_text(3, engine.node_id());
  offered.step_done();
  transaction.commit();
}

void handle_rate_note(VedevezEngine& engine, const Container& container,
                      const std::string& sender) {
  const std::string& provider = required_field(container, "provider");
  const std::string& issuer = required_field(container, "payment_issuer");
  const std::string& note = required_field(container, "note");
  const bool is_provider = provider == engine.node_id() && issuer == sender;
  const bool is_issuer = provider == sender && issuer == engine.node_id();
  if ((!is_provider && !is_issuer) || note.size() > kMaxRateNoteBytes) {
    throw std::runtime_error("invalid rate note participants or size");
  }
  if (!has_rate_row(engine, provider, issuer)) {
    throw RetryLater("rate terms have not arrived yet");
  }
  ImmediateTransaction transaction(engine.db());
  record_rate_message(engine, container.container_id, provider, issuer, sender, "chat", note,
                      container.created_at);
  transaction.commit();
}

}  // namespace vedevez
