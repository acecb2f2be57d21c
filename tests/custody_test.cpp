// Finance mail custody between three rerur nodes: a sender S, a custodian
// C in bootstrap mode and a recipient R that comes online only after C
// holds the mail; once on loopback in one namespace, once with each node
// on its own host of a bridge.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "tests/support/mail_scenario.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

using namespace tests;

// Where the three nodes run.
enum class Placement { loopback, bridge };

class CustodyScenario : public ::testing::TestWithParam<Placement> {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_custody_" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* name : {"s", "c", "r"}) fs::create_directories(root_ / name);
    if (GetParam() == Placement::bridge) hosts_ = std::make_unique<TestHosts>(3);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(const char* name) const { return root_ / name; }
  std::string id_of(const char* name) const {
    return read_text(dir(name) / "identity.dat").substr(0, 32);
  }
  std::string log_of(const char* name) const {
    const std::string id = id_of(name);
    return read_text(dir(name) / (id + ".log")) + read_text(dir(name) / (id + ".debug.log"));
  }
  bool wait_for_log(const char* name, const std::string& text,
                    std::chrono::milliseconds timeout = tests::scaled(30000ms)) {
    return wait_until([&] { return log_of(name).find(text) != std::string::npos; }, timeout);
  }
  // On the bridge S, C and R are hosts 1, 2 and 3, each on port 40127; on
  // loopback started nodes take the first free port from 40127 on.
  static int host_of(const char* name) {
    const std::string n = name;
    return n == "s" ? 1 : n == "c" ? 2 : 3;
  }
  std::string address_of(const char* name) const {
    return hosts_ ? hosts_->address(host_of(name)) : "127.0.0.1";
  }
  std::unique_ptr<RerurProcess> start(const char* name, const std::string& loopback_port,
                                      std::vector<std::string> extra = {}) {
    const std::string port = hosts_ ? "40127" : loopback_port;
    auto node = std::make_unique<RerurProcess>(
        dir(name), std::move(extra),
        hosts_ ? hosts_->exec_prefix(host_of(name)) : std::vector<std::string>{});
    EXPECT_TRUE(node->send("\r\n"));
    EXPECT_TRUE(node->wait_for_output("[PORT] using " + port + "\n")) << node->out() << node->err();
    return node;
  }
  static void stop(RerurProcess& node) {
    ASSERT_TRUE(node.send("stop\r\n"));
    EXPECT_EQ(node.wait_exit(), 0) << node.out() << node.err();
  }
  std::size_t transactions(const char* name) const {
    return count_files(dir(name) / "transactions", ".txn");
  }

  fs::path root_;
  std::unique_ptr<TestHosts> hosts_;
};

TEST_P(CustodyScenario, CustodianHoldsTheMailUntilTheRecipientComesOnline) {
  {
    auto r = start("r", "40127");  // R's identity, before it knows anyone
    stop(*r);
  }
  auto c = start("c", "40127", {"--bootstrap"});
  const std::string c_id = id_of("c");
  const std::string r_id = id_of("r");
  const std::string entry = c_id + " " + address_of("c") + ":40127\r\n";
  ASSERT_TRUE(platform::files::write_file((dir("s") / "bootstrap.dat").string(), entry));
  ASSERT_TRUE(platform::files::write_file((dir("r") / "bootstrap.dat").string(), entry));
  auto s = start("s", "40128");
  const std::string s_id = id_of("s");
  ASSERT_TRUE(wait_for_log("c", " BOOTSTRAP_RESPONSE " + s_id)) << log_of("c");

  const std::string row = "local-mail-custody-0001";
  run_sqlite3(dir("s") / "program_bus.sqlite",
              insert_row_sql(row, "org.kivnodes.mail", "send", r_id, "KIV_VEDEVEZ_B64_1:Zm9vYmFy"));
  ASSERT_TRUE(wait_until(
      [&] {
        return count_files(dir("s") / "mail" / "outbox", ".json") +
                   count_files(dir("s") / "mail" / "sent", ".json") ==
               1;
      },
      tests::scaled(15000ms)));
  const fs::path outbox_file = files_of(dir("s") / "mail" / "outbox", ".json").front();
  const std::string mail_id = outbox_file.stem().string();

  // C holds the mail and S logs C's acceptance while R is away.
  EXPECT_TRUE(wait_for_log("c", " VEDEVEZ_CUSTODY_HELD mail_id=" + mail_id + " recipient=" + r_id))
      << log_of("c");
  EXPECT_TRUE(wait_for_log("s", " VEDEVEZ_CUSTODY_ACCEPTED mail_id=" + mail_id +
                                    " bootstrap=" + c_id))
      << log_of("s");
  EXPECT_TRUE(fs::exists(outbox_file));

  auto r = start("r", "40129");
  EXPECT_TRUE(
      wait_until([&] { return fs::exists(dir("r") / "mail" / "inbox" / (mail_id + ".json")); },
                 tests::scaled(60000ms)))
      << log_of("c") << log_of("r");
  EXPECT_TRUE(wait_for_log("r", " VEDEVEZ_INBOX_STORED mail_id=" + mail_id + " from=" + s_id));
  EXPECT_TRUE(
      wait_until([&] { return fs::exists(dir("s") / "mail" / "sent" / (mail_id + ".json")); },
                 tests::scaled(30000ms)))
      << log_of("s");
  EXPECT_FALSE(fs::exists(outbox_file));
  // Whichever node R acknowledged, the delivery was confirmed and settled.
  EXPECT_TRUE(wait_until(
      [&] {
        return log_of("s").find(" VEDEVEZ_CUSTODY_CONFIRMED mail_id=" + mail_id) !=
                   std::string::npos ||
               log_of("s").find(" VEDEVEZ_INBOX_CONFIRMED mail_id=" + mail_id) != std::string::npos;
      },
      tests::scaled(30000ms)));
  EXPECT_TRUE(
      wait_until([&] { return transactions("s") + transactions("c") + transactions("r") == 0; },
                 tests::scaled(30000ms)))
      << transactions("s") << " " << transactions("c") << " " << transactions("r");
  stop(*r);
  stop(*s);
  stop(*c);
}

INSTANTIATE_TEST_SUITE_P(Placements, CustodyScenario,
                         ::testing::Values(Placement::loopback, Placement::bridge),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                           return info.param == Placement::bridge ? "Bridge" : "Loopback";
                         });

}  // namespace
