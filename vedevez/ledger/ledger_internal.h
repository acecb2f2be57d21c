#pragma once
// Shared inside vedevez/ledger only; other folders include the public
// headers.

#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

class VedevezEngine;

// Sends PAYMENT_CONFIRMED carrying `canonical_row` to `recipient`.
void send_payment_confirmed(VedevezEngine& engine, std::string_view recipient,
                            std::string_view order_id, std::string_view canonical_row);

// The payer and the payee, each once, in ascending order, leaving out
// `left_out` (empty leaves out nobody).
std::vector<std::string> payment_parties(std::string_view payer, std::string_view payee,
                                         std::string_view left_out);

}  // namespace vedevez
