// Fetch and push of one 64 MiB finance archive between two spools over
// loopback, each spool serving its connections on an accept thread of its
// own as a node does, and a reception's disk work alone.
// scripts/stream_bench.sh runs them beside a plain socket copy of the same
// file. KIV_STREAM_BENCH_DIR names the folder that holds both spools (a
// fresh temporary folder when unset).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "node/services/stream_spool.h"
#include "platform/files/files.h"
#include "platform/net/net.h"

namespace node {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;

constexpr char kId[] = "backup-bench";
constexpr std::size_t kArchiveSize = 64u << 20;
const std::string kHolderId = "0123456789abcdef0123456789abcdef";

std::int64_t far_future() { return 4'000'000'000; }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  if (!platform::files::write_file(path.string(), text)) std::abort();
}

// One spool folder, its StreamSpool and a loopback listener served on a
// thread of its own.
class Side {
 public:
  explicit Side(fs::path dir) : spool_(dir / "Backup" / "network") {
    StreamSpoolHooks hooks;
    hooks.log_event = [](std::string_view, std::string_view) {};
    hooks.spool_dir = [this] { return spool_; };
    hooks.peer_endpoints_of = [](std::string_view) { return std::vector<PeerEntry>{}; };
    worker_ = std::make_unique<StreamSpool>(std::move(hooks));
    listener_ = *net::TcpListener::bind(net::kLoopbackAddress, 0);
    thread_ = std::thread([this] {
      while (true) {
        std::optional<net::TcpStream> stream = listener_.accept();
        if (!stream) return;
        worker_->serve_stream_connection(*stream, stream->peer_host(), stream->peer_port());
        stream->shutdown();
        std::lock_guard<std::mutex> lock(mutex_);
        ++served_;
        served_changed_.notify_all();
      }
    });
  }
  ~Side() {
    listener_.close();
    thread_.join();
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  fs::path transfer() const { return spool_ / kId; }
  StreamSpool& worker() { return *worker_; }
  PeerEntry endpoint() const {
    return {kHolderId, net::kLoopbackAddress, static_cast<std::uint16_t>(listener_.port())};
  }
  int served() {
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
  }
  void wait_served(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    served_changed_.wait(lock, [&] { return served_ >= count; });
  }

 private:
  fs::path spool_;
  std::unique_ptr<StreamSpool> worker_;
  net::TcpListener listener_;
  std::mutex mutex_;
  std::condition_variable served_changed_;
  int served_ = 0;
  std::thread thread_;
};

// The holder offers a 64 MiB archive; the receiver expects it.
class Transfer {
 public:
  Transfer() {
    if (const char* given = std::getenv("KIV_STREAM_BENCH_DIR")) {
      root_ = given;
    } else {
      root_ = fs::temp_directory_path() /
              ("kiv_stream_bench_" + std::to_string(std::random_device{}()));
      is_temporary_ = true;
    }
    holder_ = std::make_unique<Side>(root_ / "holder");
    receiver_ = std::make_unique<Side>(root_ / "receiver");
    const fs::path archive = holder_->transfer() / "archive.zip";
    std::error_code ec;
    if (fs::file_size(archive, ec) != kArchiveSize || ec) {
      std::mt19937_64 random(61);
      std::string bytes(kArchiveSize, '\0');
      for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t word = random();
        for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(word >> (8 * b));
      }
      write_text(archive, bytes);
    }
    const std::string hash =
        base::sha256_hex(platform::files::read_file(archive.string()).value_or(""));
    const std::string size = std::to_string(kArchiveSize);
    const std::string expires = std::to_string(far_future());
    write_text(
        holder_->transfer() / "stream.offer",
        "from=" + kHolderId + "\nhash=" + hash + "\nsize=" + size + "\nexpires=" + expires + "\n");
    write_text(
        receiver_->transfer() / "stream.expected",
        "peer=" + kHolderId + "\nhash=" + hash + "\nsize=" + size + "\nexpires=" + expires + "\n");
  }
  ~Transfer() {
    receiver_.reset();
    holder_.reset();
    std::error_code ignored;
    if (is_temporary_) fs::remove_all(root_, ignored);
  }

  Side& holder() { return *holder_; }
  Side& receiver() { return *receiver_; }
  // Clears what the last reception left, so the next one reads every byte.
  void forget_received() {
    platform::files::remove_file((receiver_->transfer() / "stream.ready").string());
    platform::files::remove_file((receiver_->transfer() / "archive.zip").string());
  }
  bool was_received() const { return fs::exists(receiver_->transfer() / "stream.ready"); }

 private:
  fs::path root_;
  bool is_temporary_ = false;
  std::unique_ptr<Side> holder_;
  std::unique_ptr<Side> receiver_;
};

Transfer& transfer() {
  static Transfer made;
  return made;
}

// The receiver's spool worker fetches the archive from the holder.
void BM_StreamSpoolFetch(benchmark::State& state) {
  Transfer& t = transfer();
  for (auto _ : state) {
    state.PauseTiming();
    t.forget_received();
    state.ResumeTiming();
    const bool fetched = t.receiver().worker().stream_vedevez_backup(kId, StreamDirection::download,
                                                                     {t.holder().endpoint()});
    if (!fetched || !t.was_received()) state.SkipWithError("fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}

// The holder's spool worker pushes the archive; timed until the receiver's
// accept thread has it in place.
void BM_StreamSpoolPush(benchmark::State& state) {
  Transfer& t = transfer();
  for (auto _ : state) {
    state.PauseTiming();
    t.forget_received();
    const int served = t.receiver().served();
    state.ResumeTiming();
    const bool pushed = t.holder().worker().stream_vedevez_backup(kId, StreamDirection::upload,
                                                                  {t.receiver().endpoint()});
    if (pushed) t.receiver().wait_served(served + 1);
    if (!pushed || !t.was_received()) state.SkipWithError("push failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}

// The disk work of one reception alone: the archive, already in memory,
// written in the spool's pieces through the durable writer into the
// receiver's folder and committed, then the ready marker; no network and
// no hashing. What a reception cannot go below on this disk.
void BM_StreamSpoolDurableWrite(benchmark::State& state) {
  Transfer& t = transfer();
  const fs::path folder = t.receiver().transfer();
  static const std::string archive =
      platform::files::read_file((t.holder().transfer() / "archive.zip").string()).value_or("");
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (auto _ : state) {
    state.PauseTiming();
    t.forget_received();
    state.ResumeTiming();
    std::optional<platform::files::DurableWriter> writer = platform::files::DurableWriter::create(
        (folder / "archive.zip").string(), (folder / "archive.receiving").string());
    bool is_written = writer.has_value();
    for (std::size_t at = 0; is_written && at < archive.size(); at += kPiece) {
      is_written = writer->write(std::string_view(archive).substr(at, kPiece));
    }
    is_written = is_written && writer->commit() &&
                 platform::files::durable_replace((folder / "stream.ready").string(),
                                                  std::string(64, '0') + "\r\n");
    if (!is_written || archive.size() != kArchiveSize) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}

BENCHMARK(BM_StreamSpoolFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StreamSpoolPush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StreamSpoolDurableWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace node
