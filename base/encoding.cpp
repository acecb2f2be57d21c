// Base64, percent-encoding, hexadecimal, SHA-256 hex and FNV-1a.

#include "base/encoding.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace base {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// -1 for bytes outside the alphabet.
constexpr std::array<int, 256> make_base64_values() {
  std::array<int, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return values;
}
constexpr std::array<int, 256> kBase64Values = make_base64_values();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::span<const std::uint8_t> as_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The two characters of every 12-bit value, so a group of three bytes takes
// two lookups.
struct Base64Pairs {
  char pairs[4096][2];
};
constexpr Base64Pairs make_base64_pairs() {
  Base64Pairs table{};
  for (int v = 0; v < 4096; ++v) {
    table.pairs[v][0] = kBase64Alphabet[v >> 6];
    table.pairs[v][1] = kBase64Alphabet[v & 63];
  }
  return table;
}
constexpr Base64Pairs kBase64Pairs = make_base64_pairs();

// Writes the Base64 text of `bytes` at `out`, which has room for it.
void write_base64(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, out += 4) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    std::memcpy(out, kBase64Pairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, kBase64Pairs.pairs[v & 0xfff], 2);
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest == 0) return;
  const std::uint32_t v = (in[whole] << 16) | (rest == 2 ? in[whole + 1] << 8 : 0);
  out[0] = kBase64Alphabet[(v >> 18) & 63];
  out[1] = kBase64Alphabet[(v >> 12) & 63];
  out[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

// Decodes into `out`, which has room for text.size() / 4 * 3 + 2 bytes, and
// returns how many it wrote.
std::size_t read_base64(std::string_view text, std::uint8_t* out) {
  std::uint8_t* const start = out;
  const char* in = text.data();
  const char* const end = in + text.size();
  // Whole groups of four alphabet characters, the bulk of any text.
  while (end - in >= 4) {
    const int a = kBase64Values[static_cast<unsigned char>(in[0])];
    const int b = kBase64Values[static_cast<unsigned char>(in[1])];
    const int c = kBase64Values[static_cast<unsigned char>(in[2])];
    const int d = kBase64Values[static_cast<unsigned char>(in[3])];
    if ((a | b | c | d) < 0) break;
    const std::uint32_t group =
        (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
        (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    out[0] = static_cast<std::uint8_t>(group >> 16);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group);
    out += 3;
    in += 4;
  }
  // The rest up to the end, the first "=" or a stray byte.
  std::uint32_t group = 0;
  int count = 0;
  for (; in < end && count < 4; ++in) {
    const int v = kBase64Values[static_cast<unsigned char>(*in)];
    if (v < 0) break;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    ++count;
  }
  if (count == 2) {
    *out++ = static_cast<std::uint8_t>(group >> 4);
  } else if (count == 3) {
    *out++ = static_cast<std::uint8_t>(group >> 10);
    *out++ = static_cast<std::uint8_t>(group >> 2);
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t old_size = out.size();
  out.resize(old_size + base64_encoded_size(bytes.size()));
  write_base64(bytes, out.data() + old_size);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::string encode_base64(std::string_view bytes) { return encode_base64(as_span(bytes)); }

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 2);
  out.resize(read_base64(text, out.data()));
  return out;
}

std::string decode_base64_text(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 2, '\0');
  out.resize(read_base64(text, reinterpret_cast<std::uint8_t*>(out.data())));
  return out;
}

bool decode_base64_exact(std::string_view text, std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxExact = 48;
  if (out.size() > kMaxExact) throw std::invalid_argument("decode_base64_exact: size");
  // Decoding stops at the first character outside the alphabet. When that
  // lies within the first encoded_size + 4 characters, the prefix decodes
  // as the whole text does; when it lies beyond, both give more than
  // out.size() bytes.
  const std::string_view prefix = text.substr(0, base64_encoded_size(out.size()) + 4);
  std::array<std::uint8_t, (base64_encoded_size(kMaxExact) + 4) / 4 * 3 + 2> decoded;
  if (read_base64(prefix, decoded.data()) != out.size()) return false;
  std::memcpy(out.data(), decoded.data(), out.size());
  return true;
}

// is_unreserved of every byte value.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = is_unreserved(static_cast<unsigned char>(c));
  return table;
}();

std::string percent_encode(std::string_view bytes) {
  // Sized once, then filled: envelopes of tens of MiB pass through here.
  std::size_t escaped = 0;
  for (const char ch : bytes) escaped += kUnreserved[static_cast<unsigned char>(ch)] ? 0 : 1;
  std::string out(bytes.size() + 2 * escaped, '\0');
  char* to = out.data();
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c]) {
      *to++ = ch;
    } else {
      *to++ = '%';
      *to++ = kHexUpper[c >> 4];
      *to++ = kHexUpper[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;  // needs two more characters
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
    i += 2;
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHexLower[b >> 4];
    out += kHexLower[b & 15];
  }
  return out;
}

std::string to_hex(std::string_view bytes) { return to_hex(as_span(bytes)); }

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(platform::crypto::sha256(as_span(bytes)));
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string fnv1a_64_hex(std::string_view bytes) {
  std::uint64_t hash = fnv1a_64(bytes);
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[i] = kHexLower[hash & 15];
    hash >>= 4;
  }
  return out;
}

}  // namespace base
