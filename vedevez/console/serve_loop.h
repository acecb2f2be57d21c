#pragma once
// "serve": one node directory's finance side run without a window until
// SIGINT or SIGTERM: each step handles the waiting inbox mail and then the
// program bus, busy databases are waited out, and the lock file
// .vedevez-serve.lock keeps a second serve loop off the directory. The
// inbox pass alone serves the commands that need fresh mail.

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kServeLockFile = ".vedevez-serve.lock";
inline constexpr int kDefaultPollMilliseconds = 500;
inline constexpr int kMinimumPollMilliseconds = 50;

// Held from before the first database is opened until the run ends; the
// file stays in the directory.
class ServeLock {
 public:
  ~ServeLock();
  ServeLock(const ServeLock&) = delete;
  ServeLock& operator=(const ServeLock&) = delete;

 private:
  friend std::unique_ptr<ServeLock> acquire_serve_lock(const std::filesystem::path&);
  struct Held;
  explicit ServeLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// Throws std::runtime_error "Vedevez serve is already running, or its lock
// cannot be opened" when another holder has the lock or the file cannot be
// opened.
std::unique_ptr<ServeLock> acquire_serve_lock(const std::filesystem::path& node_directory);

// One pass over the directory's waiting finance mail; outcomes are dropped.
void drain_mail_inbox(VedevezEngine& engine, const std::filesystem::path& node_directory);

// The serve command after the lock and the bus engine: `words` are the
// command's own arguments (the optional poll interval). Returns once a
// signal stopped the loop; throws on a failure that is not a busy database.
void run_serve(VedevezEngine& bus_engine, const std::vector<std::string>& words,
               std::ostream& out);

}  // namespace vedevez
