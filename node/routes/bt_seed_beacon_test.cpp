#include "node/routes/bt_seed_beacon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/test_temp_dir.h"

namespace node {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

class BtSeedBeaconTest : public ::testing::Test {
 protected:
  BtSeedBeaconTest() { dir_.write("identity.dat", kId); }
  BtEventSink sink() {
    return [this](std::string_view kind, std::string_view text) {
      events_.push_back(std::string(kind) + " " + std::string(text));
    };
  }
  testing::TempDir dir_;
  std::vector<std::string> events_;
};

TEST_F(BtSeedBeaconTest, StartWithAUrlEndsUnavailable) {
  EXPECT_FALSE(probe_ble_advertising().is_available());
  start_bt_seed_beacon(dir_.path(), "http://10.0.0.1:40227/seed.html", sink());
  const BtSeedStatus status = bt_seed_beacon_status();
  EXPECT_EQ(status.state, "unavailable");
  EXPECT_EQ(status.error, "ble_advertising_unavailable");
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.payload, "7V7|" + kId + "|http://10.0.0.1:40227/seed.html");
  EXPECT_EQ(status.short_payload, "7V7B1|0123456789ab");
  EXPECT_EQ(status.short_payload.size(), 18u);
  EXPECT_EQ(events_,
            std::vector<std::string>{"BT_SEED_UNAVAILABLE http://10.0.0.1:40227/seed.html"});

  // Stop without a running beacon logs nothing and keeps the state.
  stop_bt_seed_beacon(sink());
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(bt_seed_beacon_status().state, "unavailable");
}

TEST_F(BtSeedBeaconTest, StartWithoutAUrlIsAnError) {
  start_bt_seed_beacon(dir_.path(), "", sink());
  const BtSeedStatus status = bt_seed_beacon_status();
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.error, "seed_url_empty");
  EXPECT_EQ(events_, std::vector<std::string>{"BT_SEED_ERROR seed_url_empty"});
}

}  // namespace
}  // namespace node
