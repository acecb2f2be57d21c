// The relay page over the node's relay manager, the LAN beacon page and the
// NETWORK RULES dialog, on the recording backend.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/network_rules.h"
#include "node/core/packet.h"
#include "node/services/relay_manager.h"
#include "node/window/node_window.h"
#include "node/window/window_test_support.h"

namespace node {
namespace {

namespace ui = platform::ui;
using Events = std::vector<std::string>;

constexpr int kCapabilityTable = 1754;
constexpr int kRelayText = 1746;

std::string hex_id(char digit) { return std::string(32, digit); }

TEST(RelayPageTextTest, RowsAndDetailsReadAsThePageShowsThem) {
  RelayRow row;
  row.peer = "abcdef0123456789abcdef0123456789";
  row.online = row.route = row.use = row.peer_exit_approved = row.socks = true;
  row.socks_port = 1080;
  row.sessions = 2;
  row.bytes_in = 5120;
  row.bytes_out = 880;
  EXPECT_EQ(format_tunnel_row(row),
            "abcdef012345 *ACTIVE* | on:Y route:Y use:Y allow:- socks:1080 sess:2 in/out:5120/880");
  EXPECT_EQ(format_forwarding_details(row),
            "Forwarding peer: abcdef0123456789abcdef0123456789\r\n"
            "online=Y, route=Y\r\n"
            "Use peer as relay=Y\r\n"
            "Allow peer to use this node=-\r\n"
            "Peer exit approved=Y, local exit enabled=-\r\n"
            "SOCKS local=127.0.0.1:1080\r\n"
            "sessions=2, bytes_in=5120, bytes_out=880\r\n"
            "latency_ms=placeholder, reputation=placeholder\r\n");
  // A short id is shown whole; sessions alone mark the row active.
  RelayRow quiet;
  quiet.peer = "abc";
  quiet.allow = true;
  EXPECT_EQ(format_tunnel_row(quiet), "abc | on:- route:- use:- allow:Y socks:- sess:0 in/out:0/0");
  quiet.sessions = 1;
  EXPECT_EQ(format_tunnel_row(quiet),
            "abc *ACTIVE* | on:- route:- use:- allow:Y socks:- sess:1 in/out:0/0");
  EXPECT_TRUE(format_forwarding_details(quiet).find("SOCKS local=127.0.0.1:-\r\n") !=
              std::string::npos);
}

TEST(RelayPageTextTest, FoundDevicesAndRuleFields) {
  EXPECT_EQ(format_lan_devices({}), "Scanning...");
  EXPECT_EQ(format_lan_devices({LanDevice{"printer", "10.0.0.7", {80, 631}},
                                LanDevice{"quiet", "10.0.0.8", {}}}),
            "printer 10.0.0.7:80 10.0.0.7:631\r\nquiet ");
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"0", 0},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {"1 2", std::nullopt},
               {" 7", std::nullopt},
               {"7a", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(read_rule_field(c.text), c.value) << c.text;
}

class RelayPageTest : public testing::NodeWindowFixture {
 protected:
  void show_relay_page() {
    ASSERT_TRUE(recording_->click(1016));
    ASSERT_TRUE(recording_->click(1735));
  }
  std::vector<std::string> items(int id) const { return recording_->state(id)->items; }

