#include "vedevez/console/serve_loop.h"

#include <csignal>

#include <chrono>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "platform/proc/proc.h"
#include "vedevez/console/console_internal.h"
#include "vedevez/console/program_bus_pump.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez {
namespace {

constexpr char kServeUsage[] = "serve takes an optional whole POLL_MS of at least 50";

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

// The handlers of SIGINT and SIGTERM for the life of one loop.
class StopSignals {
 public:
  StopSignals() {
    stop_requested = 0;
    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ = {};
  struct sigaction old_term_ = {};
};

}  // namespace

struct ServeLock::Held {
  platform::proc::LockFile file;
};

ServeLock::ServeLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
ServeLock::~ServeLock() = default;

std::unique_ptr<ServeLock> acquire_serve_lock(const std::filesystem::path& node_directory) {
  std::optional<platform::proc::LockFile> file =
      platform::proc::LockFile::try_lock((node_directory / kServeLockFile).string());
  if (!file) {
    throw std::runtime_error("Vedevez serve is already running, or its lock cannot be opened");
  }
  return std::unique_ptr<ServeLock>(
      new ServeLock(std::make_unique<ServeLock::Held>(ServeLock::Held{std::move(*file)})));
}

void drain_mail_inbox(VedevezEngine& engine, const std::filesystem::path& node_directory) {
  for (const InboxMail& mail : scan_mail_inbox(node_directory, &engine)) {
    process_inbound_mail(engine, mail.mail_id, mail.from, mail.text);
  }
}

void run_serve(VedevezEngine& bus_engine, const std::vector<std::string>& words,
               std::ostream& out) {
  int poll_ms = kDefaultPollMilliseconds;
  if (!words.empty()) {
    poll_ms = static_cast<int>(
        require_whole_number(words[0], kServeUsage, std::numeric_limits<int>::max()));
  }
  if (poll_ms < kMinimumPollMilliseconds) {
    throw std::runtime_error("poll interval must be at least 50 ms");
  }
  const std::filesystem::path& directory = bus_engine.node_directory();
  const std::unique_ptr<VedevezEngine> mail_engine = console_internal::open_mail_engine(directory);
  const StopSignals signals;
  out << "Kiv Vedevez is serving " << bus_engine.node_id() << " through the program bus."
      << std::endl;
  while (stop_requested == 0) {
    try {
      drain_mail_inbox(*mail_engine, directory);
      pump_program_bus(*mail_engine, kBusRowsPerTick);
    } catch (const SqliteError& e) {
      if (!is_busy_error(e)) throw;  // a busy database is waited out
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  out << "Kiv Vedevez stopped cleanly." << std::endl;
}

}  // namespace vedevez
