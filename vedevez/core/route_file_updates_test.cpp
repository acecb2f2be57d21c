#include "vedevez/core/route_file_updates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

TEST_F(RouteFileUpdatesTest, UnwritableFolderKeepsOldFile) {
  write("peers.dat", "keep\n");
  // A folder in the temporary name's place stops the write before it starts.
  std::filesystem::create_directory(folder_.path() / "peers.dat.tmp");
  std::filesystem::create_directory(folder_.path() / "peers.dat.tmp" / "inner");
  try {
    update_route_file(*engine_, "peers.dat", kPeer, "127.0.0.2:1");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "could not write route file");
  }
  EXPECT_EQ(read("peers.dat"), "keep\n");
}

}  // namespace
}  // namespace vedevez
