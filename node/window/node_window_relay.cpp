// The node window's relay page: the tunnel and exit actions through the
// node handle, the relay switch, the managed browser and the proxy text.
// The relay manager's records (corridors, the capability table) are not
// built in this version: the page lists none.

#include "node/routes/bt_seed_beacon.h"
#include "node/window/managed_browser.h"
#include "node/window/node_window.h"
#include "node/window/window_text.h"

namespace node {
namespace {

namespace ui = platform::ui;
namespace id = window_id;

constexpr int kRelayDetails = 1746;
constexpr int kRelayToggle = 1747;
constexpr int kCapabilityTable = 1754;
constexpr int kSocksPort = 1080;
constexpr char kRejectReason[] = "rejected by owner";
constexpr char kNoCorridors[] =
    "No relay corridors. Select a known node and send an explicit request.";

}  // namespace

void NodeWindow::proxy_step() {
  if (!browser_started_) return;  // nothing to report
  restore_system_proxy([this](std::string_view kind, std::string_view text) {
    write_event(kind, text);
  });
}

// The LAN seed beacon is not built in this version; its page keeps "-".
void NodeWindow::refresh_beacon_pages() {
  const BtSeedStatus bt = bt_seed_beacon_status();
  const BleProbe probe = probe_ble_advertising();
  std::string url = bt.seed_url.empty() ? handle_.get_seed_url() : bt.seed_url;
  const auto set = [this](int cid, const std::string& text) {
    window_->set_text(control(cid), text);
  };
  set(1702, bt.state.empty() ? "unavailable" : bt.state);
  set(1703, url.empty() ? "-" : url);
  set(1704, std::to_string(bt.sent));
  set(1711, "0");  // this build receives no beacons
  set(1705, "0");
  set(1712, "-");
  set(1706, probe.has_adapter ? (probe.adapter_name.empty() ? "found" : probe.adapter_name)
                              : "not found");
  set(1707, probe.supports_advertising ? "supported" : "unsupported");
  set(1708, probe.can_publish ? "supported" : "unsupported");
  set(1709, std::string(bt.active ? "start ok, " : "start failed, ") + bt.note);
  const std::string error = bt.error.empty() ? probe.reason : bt.error;
  set(1710, error.empty() ? "-" : error);
  set(1701, bt.active ? "Stop Bluetooth Seed Beacon" : "Start Bluetooth Seed Beacon");
}

void NodeWindow::toggle_bluetooth_seed() {
  if (bt_seed_beacon_status().active) {
    handle_.stop_bluetooth_seed();
    write_event("GUI_BT_SEED", "stop");
  } else {
    if (!handle_.is_running()) {
      try {
        (void)handle_.start(/*bootstrap=*/false, /*serve_seed=*/true);
      } catch (const std::exception&) {
        // the beacon start below fails and says so
      }
    }
    if (handle_.start_bluetooth_seed()) {
      write_event("GUI_BT_SEED", "start");
    } else {
      const std::string state = bt_seed_beacon_status().state;
      write_event("GUI_BT_SEED", state.empty() ? "error" : state);
    }
  }
  refresh_status_line();
  refresh_beacon_pages();
}

void NodeWindow::refresh_relay_page() {
  const ui::Control details = control(kRelayDetails);
  if (!details) return;
  window_->set_text(control(kRelayToggle),
                    handle_.relay_service_running() ? "Stop Relay" : "Start Relay");
  window_->set_text(proxy_label_, describe_system_proxy());
  window_->set_text(details, kNoCorridors);
  window_->list_clear(control(id::kRelayRequests));
  window_->list_clear(control(kCapabilityTable));
}

void NodeWindow::build_relay_node_chips() {
  for (const NodeButton& b : relay_chips_) window_->destroy(b.control);
  relay_chips_.clear();
  const bool visible = page_visible(NodePage::relay);
  for (const KnownNode& node : collect_all_known_rerur(known_sources())) {
    const int x = 270 + 34 * static_cast<int>(relay_chips_.size());
    if (x >= 719 || relay_chips_.size() >= 80) break;
    add_node_chip(relay_chips_, id::kFirstRelayChip, node, {x, 78, 30, 24}, visible);
  }
}

void NodeWindow::run_relay_action(int control_id) {
  const std::string peer = trim_text(window_->text(control(id::kRelayNodeId)));
  if (control_id == 1753) {
    // Details of the selected capability row; the table holds none.
    write_event("GUI_RELAY", "details_failed");
    return;
  }
  bool ok = false;
  switch (control_id) {
    case 1741:
      ok = handle_.request_relay_tunnel(peer);
      break;
    case 1742:
      ok = handle_.approve_relay_request(peer);
      break;
    case 1743:
      ok = handle_.reject_relay_request(peer, kRejectReason);
      break;
    case 1744:
      ok = handle_.cancel_relay_request(peer);
      break;
    case 1745:
      ok = handle_.close_relay_tunnel(peer);
      break;
    case 1749:
      ok = handle_.revoke_relay_permission(peer);
      break;
    case 1750:
      ok = handle_.start_socks_exit(peer, kSocksPort);
      break;
    case 1751:
      handle_.stop_using_exit();
      ok = true;
      break;
    case 1752: {
      const std::string exit_peer = handle_.pick_exit_peer();
      if (!exit_peer.empty()) {
        window_->set_text(control(id::kRelayNodeId), exit_peer);
        ok = handle_.start_socks_exit(exit_peer, kSocksPort);
      }
      break;
    }
    case 1755:
      ok = handle_.allow_relay_peer(peer);
      break;
    case 1756:
      if (!peer.empty()) (void)handle_.start_socks_exit(peer, kSocksPort);
      ok = open_managed_browser(options_.desktop, [this](std::string_view kind,
                                                         std::string_view text) {
        write_event(kind, text);
      });
      browser_started_ = browser_started_ || ok;
      break;
    default:
      return;
  }
  write_event("GUI_RELAY", (ok ? "ok " : "failed ") + peer);
  refresh_relay_page();
}

void NodeWindow::toggle_relay_service() {
  if (handle_.relay_service_running()) {
    proxy_step();
    handle_.stop_relay_service();
    write_event("GUI_RELAY", "stopped");
  } else if (handle_.start_relay_service()) {
    write_event("GUI_RELAY", "started");
  } else {
    write_event("GUI_RELAY", "start_failed_node_not_running");
  }
  refresh_relay_page();
}

}  // namespace node
