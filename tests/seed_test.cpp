// The seed files, the seed HTTP server, program files between nodes and
// the LAN seed, with rerur nodes on hosts the test made; the server is
// asked with curl and its page loaded by headless Chromium on those hosts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "platform/files/files.h"
#include "tests/support/rerur_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/time_scale.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::RerurProcess;

std::string read_text(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

// Standard output of a shell command line made of the test's own words.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

template <typename F>
bool wait_until(F ready, std::chrono::milliseconds limit = tests::scaled(60s)) {
  const auto end = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

const std::string kTail = "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

std::string plain(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + kTail + body;
}

class SeedScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kiv_seed_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(const char* name) const { return root_ / name; }
  static std::string id_of(const fs::path& dir) {
    return read_text(dir / "identity.dat").substr(0, 32);
  }
  static std::string log_of(const fs::path& dir) {
    return read_text(dir / (id_of(dir) + ".debug.log"));
  }
  static void stop(RerurProcess& node) {
    ASSERT_TRUE(node.send("stop\r\n"));
    EXPECT_EQ(node.wait_exit(), 0) << node.out() << node.err();
  }
  std::string curl(const tests::TestHosts& hosts, int host, const std::string& args) {
    return run("ip netns exec " + hosts.name(host) + " curl -s -i --max-time 20 " + args);
  }

  fs::path root_;
};

TEST_F(SeedScenario, TheSeedServerAnswersCurlAndItsPageRendersInChromium) {
  tests::TestHosts hosts(1);
  const std::string base = "http://" + hosts.address(1) + ":40227";
  RerurProcess a(dir("a"), {}, hosts.exec_prefix(1));
  ASSERT_TRUE(a.send("\r\n"));
  ASSERT_TRUE(a.wait_for_output("[PORT] using 40127\n")) << a.out() << a.err();
  const std::string id = id_of(dir("a"));
  // Outside bootstrap mode, knowing no one: the empty seed data and no server.
  ASSERT_TRUE(wait_until([&] { return !read_text(dir("a") / "bootstrap.json").empty(); }));
  EXPECT_EQ(read_text(dir("a") / "bootstrap.json"),
            "{\n  \"network\": \"7v7\",\n  \"version\": \"1\",\n  \"bootstrap_rerur\": [\n  ],\n"
            "  \"artifacts\": [\n  ]\n}\n");
  EXPECT_EQ(curl(hosts, 1, base + "/"), "");
  // Nor a seed URL for the LAN seed, which then opens no socket.
  ASSERT_TRUE(a.send("lan-seed start\r\n"));
  ASSERT_TRUE(a.wait_for_output("[LAN_SEED] failed\n")) << a.out();
  ASSERT_TRUE(a.send("lan-seed status\r\n"));
  ASSERT_TRUE(a.wait_for_output("[LAN_SEED] running=0 state=error error=seed_url_empty sent=0"))
      << a.out();
  EXPECT_EQ(run("ip netns exec " + hosts.name(1) + " ss -Hlun 'sport = :40228'"), "");
  EXPECT_NE(log_of(dir("a")).find(" LAN_SEED_ERROR seed_url_empty\r\n"), std::string::npos);

  ASSERT_TRUE(a.send("bootstrap 20\r\n"));
  ASSERT_TRUE(wait_until([&] { return curl(hosts, 1, base + "/").starts_with("HTTP/1.1 200 OK"); }))
      << a.out() << a.err();
  EXPECT_EQ(curl(hosts, 1, "-X POST " + base + "/"),
            plain("405 Method Not Allowed", "Method Not Allowed\n"));
  EXPECT_EQ(curl(hosts, 1, base + "/seed.html?x=1"), plain("404 Not Found", "Not Found\n"));
  const std::string dat = id + " " + hosts.address(1) + ":40127\n";
  EXPECT_EQ(curl(hosts, 1, "'" + base + "/bootstrap.dat?t=123'"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(dat.size()) +
                "\r\nContent-Disposition: attachment; filename=\"bootstrap.dat\"" + kTail + dat);
  const std::string json = curl(hosts, 1, base + "/bootstrap.json");
  EXPECT_NE(json.find("\"node_id\": \"" + id + "\""), std::string::npos) << json;
  // The running program, from the museum, under its own name.
  std::string hash;
  for (const auto& e : fs::directory_iterator(dir("a") / "museum")) hash = e.path().filename();
  ASSERT_FALSE(hash.empty());
  const fs::path got = root_ / "download.bin";
  const std::string head = run("ip netns exec " + hosts.name(1) + " curl -s -D - -o " +
                               got.string() + " --max-time 120 " + base + "/museum/" + hash);
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"rerur\"\r\n"), std::string::npos)
      << head;
  EXPECT_EQ(base::sha256_hex(read_text(got)), base::sha256_hex(read_text(dir("a") / "museum" / hash)));

  // Once bootstrap mode ends the server stays, without artifacts or itself.
  ASSERT_TRUE(wait_until(
      [&] {
        return run("ip netns exec " + hosts.name(1) +
                   " curl -s -o /dev/null -w '%{http_code}' --max-time 60 " + base + "/museum/" +
                   hash) == "403";
      },
      tests::scaled(90s)));
  EXPECT_EQ(curl(hosts, 1, base + "/museum/" + hash),
            plain("403 Forbidden", "Artifact distribution is available through bootstrap nodes only.\n"));
  EXPECT_EQ(curl(hosts, 1, base + "/bootstrap.dat"), plain("404 Not Found", "Not Found\n"));

  // The page as a browser shows it. A headless browser on a loaded machine
  // now and then hangs before its first frame: it is given 90 s, and one more
  // try with a profile of its own.
  const auto render = [&](const char* profile) {
    return run("ip netns exec " + hosts.name(1) +
               " timeout -k 5 90 chromium --headless --no-sandbox --disable-gpu --no-first-run"
               " --user-data-dir=" + (root_ / profile).string() +
               " --virtual-time-budget=15000 --dump-dom " + base + "/seed.html 2>/dev/null");
  };
  std::string dom = render("chromium");
  if (dom.find("<title>7V7 Seed</title>") == std::string::npos) dom = render("chromium-again");
  EXPECT_NE(dom.find("<title>7V7 Seed</title>"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("<span id=\"os\">linux</span>"), std::string::npos) << dom.substr(0, 4000);
  EXPECT_NE(dom.find(id + " p2p=" + hosts.address(1) + ":40127 http=40227"), std::string::npos);
  EXPECT_NE(dom.find("Search complete. Artifacts found: "), std::string::npos);
  EXPECT_NE(dom.find("<b>rerur</b>"), std::string::npos);
  stop(a);
}

TEST_F(SeedScenario, ProgramFilesAndLanSeedsBetweenHosts) {
  tests::TestHosts hosts(2);
  // The limited broadcast needs a route; the bridge leads nowhere else.
  for (int h = 1; h <= 2; ++h) {
    ASSERT_EQ(std::system(("ip -n " + hosts.name(h) + " route add default dev eth0").c_str()), 0);
  }
  // B runs under another program file name, so A's museum lacks it.
  const fs::path copy = root_ / "rerur-b";
  fs::copy_file(tests::bin_dir() + "/rerur", copy);
  fs::permissions(copy, fs::perms::owner_all);
  RerurProcess a(dir("a"), {"--bootstrap"}, hosts.exec_prefix(1));
  ASSERT_TRUE(a.send("\r\n"));
  ASSERT_TRUE(a.wait_for_output("[PORT] using 40127\n")) << a.out() << a.err();
  ASSERT_TRUE(platform::files::write_file((dir("b") / "bootstrap.dat").string(),
                                          id_of(dir("a")) + " " + hosts.address(1) + ":40127\r\n"));
  std::vector<std::string> prefix = hosts.exec_prefix(2);
  prefix.insert(prefix.end(), {"sh", "-c", "shift; exec " + copy.string() + " \"$@\"", "sh"});
  RerurProcess b(dir("b"), {}, prefix);
  ASSERT_TRUE(b.send("\r\n"));
  ASSERT_TRUE(b.wait_for_output("[PORT] using 40127\n")) << b.out() << b.err();
  const std::string size = std::to_string(fs::file_size(copy));
  const std::string hash = "linux_x64_rerur-b_" + size;
  ASSERT_TRUE(wait_until(
      [&] {
        return log_of(dir("a")).find(" PACKAGE_STREAM_RECEIVED " + hash + " " + size +
                                     " bytes\r\n") != std::string::npos;
      },
      tests::scaled(120s)))
      << log_of(dir("a")).substr(0, 4000);
  EXPECT_NE(log_of(dir("b")).find(" PACKAGE_FETCH_STREAM " + hash + "\r\n"), std::string::npos);
  const std::string sha = base::sha256_hex(read_text(copy));
  EXPECT_EQ(base::sha256_hex(read_text(dir("a") / "museum" / hash)), sha);
  EXPECT_NE(read_text(dir("a") / "artifacts.sha256").find(hash + " " + sha + "\r\n"),
            std::string::npos);
  EXPECT_NE(read_text(dir("a") / "artifacts.dat").find(hash + " rerur-b " + size + " linux x64 "),
            std::string::npos);

  // A service lookup: the bootstrap node names itself, at the address B reached it on.
  ASSERT_TRUE(b.send("service-lookup node-transport/v1\r\n"));
  ASSERT_TRUE(b.wait_for_output(" capability=node-transport/v1 sent=1\n")) << b.out();
  const std::size_t at = b.out().find("[GUI_SERVICE_LOOKUP] started query=");
  ASSERT_NE(at, std::string::npos);
  const std::size_t from = at + std::string("[GUI_SERVICE_LOOKUP] started query=").size();
  const std::string query = b.out().substr(from, b.out().find(' ', from) - from);
  const std::string a_id = id_of(dir("a"));
  EXPECT_TRUE(wait_until([&] {
    return log_of(dir("b")).find(" SERVICE_LOOKUP_RESULT query=" + query +
                                 " capability=node-transport/v1 provider=" + a_id + " endpoint=" +
                                 hosts.address(1) + ":40127 observer=" + a_id + "\r\n") !=
           std::string::npos;
  })) << log_of(dir("b")).substr(0, 3000);
  ASSERT_TRUE(b.send("service-results " + query + "\r\n"));
  EXPECT_TRUE(b.wait_for_output("[GUI_SERVICE_RESULT] " + a_id + " " + hosts.address(1) +
                                ":40127 capability=node-transport/v1\n"))
      << b.out();

  // LAN seeds: A offers its own seed address, B the page of A it knows.
  ASSERT_TRUE(a.send("lan-seed start\r\n"));
  ASSERT_TRUE(a.wait_for_output("[LAN_SEED] started\n")) << a.out();
  ASSERT_TRUE(b.send("lan-seed start\r\n"));
  ASSERT_TRUE(b.wait_for_output("[LAN_SEED] started\n")) << b.out();
  const std::string a_payload = "7V7|" + a_id + "|http://" + hosts.address(1) + ":40227/";
  EXPECT_TRUE(wait_until([&] {
    return log_of(dir("b")).find(" LAN_SEED_RECV " + hosts.address(1) + ":40228 " + a_payload +
                                 "\r\n") != std::string::npos;
  })) << log_of(dir("b")).substr(0, 3000);
  ASSERT_TRUE(b.send("lan-seed status\r\n"));
  EXPECT_TRUE(b.wait_for_output(" last_sender=" + hosts.address(1) + ":40228 last_payload=" +
                                a_payload + "\n"))
      << b.out();
  EXPECT_TRUE(b.wait_for_output("[LAN_SEED] running=1 state=broadcasting")) << b.out();
  stop(b);
  stop(a);
}

}  // namespace
