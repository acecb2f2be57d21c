// Commerce's schema texts and start-up steps.

#include "vedevez/commerce/commerce_startup.h"

#include "vedevez/commerce/automation_events.h"
#include "vedevez/commerce/catalog.h"
#include "vedevez/commerce/chess_exchange.h"
#include "vedevez/commerce/exchange_payouts.h"
#include "vedevez/commerce/external_automation.h"
#include "vedevez/commerce/marketplace.h"
#include "vedevez/commerce/rate_dialogue.h"
#include "vedevez/core/container.h"
#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr char kCommerceMainSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS shops (
  shop_id TEXT PRIMARY KEY,
  owner_node_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS shop_items (
  item_id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES shops(shop_id),
  sku TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  price_minor INTEGER NOT NULL CHECK(price_minor >= 0),
  price_issuer_node_id TEXT NOT NULL,
  quantity_on_hand INTEGER NOT NULL CHECK(quantity_on_hand >= 0),
  quantity_reserved INTEGER NOT NULL DEFAULT 0 CHECK(quantity_reserved >= 0),
  original_image_path TEXT NOT NULL DEFAULT '',
  thumbnail_image_path TEXT NOT NULL DEFAULT '',
  thumbnail_width INTEGER NOT NULL DEFAULT 240,
  thumbnail_height INTEGER NOT NULL DEFAULT 360,
  payment_mode TEXT NOT NULL DEFAULT 'native_only',
  product_type TEXT NOT NULL DEFAULT 'physical',
  fulfillment_type TEXT NOT NULL DEFAULT 'physical_address',
  fulfillment_details TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(shop_id, sku)
);
CREATE TABLE IF NOT EXISTS catalog_shops (
  owner_node_id TEXT NOT NULL,
  shop_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0, 1)),
  published_at INTEGER NOT NULL,
  received_from_node_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  catalog_revision INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(owner_node_id, shop_id)
);
CREATE TABLE IF NOT EXISTS catalog_items (
  owner_node_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  shop_id TEXT NOT NULL,
  sku TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  price_minor INTEGER NOT NULL CHECK(price_minor >= 0),
  price_issuer_node_id TEXT NOT NULL,
  quantity_on_hand INTEGER NOT NULL CHECK(quantity_on_hand >= 0),
  payment_mode TEXT NOT NULL,
  product_type TEXT NOT NULL,
  fulfillment_type TEXT NOT NULL,
  fulfillment_details TEXT NOT NULL DEFAULT '',
  thumbnail_image_path TEXT NOT NULL DEFAULT '',
  thumbnail_image_b64 TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0, 1)),
  published_at INTEGER NOT NULL,
  received_from_node_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(owner_node_id, item_id)
);
CREATE TABLE IF NOT EXISTS catalog_payment_options (
  owner_node_id TEXT NOT NULL,
  shop_id TEXT NOT NULL DEFAULT '',
  payment_issuer_node_id TEXT NOT NULL,
  rate_numerator INTEGER NOT NULL CHECK(rate_numerator > 0),
  rate_denominator INTEGER NOT NULL CHECK(rate_denominator > 0),
  payment_limit_minor INTEGER NOT NULL DEFAULT 0 CHECK(payment_limit_minor >= 0),
  note TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(owner_node_id, payment_issuer_node_id)
);
CREATE TABLE IF NOT EXISTS marketplace_searches (
  search_id TEXT PRIMARY KEY,
  requester_node_id TEXT NOT NULL,
  owner_node_id TEXT NOT NULL,
  keywords TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT 'both',
  direct_responded INTEGER NOT NULL DEFAULT 0 CHECK(direct_responded IN (0, 1)),
  fallback_sent INTEGER NOT NULL DEFAULT 0 CHECK(fallback_sent IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS marketplace_results (
  search_id TEXT NOT NULL,
  owner_node_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  shop_id TEXT NOT NULL,
  shop_name TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  price_minor INTEGER NOT NULL CHECK(price_minor >= 0),
  price_issuer_node_id TEXT NOT NULL,
  quantity_on_hand INTEGER NOT NULL CHECK(quantity_on_hand >= 0),
  thumbnail_image_b64 TEXT NOT NULL DEFAULT '',
  payment_mode TEXT NOT NULL DEFAULT 'native_only',
  product_type TEXT NOT NULL DEFAULT 'physical',
  fulfillment_type TEXT NOT NULL DEFAULT 'physical_address',
  fulfillment_details TEXT NOT NULL DEFAULT '',
  source_node_id TEXT NOT NULL,
  discovered_at INTEGER NOT NULL,
  PRIMARY KEY(search_id, owner_node_id, item_id)
);
CREATE TABLE IF NOT EXISTS marketplace_payment_options (
  search_id TEXT NOT NULL,
  owner_node_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  payment_issuer_node_id TEXT NOT NULL,
  rate_numerator INTEGER NOT NULL CHECK(rate_numerator > 0),
  rate_denominator INTEGER NOT NULL CHECK(rate_denominator > 0),
  payment_limit_minor INTEGER NOT NULL DEFAULT 0 CHECK(payment_limit_minor >= 0),
  note TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(search_id, owner_node_id, item_id, payment_issuer_node_id)
);
CREATE INDEX IF NOT EXISTS marketplace_results_search_idx
  ON marketplace_results(search_id, discovered_at, owner_node_id, item_id);
CREATE TABLE IF NOT EXISTS vedevez_sequences (
  sequence_name TEXT PRIMARY KEY,
  next_value INTEGER NOT NULL CHECK(next_value > 0)
);
INSERT OR IGNORE INTO vedevez_sequences(sequence_name, next_value)
  SELECT 'shop_item', COUNT(*) + 1 FROM shop_items;
CREATE TABLE IF NOT EXISTS works (
  work_id TEXT PRIMARY KEY,
  owner_node_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS work_items (
  request_id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL DEFAULT '',
  work_id TEXT NOT NULL REFERENCES works(work_id),
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  price_minor INTEGER NOT NULL CHECK(price_minor >= 0),
  price_issuer_node_id TEXT NOT NULL,
  quantity_wanted INTEGER NOT NULL CHECK(quantity_wanted >= 0),
  payment_mode TEXT NOT NULL DEFAULT 'native_only',
  product_type TEXT NOT NULL DEFAULT 'physical',
  fulfillment_type TEXT NOT NULL DEFAULT 'physical_address',
  fulfillment_details TEXT NOT NULL DEFAULT '',
  original_image_path TEXT NOT NULL DEFAULT '',
  thumbnail_image_path TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS record_images (
  record_type TEXT NOT NULL CHECK(record_type IN ('item', 'work')),
  record_id TEXT NOT NULL,
  image_number INTEGER NOT NULL CHECK(image_number >= 0),
  original_image_path TEXT NOT NULL DEFAULT '',
  thumbnail_image_path TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  PRIMARY KEY(record_type, record_id, image_number),
  UNIQUE(record_type, record_id, original_image_path, thumbnail_image_path)
);
CREATE TABLE IF NOT EXISTS exchange_rates (
  shop_id TEXT NOT NULL DEFAULT '',
  payment_issuer_node_id TEXT PRIMARY KEY,
  rate_numerator INTEGER NOT NULL CHECK(rate_numerator > 0),
  rate_denominator INTEGER NOT NULL CHECK(rate_denominator > 0),
  payment_limit_minor INTEGER NOT NULL DEFAULT 0 CHECK(payment_limit_minor >= 0),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0, 1)),
  note TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS received_exchange_rates (
  provider_node_id TEXT NOT NULL,
  shop_id TEXT NOT NULL DEFAULT '',
  payment_issuer_node_id TEXT NOT NULL,
  rate_numerator INTEGER NOT NULL CHECK(rate_numerator > 0),
  rate_denominator INTEGER NOT NULL CHECK(rate_denominator > 0),
  payment_limit_minor INTEGER NOT NULL DEFAULT 0 CHECK(payment_limit_minor >= 0),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0, 1)),
  note TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(provider_node_id, payment_issuer_node_id)
);
CREATE TABLE IF NOT EXISTS rate_requests (
  request_id TEXT PRIMARY KEY,
  requester_node_id TEXT NOT NULL,
  provider_node_id TEXT NOT NULL,
  shop_id TEXT NOT NULL,
  payment_issuer_node_id TEXT NOT NULL,
  proposed_rate_numerator INTEGER NOT NULL CHECK(proposed_rate_numerator > 0),
  proposed_rate_denominator INTEGER NOT NULL CHECK(proposed_rate_denominator > 0),
  proposed_limit_minor INTEGER NOT NULL DEFAULT 0 CHECK(proposed_limit_minor >= 0),
  note TEXT NOT NULL DEFAULT '',
  direction TEXT NOT NULL CHECK(direction IN ('outbound', 'inbound')),
  status TEXT NOT NULL CHECK(status IN ('pending', 'offered')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS exchange_direct_swaps (
  incoming_transaction_id TEXT PRIMARY KEY,
  payer_node_id TEXT NOT NULL,
  incoming_issuer_node_id TEXT NOT NULL,
  incoming_amount_minor INTEGER NOT NULL CHECK(incoming_amount_minor > 0),
  outgoing_amount_minor INTEGER NOT NULL CHECK(outgoing_amount_minor > 0),
  outgoing_transfer_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS exchange_swap_refunds (
  incoming_transaction_id TEXT PRIMARY KEY,
  payer_node_id TEXT NOT NULL,
  incoming_issuer_node_id TEXT NOT NULL,
  amount_minor INTEGER NOT NULL CHECK(amount_minor > 0),
  reason TEXT NOT NULL,
  refund_transfer_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS automation_events (
  event_key TEXT PRIMARY KEY,
  application TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'registered' CHECK(status IN ('registered', 'ready',
    'processing', 'sent', 'confirmed', 'failed', 'expired')),
  issuer_node_id TEXT NOT NULL DEFAULT '',
  client_node_id TEXT NOT NULL DEFAULT '',
  amount_minor INTEGER NOT NULL DEFAULT 0,
  memo TEXT NOT NULL DEFAULT '',
  operation_id TEXT NOT NULL DEFAULT '',
  prepared_at INTEGER NOT NULL DEFAULT 0,
  notification_sent INTEGER NOT NULL DEFAULT 0 CHECK(notification_sent IN (0, 1)),
  error TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS automation_events_pending_idx ON automation_events(status, created_at);
CREATE TABLE IF NOT EXISTS external_automation_policies (
  partner_node_id TEXT NOT NULL,
  incoming_issuer_node_id TEXT NOT NULL,
  payout_issuer_node_id TEXT NOT NULL,
  recipient_node_id TEXT NOT NULL,
  rate_numerator INTEGER NOT NULL CHECK(rate_numerator > 0),
  rate_denominator INTEGER NOT NULL CHECK(rate_denominator > 0),
  minimum_incoming_minor INTEGER NOT NULL CHECK(minimum_incoming_minor > 0),
  maximum_incoming_minor INTEGER NOT NULL
    CHECK(maximum_incoming_minor >= minimum_incoming_minor),
  remaining_payout_minor INTEGER NOT NULL CHECK(remaining_payout_minor >= 0),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0, 1)),
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(partner_node_id, incoming_issuer_node_id, payout_issuer_node_id,
    recipient_node_id)
);
CREATE TABLE IF NOT EXISTS external_automation_events (
  event_key TEXT NOT NULL,
  partner_node_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  incoming_issuer_node_id TEXT NOT NULL,
  payout_issuer_node_id TEXT NOT NULL,
  recipient_node_id TEXT NOT NULL,
  rate_numerator INTEGER NOT NULL,
  rate_denominator INTEGER NOT NULL,
  minimum_incoming_minor INTEGER NOT NULL,
  maximum_incoming_minor INTEGER NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('registered', 'awaiting_incoming', 'processing',
    'sent', 'confirmed', 'failed', 'expired')),
  incoming_transaction_id TEXT NOT NULL DEFAULT '',
  payout_amount_minor INTEGER NOT NULL DEFAULT 0,
  payout_operation_id TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(partner_node_id, event_key)
);
CREATE INDEX IF NOT EXISTS external_automation_pending_idx
  ON external_automation_events(status, updated_at);
CREATE UNIQUE INDEX IF NOT EXISTS external_automation_incoming_idx
  ON external_automation_events(incoming_transaction_id) WHERE incoming_transaction_id <> '';
)sql";

constexpr char kRateDialogueSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS rate_versions (
  provider TEXT NOT NULL,
  issuer TEXT NOT NULL,
  revision INTEGER NOT NULL,
  PRIMARY KEY(provider, issuer)
);
CREATE TABLE IF NOT EXISTS rate_messages (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  issuer TEXT NOT NULL,
  sender TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS rate_messages_pair ON rate_messages(provider, issuer, kind);
CREATE TABLE IF NOT EXISTS rate_outbox (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  next_attempt INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr char kChessExchangeSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS chess_exchange_quotes (
  arbiter_node_id TEXT PRIMARY KEY,
  buy_rate_minor INTEGER NOT NULL,
  sell_rate_minor INTEGER NOT NULL,
  limit_minor INTEGER NOT NULL,
  balance_minor INTEGER NOT NULL,
  rating REAL NOT NULL,
  enabled INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chess_exchange_acks (
  arbiter_node_id TEXT NOT NULL,
  event_key TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY(arbiter_node_id, event_key)
);
)sql";

constexpr char kChessStakeSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS chess_stake_capability (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  version INTEGER NOT NULL
);
INSERT OR IGNORE INTO chess_stake_capability(singleton, version) VALUES(1, 1);
CREATE TABLE IF NOT EXISTS chess_stake_heartbeat (
  arbiter TEXT PRIMARY KEY,
  last_tick INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chess_stakes (
  arbiter TEXT NOT NULL,
  offer TEXT NOT NULL,
  creator TEXT NOT NULL,
  opponent TEXT NOT NULL DEFAULT '',
  game TEXT NOT NULL DEFAULT '',
  contract TEXT NOT NULL DEFAULT '',
  coins INTEGER NOT NULL CHECK(coins BETWEEN 1 AND 100),
  terms TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('reserved', 'accepting', 'active', 'aborting', 'settled')),
  proof TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(arbiter, offer)
);
CREATE TABLE IF NOT EXISTS chess_stake_outbox (
  transaction_id TEXT PRIMARY KEY,
  recipient TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  submitted INTEGER NOT NULL DEFAULT 0
);
)sql";

}  // namespace

std::string_view commerce_main_schema_text() { return kCommerceMainSchema; }
std::string_view rate_dialogue_schema_text() { return kRateDialogueSchema; }
std::string_view chess_exchange_schema_text() { return kChessExchangeSchema; }
std::string_view chess_stake_schema_text() { return kChessStakeSchema; }


void add_commerce_startup(EngineStartup& startup) {
  startup.commerce_main_schema = commerce_main_schema_text();
  startup.rate_dialogue_schema = rate_dialogue_schema_text();
  startup.chess_exchange_schema = chess_exchange_schema_text();
  startup.chess_stake_schema = chess_stake_schema_text();
  startup.retry_exchange_payouts = retry_exchange_payouts;
  startup.handlers.rate_request = retry_when_busy(handle_rate_request);
  startup.handlers.rate_offer = retry_when_busy(handle_rate_offer);
  startup.handlers.rate_note = retry_when_busy(handle_rate_note);
  startup.handlers.shop_catalog = retry_when_busy(handle_shop_catalog);
  startup.handlers.marketplace_search = retry_when_busy(handle_marketplace_search);
  startup.handlers.marketplace_results = retry_when_busy(handle_marketplace_results);
  startup.handlers.automation_start = retry_when_busy(handle_automation_start);
  startup.handlers.automation_finish = retry_when_busy(handle_automation_finish);
  startup.handlers.exchange_quote_request = retry_when_busy(handle_exchange_quote_request);
  startup.handlers.exchange_quote = retry_when_busy(handle_exchange_quote);
  startup.handlers.exchange_start_ack = retry_when_busy(handle_exchange_start_ack);
}

ConfirmedRowSteps commerce_confirmed_row_steps() {
  ConfirmedRowSteps steps;
  steps.process_exchange_direct_swap = process_exchange_direct_swap;
  steps.confirm_automation_event = confirm_automation_event;
  steps.fail_automation_event = fail_automation_event;
  steps.confirm_external_automation_payout = confirm_external_automation_payout;
  steps.fail_external_automation_payout = fail_external_automation_payout;
  return steps;
}

}  // namespace vedevez
