// The envelope text: writer, reader, opener and the scan for envelopes
// inside other text.

#include "vedevez/core/envelope.h"

#include <stdexcept>

#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"

namespace vedevez {
namespace {

constexpr std::size_t kStampStart = kEnvelopeOpen.size() + kEnvelopeNodeIdLength;  // 35

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool are_digits(std::string_view text) {
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::string stamp_text(std::int64_t stamp) {
  std::string text = std::to_string(stamp);
  if (text.size() < kEnvelopeStampLength) text.insert(0, kEnvelopeStampLength - text.size(), '0');
  return text;
}

// The checks of parse_envelope on a text without trailing line ends, before
// anything is copied.
bool has_envelope_frame(std::string_view text) {
  if (text.size() <= kEnvelopeFrameLength) return false;
  if (!text.starts_with(kEnvelopeOpen) || !text.ends_with(kEnvelopeClose)) return false;
  if (!is_hex_node_id(text.substr(kEnvelopeOpen.size(), kEnvelopeNodeIdLength))) return false;
  return are_digits(text.substr(text.size() - kEnvelopeClose.size() - kEnvelopeStampLength,
                                kEnvelopeStampLength));
}

// True when a closing mark at `v` has ten digits before it, so a candidate
// ending there can parse as far as its stamp goes.
bool is_stamped_close(std::string_view text, std::size_t v) {
  return v >= kEnvelopeStampLength &&
         are_digits(text.substr(v - kEnvelopeStampLength, kEnvelopeStampLength));
}

// `text` without its trailing CR and LF.
std::string_view without_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string wrap_envelope(std::string_view node_id, std::int64_t stamp, std::string_view plaintext,
                          std::string_view key_text) {
  if (!is_hex_node_id(node_id)) {
    throw std::runtime_error("Kiv envelope requires a 32-hex node_id");
  }
  const std::string stamp_digits = stamp_text(stamp);
  const std::string associated = std::string(node_id) + stamp_digits;
  const std::string blob = aes_gcm_encrypt(plaintext, key_text, associated);
  std::string text(kEnvelopeOpen);
  text += node_id;
  text += base64_encode(blob);
  text += stamp_digits;
  text += kEnvelopeClose;
  return text;
}

std::optional<std::string_view> envelope_node_id(std::string_view text) {
  text = without_line_ends(text);
  if (!has_envelope_frame(text)) return std::nullopt;
  return text.substr(kEnvelopeOpen.size(), kEnvelopeNodeIdLength);
}

std::optional<Envelope> parse_envelope(std::string_view text) {
  text = without_line_ends(text);
  const std::optional<std::string_view> node_id = envelope_node_id(text);
  if (!node_id) return std::nullopt;
  const std::size_t stamp_at = text.size() - kEnvelopeClose.size() - kEnvelopeStampLength;
  Envelope envelope;
  envelope.node_id = *node_id;
  envelope.payload = text.substr(kStampStart, stamp_at - kStampStart);
  for (const char c : text.substr(stamp_at, kEnvelopeStampLength)) {
    envelope.stamp = envelope.stamp * 10 + (c - '0');
  }
  envelope.text = text;
  return envelope;
}

std::optional<std::string> open_envelope(const Envelope& envelope, std::string_view key_text) {
  const std::optional<std::string> blob = base64_decode(envelope.payload);
  if (!blob) return std::nullopt;
  return aes_gcm_decrypt(*blob, key_text, envelope.node_id + stamp_text(envelope.stamp));
}

std::vector<Envelope> find_enclosed_envelopes(std::string_view text) {
  // Each opening mark ends at the first closing mark after its fixed part
  // that has a stamp before it and lies within 4 MiB; every other closing
  // mark would fail to parse. That first stamped mark only moves forward
  // as the opening marks do, so it is searched once.
  std::vector<Envelope> found;
  std::size_t stamped_from = 0;
  std::size_t stamped = std::string_view::npos;
  bool is_stamped_known = false;
  std::size_t p = 0;
  for (;;) {
    const std::size_t k = text.find(kEnvelopeOpen, p);
    if (k == std::string_view::npos) break;
    p = k + kEnvelopeOpen.size();
    if (text.size() < kEnvelopeClose.size() ||
        k + kEnvelopeFrameLength > text.size() - kEnvelopeClose.size()) {
      continue;
    }
    if (!is_hex_node_id(text.substr(k + kEnvelopeOpen.size(), kEnvelopeNodeIdLength))) continue;
    const std::size_t from = k + kEnvelopeFrameLength;
    if (!is_stamped_known || (stamped != std::string_view::npos && stamped < from) ||
        stamped_from > from) {
      stamped = text.find(kEnvelopeClose, from);
      while (stamped != std::string_view::npos && !is_stamped_close(text, stamped)) {
        stamped = text.find(kEnvelopeClose, stamped + kEnvelopeClose.size());
      }
      stamped_from = from;
      is_stamped_known = true;
    }
    if (stamped == std::string_view::npos || stamped - k > kMaxEnclosedEnvelopeLength) continue;
    std::optional<Envelope> envelope =
        parse_envelope(text.substr(k, stamped + kEnvelopeClose.size() - k));
    if (!envelope) continue;
    found.push_back(std::move(*envelope));
    p = stamped + kEnvelopeClose.size();
  }
  return found;
}

}  // namespace vedevez
