#pragma once
// Operations only the console program offers: asking a chess arbiter for
// an exchange quote and showing the answer, a preview restore of a backup
// into a fresh folder, and the list of the latest protected payments.
// Failures throw std::runtime_error with the user's text, or `SqliteError`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

// Quotes are taken as current for this long.
inline constexpr std::int64_t kExchangeQuoteSeconds = 120;

// Throws "invalid arbiter" unless `arbiter` is a node id, "choose another
// arbiter" for the own node.
void require_quote_arbiter(const VedevezEngine& engine, std::string_view arbiter);
// Sends an EXCHANGE_QUOTE_REQUEST to `arbiter` (refused as
// require_quote_arbiter refuses).
void request_exchange_quote(VedevezEngine& engine, std::string_view arbiter);
// The stored quote of `arbiter` as "name=value" lines joined by LF (no LF
// at the end): status, arbiter, rates, limit, held balance, rating, reason
// and time; only status=pending, arbiter and balance while none arrived.
// Refused as require_quote_arbiter refuses.
std::string show_exchange_quote(VedevezEngine& engine, std::string_view arbiter);
// How a trade waits for the arbiter's acceptance: a first pause, then up to
// `looks` looks `between` apart, each after the wait callback.
struct TradeWait {
  std::chrono::milliseconds first{10000};
  int looks = 50;
  std::chrono::milliseconds between{1000};
};

// Buys ("buy") or sells ("sell") `quantity` minor units of the arbiter's
// currency at the stored quote: starts an external automation at the
// arbiter, waits for its acceptance (running `wait_callback`, which may be
// empty, before each look), then pays it by direct transfer and names the
// payment. Returns "key=K\ntransaction=tx-...\nstatus=submitted\n". No
// payment leaves before the acceptance.
std::string exchange_trade(VedevezEngine& engine, std::string_view arbiter, std::string_view side,
                           std::int64_t quantity, const std::function<void()>& wait_callback,
                           const TradeWait& wait = {});

// Decrypts the own latest backup, or the downloaded one of `owner`, with
// `internal_key` into a new Backup/restore-preview-... folder; returns it.
std::string preview_backup_restore(VedevezEngine& engine, std::string_view internal_key,
                                   std::string_view owner);
// The 200 newest protected payments, one block of lines each; empty
// without any.
std::string list_protected_payments(VedevezEngine& engine);

}  // namespace vedevez
