#include "node/routes/route_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "node/core/test_temp_dir.h"

namespace node {
namespace {

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kC = "cccccccccccccccccccccccccccccccc";

class RouteFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(RouteFilesTest, BootstrapLinesTakeIdAndHostColonPort) {
  struct Case {
    std::string line;
    bool taken;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {kA + " 10.0.0.1:7000", true, "10.0.0.1", 7000},
      {kA + " 10.0.0.1:7000 more words", true, "10.0.0.1", 7000},
      {kA + "\t10.0.0.1:7000\r", true, "10.0.0.1", 7000},
      {kA + " :7000", true, "", 7000},
      {kA + " 10.0.0.1:7000x", true, "10.0.0.1", 7000},
      {kA + " 10.0.0.1:0", false, "", 0},
      {kA + " 10.0.0.1", false, "", 0},
      {kA + " 10.0.0.1:", false, "", 0},
      // The split at the first ":" leaves an IPv6 host without a port.
      {kA + " fe80::1:7000", false, "", 0},
      // Hosts are numeric: a name is never looked up.
      {kA + " example.org:7000", false, "", 0},
      {kA, false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    dir_.write(kBootstrapFileName, c.line + "\n");
    const std::vector<BootstrapEntry> entries = load_bootstrap_entries(dir_.path());
    ASSERT_EQ(entries.size(), c.taken ? 1u : 0u) << c.line;
    if (c.taken) {
      EXPECT_EQ(entries[0].node_id, kA);
      EXPECT_EQ(entries[0].host, c.host) << c.line;
      EXPECT_EQ(entries[0].port, c.port) << c.line;
    }
  }
}

TEST_F(RouteFilesTest, MissingBootstrapFileIsCreatedEmpty) {
  EXPECT_TRUE(load_bootstrap_entries(dir_.path()).empty());
  EXPECT_TRUE(dir_.exists(kBootstrapFileName));
  EXPECT_EQ(dir_.read(kBootstrapFileName), "");
}

TEST_F(RouteFilesTest, UpsertSetsEveryLineOfTheIdOrAppends) {
  dir_.write(kBootstrapFileName,
             kA + " 10.0.0.1:1\njunk\n" + kB + " 10.0.0.2:0\n" + kA + " 10.0.0.3:3\n");
  ASSERT_TRUE(upsert_bootstrap_entry(dir_.path(), BootstrapEntry{kA, "10.0.0.9", 9}));
  EXPECT_EQ(dir_.read(kBootstrapFileName),
            kA + " 10.0.0.9:9\r\n" + kB + " 10.0.0.2:0\r\n" + kA + " 10.0.0.9:9\r\n");
  ASSERT_TRUE(upsert_bootstrap_entry(dir_.path(), BootstrapEntry{kC, "10.0.0.4", 4}));
  EXPECT_EQ(load_bootstrap_entries(dir_.path()).back().node_id, kC);
}

TEST_F(RouteFilesTest, PeerFileLinesThatFailAreSkipped) {
  const std::string ok = kA + " 10.0.0.1 40127 100 200 3 4 50 -";
  struct Case {
    std::string line;
    bool valid;
  };
  const Case cases[] = {
      {ok, true},
      {kA + "  10.0.0.1\t40127 100 200 3 4 50 -\r", true},
      {kA + " ::1 40127 100 200 3 4 50 -", true},
      {ok + " tenth", false},
      {kA + " 10.0.0.1 40127 100 200 3 4 50", false},
      {kA + " 10.0.0.1 40127 0 200 3 4 50 -", false},
      {kA + " host.example 40127 100 200 3 4 50 -", false},
      {kA + " 10.0.0.1 70000 100 200 3 4 50 -", false},
      {kA + " 10.0.0.1 0 100 200 3 4 50 -", false},
      {kA + " 10.0.0.1 40127 1x0 200 3 4 50 -", false},
      {kA + " 10.0.0.1 40127 -1 200 3 4 50 -", false},
      {kA + " 10.0.0.1 40127 100 200 3 4 18446744073709551616 -", false},
      {kA.substr(1) + " 10.0.0.1 40127 100 200 3 4 50 -", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_peer_file_record(c.line).has_value(), c.valid) << c.line;
  }
  const std::optional<PeerFileRecord> r = parse_peer_file_record(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(format_peer_file_record(*r), ok);
  EXPECT_FALSE(parse_soft_peer_record(kA + " 10.0.0.1 40127 100 0 1 0 -"));
  EXPECT_TRUE(parse_soft_peer_record(kA + " 10.0.0.1 40127 100 1 0 0 -"));
}

TEST_F(RouteFilesTest, ReportedByKeepsSevenDistinctIds) {
  EXPECT_TRUE(parse_reported_by("-").empty());
  EXPECT_TRUE(parse_reported_by("").empty());
  EXPECT_EQ(parse_reported_by("abc," + kA + "," + kA), std::vector<std::string>{kA});
  std::string nine;
  std::vector<std::string> ids;
  for (char c = '1'; c <= '9'; ++c) {
    ids.emplace_back(32, c);
    nine += (nine.empty() ? "" : ",") + ids.back();
  }
  EXPECT_EQ(parse_reported_by(nine), std::vector<std::string>(ids.begin(), ids.begin() + 7));
  EXPECT_EQ(format_reported_by({}), "-");
  // In memory the list may be longer; files take the first seven.
  EXPECT_EQ(format_reported_by(ids), nine.substr(0, 7 * 33 - 1));

  std::vector<std::string> list = {kA, kB};
  add_reporter(list, kB);
  EXPECT_EQ(list, (std::vector<std::string>{kB, kA}));
  add_reporter(list, kC.substr(1));
  EXPECT_EQ(list, (std::vector<std::string>{kB, kA}));
}

TEST_F(RouteFilesTest, BestRecordPerNodeIdWins) {
  auto record = [](const std::string& id, std::uint64_t last_success, std::uint64_t successes) {
    PeerFileRecord r;
    r.endpoint = Peer{id, "10.0.0.1", 1};
    r.first_seen = 1;
    r.last_success = last_success;
    r.successes = successes;
    return r;
  };
  std::vector<PeerFileRecord> unique =
      sort_unique_peer_records({record(kB, 5, 1), record(kA, 5, 1), record(kA, 9, 0)});
  ASSERT_EQ(unique.size(), 2u);
  EXPECT_EQ(unique[0].last_success, 9u);
  unique = sort_unique_peer_records({record(kA, 5, 1), record(kA, 5, 7)});
  ASSERT_EQ(unique.size(), 1u);
  EXPECT_EQ(unique[0].successes, 7u);
}

TEST_F(RouteFilesTest, WritersSortAndEndLinesWithCrLf) {
  const std::vector<PeerFileRecord> known = {
      *parse_peer_file_record(kB + " 10.0.0.2 2 1 0 0 0 0 -"),
      *parse_peer_file_record(kA + " 10.0.0.1 1 1 0 0 0 0 -")};
  ASSERT_TRUE(write_peer_file(known, dir_ / kPeersFileName));
  EXPECT_EQ(dir_.read(kPeersFileName),
            kA + " 10.0.0.1 1 1 0 0 0 0 -\r\n" + kB + " 10.0.0.2 2 1 0 0 0 0 -\r\n");
  std::vector<SoftPeerRecord> soft;
  for (const std::string& line : {kA + " 10.0.0.9 9 1 1 0 0 -", kA + " 10.0.0.10 5 1 1 0 0 -",
                                  kA + " 10.0.0.9 10 1 1 0 0 -"}) {
    soft.push_back(*parse_soft_peer_record(line));
  }
  ASSERT_TRUE(write_soft_peer_file(soft, dir_ / kSoftPeersFileName));
  // Host compared as text, port as a number.
  EXPECT_EQ(dir_.read(kSoftPeersFileName), kA + " 10.0.0.10 5 1 1 0 0 -\r\n" + kA +
                                               " 10.0.0.9 9 1 1 0 0 -\r\n" + kA +
                                               " 10.0.0.9 10 1 1 0 0 -\r\n");
  EXPECT_FALSE(dir_.exists(std::string(kSoftPeersFileName) + kRouteFileTempSuffix));
  EXPECT_EQ(count_soft_peers(dir_.path()), 3);
}

TEST_F(RouteFilesTest, FailedWriteLeavesTheOldFile) {
  dir_.write(kPeersFileName, "old\n");
  std::filesystem::create_directories(dir_ / (std::string(kPeersFileName) + kRouteFileTempSuffix) /
                                      "blocker");
  std::string error;
  EXPECT_FALSE(write_peer_file({}, dir_ / kPeersFileName, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(dir_.read(kPeersFileName), "old\n");
}

// A rewrite from a read that failed would lose every record: the checked
// readers tell a missing file (empty) from one that could not be read.
TEST_F(RouteFilesTest, CheckedReadersTellAnUnreadableFileFromAMissingOne) {
  EXPECT_EQ(read_peer_file_checked(dir_ / kPeersFileName)->size(), 0u);
  EXPECT_EQ(read_soft_peer_file_checked(dir_ / kSoftPeersFileName)->size(), 0u);
  dir_.write(kSoftPeersFileName, kA + " 10.0.0.1 1 1 1 0 0 -\nbad\n");
  EXPECT_EQ(read_soft_peer_file_checked(dir_ / kSoftPeersFileName)->size(), 1u);

  // A folder where the file should be reads as unreadable, not as empty.
  std::filesystem::create_directories(dir_ / kPeersFileName);
  std::filesystem::create_directories(dir_ / kBootstrapFileName);
  EXPECT_FALSE(read_peer_file_checked(dir_ / kPeersFileName));
  std::string error;
  EXPECT_FALSE(upsert_bootstrap_entry(dir_.path(), BootstrapEntry{kA, "10.0.0.1", 1}, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(RouteFilesTest, AppendedRecordsFollowTheLastLine) {
  dir_.write(kSoftPeersFileName, kA + " 10.0.0.1 1 1 1 0 0 -");  // no line end
  const std::vector<SoftPeerRecord> records = {
      *parse_soft_peer_record(kC + " 10.0.0.3 3 1 1 0 0 -"),
      *parse_soft_peer_record(kB + " 10.0.0.2 2 1 1 0 0 -")};
  ASSERT_TRUE(append_soft_peer_records(records, dir_ / kSoftPeersFileName));
  ASSERT_TRUE(append_soft_peer_records({}, dir_ / kSoftPeersFileName));
  EXPECT_EQ(dir_.read(kSoftPeersFileName), kA + " 10.0.0.1 1 1 1 0 0 -\r\n" + kC +
                                               " 10.0.0.3 3 1 1 0 0 -\r\n" + kB +
                                               " 10.0.0.2 2 1 1 0 0 -\r\n");
}

TEST_F(RouteFilesTest, ListsForTheDirectoryAndForAnswers) {
  dir_.write(kSoftPeersFileName, kB + " 10.0.0.2 2 1 5 1 0 -\n" + kA + " 10.0.0.1 1 1 3 1 0 -\n" +
                                     kA + " 10.0.0.3 3 1 7 1 0 -\n");
  const std::vector<PeerEntry> entries = load_soft_peer_entries(dir_.path());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].host, "10.0.0.3");  // same id: the newest sighting first
  EXPECT_EQ(entries[0].last_seen, 7);
  EXPECT_EQ(entries[0].source, PeerSource::soft);
  EXPECT_EQ(entries[2].node_id, kB);

  dir_.write(kPeersFileName, kA + " 10.0.0.1 1 1 0 0 0 0 -\n" + kB + " 10.0.0.2 2 1 0 0 0 0 -\n" +
                                 kC + " 10.0.0.3 3 1 0 0 0 0 -\n");
  std::vector<Peer> answer = peer_list_for_response(dir_.path(), kB, 100);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_TRUE(
      std::none_of(answer.begin(), answer.end(), [](const Peer& p) { return p.node_id == kB; }));
  EXPECT_EQ(peer_list_for_response(dir_.path(), kB, 1).size(), 1u);
  EXPECT_EQ(first_node_id_of_file(dir_ / kPeersFileName), kA);
}

}  // namespace
}  // namespace node
