// The node window's relay page: the corridors, incoming requests and the
// capability table of the relay manager, the tunnel and exit actions, all
// through the node handle; the relay switch, the managed browser and the
// proxy text.

#include "node/core/relay_tunnel.h"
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

std::string yes_no(bool flag) { return flag ? "Y" : "-"; }

// A row with traffic through it: the SOCKS exit or open sessions.
bool is_marked_row(const RelayRow& row) { return row.socks || row.sessions != 0; }

const RelayRow* find_relay_row(const std::vector<RelayRow>& rows, const std::string& peer) {
  for (const RelayRow& row : rows) {
    if (row.peer == peer) return &row;
  }
  return nullptr;
}

// What an incoming corridor asks for; null for the others.
const char* incoming_request_text(const RelayTunnel& t) {
  if (t.direction != kPeerUsesUs) return nullptr;
  switch (t.state) {
    case TunnelState::request_received:
      return "requesting transport access";
    case TunnelState::tunnel_approved:
      return "got permission";
    case TunnelState::tunnel_active:
      return "active incoming corridor";
    default:
      return nullptr;
  }
}

}  // namespace

std::string format_lan_devices(const std::vector<LanDevice>& devices) {
  if (devices.empty()) return "Scanning...";
  std::string text;
  for (const LanDevice& d : devices) {
    if (!text.empty()) text += "\r\n";
    text += d.name + " ";
    for (std::size_t i = 0; i < d.ports.size(); ++i) {
      if (i > 0) text += " ";
      text += d.ip + ":" + std::to_string(d.ports[i]);
    }
  }
  return text;
}

std::string format_tunnel_row(const RelayRow& row) {
  std::string line = row.peer.substr(0, 12);
  if (is_marked_row(row)) line += " *ACTIVE*";
  line += " | on:" + yes_no(row.online) + " route:" + yes_no(row.route) +
          " use:" + yes_no(row.use) + " allow:" + yes_no(row.allow) +
          " socks:" + (row.socks ? std::to_string(row.socks_port) : "-") +
          " sess:" + std::to_string(row.sessions) + " in/out:" + std::to_string(row.bytes_in) +
          "/" + std::to_string(row.bytes_out);
  return line;
}

std::string format_forwarding_details(const RelayRow& row) {
  const std::string socks = row.socks ? std::to_string(row.socks_port) : "-";
  return "Forwarding peer: " + row.peer + "\r\n" +                                  //
         "online=" + yes_no(row.online) + ", route=" + yes_no(row.route) + "\r\n" +  //
         "Use peer as relay=" + yes_no(row.use) + "\r\n" +                          //
         "Allow peer to use this node=" + yes_no(row.allow) + "\r\n" +              //
         "Peer exit approved=" + yes_no(row.peer_exit_approved) +                    //
         ", local exit enabled=" + yes_no(row.local_exit_enabled) + "\r\n" +         //
         "SOCKS local=127.0.0.1:" + socks + "\r\n" +                                 //
         "sessions=" + std::to_string(row.sessions) +                                //
         ", bytes_in=" + std::to_string(row.bytes_in) +                              //
         ", bytes_out=" + std::to_string(row.bytes_out) + "\r\n" +                   //
         "latency_ms=placeholder, reputation=placeholder\r\n";
}

void NodeWindow::proxy_step() {
  if (!browser_started_) return;  // nothing to report
  restore_system_proxy([this](std::string_view kind, std::string_view text) {
    write_event(kind, text);
  });
}

