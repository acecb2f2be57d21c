#pragma once
// The "kiv://" links that web pages and other programs hand to the finance
// window: a payment request (pay), a purchase of a catalogue item (buy) and
// a draft chat or mail message (chat, mail). Parsing only; opening a link
// never sends anything by itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vedevez {

inline constexpr std::size_t kMaxLinkBytes = 16384;
inline constexpr std::size_t kMaxLinkMessageBytes = 12000;
inline constexpr std::string_view kUnsupportedLinkText =
    "Команда kiv:// пока не поддерживается / Unsupported kiv:// command";

// One parsed link; the fields its kind does not use stay empty. Texts are
// UTF-8 as decoded.
struct VedevezLink {
  std::string kind;  // "pay", "buy", "chat" or "mail"
  std::string good;  // buy: item id; pay: the shop's free-form good text
  std::string node_id;  // chat, mail: 32 hexadecimal digits, as written
  std::string message;  // chat, mail
  std::int64_t quantity = 1;  // buy: at least 1
  std::string amount;  // pay: as written
  std::string currency;  // pay: issuer node id or "you"
  std::string receiver;  // pay
  std::string quantity_text;  // pay: the quantity value as a text
};

// '+' to blank, then percent escapes; the result must be UTF-8 without
// control bytes other than TAB, LF and CR. Throws the invalid-link error.
std::string decode_link_value(std::string_view text);
// The pay link of `text` (a "kiv://" link), nullopt when it is no pay link.
// Throws the invalid-link error for a malformed one.
std::optional<VedevezLink> parse_pay_link(std::string_view text);
// The link of `text`. Throws the invalid-link error, or the unsupported
// command error for a command other than pay, buy, chat and mail.
VedevezLink open_link(std::string_view text);
// "good=..." and "quantity=..." on lines of their own, each only when set.
std::string pay_link_memo(const VedevezLink& link);

}  // namespace vedevez
