// The window's command line, typed into the command edit and run with the
// Run button on the recording backend; every reply read back from the log.

#include "node/console/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/crypto_state.h"
#include "node/mail/mail_store.h"
#include "node/window/window_test_support.h"

namespace node {
namespace {

using Events = std::vector<std::string>;

constexpr char kPeer[] = "00112233445566778899aabbccddeeff";

class CommandLineTest : public testing::NodeWindowFixture {
 protected:
  void SetUp() override {
    testing::NodeWindowFixture::SetUp();
    (void)new_events();
  }
  // The events of one command line.
  Events command(const std::string& line) {
    run(line);
    return new_events();
  }
};

TEST_F(CommandLineTest, RepliesWithoutANode) {
  const std::string peer = kPeer;
  const std::string short_id = peer.substr(0, 31);
  const struct {
    std::string line;
    Events events;
  } cases[] = {
      {"Start", {"GUI_COMMAND Start", "GUI_COMMAND_UNKNOWN Start"}},
      {"  status  ", {"GUI_COMMAND status", "GUI_STATUS stopped"}},
      {"bootstrap 0", {"GUI_COMMAND bootstrap 0", "GUI_BOOTSTRAP failed"}},
      {"bootstrap -5", {"GUI_COMMAND bootstrap -5", "GUI_BOOTSTRAP failed"}},
      {"bootstrap", {"GUI_COMMAND bootstrap", "GUI_BOOTSTRAP failed"}},
      {"mail status",
       {"GUI_COMMAND mail status", "GUI_MAIL_STATUS inbox=0 outbox=0 sent=0 receipts=0 relay=0"}},
      {"mail", {"GUI_COMMAND mail", "GUI_MAIL_SEND failed"}},
      {"mail " + peer + " hello", {"GUI_COMMAND mail " + peer + " hello", "GUI_MAIL_SEND failed"}},
      {"mail read nothing", {"GUI_COMMAND mail read nothing", "GUI_MAIL_READ not_found"}},
      {"mail retry", {"GUI_COMMAND mail retry", "GUI_MAIL_RETRY_ALL 0"}},
      {"mail retry m1", {"GUI_COMMAND mail retry m1", "GUI_MAIL_RETRY skipped m1"}},
      {"mail delete", {"GUI_COMMAND mail delete", "GUI_MAIL_DELETE failed "}},
      {"mail delete m1", {"GUI_COMMAND mail delete m1", "GUI_MAIL_DELETE failed m1"}},
      {"send " + peer, {"GUI_COMMAND send " + peer, "GUI_CHAT_SEND failed"}},
      {"send " + peer + " hi there",
       {"GUI_COMMAND send " + peer + " hi there", "GUI_CHAT_SEND failed"}},
      {"peers", {"GUI_COMMAND peers", "GUI_PEERS 0"}},
      {"routes", {"GUI_COMMAND routes", "GUI_ROUTES bootstrap=0 hard=0 soft=0 runtime=0"}},
      {"bluetooth-seed", {"GUI_COMMAND bluetooth-seed", "GUI_BT_SEED unavailable sent=0 nearby=0"}},
      {"bluetooth-seed on", {"GUI_COMMAND bluetooth-seed on", "GUI_BT_SEED unavailable"}},
      {"bluetooth-seed off", {"GUI_COMMAND bluetooth-seed off", "GUI_BT_SEED stop"}},
      {"lan-seed start", {"GUI_COMMAND lan-seed start", "GUI_LAN_SEED error"}},
      {"lookup " + peer,
       {"GUI_COMMAND lookup " + peer, "GUI_LOOKUP usage lookup <node_id> [purpose]"}},
      {"resolve " + peer, {"GUI_COMMAND resolve " + peer, "GUI_RESOLVE usage resolve <node_id>"}},
      {"punch", {"GUI_COMMAND punch", "GUI_PUNCH usage punch <node_id>"}},
      {"service-lookup chess-arbiter/v1",
       {"GUI_COMMAND service-lookup chess-arbiter/v1",
        "GUI_SERVICE_LOOKUP usage service-lookup <capability>"}},
      {"service-results",
       {"GUI_COMMAND service-results", "GUI_SERVICE_RESULTS usage service-results <query_id>"}},
      {"service-results q1",
       {"GUI_COMMAND service-results q1", "GUI_SERVICE_RESULTS no providers received"}},
      {"seed", {"GUI_COMMAND seed", "GUI_SEED_HTTP failed"}},
      {"secret " + short_id + " word",
       {"GUI_COMMAND secret " + short_id,
        "GUI_CRYPTO_SECRET usage secret <node_id> <secret_word> <blocking_time>"}},
      {"secret " + peer,
       {"GUI_COMMAND secret " + peer,
        "GUI_CRYPTO_SECRET usage secret <node_id> <secret_word> <blocking_time>"}},
      {"topsecure nonsense",
       {"GUI_COMMAND topsecure nonsense",
        "GUI_CRYPTO_TOPSECURE usage topsecure <node_id> on|off|default"}},
      {"topsecret " + peer + " maybe",
       {"GUI_COMMAND topsecret " + peer + " maybe",
        "GUI_CRYPTO_TOPSECURE usage topsecure <node_id> on|off|default"}},
      {"topsecure-for-all",
       {"GUI_COMMAND topsecure-for-all", "GUI_CRYPTO_TOPSECURE usage topsecure-for-all on|off"}},
      {"topsecret-for-all on",
       {"GUI_COMMAND topsecret-for-all on", "GUI_CRYPTO_TOPSECURE global=on"}},
      {"quit", {"GUI_COMMAND quit", "GUI_NODE_STOP quit"}},
      {"exit", {"GUI_COMMAND exit", "GUI_NODE_STOP exit"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command(c.line), c.events) << c.line;
}

TEST_F(CommandLineTest, ALineOfBlanksDoesNothing) {
  run(" \t  ");
  EXPECT_TRUE(new_events().empty());
  EXPECT_EQ(text_of(window_id::kCommand), " \t  ");
  run("status");
  EXPECT_EQ(text_of(window_id::kCommand), "");
}

TEST_F(CommandLineTest, TheSecretWordNeverReachesTheLog) {
  const std::string peer = kPeer;
  const Events events = command("secret " + peer + " hunter2word 60");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "GUI_COMMAND secret " + peer);
  EXPECT_TRUE(events[1].starts_with("GUI_CRYPTO_SECRET crypto peer=" + peer)) << events[1];
  EXPECT_NE(events[1].find(" pending="), std::string::npos);
  EXPECT_EQ(events[2], "GUI_CRYPTO_OFFER pending_no_route " + peer);
  EXPECT_EQ(events[3], "GUI_CRYPTO_BLOCK pending_no_route " + peer);
  EXPECT_EQ(dir_.read(node_id() + ".log").find("hunter2word"), std::string::npos);
  EXPECT_EQ(dir_.read(node_id() + ".debug.log").find("hunter2word"), std::string::npos);
  EXPECT_EQ(text_of(window_id::kCommand), "");
  EXPECT_FALSE(get_crypto_state(dir_.path()).get_peer_state(peer).pending_word_hash.empty());

  // A blocking time of 0 sends no block.
  const Events unblocked = command("secret " + peer + " other 0");
  ASSERT_EQ(unblocked.size(), 3u);
  EXPECT_EQ(unblocked[2], "GUI_CRYPTO_OFFER pending_no_route " + peer);
}

TEST_F(CommandLineTest, ASecretLineIsMaskedWhileTyped) {
  const platform::ui::Control edit = recording_->find(window_id::kCommand);
  ASSERT_TRUE(recording_->type(edit, "secret"));
  EXPECT_EQ(recording_->shown_text(edit), "secret");
  ASSERT_TRUE(recording_->type(edit, "secret 0011"));
  EXPECT_EQ(recording_->shown_text(edit), "secret \u25CF\u25CF\u25CF\u25CF");
  EXPECT_EQ(recording_->text(edit), "secret 0011");
  ASSERT_TRUE(recording_->type(edit, "status"));
  EXPECT_EQ(recording_->shown_text(edit), "status");
  ASSERT_TRUE(recording_->type(edit, "secret x"));
  ASSERT_TRUE(recording_->click(window_id::kRun));
  EXPECT_EQ(recording_->text(edit), "");  // the line is emptied after it ran
  EXPECT_FALSE(recording_->state(edit)->password);
}

TEST_F(CommandLineTest, TopsecureReportsAndSetsThePeer) {
  const std::string peer = kPeer;
  const Events status = command("topsecure " + peer);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_NE(status[1].find(" override=default"), std::string::npos) << status[1];
  const Events forced = command("topsecure " + peer + " on");
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_NE(forced[1].find(" override=on"), std::string::npos) << forced[1];
  EXPECT_EQ(command("topsecure-for-all off"),
            (Events{"GUI_COMMAND topsecure-for-all off", "GUI_CRYPTO_TOPSECURE global=off"}));
  EXPECT_FALSE(get_crypto_state(dir_.path()).get_global_topsecure());
}

TEST_F(CommandLineTest, MailCommandsReadTheMailFolders) {
  MailStore store(dir_.path());
  store.ensure_mail_folders();
  const MailMessage mail = new_mail_message(kPeer, node_id(), "subject", "body", {}, 3600, now_);
  ASSERT_TRUE(store.save_inbox_mail(mail));
  EXPECT_EQ(command("mail status"),
            (Events{"GUI_COMMAND mail status",
                    "GUI_MAIL_STATUS inbox=1 outbox=0 sent=0 receipts=0 relay=0"}));
  EXPECT_EQ(command("mail outbox"), (Events{"GUI_COMMAND mail outbox", "GUI_MAIL_LIST outbox=0"}));
  EXPECT_EQ(window_->current_mail_folder(), "outbox");
  EXPECT_EQ(command("mail read " + mail.id),
            (Events{"GUI_COMMAND mail read " + mail.id, "GUI_MAIL_READ " + mail.id}));
  EXPECT_EQ(command("mail delete " + mail.id),
            (Events{"GUI_COMMAND mail delete " + mail.id, "GUI_MAIL_DELETE " + mail.id}));
  EXPECT_EQ(command("mail inbox"), (Events{"GUI_COMMAND mail inbox", "GUI_MAIL_LIST inbox=0"}));
}

TEST_F(CommandLineTest, WithARunningNode) {
  const std::string peer = kPeer;
  EXPECT_EQ(command("start"), (Events{"GUI_COMMAND start", "GUI_NODE_START requested",
                                      "GUI_NODE_START ok seed_url_empty"}));
  EXPECT_EQ(text_of(1008), "Running");
  // Start again changes nothing.
  EXPECT_EQ(command("start"), (Events{"GUI_COMMAND start", "GUI_NODE_START requested",
                                      "GUI_NODE_START ok seed_url_empty"}));
  EXPECT_EQ(command("status"), (Events{"GUI_COMMAND status", "GUI_STATUS running"}));
  EXPECT_EQ(command("bootstrap"), (Events{"GUI_COMMAND bootstrap", "GUI_BOOTSTRAP 300"}));
  EXPECT_EQ(text_of(1003), "ON");
  EXPECT_EQ(command("bootstrap 0"), (Events{"GUI_COMMAND bootstrap 0", "GUI_BOOTSTRAP failed"}));
  EXPECT_EQ(command("peers"), (Events{"GUI_COMMAND peers", "GUI_PEERS 0"}));
  const Events lookup = command("lookup " + peer);
  ASSERT_EQ(lookup.size(), 2u);
  EXPECT_TRUE(lookup[1].starts_with("GUI_LOOKUP started ")) << lookup[1];
  // The report names target and purpose once.
  EXPECT_NE(lookup[1].find(" target=" + peer + " purpose=mail sent="), std::string::npos)
      << lookup[1];
  EXPECT_EQ(lookup[1].find(" target="), lookup[1].rfind(" target=")) << lookup[1];
  EXPECT_EQ(command("lookup nothex"),
            (Events{"GUI_COMMAND lookup nothex", "GUI_LOOKUP usage lookup <node_id> [purpose]"}));
  EXPECT_EQ(command("send " + peer + " hi"),
            (Events{"GUI_COMMAND send " + peer + " hi", "GUI_CHAT_SEND " + peer + " hi"}));
  EXPECT_EQ(command("send " + peer), (Events{"GUI_COMMAND send " + peer, "GUI_CHAT_SEND failed"}));
  EXPECT_EQ(command("routes"),
            (Events{"GUI_COMMAND routes", "GUI_ROUTES bootstrap=0 hard=0 soft=0 runtime=0"}));
  EXPECT_EQ(command("mail " + peer + " hello there"),
            (Events{"GUI_COMMAND mail " + peer + " hello there", "GUI_MAIL_SEND " + peer}));
  const std::vector<MailListEntry> outbox = handle_->mail_folder_rows("outbox");
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].to, peer);
  EXPECT_EQ(outbox[0].status, "queued");
  EXPECT_EQ(command("mail retry mail_unknown"),
            (Events{"GUI_COMMAND mail retry mail_unknown", "GUI_MAIL_RETRY skipped mail_unknown"}));
  EXPECT_EQ(command("mail retry"), (Events{"GUI_COMMAND mail retry", "GUI_MAIL_RETRY_ALL 0"}));
  EXPECT_EQ(command("punch " + peer),
            (Events{"GUI_COMMAND punch " + peer,
                    "GUI_PUNCH no resolved route; run lookup and resolve first target=" + peer}));
  // quit stops the node and leaves the window; start brings a new node up.
  EXPECT_EQ(command("quit"), (Events{"GUI_COMMAND quit", "GUI_NODE_STOP quit"}));
  EXPECT_FALSE(handle_->is_running());
  EXPECT_FALSE(recording_->is_closed());
  EXPECT_EQ(text_of(1008), "Stopped");
  EXPECT_EQ(command("start"), (Events{"GUI_COMMAND start", "GUI_NODE_START requested",
                                      "GUI_NODE_START ok seed_url_empty"}));
  EXPECT_TRUE(handle_->is_running());
  EXPECT_EQ(text_of(1002), "40127");
}

}  // namespace
}  // namespace node