void NodeWindow::refresh_beacon_pages() {
  const BtSeedStatus bt = bt_seed_beacon_status();
  const LanSeedStatus lan = lan_seed_status();
  const BleProbe probe = probe_ble_advertising();
  const std::string url = bt.seed_url.empty() ? handle_.get_seed_url() : bt.seed_url;
  const std::string lan_url = lan.seed_url.empty() ? url : lan.seed_url;
  const auto set = [this](int cid, const std::string& text) {
    window_->set_text(control(cid), text);
  };
  if (control(1720)) {
    set(1721, lan.state.empty() ? "stopped" : lan.state);
    set(1722, lan_url.empty() ? "-" : lan_url);
    set(1723, std::to_string(lan.sent));
    set(1724, std::to_string(lan.received));
    set(1725, std::to_string(lan.nearby));
    set(1726, lan.last_payload.empty() ? "-" : lan.last_sender + " " + lan.last_payload);
    set(1727, format_lan_devices(lan.devices));
    set(1720, lan.running ? "Stop LAN Seed Beacon" : "Start LAN Seed Beacon");
  }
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

LanSeedStatus NodeWindow::lan_seed_status() const {
  return options_.lan_seed_status ? options_.lan_seed_status() : LanSeedStatus{};
}

// Starts the node for a beacon when none runs; the beacon start reports.
void NodeWindow::start_node_for_beacon() {
  if (handle_.is_running()) return;
  bool started = false;
  try {
    started = handle_.start(/*bootstrap=*/false, /*serve_seed=*/true);
  } catch (const std::exception&) {
    // the beacon start fails and says so
  }
  if (!started) (void)note_held_lock();
}

void NodeWindow::toggle_lan_seed() {
  if (lan_seed_status().running) {
    handle_.stop_lan_seed();
    write_event("GUI_LAN_SEED", "stop");
  } else {
    start_node_for_beacon();
    if (handle_.start_lan_seed()) {
      write_event("GUI_LAN_SEED", "start");
    } else {
      const std::string error = lan_seed_status().error;
      write_event("GUI_LAN_SEED", error.empty() ? "error" : error);
    }
  }
  refresh_status_line();
  refresh_beacon_pages();
}

void NodeWindow::toggle_bluetooth_seed() {
  if (bt_seed_beacon_status().active) {
    handle_.stop_bluetooth_seed();
    write_event("GUI_BT_SEED", "stop");
  } else {
    start_node_for_beacon();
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
  const std::vector<RelayTunnel> corridors = handle_.describe_relay_permissions();
  std::string text;
  for (const RelayTunnel& t : corridors) {
    text += relay_permission_label(t.direction == kPeerUsesUs) + " | " + t.peer + " | " +
            tunnel_state_name(static_cast<std::int32_t>(t.state)) + " | " + t.relay_id;
    if (!t.note.empty()) text += " | " + t.note;
    text += "\r\n";
  }
  window_->set_text(details, corridors.empty() ? kNoCorridors : text);

  const ui::Control requests = control(id::kRelayRequests);
  window_->list_clear(requests);
  const std::vector<Peer> endpoints = handle_.list_node_endpoints();
  for (const RelayTunnel& t : corridors) {
    const char* what = incoming_request_text(t);
    if (what == nullptr) continue;
    std::string line = t.peer + " | " + what;
    for (const Peer& p : endpoints) {
      if (p.node_id != t.peer) continue;
      line += " | " + p.host + ":" + std::to_string(p.port);
      break;
    }
    window_->list_add(requests, line);
  }

  const ui::Control table = control(kCapabilityTable);
  int selected = window_->list_selection(table);
  relay_rows_ = handle_.relay_rows();
  window_->list_clear(table);
  for (const RelayRow& row : relay_rows_) window_->list_add(table, format_tunnel_row(row));
  const int count = static_cast<int>(relay_rows_.size());
  if (selected < 0 || selected >= count) selected = 0;
  if (count > 0) window_->list_select(table, selected);
  refresh_relay_node_chips();
}

void NodeWindow::build_relay_node_chips() {
  for (const NodeButton& b : relay_chips_) window_->destroy(b.control);
  relay_chips_.clear();
  const bool visible = page_visible(NodePage::relay);
  const std::vector<RelayRow> rows = handle_.relay_rows();
  for (KnownNode node : collect_all_known_rerur(known_sources())) {
    const int x = 270 + 34 * static_cast<int>(relay_chips_.size());
    if (x >= 719 || relay_chips_.size() >= 80) break;
    const RelayRow* row = find_relay_row(rows, node.node_id);
    node.recent = node.recent || (row != nullptr && (row->online || row->route));
    node.active = row != nullptr && is_marked_row(*row);
    add_node_chip(relay_chips_, id::kFirstRelayChip, node, {x, 78, 30, 24}, visible,
                  node.active ? " | active relay traffic" : "");
  }
}

// From the rows the page refresh has just read.
void NodeWindow::refresh_relay_node_chips() {
  for (NodeButton& chip : relay_chips_) {
    const RelayRow* row = find_relay_row(relay_rows_, chip.node.node_id);
    if (row == nullptr) {
      if (chip.node.active) {
        chip.node.active = false;
        window_->redraw(chip.control);
      }
      continue;
    }
    chip.node.recent = chip.node.recent || row->online || row->route;  // only ever turns on
    const bool active = is_marked_row(*row);
    if (active == chip.node.active) continue;
    chip.node.active = active;
    window_->redraw(chip.control);
  }
}

void NodeWindow::show_forwarding_details(int row) {
  const RelayRow& r = relay_rows_[static_cast<std::size_t>(row)];
  window_->set_text(control(id::kRelayNodeId), r.peer);
  window_->set_text(control(kRelayDetails), format_forwarding_details(r));
}

void NodeWindow::pick_capability_row() {
  const int row = window_->list_selection(control(kCapabilityTable));
  if (row < 0 || row >= static_cast<int>(relay_rows_.size())) return;
  show_forwarding_details(row);
}

bool NodeWindow::draw_forwarding_item(const ui::DrawItem& item, ui::Painter& painter) {
  if (item.id != kCapabilityTable || item.index < 0 ||
      item.index >= static_cast<int>(relay_rows_.size())) {
    return false;
  }
  const RelayRow& row = relay_rows_[static_cast<std::size_t>(item.index)];
  const bool marked = is_marked_row(row);
  painter.fill(item.rect, item.selected ? ui::rgb(0, 120, 215)
                          : marked      ? ui::rgb(210, 255, 225)
                                        : ui::kWhite);
  ui::Rect text = item.rect;
  text.x += 4;
  text.width -= 4;
  ui::TextAlign align;
  align.vertical_center = true;
  painter.text(text, format_tunnel_row(row), item.selected ? ui::kWhite : ui::rgb(20, 20, 20),
               align);
  if (marked && !item.selected) {
    const int y = item.rect.y + item.rect.height - 2;
    painter.line(item.rect.x, y, item.rect.x + item.rect.width, y, ui::rgb(0, 150, 65), 2);
  }
  return true;
}

void NodeWindow::run_relay_action(int control_id) {
  const std::string peer = trim_text(window_->text(control(id::kRelayNodeId)));
  if (control_id == 1753) {
    const int row = window_->list_selection(control(kCapabilityTable));
    if (row < 0 || row >= static_cast<int>(relay_rows_.size())) {
      write_event("GUI_RELAY", "details_failed");
      return;
    }
    show_forwarding_details(row);
    write_event("GUI_RELAY", "details");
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
