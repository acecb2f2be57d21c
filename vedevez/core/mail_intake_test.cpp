#include "vedevez/core/mail_intake.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/test_support/mail_carrier.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/test_support/test_queries.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;
using test_support::deliver_mail;
using test_support::file_text;
using test_support::process_inbox;
using test_support::query_text;
using test_support::TestNode;
using Words = std::vector<std::string>;

constexpr char kNode[] = "0123456789abcdef0123456789abcdef";
constexpr char kPeer[] = "fedcba9876543210fedcba9876543210";
constexpr char kThird[] = "00112233445566778899aabbccddeeff";

class MailIntakeTest : public ::testing::Test {
 protected:
  MailIntakeTest() {
    startup_.handlers.order = [this](VedevezEngine&, const Container& c, const std::string&) {
      ++handled_;
      if (c.fields.count("wait") != 0) throw RetryLater("waiting for authorization");
    };
    startup_.handlers.protected_payment = startup_.handlers.order;
    engine_ = node_.start(startup_);
  }

  Container container(const std::string& type, const std::string& id,
                      const std::string& from = kPeer, const std::string& to = kNode) {
    Container c;
    c.container_id = id;
    c.type = type;
    c.from_node = from;
    c.to_node = to;
    c.created_at = 1000;
    return c;
  }
  // A finance mail from the peer sealed with its node id.
  fs::path mail(const std::string& mail_id, const Container& c, const std::string& sender = kPeer) {
    const std::string envelope = wrap_envelope(sender, 1000, write_container(c), sender);
    return deliver_mail(node_.path(), mail_id, sender, kNode, vedevez_mail_body(envelope));
  }
  std::string state(const std::string& mail_id) {
    return query_text(
        engine_->db(),
        "SELECT container_id, from_node_id, status, status_reason FROM mail_inbox_state "
        "WHERE mail_id = '" +
            mail_id + "';");
  }
  fs::path report(const std::string& mail_id) const {
    return node_.path() / "mail" / "processed_reports" / (mail_id + ".json");
  }

  std::int64_t now_ = 1700000000;
  ScopedClockSource clock_{[this] { return now_; }};
  TestNode node_{kNode};
  EngineStartup startup_;
  std::unique_ptr<VedevezEngine> engine_;
  int handled_ = 0;
};

