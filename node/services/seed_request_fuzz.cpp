// Fuzz target: the seed HTTP server's request reader, as its accept thread
// takes a request (one receive of at most 4095 bytes, cut at the first NUL)
// and answers it, over a node directory with seed files, a bootstrap.dat,
// a museum program file and a secret beside them. No answer may carry the
// secret (it lies outside the museum), and each answer is an HTTP
// response with a status line.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
  return 0;
}
