#pragma once
// The envelope store: every envelope that reaches this node, by finance
// mail or from a file, is a row of envelope_store with how far the keys
// known at the time opened it. Rows that did not open fully are tried again
// at every start, so an envelope opens once its sender's key has arrived.
// One row per envelope text; rows are never deleted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vedevez/core/envelope.h"

namespace vedevez {

class VedevezEngine;

// The words of envelope_store.decryption_state.
inline constexpr std::string_view kEnvelopeEncrypted = "encrypted";
inline constexpr std::string_view kEnvelopePartiallyDecrypted = "partially_decrypted";
inline constexpr std::string_view kEnvelopeFullyDecrypted = "fully_decrypted";

// Records `envelope` (a second arrival of the same text only improves a row
// that opened less far) and answers true when at least its outer layer
// opened. `source_type` is "mail" or "file". Throws `SqliteError`.
bool store_envelope(VedevezEngine& engine, const Envelope& envelope, std::string_view source_type,
                    std::string_view source_reference);

// Opens again, from the outer layer, every stored envelope that did not
// open fully, with the keys known now. Never throws: the first failure ends
// the pass with "Envelope retry warning: " and its text on standard error.
void retry_stored_envelopes(VedevezEngine& engine) noexcept;

// What a finance mail's envelope held, and the key text that opened it.
struct OpenedEnvelope {
  std::string plaintext;
  std::string key_text;
};

// Parses `body`, refuses an envelope that names another node than `sender`
// (nothing is stored then), stores it under `reference` and opens its outer
// layer with the sender's external keys, its node id, then the keys of its
// refused changes (refused_external_keys). nullopt when it is no envelope
// or no key opens it. Throws `SqliteError`.
std::optional<OpenedEnvelope> open_mail_envelope(VedevezEngine& engine, std::string_view body,
                                                 std::string_view sender,
                                                 std::string_view reference);

// The largest file `import_envelope_file` reads: the largest envelope a
// finance program seals (48 MiB).
inline constexpr std::uint64_t kMaxImportedEnvelopeFileBytes = 50331648;

// Stores every envelope found in the file at `path` (UTF-8) and gives the
// number whose outer layer opened. A FIFO, a device, a folder or a file of
// more than kMaxImportedEnvelopeFileBytes is refused at once, before any
// byte beyond the limit is read. Throws "cannot read " and the path (a
// refused file adds ": not a regular file of at most 50331648 bytes"), or
// `SqliteError`.
int import_envelope_file(VedevezEngine& engine, const std::string& path);

}  // namespace vedevez
