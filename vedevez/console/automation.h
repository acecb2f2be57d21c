#pragma once
// Automation from the console: keys that a local application registers and
// later spends on one payment directive (carried out by the finance pumps),
// and exchange scenarios started at a partner node (AUTOMATION_START, then
// AUTOMATION_FINISH naming the transaction that paid for it). Every
// failure throws std::runtime_error with the user's text, or `SqliteError`;
// nothing is written before every check has passed.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

inline constexpr std::size_t kMaxAutomationApplicationBytes = 64;
inline constexpr std::size_t kMaxAutomationMemoBytes = 240;
inline constexpr std::int64_t kMaxAutomationAmount = 10000000000;  // 100 units
inline constexpr std::int64_t kAutomationKeySeconds = 172800;      // 48 hours
inline constexpr std::int64_t kMaxExternalAutomationSeconds = 2592000;  // 30 days

// A new 32-hex key in "registered" state for `application`.
std::string register_automation(VedevezEngine& engine, std::string_view application);
// The key's one directive: registered -> ready.
void submit_automation(VedevezEngine& engine, std::string_view key, std::string_view issuer,
                       std::int64_t amount_minor, std::string_view client, std::string_view memo);
// "application=... status=... issuer=... client=... amount=... operation=... error=..."
std::string automation_status(VedevezEngine& engine, std::string_view key);

struct ExternalAutomationTerms {
  std::string partner;
  std::string incoming_issuer;  // whose units the partner receives
  std::string payout_issuer;    // whose units the partner pays out
  std::string recipient;        // who receives the payout
  std::int64_t rate_numerator = 0;
  std::int64_t rate_denominator = 0;
  std::int64_t minimum_incoming_minor = 0;
  std::int64_t maximum_incoming_minor = 0;
  std::int64_t lifetime_seconds = 0;
};

// Sends AUTOMATION_START to the partner; returns the new key.
std::string start_external_automation(VedevezEngine& engine, const ExternalAutomationTerms& terms);
// Sends AUTOMATION_FINISH: `incoming_transaction_id` paid for scenario `key`.
void finish_external_automation(VedevezEngine& engine, std::string_view partner,
                                std::string_view key, std::string_view incoming_transaction_id);
// "status=... incoming=... payout=... operation=... error=..." of a scenario
// that `partner` started at this node.
std::string external_automation_status(VedevezEngine& engine, std::string_view partner,
                                       std::string_view key);

}  // namespace vedevez
