#include "node/services/seed_files.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "node/core/test_temp_dir.h"
#include "node/services/seed_server.h"

namespace node {
namespace {

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

TEST(SeedFiles, EmptySeedDataIsTheFixedText) {
  EXPECT_EQ(build_bootstrap_json({}, {}),
            "{\n  \"network\": \"7v7\",\n  \"version\": \"1\",\n  \"bootstrap_rerur\": [\n  ],\n"
            "  \"artifacts\": [\n  ]\n}\n");
}

TEST(SeedFiles, EntriesAndArtifactsAreWrittenMemberByMember) {
  const std::vector<SeedBootstrapEntry> entries = {{kA, "10.0.0.5", 40127, 8080, "", ""}};
  const std::vector<SeedArtifactEntry> artifacts = {
      {"linux", "x64", "rerur", "0.1", "h1", "/museum/h1", 12}};
  EXPECT_EQ(build_bootstrap_json(entries, artifacts),
            "{\n  \"network\": \"7v7\",\n  \"version\": \"1\",\n  \"bootstrap_rerur\": [\n"
            "    {\n      \"node_id\": \"" + kA + "\",\n      \"ip\": \"10.0.0.5\",\n"
            "      \"port\": 40127,\n      \"http_port\": 8080,\n"
            "      \"endpoint\": \"10.0.0.5:40127\",\n"
            "      \"seed_url\": \"http://10.0.0.5:8080/seed.html\",\n"
            "      \"bootstrap_json_url\": \"http://10.0.0.5:8080/bootstrap.json\"\n    }\n  ],\n"
            "  \"artifacts\": [\n    {\n      \"os\": \"linux\",\n      \"arch\": \"x64\",\n"
            "      \"name\": \"rerur\",\n      \"version\": \"0.1\",\n      \"hash\": \"h1\",\n"
            "      \"url\": \"/museum/h1\",\n      \"size\": 12\n    }\n  ]\n}\n");
}

TEST(SeedFiles, EscapesKeepTheDataInsideItsStringAndScript) {
  EXPECT_EQ(json_escape(std::string("a\x01\"\\\n\xe9", 6)), "a\\u0001\\\"\\\\\\n\xe9");
  EXPECT_EQ(script_safe_json("</script>"), "\\u003c/script\\u003e");
  const std::string page = build_seed_html_text({{"</script>", "1.2.3.4", 1, 0, "", ""}}, {});
  EXPECT_EQ(page.find("</script>\""), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script\\u003e"), std::string::npos);
  EXPECT_NE(page.find("<title>7V7 Seed</title>"), std::string::npos);
}

TEST(SeedFiles, BootstrapDatIsReadInItsWiderGrammar) {
  testing::TempDir dir;
  dir.write("bootstrap.dat",
            "# comment\n" + kA + " 10.0.0.5:40127\n" + kB + " 10.0.0.6:40127 8080\n" +
                "cccccccccccccccccccccccccccccccc 10.0.0.7 40130\n" + "d host:0\ne host\n" + kA +
                " 10.0.0.9 40131 81\n");
  const std::vector<SeedBootstrapEntry> e = load_seed_bootstrap_entries(dir / "bootstrap.dat");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].node_id, kA);  // the later line, in the earlier place
  EXPECT_EQ(e[0].ip, "10.0.0.9");
  EXPECT_EQ(e[0].port, 40131);
  EXPECT_EQ(e[0].http_port, 81);
  EXPECT_EQ(e[1].http_port, 8080);
  EXPECT_EQ(effective_seed_url(e[1]), "http://10.0.0.6:8080/seed.html");
  EXPECT_EQ(e[2].port, 40130);
  EXPECT_EQ(e[2].http_port, 40227);
  EXPECT_EQ(bootstrap_dat_text(e), kA + " 10.0.0.9:40131\n" + kB +
                                       " 10.0.0.6:40127\ncccccccccccccccccccccccccccccccc "
                                       "10.0.0.7:40130\n");
}

TEST(SeedFiles, ArtifactsOfferMuseumOrWebAddresses) {
  testing::TempDir dir;
  dir.write("artifacts.dat",
            "h1 rerur 12 linux x64 9 src /var/node/museum/h1\r\n\r\n"
            "h2 peerdesk 13 linux arm64 9 src https://example.invalid/p\r\n   \r\n");
  const std::vector<SeedArtifactEntry> a = load_seed_artifacts(dir / "artifacts.dat");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].url, "/museum/h1");
  EXPECT_EQ(a[0].size, 12);
  EXPECT_EQ(a[0].version, "0.1");
  EXPECT_EQ(a[1].url, "https://example.invalid/p");
  EXPECT_EQ(artifact_download_name(dir / "artifacts.dat", "h2"), "peerdesk");
  EXPECT_EQ(artifact_download_name(dir / "artifacts.dat", "h9"), "h9");
}

