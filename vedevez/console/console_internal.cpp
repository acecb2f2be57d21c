#include "vedevez/console/console_internal.h"

#include <istream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/table_dump.h"

namespace vedevez::console_internal {
namespace {

std::int64_t to_integer(std::string_view text, std::int64_t low, std::int64_t high,
                        std::string_view name) {
  const std::optional<LeadingInteger> value = read_leading_int64(text);
  if (value && value->value >= low && value->value <= high) return value->value;
  // A number was there but does not fit.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    throw std::runtime_error(std::string(name) + " argument out of range");
  }
  throw std::runtime_error("invalid " + std::string(name) + " argument");
}

}  // namespace

std::unique_ptr<VedevezEngine> open_bus_engine(const std::filesystem::path& node_directory) {
  return std::make_unique<VedevezEngine>(node_directory, MailSender{}, finance_startup());
}

std::unique_ptr<VedevezEngine> open_mail_engine(const std::filesystem::path& node_directory) {
  return std::make_unique<VedevezEngine>(node_directory, local_mail_sender(node_directory),
                                         finance_startup());
}

void print_tables(VedevezEngine& engine, std::string_view table, bool is_revealed,
                  std::ostream& out) {
  dump_table(engine.db(), table, out, is_revealed ? std::string_view() : engine.node_id());
}

int to_int32(std::string_view text) {
  return static_cast<int>(to_integer(text, std::numeric_limits<int>::min(),
                                     std::numeric_limits<int>::max(), "stoi"));
}

std::int64_t to_int64(std::string_view text) {
  return to_integer(text, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), "stoll");
}

std::int64_t to_whole_int64(std::string_view text, std::string_view usage) {
  const std::int64_t value = to_int64(text);
  if (read_leading_int64(text)->used != text.size()) throw std::runtime_error(std::string(usage));
  return value;
}

int to_digits_int32(std::string_view text, std::string_view usage) {
  const int value = to_int32(text);
  if (text.front() < '0' || text.front() > '9' || read_leading_int64(text)->used != text.size()) {
    throw std::runtime_error(std::string(usage));
  }
  return value;
}

SecretLine::SecretLine(std::istream& in, std::string_view missing_message) {
  text_.reserve(1024);  // keeps a usual line in one buffer, wiped below
  if (!std::getline(in, text_)) {
    platform::crypto::secure_zero(text_.data(), text_.size());
    throw std::runtime_error(std::string(missing_message));
  }
  if (!text_.empty() && text_.back() == '\r') text_.pop_back();
  if (text_.empty()) throw std::runtime_error(std::string(missing_message));
}

SecretLine::~SecretLine() { platform::crypto::secure_zero(text_.data(), text_.size()); }

}  // namespace vedevez::console_internal