TEST_F(MailIntakeTest, ProcessedMailGetsItsReportAndIsFinished) {
  mail("mail_b", container("ORDER", "ctr-1"));
  EXPECT_EQ(process_inbox(*engine_), Words{"processed"});
  EXPECT_EQ(state("mail_b"), std::string("ctr-1|") + kPeer + "|processed||\n");
  EXPECT_EQ(file_text(report("mail_b")),
            std::string("{\"type\":\"MAIL_RECEIPT\",\"id\":\"processed_mail_b\",\"mail_id\":"
                        "\"mail_b\",\"from\":\"") +
                kNode + "\",\"to\":\"" + kPeer +
                "\",\"status\":\"processed\",\"created\":1700000000}");
  EXPECT_EQ(
      query_text(engine_->db(),
                 "SELECT direction, transport_name, transport_message_id, status FROM containers;"),
      "inbound|kiv_mail|mail_b|processed|\n");
  EXPECT_EQ(process_inbox(*engine_), Words{});
  EXPECT_EQ(handled_, 1);
  // No stray temporary files beside the report.
  EXPECT_EQ(std::distance(fs::directory_iterator(report("mail_b").parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(MailIntakeTest, ScanListsFinanceMailInIdOrder) {
  mail("mail_c", container("ORDER", "ctr-c"));
  mail("mail_a", container("ORDER", "ctr-a"));
  deliver_mail(node_.path(), "mail_plain", kPeer, kNode, "hello");
  deliver_mail(node_.path(), "mail_bad64", kPeer, kNode, "KIV_VEDEVEZ_B64_1:a2l2Y");
  const fs::path inbox = node_.path() / "mail" / "inbox";
  fs::copy_file(inbox / "mail_a.json", inbox / "upper.JSON");
  fs::create_directory(inbox / "folder.json");
  std::ofstream(inbox / "half.json") << "{\"id\": \"x\", \"from\": \"";
  Words ids;
  for (const InboxMail& m : scan_mail_inbox(node_.path(), nullptr)) ids.push_back(m.mail_id);
  EXPECT_EQ(ids, (Words{"mail_a", "mail_c"}));
  const std::vector<InboxMail> listed = scan_mail_inbox(node_.path(), engine_.get());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].from, kPeer);
  EXPECT_EQ(listed[0].to, kNode);
  EXPECT_TRUE(parse_envelope(listed[0].text));
  EXPECT_EQ(scan_mail_inbox(node_.path() / "nowhere", engine_.get()).size(), 0u);
}

TEST_F(MailIntakeTest, RefusesOrIgnoresByTheRules) {
  mail("mail_1", container("ORDER", "ctr-1", kPeer, kThird));  // not for this node
  mail("mail_2", container("ORDER", "ctr-2", kThird, kNode));  // not the mail's sender
  mail("mail_3", container("PINGS", "ctr-3"));
  mail("mail_4", container("ping", "ctr-4"));
  // Sealed with a key this node does not know: nothing can be done yet.
  deliver_mail(node_.path(), "mail_5", kPeer, kNode,
               vedevez_mail_body(wrap_envelope(kPeer, 1, write_container(container("ORDER", "c5")),
                                               "unknown-key")));
  EXPECT_EQ(process_inbox(*engine_), (Words{"failed", "failed", "failed", "failed", "ignored"}));
  EXPECT_EQ(state("mail_1"),
            std::string("ctr-1|") + kPeer + "|failed|mail/container identity mismatch|\n");
  EXPECT_EQ(state("mail_2"),
            std::string("ctr-2|") + kPeer + "|failed|mail/container identity mismatch|\n");
  EXPECT_EQ(state("mail_3"),
            std::string("ctr-3|") + kPeer + "|failed|unsupported container type: PINGS|\n");
  EXPECT_EQ(state("mail_5"), "");
  EXPECT_EQ(
      query_text(engine_->db(),
                 "SELECT event_type, related_id, details FROM vedevez_events ORDER BY event_id;"),
      "MAIL_CONTAINER_REJECTED|mail_1|mail/container identity mismatch|\n"
      "MAIL_CONTAINER_REJECTED|mail_2|mail/container identity mismatch|\n"
      "MAIL_CONTAINER_REJECTED|mail_3|unsupported container type: PINGS|\n"
      "MAIL_CONTAINER_REJECTED|mail_4|unsupported container type: ping|\n");
  // Refused mail is finished; the unopened one is listed again after its wait.
  EXPECT_EQ(scan_mail_inbox(node_.path(), engine_.get()).size(), 0u);
  ++now_;
  Words again;
  for (const InboxMail& m : scan_mail_inbox(node_.path(), engine_.get())) {
    again.push_back(m.mail_id);
  }
  EXPECT_EQ(again, Words{"mail_5"});
  EXPECT_FALSE(fs::exists(report("mail_1")));
}

TEST_F(MailIntakeTest, UnopenedMailWaitsLongerEachTryAndOpensOnceItsKeyIsStored) {
  deliver_mail(node_.path(), "mail_1", kPeer, kNode,
               vedevez_mail_body(wrap_envelope(kPeer, 1, write_container(container("ORDER", "c1")),
                                               "later-key")));
  // A scan every second for 40 minutes: the waits double up to 10 minutes.
  const std::int64_t start = now_;
  std::vector<std::int64_t> tries;
  for (; now_ < start + 2400; ++now_) {
    if (process_inbox(*engine_) == Words{"ignored"}) tries.push_back(now_ - start);
  }
  EXPECT_EQ(tries,
            (std::vector<std::int64_t>{0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 1623, 2223}));
  // Nothing is dropped: the key arrives and the mail is handled at the next scan.
  store_node_key(*engine_, kPeer, "external", "later-key", 1, "");
  EXPECT_EQ(process_inbox(*engine_), Words{"processed"});
  EXPECT_EQ(handled_, 1);
}

// The key reaches the directory through another finance program: a second
// process with its own engine and connection stores it.
TEST_F(MailIntakeTest, AKeyStoredByAnotherProgramEndsTheWait) {
  deliver_mail(node_.path(), "mail_1", kPeer, kNode,
               vedevez_mail_body(wrap_envelope(kPeer, 1, write_container(container("ORDER", "c1")),
                                               "later-key")));
  // Tries at 0, 1, 3, ..., 1023 s: the next one would wait 10 minutes.
  const std::int64_t start = now_;
  int tries = 0;
  for (; now_ <= start + 1023; ++now_) {
    if (process_inbox(*engine_) == Words{"ignored"}) ++tries;
  }
  ASSERT_EQ(tries, 11);
  EXPECT_EQ(process_inbox(*engine_), Words{});
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    int code = 1;
    try {
      std::unique_ptr<VedevezEngine> theirs = node_.start_without_mail();
      store_node_key(*theirs, kPeer, "external", "later-key", 1, "");
      code = 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "second program: %s\n", e.what());
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The very next tick, not 10 minutes later.
  ++now_;
  EXPECT_EQ(process_inbox(*engine_), Words{"processed"});
  EXPECT_EQ(handled_, 1);
}

TEST_F(MailIntakeTest, IdentityMismatchLeavesTheNamedContainerAlone) {
  mail("mail_1", container("ORDER", "ctr-1"));
  process_inbox(*engine_);
  mail("mail_2", container("ORDER", "ctr-1", kPeer, kThird));
  EXPECT_EQ(process_inbox(*engine_), Words{"failed"});
  EXPECT_EQ(query_text(engine_->db(), "SELECT status, status_reason FROM containers;"),
            "processed||\n");
}

TEST_F(MailIntakeTest, IdsTooLongOrMalformedAreIgnored) {
  const std::string envelope =
      wrap_envelope(kPeer, 1, write_container(container("ORDER", "ctr-1")), kPeer);
  EXPECT_EQ(process_inbound_mail(*engine_, std::string(301, 'm'), kPeer, envelope), "ignored");
  EXPECT_EQ(process_inbound_mail(*engine_, "m", "two words", envelope), "ignored");
  EXPECT_EQ(process_inbound_mail(*engine_, "m", std::string(129, 'a'), envelope), "ignored");
  EXPECT_EQ(process_inbound_mail(*engine_, "m", kPeer, "not an envelope"), "ignored");
  const std::string plain = wrap_envelope(kPeer, 1, "no container", kPeer);
  EXPECT_EQ(process_inbound_mail(*engine_, "m", kPeer, plain), "ignored");
  EXPECT_EQ(query_text(engine_->db(), "SELECT COUNT(*) FROM mail_inbox_state;"), "0|\n");
  EXPECT_EQ(process_inbound_mail(*engine_, std::string(300, 'm'), kPeer, envelope), "processed");
  EXPECT_EQ(handled_, 1);
}

TEST_F(MailIntakeTest, DuplicateContainerIsHandledOnce) {
  mail("mail_1", container("ORDER", "ctr-1"));
  mail("mail_2", container("ORDER", "ctr-1"));
  mail("mail_3", container("PROTECTED_STATE", "ctr-p"));
  mail("mail_4", container("PROTECTED_STATE", "ctr-p"));
  EXPECT_EQ(process_inbox(*engine_), (Words{"processed", "processed", "processed", "processed"}));
  EXPECT_EQ(state("mail_2"),
            std::string("ctr-1|") + kPeer + "|processed|duplicate container ignored|\n");
  EXPECT_EQ(handled_, 3);  // the protected one runs again
  EXPECT_TRUE(fs::exists(report("mail_2")));
}

TEST_F(MailIntakeTest, RetryLaterWaitsAndIsListedAgain) {
  Container waiting = container("ORDER", "ctr-1");
  waiting.fields["wait"] = "1";
  mail("mail_1", waiting);
  EXPECT_EQ(process_inbox(*engine_), Words{"waiting"});
  EXPECT_EQ(state("mail_1"),
            std::string("ctr-1|") + kPeer + "|waiting|waiting for authorization|\n");
  EXPECT_EQ(query_text(engine_->db(), "SELECT status, status_reason FROM containers;"),
            "waiting|waiting for authorization|\n");
  EXPECT_EQ(process_inbox(*engine_), Words{"waiting"});
  EXPECT_EQ(handled_, 2);
}

TEST_F(MailIntakeTest, MailIdTheReportCannotNameIsFinishedWithoutOne) {
  mail("m.1", container("ORDER", "ctr-1"));
  EXPECT_EQ(process_inbox(*engine_), Words{"processed"});
  EXPECT_FALSE(fs::exists(node_.path() / "mail" / "processed_reports"));
  EXPECT_EQ(process_inbox(*engine_), Words{});
  EXPECT_TRUE(is_mail_finished(*engine_, "m.1"));
  EXPECT_EQ(handled_, 1);
}

TEST_F(MailIntakeTest, ReportIsWrittenOnceAndNotWhenTheNodeFinishedTheMail) {
  set_mail_state(*engine_, "mail_1", "c", kPeer, "processed", "");
  ASSERT_TRUE(fs::exists(report("mail_1")));
  std::ofstream(report("mail_1"), std::ios::trunc) << "kept";
  EXPECT_TRUE(write_mail_receipt(*engine_, "mail_1"));
  EXPECT_EQ(file_text(report("mail_1")), "kept");
  for (const char* folder : {"processed", "completed"}) {
    const std::string id = std::string("mail_") + folder;
    fs::create_directories(node_.path() / "mail" / folder);
    std::ofstream(node_.path() / "mail" / folder / (id + ".json")) << "{}";
    set_mail_state(*engine_, id, "c", kPeer, "processed", "");
    EXPECT_TRUE(write_mail_receipt(*engine_, id));
    EXPECT_FALSE(fs::exists(report(id)));
  }
  // Not processed, or a sender that is no node id: no report.
  set_mail_state(*engine_, "mail_w", "c", kPeer, "waiting", "x");
  set_mail_state(*engine_, "mail_n", "c", "peer-x", "processed", "");
  EXPECT_FALSE(write_mail_receipt(*engine_, "mail_w"));
  EXPECT_FALSE(write_mail_receipt(*engine_, "mail_n"));
  EXPECT_FALSE(write_mail_receipt(*engine_, std::string(241, 'm')));
}

TEST_F(MailIntakeTest, UnwritableReportWarnsAndMailIsListedAgain) {
  fs::create_directories(node_.path() / "mail");
  std::ofstream(node_.path() / "mail" / "processed_reports") << "a file, not a folder";
  mail("mail_1", container("ORDER", "ctr-1"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(process_inbox(*engine_), Words{"processed"});
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warning.rfind("Mail processing report warning: ", 0), 0u) << warning;
  testing::internal::CaptureStderr();
  EXPECT_EQ(process_inbox(*engine_), Words{"ignored"});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(handled_, 1);
}

TEST_F(MailIntakeTest, StateKeepsFirstSeenAndSender) {
  set_mail_state(*engine_, "m", "c1", kPeer, "waiting", "x");
  ScopedClockSource later([] { return std::int64_t{1700000500}; });
  set_mail_state(*engine_, "m", "c2", kThird, "failed", "y");
  EXPECT_EQ(query_text(engine_->db(), "SELECT * FROM mail_inbox_state;"),
            std::string("m|c2|") + kPeer + "|failed|y|1700000000|1700000500|\n");
}

}  // namespace
}  // namespace vedevez
