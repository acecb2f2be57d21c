#include "node/services/program_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/refused_file_cases_test_support.h"

namespace node {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

// A second connection on the bus file, as another program would hold.
class BusFile {
 public:
  explicit BusFile(const std::string& path) {
    EXPECT_TRUE(connection_.open(path, "test open", {"PRAGMA busy_timeout=5000;"}, nullptr));
  }

  void insert(std::string_view id, std::string_view payload, std::int64_t created_at,
              std::string_view program = kMailProgramId, std::string_view command = "send",
              std::string_view peer = "peer1", std::string_view kind = "request") {
    base::StoreLock lock(connection_);
    std::string error;
    base::StoreStatement s(lock.handle(),
                           "INSERT INTO bus_messages (message_id, direction, kind, program_id, "
                           "command, peer_node_id, payload, created_at) VALUES "
                           "(?1, 'program_to_node', ?2, ?3, ?4, ?5, ?6, ?7);",
                           &error);
    ASSERT_TRUE(s.bind_all_text({id, kind, program, command, peer, payload})) << error;
    s.bind_int64(7, created_at);
    ASSERT_TRUE(s.run(&error)) << error;
  }

  void exec(std::string_view sql) {
    base::StoreLock lock(connection_);
    std::string error;
    ASSERT_TRUE(base::exec_store_sql(lock.handle(), sql, &error)) << error;
  }

  // One column of one row as text ("" for NULL or no row).
  std::string value(std::string_view sql, std::string_view id = {}) {
    base::StoreLock lock(connection_);
    base::StoreStatement s(lock.handle(), sql, nullptr);
    if (!id.empty()) s.bind_text(1, id);
    if (s.step(nullptr) != base::StoreStep::row) return {};
    return s.column_text(0);
  }

  std::string column(std::string_view id, std::string_view name) {
    return value("SELECT " + std::string(name) + " FROM bus_messages WHERE message_id = ?1;", id);
  }

  base::StoreConnection connection_;
};

class ProgramBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("program_bus_test_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "program_bus.sqlite").string();
    std::string error;
    ASSERT_TRUE(bus_.open_program_bus(path_, &error)) << error;
    file_ = std::make_unique<BusFile>(path_);
  }
  void TearDown() override {
    file_.reset();
    bus_.close_program_bus();
    std::filesystem::remove_all(dir_);
  }

  std::string claim_id(std::int64_t now = kNow, std::string_view program = {}) {
    ClaimedProgramMessage c = bus_.claim_next_program_message("node-abc", now, nullptr, program);
    return c.found ? c.message.message_id : std::string("<none>");
  }

  std::filesystem::path dir_;
  std::string path_;
  ProgramBus bus_;
  std::unique_ptr<BusFile> file_;
};

constexpr std::string_view kOfferList = "VOZUZARU-OFFER-LIST/1|x";
constexpr std::string_view kLiveGames = "VOZUZARU-LIVE-GAMES/1|";

void insert_refresh(BusFile& file, std::string_view id, std::string_view payload,
                    std::int64_t created_at) {
  file.insert(id, payload, created_at, kChessProgramId, kChessCommand);
}

