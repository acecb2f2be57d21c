// Fuzz target: the seed HTTP server's request reader, as its accept thread
// takes a request (one receive of at most 4095 bytes, cut at the first NUL)
// and answers it, over a node directory with seed files, a bootstrap.dat,
// a museum program file and a secret beside them. No answer may carry the
// secret (it lies outside the museum), and each answer is an HTTP
// response with a status line whose Content-Length is its body's. Its
// status and body must be what a reading of the request of its own gives:
// the method and target as the first two words, GET alone served, the
// target's path (before "?" or "#") naming bootstrap.dat, a museum file
// named by the target's last part (before "?" or "#", with no "/", "\\"
// or ":"), the seed page or bootstrap.json, and anything else not found.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "node/services/seed_server.h"
#include "tests/support/fuzz_scratch.h"

namespace {

constexpr std::string_view kSecret = "FUZZ-SECRET-0f1e2d3c";
const std::string kMuseumFile = std::string(64, 'a') + ".bin";

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

node::SeedHttpServer& server() {
  static std::unique_ptr<node::SeedHttpServer> instance = [] {
    const auto dir = testing_support::fuzz_scratch_folder() / "node";
    write(dir / "seed.html", "<html>seed</html>");
    write(dir / "bootstrap.json", "{\"nodes\":[]}");
    write(dir / "bootstrap.dat", std::string(32, 'b') + " 127.0.0.1:40127\r\n");
    write(dir / "museum" / kMuseumFile, "program bytes");
    write(dir / "artifacts.dat", "");
    for (const char* name : {"identity.dat", "secret.txt", "museum.txt"}) {
      write(dir / name, kSecret);
    }
    write(dir.parent_path() / "secret.txt", kSecret);
    auto made = std::make_unique<node::SeedHttpServer>(dir);
    made->set_seed_self(std::string(32, 'a'), "127.0.0.1", 40127, 40227);
    return made;
  }();
  return *instance;
}

[[noreturn]] void differ(const std::string& what) {
  std::fprintf(stderr, "seed server: %s\n", what.c_str());
  std::abort();
}

// The status a request must get, and the body of a 200.
struct Expected {
  int status = 404;
  std::string body;
};

Expected read_request(const std::string& request) {
  std::istringstream words(request);
  std::string method;
  std::string target;
  words >> method >> target;
  if (method != "GET") return {405, ""};
  const std::string_view path = std::string_view(target).substr(0, target.find_first_of("?#"));
  if (path == "/bootstrap.dat") return {200, ""};
  if (target.starts_with("/museum/")) {
    std::string_view name = std::string_view(target).substr(8);
    name = name.substr(0, name.find_first_of("?#"));
    if (!name.empty() && name.find_first_of("/\\:") == std::string_view::npos) {
      return name == kMuseumFile ? Expected{200, "program bytes"} : Expected{};
    }
  }
  if (target == "/" || target == "/seed.html") return {200, "<html>seed</html>"};
  if (target == "/bootstrap.json") return {200, "{\"nodes\":[]}"};
  return {};
}

void check_reply(const std::string& request, const std::string& reply) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos || reply.size() < 12) differ("a reply without its header");
  const std::string_view body = std::string_view(reply).substr(head_end + 4);
  const std::string_view head = std::string_view(reply).substr(0, head_end + 2);
  const std::size_t length_at = head.find("\r\nContent-Length: ");
  if (length_at == std::string_view::npos ||
      head.substr(length_at + 18, head.find("\r\n", length_at + 2) - length_at - 18) !=
          std::to_string(body.size())) {
    differ("a Content-Length that is not the body's");
  }
  const Expected expected = read_request(request);
  if (reply.compare(9, 3, std::to_string(expected.status)) != 0) {
    differ("status " + reply.substr(9, 3) + ", expected " + std::to_string(expected.status) +
           " for " + request.substr(0, 200));
  }
  if (!expected.body.empty() && body != expected.body) differ("another body for " + request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string request(reinterpret_cast<const char*>(data), std::min(size, node::kSeedRequestLimit));
  request = request.substr(0, request.find('\0'));
  if (request.empty()) return 0;  // the server reads no empty request
  const std::string reply = server().answer(request);
  if (!reply.starts_with("HTTP/1.")) {
    std::fprintf(stderr, "seed server: no status line\n");
    std::abort();
  }
  if (reply.find(kSecret) != std::string::npos) {
    std::fprintf(stderr, "seed server: a request read a file outside the museum\n");
    std::abort();
  }
  check_reply(request, reply);
  return 0;
}
