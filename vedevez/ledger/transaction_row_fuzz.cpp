// Fuzz target: "KF-TX/1" transaction rows. A row that reads writes out as
// its canonical text, which reads again as the same row and writes again
// byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vedevez/ledger/transaction_row.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vedevez::parse_transaction_kind(text);
  const auto row = vedevez::parse_transaction_row(text);
  if (!row) return 0;
  const std::string written = vedevez::format_transaction_row(*row);
  const auto again = vedevez::parse_transaction_row(written);
  if (!again || *again != *row || vedevez::format_transaction_row(*again) != written) {
    std::abort();
  }
  return 0;
}