  // A RELAY_REQUEST of `peer` for this node, as its relay manager sends one.
  Packet request_from(const std::string& peer, const std::string& relay_id) {
    Packet p = init_packet();
    p.id = "request-" + relay_id;
    p.from = peer;
    p.to = node_id();
    p.category = "RELAY";
    p.type = "RELAY_REQUEST";
    p.relay_id = relay_id;
    p.reply_to = relay_id;
    return p;
  }
};

TEST_F(RelayPageTest, CorridorsRequestsAndTheCapabilityTableComeFromTheRelayManager) {
  const std::string asker = hex_id('a');
  const std::string exit = hex_id('b');
  ASSERT_TRUE(handle_->start(false, true));
  show_relay_page();
  EXPECT_EQ(text_of(1747), "Start Relay");
  (void)new_events();
  ASSERT_TRUE(recording_->click(1747));
  EXPECT_EQ(new_events(), (Events{"GUI_RELAY started"}));
  EXPECT_EQ(text_of(1747), "Stop Relay");

  RelayManager* relay = layers_.relay_manager();
  ASSERT_NE(relay, nullptr);
  relay->on_relay_packet(request_from(asker, "r-1"));
  ASSERT_TRUE(recording_->type(recording_->find(window_id::kRelayNodeId), " " + exit + "\t"));
  ASSERT_TRUE(recording_->click(1741));  // Request tunnel
  EXPECT_EQ(new_events(), (Events{"GUI_RELAY ok " + exit}));

  const std::string corridors = text_of(kRelayText);
  EXPECT_TRUE(corridors.starts_with("Allow this node | " + asker + " | REQUEST_RECEIVED | r-1\r\n" +
                                    "Use this node | " + exit + " | REQUEST_SENT | " + node_id() +
                                    "_"))
      << corridors;
  EXPECT_EQ(items(window_id::kRelayRequests),
            (std::vector<std::string>{asker + " | requesting transport access"}));
  // Neither is usable yet; rows by id, the first selected.
  const std::string none = " | on:- route:- use:- allow:- socks:- sess:0 in/out:0/0";
  EXPECT_EQ(items(kCapabilityTable),
            (std::vector<std::string>{asker.substr(0, 12) + none, exit.substr(0, 12) + none}));
  EXPECT_EQ(recording_->list_selection(recording_->find(kCapabilityTable)), 0);
  // Auto exit finds no usable exit and leaves the edit alone.
  ASSERT_TRUE(recording_->click(1752));
  EXPECT_EQ(new_events(), (Events{"GUI_RELAY failed " + exit}));
  EXPECT_EQ(text_of(window_id::kRelayNodeId), " " + exit + "\t");

  // The owner picks the request and approves it.
  ASSERT_TRUE(recording_->select(recording_->find(window_id::kRelayRequests), 0));
  EXPECT_EQ(text_of(window_id::kRelayNodeId), asker);
  ASSERT_TRUE(recording_->click(1742));
  EXPECT_EQ(new_events(), (Events{"GUI_RELAY ok " + asker}));
  EXPECT_EQ(items(window_id::kRelayRequests),
            (std::vector<std::string>{asker + " | active incoming corridor"}));
  EXPECT_EQ(items(kCapabilityTable)[0],
            asker.substr(0, 12) + " | on:- route:- use:- allow:Y socks:- sess:0 in/out:0/0");

  // The selection survives a refresh; Details shows the selected row.
  ASSERT_TRUE(recording_->select(recording_->find(kCapabilityTable), 1));
  EXPECT_EQ(text_of(window_id::kRelayNodeId), exit);
  ASSERT_TRUE(recording_->tick(window_id::kRefreshTimer));
  EXPECT_EQ(recording_->list_selection(recording_->find(kCapabilityTable)), 1);
  ASSERT_TRUE(recording_->click(1753));
  EXPECT_EQ(new_events(), (Events{"GUI_RELAY details"}));
  EXPECT_TRUE(text_of(kRelayText).starts_with("Forwarding peer: " + exit + "\r\nonline=-, route=-\r\n"))
      << text_of(kRelayText);
  EXPECT_NE(text_of(kRelayText).find("local exit enabled=Y\r\n"), std::string::npos);

  // The selected row is drawn in the selection colour with its line.
  ui::RecordingPainter painter;
  ASSERT_TRUE(recording_->draw(recording_->find(kCapabilityTable), painter, 1, true));
  ASSERT_GE(painter.ops.size(), 2u);
  EXPECT_EQ(painter.ops[0].color, ui::rgb(0, 120, 215));
  EXPECT_EQ(painter.ops[1].text, items(kCapabilityTable)[1]);
  EXPECT_EQ(painter.ops[1].color, ui::kWhite);
  ui::RecordingPainter outside;
  EXPECT_FALSE(recording_->draw(recording_->find(kCapabilityTable), outside, 2));

  // Close ends the incoming corridor (this node is no client of the asker).
  ASSERT_TRUE(recording_->type(recording_->find(window_id::kRelayNodeId), asker));
  ASSERT_TRUE(recording_->click(1745));
  EXPECT_EQ(new_events(), (Events{"GUI_RELAY ok " + asker}));
  EXPECT_NE(text_of(kRelayText).find(asker + " | TUNNEL_CLOSED | r-1"), std::string::npos);
  ASSERT_TRUE(recording_->click(1745));  // nothing active is left to close
  EXPECT_EQ(new_events(), (Events{"GUI_RELAY failed " + asker}));

  ASSERT_TRUE(recording_->click(1747));
  EXPECT_EQ(new_events(), (Events{"GUI_RELAY stopped"}));
  EXPECT_EQ(text_of(1747), "Start Relay");
}

TEST_F(RelayPageTest, DetailsWithoutARowFailsAndLeavesTheText) {
  show_relay_page();
  (void)new_events();
  const std::string before = text_of(kRelayText);
  ASSERT_TRUE(recording_->click(1753));
  EXPECT_EQ(new_events(), (Events{"GUI_RELAY details_failed"}));
  EXPECT_EQ(text_of(kRelayText), before);
  EXPECT_TRUE(items(kCapabilityTable).empty());
}

TEST_F(RelayPageTest, TheLanPageShowsTheLanSeedAndItsSwitch) {
  LanSeedStatus lan;
  lan.running = true;
  lan.state = "running";
  lan.sent = 3;
  lan.received = 2;
  lan.nearby = 1;
  lan.last_sender = "10.0.0.5";
  lan.last_payload = "7V7|" + hex_id('c') + "|http://10.0.0.5:40227/";
  lan.devices = {LanDevice{"printer", "10.0.0.7", {80, 631}}};
  lan_status_ = lan;
  ASSERT_TRUE(recording_->click(1016));
  ASSERT_TRUE(recording_->click(1732));
  EXPECT_EQ(text_of(1721), "running");
  EXPECT_EQ(text_of(1722), "-");  // no seed URL anywhere
  EXPECT_EQ(text_of(1723), "3");
  EXPECT_EQ(text_of(1724), "2");
  EXPECT_EQ(text_of(1725), "1");
  EXPECT_EQ(text_of(1726), "10.0.0.5 " + lan.last_payload);
  EXPECT_EQ(text_of(1727), "printer 10.0.0.7:80 10.0.0.7:631");
  EXPECT_EQ(text_of(1720), "Stop LAN Seed Beacon");
  (void)new_events();
  ASSERT_TRUE(recording_->click(1720));
  EXPECT_EQ(new_events(), (Events{"GUI_LAN_SEED stop"}));

  // The real LAN seed: stopped; a start without a seed URL fails after the
  // node was started for it.
  lan_status_.reset();
  ASSERT_TRUE(recording_->tick(window_id::kRefreshTimer));
  EXPECT_EQ(text_of(1721), "stopped");
  EXPECT_EQ(text_of(1726), "-");
  EXPECT_EQ(text_of(1727), "Scanning...");
  EXPECT_EQ(text_of(1720), "Start LAN Seed Beacon");
  ASSERT_TRUE(recording_->click(1720));
  EXPECT_TRUE(handle_->is_running());
  const Events events = new_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "GUI_LAN_SEED seed_url_empty");  // the LAN seed's error word
  EXPECT_EQ(text_of(1008), "Running");
  EXPECT_EQ(text_of(1720), "Start LAN Seed Beacon");
}

TEST_F(RelayPageTest, NetworkRulesAreSavedOnlyWhenEveryFieldIsANumber) {
  ASSERT_TRUE(recording_->click(1013));
  ASSERT_TRUE(recording_->click(1775));
  ui::RecordingWindow* rules = ui_.last_window();
  ASSERT_NE(rules, recording_);
  EXPECT_EQ(rules->title(), "NETWORK RULES");
  EXPECT_FALSE(recording_->is_window_enabled());
  std::vector<std::string> shown;
  for (int id = 10110; id < 10120; ++id) shown.push_back(rules->text(rules->find(id)));
  EXPECT_EQ(shown, (std::vector<std::string>{"10", "8", "48", "8", "48", "3", "6", "5", "30", "15"}));
  EXPECT_FALSE(rules->is_checked(rules->find(10120)));
  ASSERT_TRUE(rules->type(rules->find(10111), "3"));
  ASSERT_TRUE(rules->type(rules->find(10118), "1 2"));
  ASSERT_TRUE(rules->click(1));
  ASSERT_EQ(ui_.message_boxes.size(), 1u);
  EXPECT_EQ(ui_.message_boxes[0].spec.text, "All values must be whole non-negative numbers.");
  EXPECT_EQ(ui_.message_boxes[0].spec.icon, ui::MessageIcon::warning);
  EXPECT_FALSE(rules->is_closed());
  EXPECT_EQ(rules->text(rules->find(10118)), "1 2");  // as typed

  ASSERT_TRUE(rules->type(rules->find(10118), "500"));
  ASSERT_TRUE(rules->click(10120));
  ASSERT_TRUE(rules->click(1));
  ui_.run_posted();
  EXPECT_TRUE(recording_->is_window_enabled());
  const NetworkRules saved = parse_network_rules(dir_.read("network_rules.dat"));
  EXPECT_EQ(saved.bootstrap_successes, 8u);  // raised to its least value
  EXPECT_EQ(saved.punch_attempt_seconds, 120u);
  EXPECT_TRUE(saved.force_relay);
  ASSERT_EQ(ui_.message_boxes.size(), 2u);
  EXPECT_EQ(ui_.message_boxes[1].spec.text, "Rules saved. Force Relay: ON");
  EXPECT_EQ(ui_.message_boxes[1].spec.icon, ui::MessageIcon::information);
  EXPECT_NE(dir_.read(node_id() + ".debug.log").find("NETWORK_RULES_SAVE force_relay=1"),
            std::string::npos);
}

}  // namespace
}  // namespace node
