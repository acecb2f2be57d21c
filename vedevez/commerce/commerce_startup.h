#pragma once
// The commerce tables of vedevez_v2.sqlite (shops, items, works, images,
// catalogue copies, marketplace, rates, swaps, automation; the rate
// dialogue, chess exchange and chess stake tables) and commerce's share of
// the finance engine's start-up.

#include <string_view>

#include "vedevez/ledger/confirmations.h"

namespace vedevez {

class VedevezEngine;
struct EngineStartup;

// Part of the main schema; seeds vedevez_sequences 'shop_item'.
std::string_view commerce_main_schema_text();
// rate_versions, rate_messages with rate_messages_pair, rate_outbox.
std::string_view rate_dialogue_schema_text();
// chess_exchange_quotes, chess_exchange_acks.
std::string_view chess_exchange_schema_text();
// chess_stake_capability with its row (1, 1), chess_stake_heartbeat,
// chess_stakes, chess_stake_outbox.
std::string_view chess_stake_schema_text();

// Fills in commerce's schema texts, start-up steps and container handlers.
void add_commerce_startup(EngineStartup& startup);

// What commerce does with each payment confirmed at this node and each
// direct transfer of this node rejected by its issuer (the Exchange's
// direct swaps, the automation events); passed to add_ledger_startup.
ConfirmedRowSteps commerce_confirmed_row_steps();

}  // namespace vedevez
