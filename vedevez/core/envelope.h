#pragma once
// Envelopes: the one-line printable form in which a finance program hands a
// sealed text to another node. "kiv", the sender's node id (32 hex digits),
// the Base64 of a GcmBlob, a 10-digit stamp (Unix seconds, zero-padded; a
// longer number keeps its digits) and "vik". The blob's associated data is
// the node id and the stamp exactly as written, so neither can be changed
// without the envelope failing to open. Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

inline constexpr std::string_view kEnvelopeOpen = "kiv";
inline constexpr std::string_view kEnvelopeClose = "vik";
inline constexpr std::size_t kEnvelopeNodeIdLength = 32;
inline constexpr std::size_t kEnvelopeStampLength = 10;
// Marks, node id and stamp: a well-formed envelope is longer than this.
inline constexpr std::size_t kEnvelopeFrameLength = 48;
// The longest envelope find_enclosed_envelopes looks at (4 MiB).
inline constexpr std::size_t kMaxEnclosedEnvelopeLength = 4194304;

struct Envelope {
  std::string node_id;  // letter case as received
  std::int64_t stamp = 0;
  std::string payload;  // the Base64 text, not looked at by parsing
  std::string text;     // the whole text without trailing CR and LF

  bool operator==(const Envelope&) const = default;
};

// Throws std::runtime_error "Kiv envelope requires a 32-hex node_id", or
// what sealing throws.
std::string wrap_envelope(std::string_view node_id, std::int64_t stamp, std::string_view plaintext,
                          std::string_view key_text);
// nullopt for any text that is not an envelope; trailing CR and LF are
// dropped first. Never throws.
std::optional<Envelope> parse_envelope(std::string_view text);
// The node id of `text` where parse_envelope would take it, as a view into
// `text`, without copying the payload; nullopt wherever parse_envelope
// gives nullopt. Never throws.
std::optional<std::string_view> envelope_node_id(std::string_view text);
// nullopt when the payload is not Base64 or the key, node id, stamp or any
// byte does not match.
std::optional<std::string> open_envelope(const Envelope& envelope, std::string_view key_text);
// The envelopes inside any text, in order of position; a payload that holds
// the letters of the closing mark is still found.
std::vector<Envelope> find_enclosed_envelopes(std::string_view text);

}  // namespace vedevez
