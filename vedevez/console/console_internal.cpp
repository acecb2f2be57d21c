#include "vedevez/console/console_internal.h"

#include <istream>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/table_dump.h"

namespace vedevez::console_internal {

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
