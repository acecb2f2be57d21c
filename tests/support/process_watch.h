#pragma once
// What the flood scenarios read of a node process from /proc: its threads,
// resident memory, descriptors and CPU, sampled once or watched for their
// peaks; and a drain of its output, so that a node that prints a line per
// stranger's packet never blocks on a full pipe.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/files/files.h"
#include "tests/support/rerur_process.h"

namespace tests {

// One number of /proc/<pid>/status ("VmRSS" in KiB, "Threads"); -1 when
// the process or the field is gone.
inline long status_field(int pid, const std::string& field) {
  const std::string status =
      platform::files::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const std::size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// User and system CPU of the process, in seconds.
inline double cpu_seconds(int pid) {
  const std::string stat =
      platform::files::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string word;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int field = 3; rest >> word; ++field) {
    if (field == 14) utime = std::strtoull(word.c_str(), nullptr, 10);
    if (field == 15) {
      stime = std::strtoull(word.c_str(), nullptr, 10);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Cores the process used over `window`.
inline double cpu_load(int pid, std::chrono::milliseconds window) {
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(window);
  return (cpu_seconds(pid) - before) / std::chrono::duration<double>(window).count();
}

inline long descriptor_count(int pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

struct ProcessFigures {
  long rss_kib = 0;
  long threads = 0;
  long descriptors = 0;
  double cores = 0;
};

// The load over 2 s, then RSS, threads and descriptors.
inline ProcessFigures measure(int pid) {
  ProcessFigures f;
  f.cores = cpu_load(pid, std::chrono::milliseconds(2000));
  f.rss_kib = status_field(pid, "VmRSS");
  f.threads = status_field(pid, "Threads");
  f.descriptors = descriptor_count(pid);
  return f;
}

// The highest thread count, RSS and descriptor count of a process, sampled
// every 50 ms.
class PeakWatch {
 public:
  explicit PeakWatch(int pid)
      : thread_([this, pid] {
          while (!done_) {
            threads_ = std::max(threads_.load(), status_field(pid, "Threads"));
            rss_kib_ = std::max(rss_kib_.load(), status_field(pid, "VmRSS"));
            descriptors_ = std::max(descriptors_.load(), descriptor_count(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~PeakWatch() { finish(); }
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;
  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long threads() const { return threads_; }
  long rss_kib() const { return rss_kib_; }
  long descriptors() const { return descriptors_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> threads_{0};
  std::atomic<long> rss_kib_{0};
  std::atomic<long> descriptors_{0};
  std::thread thread_;
};

// Reads a node's output while the test does other things, so that its
// standard output never fills up and blocks the node's printing threads.
// Nothing else may use the node's process object while it runs.
class OutputDrain {
 public:
  explicit OutputDrain(RerurProcess& node)
      : thread_([this, &node] {
          while (!done_) (void)node.wait_for_output("\x01", std::chrono::milliseconds(100));
        }) {}
  ~OutputDrain() {
    done_ = true;
    thread_.join();
  }
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace tests