TEST_F(ProgramBusTest, SchemaAndPragmas) {
  {
    base::StoreLock lock(bus_.connection());
    auto pragma = [&](std::string_view sql) {
      base::StoreStatement s(lock.handle(), sql, nullptr);
      EXPECT_EQ(s.step(nullptr), base::StoreStep::row);
      return s.column_text(0);
    };
    EXPECT_EQ(pragma("PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(pragma("PRAGMA synchronous;"), "1");  // NORMAL
    EXPECT_EQ(pragma("PRAGMA busy_timeout;"), "5000");
  }
  EXPECT_EQ(file_->value("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid);"),
            "bus_messages,bus_pending_idx,bus_completed_peer_idx,program_runtime,program_services,"
            "bus_chess_request_idx,bus_pending_order_idx");
  // Defaults of a row that names only the required columns.
  file_->exec(
      "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, payload, "
      "created_at) VALUES ('d1', 'program_to_node', 'event', 'p', 'c', '', 5);");
  EXPECT_EQ(
      file_->value("SELECT status || '|' || correlation_id || '|' || peer_node_id || '|' || "
                   "game_id || '|' || consumer_id || '|' || attempts || '|' || last_error || "
                   "'|' || (claimed_at IS NULL) || (completed_at IS NULL) FROM bus_messages;"),
      "pending|||||0||11");
  // The CHECK constraints refuse words outside their sets.
  for (std::string_view bad :
       {"INSERT INTO bus_messages (message_id, direction, kind, program_id, command, payload, "
        "created_at) VALUES ('x1', 'sideways', 'event', 'p', 'c', '', 5);",
        "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, payload, "
        "created_at) VALUES ('x2', 'node_to_program', 'Event', 'p', 'c', '', 5);",
        "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, payload, "
        "created_at, status) VALUES ('x3', 'node_to_program', 'ack', 'p', 'c', '', 5, 'done');"}) {
    base::StoreLock lock(file_->connection_);
    std::string error;
    EXPECT_FALSE(base::exec_store_sql(lock.handle(), bad, &error));
    EXPECT_NE(error.find("CHECK constraint failed"), std::string::npos) << error;
  }
}

TEST_F(ProgramBusTest, OpenFailureLeavesBusClosed) {
  ProgramBus bus;
  std::string error;
  EXPECT_FALSE(bus.open_program_bus((dir_ / "missing" / "bus.sqlite").string(), &error));
  EXPECT_EQ(error, "program bus open failed: unable to open database file");
  EXPECT_FALSE(bus.is_program_bus_open());
  EXPECT_TRUE(bus_.is_program_bus_open());
}

// What is no database file of this user, or is reached through a link, is
// refused with the bus's label before SQLite opens it, and left as it was.
TEST_F(ProgramBusTest, OpensOnlyThisUsersOwnRegularFiles) {
  for (const auto& c : platform::files::testing::make_refused_file_cases(dir_ / "cases")) {
    const auto before = platform::files::testing::describe_tree(c.folder);
    ProgramBus bus;
    std::string error;
    EXPECT_FALSE(bus.open_program_bus(c.database.string(), &error)) << c.name;
    EXPECT_EQ(error, "program bus open failed: " + c.refusal) << c.name;
    EXPECT_FALSE(bus.is_program_bus_open()) << c.name;
    EXPECT_EQ(platform::files::testing::describe_tree(c.folder), before) << c.name;
  }
}

TEST_F(ProgramBusTest, ClaimOrderOrdinaryFirstThenTimeThenId) {
  EXPECT_EQ(claim_id(), "<none>");                         // empty bus
  insert_refresh(*file_, "r-old", kOfferList, kNow - 50);  // older than every ordinary row
  file_->insert("m-late", "hello", kNow - 10);             // newer ordinary
  file_->insert("m-b", "x", kNow - 20);
  file_->insert("m-a", "x", kNow - 20);  // same time: id order
  insert_refresh(*file_, "r-new", kLiveGames, kNow - 30);
  file_->insert("c-lookalike", "VOZUZARU-OFFER-LIST/1|", kNow - 5, kChessProgramId, "chess", "p",
                "event");  // an event is not a list refresh
  std::vector<std::string> order;
  for (int i = 0; i < 7; ++i) order.push_back(claim_id(kNow));
  EXPECT_EQ(order, (std::vector<std::string>{"m-a", "m-b", "m-late", "c-lookalike", "r-old",
                                             "r-new", "<none>"}));
}

TEST_F(ProgramBusTest, ClaimReturnsRowAndCountsAttempts) {
  file_->insert("m1", "body\nwith lines", kNow - 5, kVedevezProgramId, kVedevezCommand, "peer-9");
  ClaimedProgramMessage c = bus_.claim_next_program_message("node-abc", kNow);
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.message.program_id, kVedevezProgramId);
  EXPECT_EQ(c.message.command, "vedevez");
  EXPECT_EQ(c.message.kind, "request");
  EXPECT_EQ(c.message.payload, "body\nwith lines");
  EXPECT_EQ(c.peer_node_id, "peer-9");
  EXPECT_EQ(file_->column("m1", "status"), "claimed");
  EXPECT_EQ(file_->column("m1", "attempts"), "1");
  EXPECT_EQ(file_->column("m1", "claimed_at"), std::to_string(kNow));
  EXPECT_EQ(file_->column("m1", "consumer_id"), "node-abc");
  EXPECT_FALSE(bus_.claim_next_program_message("bad consumer", kNow).found);
}

TEST_F(ProgramBusTest, CompleteTwiceAndFailOnlyClaimed) {
  file_->insert("m1", "x", kNow);
  file_->insert("m2", "x", kNow + 1);
  EXPECT_FALSE(bus_.complete_program_message("m1", kNow));  // pending, not claimed
  ASSERT_EQ(claim_id(), "m1");
  EXPECT_TRUE(bus_.complete_program_message("m1", kNow + 7));
  EXPECT_FALSE(bus_.complete_program_message("m1", kNow + 8));
  EXPECT_EQ(file_->column("m1", "completed_at"), std::to_string(kNow + 7));
  EXPECT_FALSE(bus_.fail_program_message("m1", "late"));
  ASSERT_EQ(claim_id(), "m2");
  EXPECT_TRUE(bus_.fail_program_message("m2", "Node rejected outbound Programs message"));
  EXPECT_FALSE(bus_.fail_program_message("m2", "again"));
  EXPECT_EQ(file_->column("m2", "status"), "failed");
  EXPECT_EQ(file_->column("m2", "last_error"), "Node rejected outbound Programs message");
  EXPECT_EQ(file_->column("m2", "completed_at"), "");
  EXPECT_FALSE(bus_.complete_program_message("never", kNow));
}

TEST_F(ProgramBusTest, StaleRefreshClaimRecoveredAtSixtySeconds) {
  insert_refresh(*file_, "r60", kOfferList, kNow - 100);
  insert_refresh(*file_, "r59", kLiveGames, kNow - 100);
  ASSERT_EQ(claim_id(kNow - 60), "r59");  // same created_at: id order
  ASSERT_EQ(claim_id(kNow - 59), "r60");
  // At kNow r59 was claimed 60 s ago, r60 59 s ago.
  ClaimedProgramMessage c = bus_.claim_next_program_message("node-abc", kNow);
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.message.message_id, "r59");
  EXPECT_EQ(file_->column("r59", "attempts"), "2");
  EXPECT_EQ(file_->column("r59", "last_error"), "recovered expired refresh claim");
  EXPECT_EQ(file_->column("r60", "status"), "claimed");
  EXPECT_EQ(file_->column("r60", "consumer_id"), "node-abc");
  // An ordinary claimed message is never put back.
  file_->insert("m1", "x", kNow - 1000);
  ASSERT_EQ(claim_id(kNow - 900), "m1");
  EXPECT_EQ(claim_id(kNow + 10'000), "r59");  // both stale now: id order
  EXPECT_EQ(file_->column("r60", "status"), "pending");
  EXPECT_EQ(file_->column("m1", "status"), "claimed");
}

TEST_F(ProgramBusTest, PendingRefreshExpiresAfterSixtySeconds) {
  insert_refresh(*file_, "r61", kOfferList, kNow - 61);
  insert_refresh(*file_, "r60", kOfferList, kNow - 60);
  insert_refresh(*file_, "rec", kLiveGames, kNow - 500);
  file_->exec(
      "UPDATE bus_messages SET last_error = 'recovered expired refresh claim' "
      "WHERE message_id = 'rec';");
  file_->insert("old", "x", kNow - 5000);  // ordinary rows never expire
  file_->exec("UPDATE bus_messages SET status = 'claimed' WHERE message_id = 'old';");
  EXPECT_EQ(claim_id(kNow), "rec");
  EXPECT_EQ(file_->column("r61", "status"), "completed");
  EXPECT_EQ(file_->column("r61", "completed_at"), std::to_string(kNow));
  EXPECT_EQ(file_->column("r61", "last_error"), "expired list refresh");
  EXPECT_EQ(file_->column("r60", "status"), "pending");
  EXPECT_EQ(claim_id(kNow), "r60");
}

TEST_F(ProgramBusTest, InvalidPendingRowIsFailedAndDoesNotBlock) {
  file_->insert("bad id", "x", kNow - 30);
  file_->insert("no-peer", "x", kNow - 20, kMailProgramId, "send", "");
  file_->insert("m-long-cmd", "x", kNow - 15, kMailProgramId, std::string(65, 'c'));
  file_->insert("good", "x", kNow - 10);
  EXPECT_EQ(claim_id(), "good");
  EXPECT_EQ(file_->column("bad id", "status"), "failed");
  EXPECT_EQ(file_->column("bad id", "last_error"), "invalid Programs message metadata");
  EXPECT_EQ(file_->column("m-long-cmd", "last_error"), "invalid Programs message metadata");
  EXPECT_EQ(file_->column("no-peer", "status"), "failed");
  EXPECT_EQ(file_->column("no-peer", "last_error"), "invalid Programs peer node id");
  EXPECT_EQ(file_->column("no-peer", "attempts"), "0");
}

TEST_F(ProgramBusTest, PendingRowWithoutUsableIdIsFailedAndDoesNotBlock) {
  // TEXT PRIMARY KEY still takes NULL, and a blob never equals a text.
  file_->exec(
      "INSERT INTO bus_messages (message_id, direction, kind, program_id, command, peer_node_id, "
      "payload, created_at) VALUES (NULL, 'program_to_node', 'request', 'org.kivnodes.mail', "
      "'send', 'peer1', 'x', 1), (x'6d31', 'program_to_node', 'request', 'org.kivnodes.mail', "
      "'send', 'peer1', 'x', 2);");
  file_->insert("good", "x", kNow - 10);
  EXPECT_EQ(claim_id(), "good");
  EXPECT_EQ(file_->value("SELECT group_concat(last_error, ',') FROM bus_messages WHERE "
                         "status = 'failed' AND created_at < 3;"),
            "invalid Programs message metadata,invalid Programs message metadata");
}

TEST_F(ProgramBusTest, ClaimForProgramTakesOnlyItsRows) {
  file_->insert("chess1", "x", kNow - 30, kChessProgramId, kChessCommand);
  file_->insert("fin1", "x", kNow - 20, kVedevezProgramId, kVedevezCommand);
  EXPECT_EQ(claim_id(kNow, kVedevezProgramId), "fin1");
  EXPECT_EQ(claim_id(kNow, kVedevezProgramId), "<none>");
  EXPECT_EQ(file_->column("chess1", "status"), "pending");
  EXPECT_EQ(claim_id(kNow), "chess1");
}

TEST_F(ProgramBusTest, ClaimWaitsForAnotherWriter) {
  file_->insert("m1", "x", kNow);
  file_->exec("BEGIN IMMEDIATE;");
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    file_->exec("COMMIT;");
  });
  EXPECT_EQ(claim_id(), "m1");
  release.join();
}

