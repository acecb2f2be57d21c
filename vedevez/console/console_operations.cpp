#include "vedevez/console/console_operations.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "vedevez/backup/restore.h"
#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/console/automation.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/ledger/payments.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_records.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/ledger/balances.h"

namespace vedevez {

void require_quote_arbiter(const VedevezEngine& engine, std::string_view arbiter) {
  require_node_id(arbiter, "arbiter");
  if (arbiter == engine.node_id()) throw std::runtime_error("choose another arbiter");
}

void request_exchange_quote(VedevezEngine& engine, std::string_view arbiter) {
  require_quote_arbiter(engine, arbiter);
  const Container container = new_outbound_container(engine, "EXCHANGE_QUOTE_REQUEST", arbiter);
  submit_outbound_container(engine, container, {});
}

std::string show_exchange_quote(VedevezEngine& engine, std::string_view arbiter) {
  require_quote_arbiter(engine, arbiter);
  const std::string balance = format_minor_amount(asset_balance_of(engine, arbiter));
  Statement select(engine.db(),
                   "SELECT buy_rate_minor, sell_rate_minor, limit_minor, balance_minor, rating, "
                   "enabled, reason, updated_at FROM chess_exchange_quotes "
                   "WHERE arbiter_node_id = ?1;");
  select.bind_text(1, arbiter);
  const std::string arbiter_line = "arbiter=" + std::string(arbiter);
  if (!select.step_row()) return "status=pending\n" + arbiter_line + "\nbalance=" + balance;
  return "status=" + std::string(select.column_int64(5) != 0 ? "ready" : "unavailable") + "\n" +
         arbiter_line + "\nbuy_rate=" + format_minor_amount(select.column_int64(0)) +
         "\nsell_rate=" + format_minor_amount(select.column_int64(1)) +
         "\nlimit=" + format_minor_amount(select.column_int64(2)) + "\nbalance=" + balance +
         "\nrating=" + select.column_text(4) + "\nreason=" + select.column_text(6) +
         "\nupdated_at=" + std::to_string(select.column_int64(7));
}

namespace {

constexpr std::int64_t kMaxTradeQuantity = 10000000000;  // 100 units
constexpr std::int64_t kTradeLifetimeSeconds = 300;

bool is_accepted(VedevezEngine& engine, std::string_view arbiter, std::string_view key) {
  Statement select(engine.db(),
                   "SELECT 1 FROM chess_exchange_acks WHERE arbiter_node_id = ?1 AND "
                   "event_key = ?2;");
  select.bind_text(1, arbiter);
  select.bind_text(2, key);
  return select.step_row();
}

}  // namespace

std::string exchange_trade(VedevezEngine& engine, std::string_view arbiter, std::string_view side,
                           std::int64_t quantity, const std::function<void()>& wait_callback,
                           const TradeWait& wait) {
  require_quote_arbiter(engine, arbiter);
  const bool is_buy = side == "buy";
  if ((!is_buy && side != "sell") || quantity < 1) {
    throw std::runtime_error("invalid exchange trade");
  }
  std::int64_t rate = 0;
  std::int64_t limit = 0;
  {
    Statement select(engine.db(),
                     "SELECT buy_rate_minor, sell_rate_minor, limit_minor, enabled, updated_at "
                     "FROM chess_exchange_quotes WHERE arbiter_node_id = ?1;");
    select.bind_text(1, arbiter);
    if (!select.step_row() || select.column_int64(3) == 0 ||
        now_seconds() - select.column_int64(4) > kExchangeQuoteSeconds) {
      throw std::runtime_error("exchange quote unavailable or older than two minutes; refresh it");
    }
    rate = select.column_int64(is_buy ? 0 : 1);
    limit = select.column_int64(2);
  }
  if (rate <= 0 || quantity > kMaxTradeQuantity || (is_buy && quantity > limit)) {
    throw std::runtime_error("exchange quantity exceeds the limit");
  }
  const std::int64_t own_amount = multiply_exchange_amount(quantity, rate);
  if (own_amount < 1) throw std::runtime_error("exchange amount rounds to zero");
  if (!is_buy && asset_balance_of(engine, arbiter) < quantity) {
    throw std::runtime_error("insufficient arbiter currency");
  }
  send_external_key(engine, arbiter);

  const std::string& self = engine.node_id();
  ExternalAutomationTerms terms;
  terms.partner = std::string(arbiter);
  terms.incoming_issuer = is_buy ? self : std::string(arbiter);
  terms.payout_issuer = is_buy ? std::string(arbiter) : self;
  terms.recipient = self;
  terms.rate_numerator = is_buy ? quantity : own_amount;
  terms.rate_denominator = is_buy ? own_amount : quantity;
  terms.minimum_incoming_minor = is_buy ? own_amount : quantity;
  terms.maximum_incoming_minor = terms.minimum_incoming_minor;
  terms.lifetime_seconds = kTradeLifetimeSeconds;
  const std::string key = start_external_automation(engine, terms);

  std::this_thread::sleep_for(wait.first);
  for (int look = 1;; ++look) {
    if (wait_callback) wait_callback();
    if (is_accepted(engine, arbiter, key)) break;
    if (look >= wait.looks) {
      throw std::runtime_error(
          "arbiter did not confirm the exchange terms; no payment sent (key=" + key + ")");
    }
    std::this_thread::sleep_for(wait.between);
  }
  const std::string transfer_id = "chess-exchange-" + key;
  send_direct_transfer(engine, arbiter, terms.incoming_issuer, terms.minimum_incoming_minor,
                       "Automation key=" + key, transfer_id, now_seconds());
  finish_external_automation(engine, arbiter, key, "tx-" + transfer_id);
  return "key=" + key + "\ntransaction=tx-" + transfer_id + "\nstatus=submitted\n";
}

std::string preview_backup_restore(VedevezEngine& engine, std::string_view internal_key,
                                   std::string_view owner) {
  const std::string identity(owner.empty() ? std::string_view(engine.node_id()) : owner);
  if (!is_plain_id(identity)) throw std::runtime_error("invalid recovery identity");
  const std::filesystem::path backup = engine.node_directory() / "Backup";
  const std::filesystem::path archive =
      owner.empty() ? backup / (identity + ".zip") : backup / "downloads" / (identity + ".zip");
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(archive))) {
    throw std::runtime_error(std::string(kNoBackupFoundMessage));
  }
  const std::string target =
      (backup / ("restore-preview-" + random_hex_id("restore"))).string();
  return restore_backup(engine, archive.string(), identity, internal_key, target, target, false);
}

std::string list_protected_payments(VedevezEngine& engine) {
  Statement select(engine.db(),
                   "SELECT id, payer, payee, issuer, amount, state, attempts, expires, reason "
                   "FROM protected_payments ORDER BY created DESC, id LIMIT 200;");
  std::string text;
  while (select.step_row()) {
    text += select.column_text(0) + "\n";
    text += "payer=" + select.column_text(1) + "\n";
    text += "payee=" + select.column_text(2) + "\n";
    text += "issuer=" + select.column_text(3) + "\n";
    text += "amount=" + format_minor_amount(select.column_int64(4)) + "\n";
    text += "state=" + select.column_text(5) + "\n";
    text += "attempts=" + std::to_string(select.column_int64(6)) + "/3\n";
    text += "expires=" + std::to_string(select.column_int64(7)) + "\n";
    text += "reason=" + select.column_text(8) + "\n\n";
  }
  return text;
}

}  // namespace vedevez
