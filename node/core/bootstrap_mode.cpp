// Start-up pieces between the handle and the node: the program bus with
// the files beside it, and the timed bootstrap mode.
//
// A bootstrap timer is shared between the node and its detached thread.
// The node cancels every timer at stop under the timer's lock, and the
// thread touches the node only under that lock while not cancelled, so a
// stopped or destroyed node is never touched and nothing is printed for it.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "node/core/node.h"
#include "node/core/text_util.h"
#include "platform/files/files.h"

namespace node {

struct BootstrapTimer {
  std::mutex mutex;
  std::condition_variable condition;
  bool cancelled = false;
  Node* node = nullptr;
};

namespace {

void expire_bootstrap_mode(const std::shared_ptr<BootstrapTimer>& timer, int seconds) {
  std::unique_lock<std::mutex> lock(timer->mutex);
  timer->condition.wait_for(lock, std::chrono::seconds(seconds), [&] { return timer->cancelled; });
  if (timer->cancelled || timer->node == nullptr || !timer->node->is_running()) return;
  Node& node = *timer->node;
  node.set_bootstrap_mode(false);
  node.print_line("[BOOTSTRAP] DISABLED");
  node.log_event("BOOTSTRAP", "disabled");
}

void run_bootstrap_expiry(std::shared_ptr<BootstrapTimer> timer, int seconds) {
  try {
    expire_bootstrap_mode(timer, seconds);
  } catch (const std::exception&) {
    // Only printing or logging can fail here; the mode is already off.
  }
}

}  // namespace

bool Node::configure_program_bus(const std::filesystem::path& path, std::string* error) {
  auto fail = [error](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  if (is_running()) return fail("program bus must be configured before Node start");
  const std::filesystem::path bus = path.is_absolute() ? path : node_dir_ / path;
  const ProgramBusHooks& hooks = hooks_.services.bus;
  if (!hooks.open_program_bus) return fail("program bus open failed: no program bus in this build");
  if (!hooks.open_program_bus(bus.string(), error)) return false;
  const std::filesystem::path folder = bus.parent_path();
  {
    platform::MutexLock lock(config_mutex_);
    bus_path_ = bus;
    flag_path_ = folder / kVedevezMasterFlagName;
  }
  links_.set_stream_spool_path(folder / "Backup" / "network");
  if (!sync_vedevez_holder_flag()) {
    return fail("cannot enable Vedevez backup holder in program-bus directory");
  }
  if (!hooks.set_program_runtime) return fail("program bus has no runtime table");
  const std::int64_t now = system_unix_seconds();
  if (!hooks.set_program_runtime("local-node-id", node_id_, now, error)) return false;
  return hooks.set_program_runtime("local_mail_bridge/v1", "ready", now, error);
}

bool Node::sync_vedevez_holder_flag() {
  if (!is_bootstrap_mode()) return true;
  add_node_capability(kVedevezBackupCapability);
  const std::filesystem::path flag = vedevez_master_flag_path();
  if (std::filesystem::exists(flag)) return true;  // throws filesystem_error "exists"
  return platform::files::write_file(flag.string(), kVedevezMasterFlagText);
}

void Node::enable_bootstrap_mode(int seconds) {
  set_bootstrap_mode(true);
  bool flag_written = false;
  try {
    flag_written = sync_vedevez_holder_flag();
  } catch (const std::filesystem::filesystem_error&) {
    flag_written = false;
  }
  if (!flag_written) log_event("VEDEVEZ_HOLDER_ERROR", "cannot create vedevez_master.flag");
  const std::filesystem::path museum = node_dir_ / "museum";
  create_directories_or_throw(museum);
  print_line("[BOOTSTRAP] ENABLED");
  log_event("BOOTSTRAP", "enabled");

  const ServiceHooks& services = hooks_.services;
  if (services.load_artifacts) {
    for (Artifact artifact : services.load_artifacts(*this)) {
      if (artifact.local_path.rfind("museum/", 0) == 0) continue;
      const std::filesystem::path kept = std::filesystem::path("museum") / artifact.hash;
      std::error_code ec;
      if (std::filesystem::is_regular_file(node_dir_ / kept, ec)) {
        artifact.local_path = kept.string();
      } else if (services.copy_to_museum && services.copy_to_museum(*this, artifact)) {
        artifact.local_path = kept.string();
      } else {
        continue;
      }
      if (services.append_artifact_record) services.append_artifact_record(*this, artifact);
    }
  }

  auto timer = std::make_shared<BootstrapTimer>();
  timer->node = this;
  {
    platform::MutexLock lock(timers_mutex_);
    bootstrap_timers_.push_back(timer);
  }
  std::thread(run_bootstrap_expiry, timer, seconds).detach();
}

void Node::cancel_bootstrap_timers() {
  std::vector<std::shared_ptr<BootstrapTimer>> timers;
  {
    platform::MutexLock lock(timers_mutex_);
    timers.swap(bootstrap_timers_);
  }
  for (const auto& timer : timers) {
    std::lock_guard<std::mutex> lock(timer->mutex);
    timer->cancelled = true;
    timer->node = nullptr;
    timer->condition.notify_all();
  }
}

}  // namespace node
