// Test hosts over tests/netns_hosts.

#include "tests/support/test_hosts.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "platform/proc/proc.h"

namespace tests {
namespace {

// The value of the environment variable `name`; nullptr when it is unset or empty.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = env_value(name);
  return value != nullptr ? value : fallback;
}

// Runs tests/netns_hosts with our own fixed words and numbers; no outside
// text reaches it.
bool run_hosts_script(const std::string& action, const std::string& prefix, int count,
                      const std::string& more = {}) {
  const std::string script = source_dir() + "/tests/netns_hosts";
  const std::string command = "'" + script + "' " + action + " " + prefix + " " +
                              std::to_string(count) + more + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

std::string source_dir() { return env_or("KIV_SOURCE_DIR", "."); }
std::string bin_dir() { return env_or("KIV_BIN_DIR", "."); }

int env_int(const char* name, int fallback) {
  const char* value = env_value(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

std::string quick_credential_asan_options() {
  return "ASAN_OPTIONS=" + env_or("ASAN_OPTIONS", "") +
         ":malloc_context_size=2:quarantine_size_mb=16";
}

TestHosts::TestHosts(int count) : count_(count) {
  static std::atomic<int> next{0};
  prefix_ = "kt" + std::to_string(platform::proc::current_pid()) + "n" + std::to_string(next++);
  if (!run_hosts_script("up", prefix_, count_)) {
    run_hosts_script("down", prefix_, count_);
    throw std::runtime_error("cannot make test hosts " + prefix_);
  }
}

TestHosts::~TestHosts() { run_hosts_script("down", prefix_, count_); }

std::string TestHosts::name(int host) const { return prefix_ + "-" + std::to_string(host); }

std::string TestHosts::address(int host) const { return "10.201.0." + std::to_string(host); }

// As tests/netns_hosts names it.
std::string TestHosts::bridge() const { return "br-" + prefix_.substr(0, 12); }

std::vector<std::string> TestHosts::exec_prefix(int host) const {
  return {"ip", "netns", "exec", name(host)};
}

void TestHosts::add_aliases(int host, int count) {
  std::string more(1, ' ');
  more += std::to_string(host);
  more += ' ';
  more += std::to_string(count);
  if (!run_hosts_script("aliases", prefix_, count_, more)) {
    throw std::runtime_error("cannot add " + std::to_string(count) + " addresses to " + name(host));
  }
}

std::string TestHosts::alias_address(int k) {
  return "10.202." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1);
}

}  // namespace tests
