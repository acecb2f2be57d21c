#include "vedevez/core/route_file_updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "vedevez/core/clock.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr char kOwn[] = "ffffffffffffffffffffffffffffffff";
constexpr char kPeer[] = "0123456789abcdef0123456789abcdef";

class RouteFileUpdatesTest : public ::testing::Test {
 protected:
  RouteFileUpdatesTest() {
    std::ofstream(folder_.path() / "local_credential.json") << "{\"node_id\":\"" << kOwn << "\"}";
    engine_ = std::make_unique<VedevezEngine>(folder_.path(), nullptr, EngineStartup{});
  }
  std::string read(const std::string& name) const {
    std::ifstream in(folder_.path() / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(folder_.path() / name, std::ios::binary) << text;
  }

  TempFolder folder_;
  ScopedClockSource clock_{[] { return std::int64_t{1700000000}; }};
  std::unique_ptr<VedevezEngine> engine_;
};

TEST_F(RouteFileUpdatesTest, WritesEachFileForm) {
  update_route_file(*engine_, "bootstrap.dat", kPeer, "127.0.0.2:0080");
  update_route_file(*engine_, "peers.dat", kPeer, "127.0.0.2:40227");
  update_route_file(*engine_, "softpeers.dat", kPeer, "127.0.0.2:40227");
  EXPECT_EQ(read("bootstrap.dat"), std::string(kPeer) + " 127.0.0.2:80\n");
  EXPECT_EQ(read("peers.dat"),
            std::string(kPeer) + " 127.0.0.2 40227 1700000000 1700000000 0 0 0 " + kOwn + "\n");
  EXPECT_EQ(read("softpeers.dat"),
            std::string(kPeer) + " 127.0.0.2 40227 1700000000 1700000000 0 0 " + kOwn + "\n");
}

TEST_F(RouteFileUpdatesTest, NeverTouchesTheNodesTemporaryFile) {
  write("peers.dat.node.tmp", "the node's own write in progress");
  write("peers.dat.tmp", "another writer's");
  update_route_file(*engine_, "peers.dat", kPeer, "127.0.0.2:40227");
  EXPECT_EQ(read("peers.dat.node.tmp"), "the node's own write in progress");
  EXPECT_EQ(read("peers.dat.tmp"), "another writer's");
  EXPECT_NE(read("peers.dat").find(kPeer), std::string::npos);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    files += entry.path().filename().string().rfind("peers.dat", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(files, 3u);  // no temporary file of ours is left
}

TEST_F(RouteFileUpdatesTest, SimultaneousUpdatesAllSucceed) {
  constexpr int kWriters = 4;
  constexpr int kUpdates = 8;
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::atomic<int> waiting{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      VedevezEngine engine(folder_.path(), nullptr, EngineStartup{});
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int u = 0; u < kUpdates; ++u) {
        std::string peer(32, '0');
        peer[0] = "0123456789abcdef"[w];
        peer[1] = "0123456789abcdef"[u];
        try {
          update_route_file(engine, "peers.dat", peer, "127.0.0.2:40227");
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back(e.what());
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Whatever write came last, the file is one whole version.
  const std::string text = read("peers.dat");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(RouteFileUpdatesTest, ReplacesTheNodesLineAndKeepsOthers) {
  const std::string other = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 127.0.0.3:1\r";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF 127.0.0.4:2";
  write("bootstrap.dat", std::string(kPeer) + " 127.0.0.9:9\n\n" + other + "\n   \n" + upper +
                             "\n" + kPeer + " 127.0.0.8:8");
  update_route_file(*engine_, "bootstrap.dat", kPeer, "127.0.0.2:40227");
  EXPECT_EQ(read("bootstrap.dat"), other + "\n" + upper + "\n" + kPeer + " 127.0.0.2:40227\n");
}

TEST_F(RouteFileUpdatesTest, JournalsTheUpdate) {
  update_route_file(*engine_, "peers.dat", kPeer, "127.0.0.2:0080");
  Statement row(engine_->db(),
                "SELECT kind, node_sender, node_receiver, order_id, status, payload, source "
                "FROM operations;");
  ASSERT_TRUE(row.step_row());
  EXPECT_EQ(row.column_text(0), "route.update");
  EXPECT_EQ(row.column_text(1), kOwn);
  EXPECT_EQ(row.column_text(2), kPeer);
  EXPECT_EQ(row.column_text(3), "peers.dat");
  EXPECT_EQ(row.column_text(4), "active");
  EXPECT_EQ(row.column_text(5), "endpoint=127.0.0.2:0080");
  EXPECT_EQ(row.column_text(6), "local");
}

TEST_F(RouteFileUpdatesTest, Refusals) {
  struct Case {
    std::string file;
    std::string node_id;
    std::string endpoint;
    std::string message;
  };
  const std::string id = kPeer;
  const Case cases[] = {
      {"Peers.dat", id, "127.0.0.2:1", "invalid route source"},
      {"routes.dat", id, "127.0.0.2:1", "invalid route source"},
      {"peers.dat", id.substr(1), "127.0.0.2:1",
       "a valid 32-character node_id and ip:port are required"},
      {"peers.dat", id.substr(1) + "g", "127.0.0.2:1",
       "a valid 32-character node_id and ip:port are required"},
      {"peers.dat", id, "127.0.0.2", "a valid 32-character node_id and ip:port are required"},
      {"peers.dat", id, "10.0.0.5:0", "invalid endpoint"},
      {"peers.dat", id, "10.0.0.5:65536", "invalid endpoint"},
      {"peers.dat", id, ":40227", "invalid endpoint"},
      {"peers.dat", id, "10.0.0.5:40227x", "invalid endpoint port"},
      {"peers.dat", id, "10.0.0.5:", "invalid endpoint port"},
      {"peers.dat", id, "10.0.0.5:99999999999", "invalid endpoint port"},
      {"peers.dat", id, "fe80::1:40227", "invalid endpoint port"},
      {"peers.dat", id, "example.org:40227", "invalid endpoint"},
      {"peers.dat", id, "10.0.0:40227", "invalid endpoint"},
  };
  write("peers.dat", "keep\n");
  for (const Case& c : cases) {
    try {
      update_route_file(*engine_, c.file, c.node_id, c.endpoint);
      ADD_FAILURE() << "accepted " << c.endpoint;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.file << " " << c.endpoint;
    }
  }
  EXPECT_EQ(read("peers.dat"), "keep\n");
  Statement rows(engine_->db(), "SELECT COUNT(*) FROM operations;");
  ASSERT_TRUE(rows.step_row());
  EXPECT_EQ(rows.column_int64(0), 0);
}

TEST_F(RouteFileUpdatesTest, FailedReplaceKeepsWhatWasThere) {
  // A folder where the file belongs: the new text cannot be moved there.
  std::filesystem::create_directory(folder_.path() / "peers.dat");
  write("peers.dat/inner", "keep\n");
  try {
    update_route_file(*engine_, "peers.dat", kPeer, "127.0.0.2:1");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "could not fully write route file");
  }
  EXPECT_EQ(read("peers.dat/inner"), "keep\n");
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

}  // namespace
}  // namespace vedevez
