#pragma once
// Shared inside vedevez/console only: the engines the console builds, its
// table printing and secrets read from input.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vedevez/console/finance_startup.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez::console_internal {

using ::vedevez::finance_startup;
// Containers go to the program bus as finance rows.
std::unique_ptr<VedevezEngine> open_bus_engine(const std::filesystem::path& node_directory);
// Containers go to the node as finance mail.
std::unique_ptr<VedevezEngine> open_mail_engine(const std::filesystem::path& node_directory);

// The flag file of the node's backup holder and bootstrap modes.
inline constexpr std::string_view kMasterFlagFile = "vedevez_master.flag";
// The word after a table name that shows the own node's key values.
inline constexpr std::string_view kRevealWord = "reveal";

// dump_table of `table` ("all": every table) with the own node's key
// values masked unless `is_revealed`.
void print_tables(VedevezEngine& engine, std::string_view table, bool is_revealed,
                  std::ostream& out);

// One line of `in` without its trailing CR, wiped from memory when the
// object goes. Throws std::runtime_error(`missing_message`) at end of input
// or for an empty line.
class SecretLine {
 public:
  SecretLine(std::istream& in, std::string_view missing_message);
  ~SecretLine();
  SecretLine(const SecretLine&) = delete;
  SecretLine& operator=(const SecretLine&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vedevez::console_internal