TEST_F(ProgramBusTest, EnqueueStoresOnceAndCounts) {
  ProgramMessage m{"msg-1", kChessProgramId.data(), "chess", "request", "", "game-7", "payload"};
  std::string error;
  ASSERT_TRUE(bus_.enqueue_program_message(m, "sender01", kNow, &error)) << error;
  m.payload = "changed";
  EXPECT_TRUE(bus_.enqueue_program_message(m, "sender01", kNow + 5, &error));
  EXPECT_EQ(file_->value("SELECT COUNT(*) FROM bus_messages;"), "1");
  EXPECT_EQ(file_->column("msg-1", "payload"), "payload");
  EXPECT_EQ(file_->column("msg-1", "direction"), "node_to_program");
  EXPECT_EQ(file_->column("msg-1", "peer_node_id"), "sender01");
  EXPECT_EQ(file_->column("msg-1", "game_id"), "game-7");
  EXPECT_EQ(file_->column("msg-1", "created_at"), std::to_string(kNow));
  EXPECT_EQ(bus_.count_pending_program_messages("chess", "request"), 1);
  EXPECT_EQ(bus_.count_pending_program_messages("chess", "event"), 0);
  EXPECT_FALSE(bus_.enqueue_program_message(m, "bad sender", kNow));
  m.kind = "Request";
  EXPECT_FALSE(bus_.enqueue_program_message(m, "sender01", kNow));
  // The node never claims its own node_to_program rows.
  EXPECT_EQ(claim_id(), "<none>");
}

