// The node window's NETWORK RULES dialog: the ten thresholds and the Force
// Relay switch of network_rules.dat, saved on "Save rules". The main window
// takes no input while the dialog is open.

#include <array>
#include <charconv>
#include <optional>

#include "node/core/network_rules.h"
#include "node/window/node_window.h"
#include "node/window/window_messages.h"

namespace node {
namespace {

namespace ui = platform::ui;

constexpr char kRulesTitle[] = "NETWORK RULES";
constexpr ui::Size kRulesClient{600, 436};
constexpr int kFirstRuleField = 10110;
constexpr int kForceRelay = 10120;
constexpr int kSaveRules = 1;
constexpr int kCancelRules = 2;

struct RuleField {
  const char* label;
  std::uint64_t NetworkRules::*value;
};

constexpr std::array<RuleField, 10> kRuleFields = {{
    {"Oldest soft peers checked at startup (X)", &NetworkRules::soft_probe_limit},
    {"Successful checks for bootstrap (Y, min 8)", &NetworkRules::bootstrap_successes},
    {"Stable period, hours (Z, min 48)", &NetworkRules::bootstrap_stable_hours},
    {"Consecutive failures before Lookup (W, min 8)", &NetworkRules::peer_failures},
    {"Failure period, hours (T, min 48)", &NetworkRules::peer_failure_hours},
    {"Failed Lookup cycles before demotion (min 3)", &NetworkRules::lookup_cycles_before_demotion},
    {"Probe timeout, seconds (min 1)", &NetworkRules::probe_timeout_seconds},
    {"Lookup forwarding hops (0-8)", &NetworkRules::lookup_forward_limit},
    {"Punch attempt, seconds (5-120)", &NetworkRules::punch_attempt_seconds},
    {"Punch keepalive, seconds (5-60)", &NetworkRules::punch_keepalive_seconds},
}};

}  // namespace

std::optional<std::uint64_t> read_rule_field(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void NodeWindow::edit_network_rules() {
  if (rules_window_) {
    rules_window_->raise();
    return;
  }
  const NetworkRules rules = load_network_rules(options_.node_dir / kNetworkRulesFileName);
  ui::WindowSpec spec;
  spec.title = kRulesTitle;
  spec.client = kRulesClient;
  spec.tool_window = true;
  spec.minimize_box = false;
  spec.owner = window_.get();
  ui::WindowHandlers handlers;
  handlers.command = [this](const ui::Command& command) {
    if (command.kind != ui::CommandKind::click) return;
    if (command.id == kSaveRules) save_network_rules_from_dialog();
    if (command.id == kCancelRules && rules_window_) rules_window_->close();
  };
  handlers.destroyed = [this] {
    window_->set_window_enabled(true);
    // Released after the event that closes it.
    window_->post([this] { rules_window_.reset(); });
  };
  rules_window_ = ui_.create_window(spec, std::move(handlers));
  if (!rules_window_) {
    (void)ui_.dialogs().message_box(
        window_.get(), message_spec("Could not open NETWORK RULES.", kRulesTitle,
                                    ui::MessageIcon::error));
    return;
  }
  ui::Window& w = *rules_window_;
  for (std::size_t i = 0; i < kRuleFields.size(); ++i) {
    const int y = 16 + 34 * static_cast<int>(i);
    w.add_control(control_spec(ui::ControlKind::label, 0, kRuleFields[i].label, {16, y + 2, 360, 22}));
    ui::ControlSpec edit = control_spec(ui::ControlKind::edit, kFirstRuleField + static_cast<int>(i),
                                         std::to_string(rules.*kRuleFields[i].value),
                                         {390, y, 190, 24});
    edit.sunken = true;
    edit.tab_stop = true;
    w.add_control(edit);
  }
  ui::ControlSpec force = control_spec(ui::ControlKind::check_box, kForceRelay, "Force Relay",
                                        {390, 358, 190, 24});
  force.tab_stop = true;
  w.add_control(force);
  w.set_checked(w.find(kForceRelay), rules.force_relay);
  ui::ControlSpec save =
      control_spec(ui::ControlKind::push_button, kSaveRules, "Save rules", {370, 396, 105, 30});
  w.add_control(save);
  w.add_control(
      control_spec(ui::ControlKind::push_button, kCancelRules, "Cancel", {485, 396, 95, 30}));
  window_->set_window_enabled(false);
  w.show();
}

void NodeWindow::save_network_rules_from_dialog() {
  ui::Window& w = *rules_window_;
  NetworkRules rules;
  for (std::size_t i = 0; i < kRuleFields.size(); ++i) {
    const std::optional<std::uint64_t> value =
        read_rule_field(w.text(w.find(kFirstRuleField + static_cast<int>(i))));
    if (!value) {
      (void)ui_.dialogs().message_box(
          &w, message_spec("All values must be whole non-negative numbers.", kRulesTitle,
                           ui::MessageIcon::warning));
      return;  // the dialog stays open with the texts as typed
    }
    rules.*kRuleFields[i].value = *value;
  }
  rules.force_relay = w.is_checked(w.find(kForceRelay));
  const std::filesystem::path path = options_.node_dir / kNetworkRulesFileName;
  (void)save_network_rules(rules, path);  // a failure keeps the old file, read back below
  const NetworkRules saved = load_network_rules(path);
  w.close();
  write_event("NETWORK_RULES_SAVE", saved.force_relay ? "force_relay=1" : "force_relay=0");
  (void)ui_.dialogs().message_box(
      window_.get(),
      message_spec(saved.force_relay ? "Rules saved. Force Relay: ON" : "Rules saved. Force Relay: OFF",
                   kRulesTitle, ui::MessageIcon::information));
}

}  // namespace node