TEST(SeedFiles, TheDownloadHeaderHoldsOnlyACheckedName) {
  testing::TempDir dir;
  dir.write("artifacts.dat",
            "h1 rerur\";x=\" 12 linux x64 9 src /m/h1\r\n"
            "h2 a;b 12 linux x64 9 src /m/h2\r\n");
  EXPECT_EQ(artifact_download_name(dir / "artifacts.dat", "h1"), "h1");
  EXPECT_EQ(artifact_download_name(dir / "artifacts.dat", "h2"), "h2");
  const auto disposition = [](std::string_view name) {
    const std::string response = http_file_response(name, "xy");
    const std::size_t at = response.find("Content-Disposition: ");
    return response.substr(at, response.find("\r\n", at) - at);
  };
  EXPECT_EQ(disposition("rerur"), "Content-Disposition: attachment; filename=\"rerur\"");
  for (std::string_view bad : {"a\"b", "a;b", "a\r\nSet-Cookie: x", "a/b", ""}) {
    EXPECT_EQ(disposition(bad), "Content-Disposition: attachment; filename=\"download\"") << bad;
  }
}

TEST(SeedFiles, AnUnchangedFileIsLeftAlone) {
  testing::TempDir dir;
  std::vector<std::string> events;
  const EventSink sink = [&](std::string_view kind, std::string_view text) {
    events.push_back(std::string(kind) + " " + std::string(text));
  };
  EXPECT_TRUE(write_seed_file_if_changed(dir / "bootstrap.json", build_bootstrap_json({}, {}), sink));
  EXPECT_TRUE(write_seed_file_if_changed(dir / "bootstrap.json", build_bootstrap_json({}, {}), sink));
  EXPECT_EQ(events, (std::vector<std::string>{"SEED_FILE bootstrap.json updated",
                                              "SEED_FILE bootstrap.json unchanged"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "bootstrap.json.tmp"));
  EXPECT_FALSE(write_seed_file_if_changed(dir / "missing" / "seed.html", "x", sink));
  EXPECT_EQ(events.back(), "SEED_ERROR seed.html write_failed");
}

TEST(SeedServer, AnswersByTheFirstRuleThatApplies) {
  testing::TempDir dir;
  dir.write("seed.html", "<html>page</html>");
  dir.write("bootstrap.json", "{}\n");
  dir.write("bootstrap.dat", kB + " 10.0.0.6:40127\n");
  dir.write("artifacts.dat", "h1 rerur 3 linux x64 9 src museum/h1\r\n");
  std::filesystem::create_directories(dir / "museum");
  dir.write("museum/h1", "abc");
  dir.write("museum/empty", "");
  SeedHttpServer server(dir.path());
  bool bootstrap = true;
  server.set_seed_bootstrap_test([&] { return bootstrap; });
  server.set_seed_self(kA, "10.0.0.5", 40127, 40227);

  const std::string tail = "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  auto plain = [&](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + tail + body;
  };
  auto file = [&](const std::string& name, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"" + tail + body;
  };
  const std::string not_found = plain("404 Not Found", "Not Found\n");
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                           "Content-Length: 17" + tail + "<html>page</html>";
  const struct {
    const char* request;
    std::string answer;
  } cases[] = {
      {"POST / HTTP/1.1\r\n\r\n", plain("405 Method Not Allowed", "Method Not Allowed\n")},
      {"get / HTTP/1.1\r\n\r\n", plain("405 Method Not Allowed", "Method Not Allowed\n")},
      {"GE", plain("405 Method Not Allowed", "Method Not Allowed\n")},
      {"GET / HTTP/1.1\r\n\r\n", page},
      {"GET /seed.html HTTP/1.1\r\n\r\n", page},
      {"GET /seed.html?x=1 HTTP/1.1\r\n\r\n", not_found},
      {"GET /bootstrap.json?x=1 HTTP/1.1\r\n\r\n", not_found},
      {"GET /bootstrap.dat?t=123 HTTP/1.1\r\n\r\n",
       file("bootstrap.dat", kB + " 10.0.0.6:40127\n" + kA + " 10.0.0.5:40127\n")},
      {"GET /museum/h1 HTTP/1.1\r\n\r\n", file("rerur", "abc")},
      {"GET /museum/ HTTP/1.1\r\n\r\n", not_found},
      {"GET /museum/a/b HTTP/1.1\r\n\r\n", not_found},
      {"GET /museum/a\\b HTTP/1.1\r\n\r\n", not_found},
      {"GET /museum/a:b HTTP/1.1\r\n\r\n", not_found},
      {"GET /museum/empty HTTP/1.1\r\n\r\n", not_found},
      {"GET /museum/missing HTTP/1.1\r\n\r\n", not_found},
      {"GET /other HTTP/1.1\r\n\r\n", not_found},
  };
  for (const auto& c : cases) EXPECT_EQ(server.answer(c.request), c.answer) << c.request;
  bootstrap = false;
  EXPECT_EQ(server.answer("GET /museum/h1 HTTP/1.1\r\n\r\n"),
            plain("403 Forbidden", "Artifact distribution is available through bootstrap nodes only.\n"));
  EXPECT_EQ(server.answer("GET /bootstrap.dat HTTP/1.1\r\n\r\n"),
            file("bootstrap.dat", kB + " 10.0.0.6:40127\n"));
}