TEST_F(ProgramBusTest, CountErrors) {
  std::string error;
  EXPECT_EQ(bus_.count_pending_program_messages("bad cmd", "request", &error), 0);
  EXPECT_EQ(error, "invalid Programs pending-message filter");
  EXPECT_EQ(bus_.count_pending_program_messages("chess", "nope", &error), 0);
  EXPECT_EQ(error, "invalid Programs pending-message filter");
  bus_.close_program_bus();
  EXPECT_FALSE(bus_.is_program_bus_open());
  EXPECT_EQ(bus_.count_pending_program_messages("chess", "request", &error), 0);
  EXPECT_EQ(error, "program bus is not open");
  EXPECT_FALSE(bus_.claim_next_program_message("node-abc", kNow, &error).found);
  EXPECT_EQ(error, "SQL execution failed: database is not open");
  EXPECT_FALSE(bus_.complete_program_message("x", kNow, &error));
  EXPECT_EQ(error, "SQL prepare failed: database is not open");
  bus_.close_program_bus();  // twice is harmless
}

TEST_F(ProgramBusTest, LastCompletedForPeerIsNewest) {
  for (auto [id, peer, completed] :
       {std::tuple{"a", "p1", kNow + 5}, std::tuple{"b", "p1", kNow + 9},
        std::tuple{"c", "p1", kNow + 9}, std::tuple{"d", "p2", kNow + 50}}) {
    ASSERT_TRUE(
        bus_.enqueue_program_message({id, "org.x", "cmd", "event", "", "", ""}, peer, kNow));
    base::StoreLock lock(file_->connection_);
    base::StoreStatement s(lock.handle(),
                           "UPDATE bus_messages SET status = 'completed', completed_at = ?2 "
                           "WHERE message_id = ?1;",
                           nullptr);
    s.bind_text(1, id);
    s.bind_int64(2, completed);
    ASSERT_TRUE(s.run(nullptr));
  }
  EXPECT_EQ(bus_.last_completed_message_for_peer("p1", "org.x"), "c");  // equal time: later rowid
  EXPECT_EQ(bus_.last_completed_message_for_peer("p1", "org.y"), "");
  EXPECT_EQ(bus_.last_completed_message_for_peer("p1", ""), "");
}

