#pragma once
// The Bluetooth seed beacon: a Bluetooth LE advertisement of the node id
// and the seed URL to nearby devices. This build has no Bluetooth LE
// advertising platform: the probe always answers that it is unavailable,
// so every start ends in the state "unavailable" (or "error" without a
// URL) and no advertisement is ever sent. The state record is one per
// process and survives node stops and starts; only a start resets it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace node {

inline constexpr std::size_t kMaxAdvertisedBytes = 29;

// "7V7|<node id>|<seed url>".
std::string make_seed_payload(std::string_view node_id, std::string_view seed_url);
// "7V7B1|" and the first 12 characters of the node id.
std::string make_short_seed_payload(std::string_view node_id);

// What the platform offers for advertising; available only when all three
// flags are set.
struct BleProbe {
  bool has_adapter = false;
  bool supports_advertising = false;
  bool can_publish = false;
  std::string adapter_name;
  std::string adapter_address;
  std::string reason;
  bool is_available() const { return has_adapter && supports_advertising && can_publish; }
};
// This build: nothing available, reason "ble_platform_unavailable".
BleProbe probe_ble_advertising();

// A copy of the beacon state for the window.
struct BtSeedStatus {
  bool available = false;
  bool active = false;
  std::string state = "unavailable";  // unavailable, error, starting, broadcasting, stopped
  std::string error;
  std::string seed_url;
  std::string payload;
  std::string short_payload;
  std::uint64_t sent = 0;
  std::uint64_t started_at = 0;
  std::uint64_t last_sent_at = 0;
  std::string note;
};

using BtEventSink = std::function<void(std::string_view kind, std::string_view text)>;

// Resets the state for `seed_url` (payloads from the node id in
// `node_dir`/identity.dat) and tries to start: BT_SEED_ERROR
// "seed_url_empty" without a URL, BT_SEED_UNAVAILABLE with the URL when
// advertising is unavailable (always, in this build). Never throws.
void start_bt_seed_beacon(const std::filesystem::path& node_dir, std::string_view seed_url,
                          const BtEventSink& log_event);
// Stops a running beacon (BT_SEED_STOP with its URL); harmless otherwise.
void stop_bt_seed_beacon(const BtEventSink& log_event);
BtSeedStatus bt_seed_beacon_status();

}  // namespace node
