// The Bluetooth seed beacon's state record, start and stop.

#include "node/routes/bt_seed_beacon.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "node/core/identity.h"

namespace node {
namespace {

struct BeaconState {
  std::mutex mutex;
  BtSeedStatus status;
};

BeaconState& beacon_state() {
  static BeaconState state;
  return state;
}

void log(const BtEventSink& sink, std::string_view kind, std::string_view text) {
  if (sink) sink(kind, text);
}

// Under the state mutex: ends a running beacon; returns the URL to report
// in BT_SEED_STOP, or nothing when none ran.
std::optional<std::string> end_active_locked(BtSeedStatus& status) {
  if (!status.active) return std::nullopt;
  status.active = false;
  if (status.state == "broadcasting") status.state = "stopped";
  return status.seed_url;
}

}  // namespace

std::string make_seed_payload(std::string_view node_id, std::string_view seed_url) {
  return "7V7|" + std::string(node_id) + "|" + std::string(seed_url);
}

std::string make_short_seed_payload(std::string_view node_id) {
  return "7V7B1|" + std::string(node_id.substr(0, 12));
}

BleProbe probe_ble_advertising() {
  BleProbe probe;
  probe.reason = "ble_platform_unavailable";
  return probe;
}

void start_bt_seed_beacon(const std::filesystem::path& node_dir, std::string_view seed_url,
                          const BtEventSink& log_event) {
  BeaconState& state = beacon_state();
  std::optional<std::string> stopped;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    stopped = end_active_locked(state.status);
  }
  if (stopped) log(log_event, "BT_SEED_STOP", *stopped);
  const BleProbe probe = probe_ble_advertising();
  const std::string node_id = read_identity(node_dir);
  std::vector<std::pair<std::string, std::string>> events;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    BtSeedStatus& s = state.status;
    s = BtSeedStatus{};
    s.available = probe.is_available();
    s.seed_url = std::string(seed_url);
    s.payload = make_seed_payload(node_id, seed_url);
    s.short_payload = make_short_seed_payload(node_id);
    if (seed_url.empty()) {
      s.state = "error";
      s.error = "seed_url_empty";
      events.emplace_back("BT_SEED_ERROR", s.error);
    } else if (!s.available) {
      s.state = "unavailable";
      s.error = "ble_advertising_unavailable";
      events.emplace_back("BT_SEED_UNAVAILABLE", s.seed_url);
    } else if (s.short_payload.size() > kMaxAdvertisedBytes) {
      s.state = "error";
      s.error = "advertisement_payload_too_large";
      events.emplace_back("BT_SEED_ERROR", s.error);
    } else {
      // No advertising platform is built in: a probe never gets here.
      s.state = "error";
      s.error = "ble_advertising_not_built";
      events.emplace_back("BT_SEED_ERROR", s.error);
    }
  }
  for (const auto& [kind, text] : events) log(log_event, kind, text);
}

void stop_bt_seed_beacon(const BtEventSink& log_event) {
  BeaconState& state = beacon_state();
  std::optional<std::string> stopped;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    stopped = end_active_locked(state.status);
  }
  if (stopped) log(log_event, "BT_SEED_STOP", *stopped);
}

BtSeedStatus bt_seed_beacon_status() {
  BeaconState& state = beacon_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.status;
}

}  // namespace node
