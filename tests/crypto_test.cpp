// The automatic strong upgrade between two real nodes: with the top-secure
// switch on at both, the first packets carry the strong offers, each
// direction moves to the strong level and chat still arrives.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/mail_scenario.h"
#include "tests/support/time_scale.h"

namespace tests {
namespace {

class CryptoScenario : public MailScenario {
 protected:
  // Both nodes want the strong level with every peer.
  void switch_topsecure_on() {
    for (const char* name : {"a", "b"}) {
      write(dir(name) / "crypto_state.dat", "version=2\nglobal_topsecure=on\n");
    }
  }
  std::string state_of(const char* name) { return read_text(dir(name) / "crypto_state.dat"); }
};

TEST_F(CryptoScenario, TwoNodesUpgradeToStrongAndChatStillArrives) {
  switch_topsecure_on();
  auto a = start("a", "40127");
  auto b = start("b", "40128");
  // Each side's first packets to the other carry its strong offer; the
  // partner answers and the offerer's direction turns strong.
  ASSERT_TRUE(a->send("chat " + b_id_ + " first words\r\n"));
  EXPECT_TRUE(b->wait_for_output("[MESSAGE] from " + a_id_ + ": first words")) << b->out();
  EXPECT_TRUE(
      wait_for_log("a", a_id_, " CRYPTO_ACCEPT_RX crypto peer=" + b_id_, tests::scaled(30000ms)))
      << log_of("a", a_id_);
  EXPECT_TRUE(wait_for_log("b", b_id_, " CRYPTO_OFFER_RX crypto peer=" + a_id_));
  EXPECT_TRUE(wait_for_log("a", a_id_, " MAIL_RETRY_AFTER_CRYPTO target=" + b_id_));
  ASSERT_TRUE(b->send("chat " + a_id_ + " first reply\r\n"));
  EXPECT_TRUE(a->wait_for_output("[MESSAGE] from " + b_id_ + ": first reply")) << a->out();
  EXPECT_TRUE(
      wait_for_log("b", b_id_, " CRYPTO_ACCEPT_RX crypto peer=" + a_id_, tests::scaled(30000ms)))
      << log_of("b", b_id_);

  // Both directions are strong now, and chat still arrives.
  ASSERT_TRUE(a->send("chat " + b_id_ + " strong words\r\n"));
  EXPECT_TRUE(b->wait_for_output("[MESSAGE] from " + a_id_ + ": strong words")) << b->out();
  ASSERT_TRUE(b->send("chat " + a_id_ + " strong reply\r\n"));
  EXPECT_TRUE(a->wait_for_output("[MESSAGE] from " + b_id_ + ": strong reply")) << a->out();
  // Neither peer carried mail, so neither is in use: their records reach
  // the file with the state's batch, within its 2 s.
  const std::string strong = "outbound_level=strong inbound_level=strong";
  const auto written = [&](const char* name) {
    return wait_until([&] { return state_of(name).find(strong) != std::string::npos; },
                      tests::scaled(4000ms));
  };
  EXPECT_TRUE(written("a")) << state_of("a");
  EXPECT_NE(state_of("a").find("peer " + b_id_), std::string::npos) << state_of("a");
  EXPECT_TRUE(written("b")) << state_of("b");
  // No envelope failed to open on either side.
  EXPECT_EQ(log_of("a", a_id_).find("CRYPTO_DECRYPT_FAIL"), std::string::npos);
  EXPECT_EQ(log_of("b", b_id_).find("CRYPTO_DECRYPT_FAIL"), std::string::npos);
  stop(*b);
  stop(*a);
}

}  // namespace
}  // namespace tests
