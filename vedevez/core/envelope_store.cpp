// The envelope store. States of a row:
//   encrypted            no external key of the sender opened it (1 layer)
//   partially_decrypted  the outer layer held an envelope that no internal
//                        key of the sender opened (2 layers, payload = the
//                        inner envelope text)
//   fully_decrypted      the payload is the final plaintext (1 or 2 layers)
// store_envelope creates a row in any state and a later arrival of the same
// text rewrites it only when its outer layer opened; retry_stored_envelopes
// (at every start) does the same for rows that are not fully decrypted.

#include "vedevez/core/envelope_store.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

struct OpenResult {
  std::string_view state = kEnvelopeEncrypted;
  std::string payload;
  std::int64_t layers = 1;
  // The outer layer's plaintext and the key that opened it.
  std::optional<OpenedEnvelope> outer;
};

// Opens `envelope` with the keys known now. `sender` and `stamp` choose the
// keys of both layers; the outer one is also tried with the keys of the
// sender's refused changes.
OpenResult open_with_known_keys(VedevezEngine& engine, const Envelope& envelope,
                                std::string_view sender, std::int64_t stamp) {
  OpenResult result;
  const auto open_outer = [&](const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      std::optional<std::string> plaintext = open_envelope(envelope, key);
      if (!plaintext) continue;
      result.outer = OpenedEnvelope{*plaintext, key};
      result.payload = std::move(*plaintext);
      result.state = kEnvelopeFullyDecrypted;
      return true;
    }
    return false;
  };
  // The refused keys are looked up only for an envelope no known key opens.
  if (!open_outer(candidate_node_keys(engine, sender, stamp, kKeyKindExternal))) {
    open_outer(refused_external_keys(engine, sender));
  }
  if (result.payload.empty()) return result;
  const std::optional<Envelope> inner = parse_envelope(result.payload);
  if (!inner) return result;
  result.state = kEnvelopePartiallyDecrypted;
  result.layers = 2;
  result.payload = inner->text;
  for (const std::string& key : candidate_node_keys(engine, sender, stamp, kKeyKindInternal)) {
    std::optional<std::string> plaintext = open_envelope(*inner, key);
    if (!plaintext) continue;
    result.payload = std::move(*plaintext);
    result.state = kEnvelopeFullyDecrypted;
    break;
  }
  return result;
}

constexpr char kUpdateByText[] =
    "UPDATE envelope_store SET layer_count = ?1, decryption_state = ?2, "
    "extracted_payload = ?3 WHERE raw_envelope = ?4;";
constexpr char kUpdateById[] =
    "UPDATE envelope_store SET layer_count = ?1, decryption_state = ?2, "
    "extracted_payload = ?3 WHERE envelope_id = ?4;";

// Writes `result` into the row that `update_sql` picks by `row_key`.
void update_opened(VedevezEngine& engine, const char* update_sql, const OpenResult& result,
                   std::string_view row_key) {
  Statement update(engine.db(), update_sql);
  update.bind_int64(1, result.layers);
  update.bind_text(2, result.state);
  update.bind_text(3, result.payload);
  update.bind_text(4, row_key);
  update.step_done();
}

OpenResult store_opened(VedevezEngine& engine, const Envelope& envelope,
                        std::string_view source_type, std::string_view source_reference) {
  OpenResult result = open_with_known_keys(engine, envelope, envelope.node_id, envelope.stamp);
  Statement insert(engine.db(),
                   "INSERT OR IGNORE INTO envelope_store(envelope_id, sender_node_id, "
                   "envelope_time, layer_count, decryption_state, raw_envelope, "
                   "extracted_payload, source_type, source_reference, created_at) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);");
  insert.bind_text(1, random_hex_id("env"));
  insert.bind_text(2, envelope.node_id);
  insert.bind_int64(3, envelope.stamp);
  insert.bind_int64(4, result.layers);
  insert.bind_text(5, result.state);
  insert.bind_text(6, envelope.text);
  insert.bind_text(7, result.payload);
  insert.bind_text(8, source_type);
  insert.bind_text(9, source_reference);
  insert.bind_int64(10, now_seconds());
  insert.step_done();
  if (result.state != kEnvelopeEncrypted)
    update_opened(engine, kUpdateByText, result, envelope.text);
  return result;
}

}  // namespace

bool store_envelope(VedevezEngine& engine, const Envelope& envelope, std::string_view source_type,
                    std::string_view source_reference) {
  return store_opened(engine, envelope, source_type, source_reference).state != kEnvelopeEncrypted;
}

void retry_stored_envelopes(VedevezEngine& engine) noexcept {
  try {
    struct Row {
      std::string envelope_id, raw_envelope, sender;
      std::int64_t time = 0;
    };
    std::vector<Row> rows;
    {
      Statement select(engine.db(),
                       "SELECT envelope_id, raw_envelope, sender_node_id, envelope_time "
                       "FROM envelope_store "
                       "WHERE decryption_state IN ('encrypted', 'partially_decrypted');");
      while (select.step_row()) {
        rows.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                        select.column_int64(3)});
      }
    }
    for (const Row& row : rows) {
      const std::optional<Envelope> envelope = parse_envelope(row.raw_envelope);
      if (!envelope) continue;
      const OpenResult result = open_with_known_keys(engine, *envelope, row.sender, row.time);
      if (!result.payload.empty()) update_opened(engine, kUpdateById, result, row.envelope_id);
    }
  } catch (const std::exception& e) {
    std::cerr << "Envelope retry warning: " << e.what() << '\n';
  }
}

std::optional<OpenedEnvelope> open_mail_envelope(VedevezEngine& engine, std::string_view body,
                                                 std::string_view sender,
                                                 std::string_view reference) {
  const std::optional<Envelope> envelope = parse_envelope(body);
  if (!envelope || envelope->node_id != sender) return std::nullopt;
  // The store tries the sender's external keys in the same order as the
  // outer layer is opened here, so its first success is the answer.
  return store_opened(engine, *envelope, "mail", reference).outer;
}

int import_envelope_file(VedevezEngine& engine, const std::string& path) {
  // A FIFO or a device would block the console or never end.
  std::string error;
  platform::files::BeneathFile file =
      platform::files::read_regular_file(path, kMaxImportedEnvelopeFileBytes, &error);
  if (file.outcome == platform::files::BeneathRead::refused) {
    throw std::runtime_error("cannot read " + path + ": not a regular file of at most " +
                             std::to_string(kMaxImportedEnvelopeFileBytes) + " bytes");
  }
  if (file.outcome != platform::files::BeneathRead::ok)
    throw std::runtime_error("cannot read " + path);
  const std::string text = std::move(file.bytes);
  int opened = 0;
  for (const Envelope& envelope : find_enclosed_envelopes(text)) {
    if (store_envelope(engine, envelope, "file", path)) ++opened;
  }
  return opened;
}

}  // namespace vedevez
