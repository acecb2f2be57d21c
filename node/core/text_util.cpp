#include "node/core/text_util.h"

#include <cctype>
#include <limits>
#include <random>
#include <system_error>

#include "platform/codepage/codepage.h"
#include "platform/crypto/crypto.h"

namespace node {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Lead and continuation structure only; overlong forms and surrogates pass.
bool is_utf8_structure(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t follow = 0;
    if (lead < 0x80) {
      follow = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
    } else {
      return false;
    }
    if (follow > text.size() - i - 1) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < 0x80 || c > 0xBF) return false;
    }
    i += follow + 1;
  }
  return true;
}

// Dotted quad as the presentation-to-network conversion takes it: four
// decimal parts of 0..255 without leading zeros.
bool is_ipv4_literal(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i])) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255 || i - start >= 3) return false;
      ++i;
    }
    const std::size_t length = i - start;
    if (length == 0 || (length > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// Counts the 16-bit groups of one side of "::"; -1 when malformed. The last
// group may be a dotted quad (two groups) when `may_end_in_ipv4`.
int count_ipv6_groups(std::string_view part, bool may_end_in_ipv4) {
  if (part.empty()) return 0;
  int groups = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = part.find(':', start);
    const std::string_view group = part.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const bool is_last = colon == std::string_view::npos;
    if (is_last && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
      if (!is_ipv4_literal(group)) return -1;
      return groups + 2;
    }
    if (group.empty() || group.size() > 4) return -1;
    for (char c : group) {
      if (!is_hex_digit(c)) return -1;
    }
    ++groups;
    if (is_last) return groups;
    start = colon + 1;
  }
}

bool is_ipv6_literal(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return count_ipv6_groups(text, true) == 8;
  const std::string_view head = text.substr(0, gap);
  const std::string_view tail = text.substr(gap + 2);
  const int head_groups = count_ipv6_groups(head, false);
  const int tail_groups = count_ipv6_groups(tail, true);
  if (head_groups < 0 || tail_groups < 0) return false;
  return head_groups + tail_groups <= 7;
}

}  // namespace

std::u16string decode_code_page(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return {};
  return platform::codepage::decode(bytes, code_page);
}

std::int64_t score_cyrillic_text(std::u16string_view text) {
  std::int64_t score = 0;
  for (char16_t unit : text) {
    if ((unit >= 0x0410 && unit <= 0x044F) || unit == 0x0401 || unit == 0x0451) {
      score += 4;
    } else if (unit >= 0x0400 && unit <= 0x052F) {
      score += 1;
    } else if (unit >= 0x0530) {
      score -= 1;
    } else if ((unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z')) {
      score += 2;
    } else if (unit == u' ' || unit == u'!' || unit == u',' || unit == u'.' || unit == u'?') {
      score += 2;
    } else if (unit < 0x20) {
      score -= 6;
    } else {
      score -= 1;
    }
  }
  return score;
}

std::string repair_text_encoding(std::string_view text) {
  if (text.empty() || is_utf8_structure(text)) return std::string(text);
  const std::u16string dos = decode_code_page(text, platform::codepage::kCyrillicDos);
  const std::u16string windows = decode_code_page(text, platform::codepage::kCyrillicWindows);
  if (dos.empty() && windows.empty()) return std::string(text);
  const bool take_windows = score_cyrillic_text(windows) > score_cyrillic_text(dos);
  std::string utf8 = platform::codepage::utf16_to_utf8(take_windows ? windows : dos);
  if (utf8.empty()) return std::string(text);
  return utf8;
}

bool is_node_id(std::string_view text) {
  if (text.size() != 32) return false;
  // Every byte looked at without a branch (two ids per packet are checked
  // on each send and receive).
  unsigned is_hex = 1;
  for (std::size_t i = 0; i < 32; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto letter = static_cast<unsigned char>((c | 0x20) - 'a');  // either case
    is_hex &= static_cast<unsigned>(static_cast<unsigned char>(c - '0') < 10) |
              static_cast<unsigned>(letter < 6);
  }
  return is_hex != 0;
}

bool is_ip_literal(std::string_view text) { return is_ipv4_literal(text) || is_ipv6_literal(text); }

bool is_valid_peer_endpoint(const Peer& peer) {
  return is_node_id(peer.node_id) && is_ip_literal(peer.host) && peer.port >= 1 &&
         peer.port <= 65535;
}

std::mt19937& thread_random_generator() {
  thread_local std::mt19937 generator(platform::crypto::random_u32());
  return generator;
}

std::string make_random_hex(std::size_t n) {
  std::mt19937& generator = thread_random_generator();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned>(generator() >> 24);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::int32_t parse_header_int(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\r' || text[i] == '\n' || text[i] == '\t')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a magnitude and saturated at the int32 limits.
  constexpr std::int64_t kMaxMagnitude = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  while (i < text.size() && is_digit(text[i])) {
    magnitude = std::min(magnitude * 10 + (text[i] - '0'), kMaxMagnitude);
    ++i;
  }
  if (negative) return static_cast<std::int32_t>(-magnitude);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(magnitude, std::numeric_limits<std::int32_t>::max()));
}

std::uint64_t parse_header_u64(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) continue;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = (value > (kMax - digit) / 10) ? kMax : value * 10 + digit;
  }
  return value;
}

void create_directories_or_throw(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error && !std::filesystem::is_directory(path)) {
    throw std::filesystem::filesystem_error("create_directories", path, error);
  }
}

std::string get_parent_path(std::string_view path) {
  std::size_t root = 0;
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      is_separator(path[2])) {
    root = 3;
  } else if (!path.empty() && is_separator(path[0])) {
    root = 1;
  }
  if (path.size() <= root) return std::string(path);
  std::size_t last = path.size();
  while (last > root && !is_separator(path[last - 1])) --last;
  if (last <= root) return std::string(path.substr(0, root));
  std::size_t end = last - 1;  // the separator before the last element
  while (end > root && is_separator(path[end - 1])) --end;
  return std::string(path.substr(0, std::max(end, root)));
}

void sort_spool_folders(
    std::vector<std::string>& names,
    const std::map<std::string, std::chrono::steady_clock::time_point>& not_before) {
  auto time_of = [&not_before](const std::string& name) {
    const auto found = not_before.find(name);
    return found == not_before.end() ? std::chrono::steady_clock::time_point{} : found->second;
  };
  std::stable_sort(
      names.begin(), names.end(),
      [&time_of](const std::string& a, const std::string& b) { return time_of(a) < time_of(b); });
}

std::string trim_text(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace node