TEST(SeedServer, StartsOnceStopsCleanlyAndAdvertises) {
  testing::TempDir dir;
  SeedHttpServer server(dir.path());
  server.stop();  // never started: nothing happens
  server.set_seed_self(kA, "127.0.0.1", 40127, 0);
  server.advertise_own_seed();
  EXPECT_EQ(server.seed_http_base_url(), "http://127.0.0.1:40227/seed.html");
  EXPECT_FALSE(server.advertise_other_seed({{kA, "10.0.0.5", 40127, 40227, "", ""}}));
  EXPECT_EQ(server.seed_http_base_url(), "");
  EXPECT_TRUE(server.advertise_other_seed(
      {{kA, "10.0.0.5", 40127, 40227, "", ""}, {kB, "10.0.0.6", 40127, 81, "", ""}}));
  EXPECT_EQ(server.seed_http_base_url(), "http://10.0.0.6:81/seed.html");
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const std::string url = server.seed_http_base_url();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_TRUE(server.start("127.0.0.1", 0));
  EXPECT_EQ(server.seed_http_base_url(), url);
  // A client that connects and says nothing does not keep the server.
  auto silent = platform::net::TcpStream::connect("127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                                  platform::net::Millis(2000));
  ASSERT_TRUE(silent);
  auto client = platform::net::TcpStream::connect("127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                                  platform::net::Millis(2000));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send_all("GET /nothing HTTP/1.1\r\n\r\n").ok());
  std::string reply;
  std::array<char, 512> piece{};
  while (true) {
    auto r = client->recv_some(std::span<char>(piece), platform::net::Millis(20000));
    if (!r.ok() || r.size == 0) break;
    reply.append(piece.data(), r.size);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
  server.stop();
  EXPECT_FALSE(server.is_running());
}

// Everything a connection gets until the server closes it.
std::string read_reply(platform::net::TcpStream& stream) {
  std::string reply;
  std::array<char, 512> piece{};
  while (true) {
    auto r = stream.recv_some(std::span<char>(piece), platform::net::Millis(5000));
    if (!r.ok() || r.size == 0) break;
    reply.append(piece.data(), r.size);
  }
  return reply;
}

// Connections that send nothing wait beside each other: a request behind 20
// of them is answered before an idle one's time-out could have run out, so
// is one behind more of them than the server keeps waiting (the oldest give
// way), and so is a crowd of clients that ask at once.
TEST(SeedServer, IdleConnectionsKeepNobodyWaiting) {
  testing::TempDir dir;
  SeedHttpServer server(dir.path());
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const auto port = static_cast<std::uint16_t>(server.port());
  const auto connect = [port] {
    return platform::net::TcpStream::connect("127.0.0.1", port, platform::net::Millis(2000));
  };
  std::vector<platform::net::TcpStream> idle;
  for (const std::size_t count : {std::size_t{20}, 2 * kSeedWaitingConnections}) {
    SCOPED_TRACE(count);
    while (idle.size() < count) {
      std::optional<platform::net::TcpStream> quiet = connect();
      ASSERT_TRUE(quiet);
      idle.push_back(std::move(*quiet));
    }
    std::optional<platform::net::TcpStream> client = connect();
    ASSERT_TRUE(client);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->send_all("GET /nothing HTTP/1.1\r\n\r\n").ok());
    EXPECT_TRUE(read_reply(*client).starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kSeedRequestTimeout);
  }
  std::vector<platform::net::TcpStream> crowd;
  for (int i = 0; i < 30; ++i) {
    std::optional<platform::net::TcpStream> client = connect();
    ASSERT_TRUE(client);
    crowd.push_back(std::move(*client));
  }
  const auto asked = std::chrono::steady_clock::now();
  for (platform::net::TcpStream& client : crowd) {
    ASSERT_TRUE(client.send_all("GET /bootstrap.json HTTP/1.1\r\n\r\n").ok());
  }
  for (platform::net::TcpStream& client : crowd) {
    EXPECT_TRUE(read_reply(client).starts_with("HTTP/1.1 404 Not Found\r\n"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kSeedRequestTimeout);
  server.stop();
}

}  // namespace
}  // namespace node