TEST_F(ProgramBusTest, RuntimeAndServiceRows) {
  ASSERT_TRUE(publish_node_runtime(bus_, "0123456789abcdef0123456789abcdef", kNow));
  EXPECT_EQ(file_->value("SELECT value FROM program_runtime WHERE key = ?1;", "local-node-id"),
            "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(
      file_->value("SELECT value FROM program_runtime WHERE key = ?1;", "local_mail_bridge/v1"),
      "ready");
  EXPECT_TRUE(bus_.set_program_runtime("local-node-id", "other", kNow + 1));
  EXPECT_EQ(file_->value("SELECT value || updated_at FROM program_runtime WHERE key = ?1;",
                         "local-node-id"),
            "other" + std::to_string(kNow + 1));
  EXPECT_TRUE(bus_.set_program_runtime(std::string(64, 'k'), "v", kNow));
  EXPECT_FALSE(bus_.set_program_runtime(std::string(65, 'k'), "v", kNow));
  EXPECT_FALSE(bus_.set_program_runtime("key", "", kNow));

  EXPECT_EQ(bus_.service_capability_of("prov"), "");
  ASSERT_TRUE(bus_.record_program_service("chess-arbiter/v1", "prov", "127.0.0.1", 40127, kNow));
  ASSERT_TRUE(
      bus_.record_program_service("vedevez-backup/v1", "prov", "127.0.0.2", 40128, kNow + 1));
  EXPECT_EQ(bus_.service_capability_of("prov"), "vedevez-backup/v1");
  ASSERT_TRUE(
      bus_.record_program_service("chess-arbiter/v1", "prov", "127.0.0.3", 40129, kNow + 2));
  EXPECT_EQ(bus_.service_capability_of("prov"), "chess-arbiter/v1");
  EXPECT_EQ(file_->value("SELECT ip || ':' || port FROM program_services WHERE capability = ?1;",
                         "chess-arbiter/v1"),
            "127.0.0.3:40129");
  EXPECT_FALSE(bus_.record_program_service("x", "prov", "127.0.0.1", 0, kNow));
  EXPECT_FALSE(bus_.record_program_service("x", "prov", "", 1, kNow));
  EXPECT_FALSE(bus_.record_program_service("x y", "prov", "127.0.0.1", 1, kNow));
}

TEST(BusIdentifier, Rules) {
  struct Case {
    std::string text;
    std::size_t max;
    bool ok;
  };
  const Case cases[] = {
      {std::string(128, 'a'), 128, true},
      {std::string(129, 'a'), 128, false},
      {"", 128, false},
      {"a b", 128, false},
      {"caf\xc3\xa9", 128, false},
      {"A-z.0/9:_", 128, true},
      {"a+b", 128, false},
      {std::string(65, 'k'), 64, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_bus_identifier(c.text, c.max), c.ok) << c.text;
  for (std::string_view k : {"request", "response", "event", "ack"})
    EXPECT_TRUE(is_bus_message_kind(k));
  for (std::string_view k : {"", "Request", "ack ", "requests"})
    EXPECT_FALSE(is_bus_message_kind(k));
  ProgramMessage m{"id", "prog", "cmd", "ack", "", "", "any \n payload = here"};
  EXPECT_TRUE(is_valid_program_message(m));
  m.correlation_id = "has space";
  EXPECT_FALSE(is_valid_program_message(m));
  m.correlation_id = "";
  m.command = std::string(65, 'c');
  EXPECT_FALSE(is_valid_program_message(m));
  EXPECT_EQ(node_consumer_id("abc"), "node-abc");
}

}  // namespace
}  // namespace node
