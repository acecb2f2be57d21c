// The namespaces of tests/nat_hosts for a scenario, and their removal.

#include "tests/support/nat_network.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/test_hosts.h"

namespace tests {
namespace {

// The removal command of the live network, ready for a signal handler:
// only fork, execv and waitpid run there.
struct Removal {
  bool armed = false;
  std::array<char, 4096> script{};
  std::array<char, 64> prefix{};
  std::array<char, 16> count{};
};
Removal g_removal;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGHUP};

void remove_now() {
  if (!g_removal.armed) return;
  g_removal.armed = false;
  const pid_t child = fork();
  if (child == 0) {
    char sh[] = "/bin/sh";
    char down[] = "down";
    char* argv[] = {sh, g_removal.script.data(), down, g_removal.prefix.data(),
                    g_removal.count.data(), nullptr};
    execv(sh, argv);
    _exit(127);
  }
  if (child > 0) {
    int status = 0;
    (void)waitpid(child, &status, 0);
  }
}

void on_signal(int sig) {
  remove_now();
  signal(sig, SIG_DFL);
  raise(sig);
}

void copy(std::array<char, 4096>& to, const std::string& from) {
  std::snprintf(to.data(), to.size(), "%s", from.c_str());
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "?";
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pclose(pipe) != 0) return "?";
  return out;
}

}  // namespace

const char* kind_name(NatKind kind) {
  switch (kind) {
    case NatKind::open: return "public";
    case NatKind::plain: return "plain";
    case NatKind::cone: return "cone";
    case NatKind::symmetric: return "symmetric";
  }
  return "";
}

NatNetwork::NatNetwork(const std::string& prefix, const std::vector<NatKind>& kinds)
    : prefix_(prefix), kinds_(kinds) {
  const std::string script = source_dir() + "/tests/nat_hosts";
  copy(g_removal.script, script);
  std::snprintf(g_removal.prefix.data(), g_removal.prefix.size(), "%s", prefix.c_str());
  std::snprintf(g_removal.count.data(), g_removal.count.size(), "%zu", kinds.size());
  g_removal.armed = true;
  for (int sig : kSignals) signal(sig, on_signal);
  std::string command = script + " up " + prefix;
  for (NatKind k : kinds) command += std::string(" ") + kind_name(k);
  ok_ = std::system(command.c_str()) == 0;
}

NatNetwork::~NatNetwork() {
  remove_now();
  for (int sig : kSignals) signal(sig, SIG_DFL);
}

std::vector<std::string> NatNetwork::on(const std::string& host) const {
  return {"ip", "netns", "exec", prefix_ + "-" + host};
}

std::string NatNetwork::address(const std::string& host) const {
  if (host == "r") return "10.200.0.1";
  const int i = std::atoi(host.c_str() + 1);
  if (i < 1 || static_cast<std::size_t>(i) > kinds_.size()) return "";
  return kinds_[i - 1] == NatKind::open ? "10.200.0." + std::to_string(i + 1)
                                        : "10." + std::to_string(i) + ".0.2";
}

bool NatNetwork::closed() const {
  std::vector<std::string> outside = {prefix_ + "-r"};
  for (std::size_t i = 1; i <= kinds_.size(); ++i) {
    outside.push_back(prefix_ + (kinds_[i - 1] == NatKind::open ? "-h" : "-g") +
                      std::to_string(i));
  }
  for (const std::string& ns : outside) {
    if (!run_output("ip -n " + ns + " route show default").empty()) return false;
  }
  for (std::size_t i = 1; i <= kinds_.size(); ++i) {
    if (kinds_[i - 1] == NatKind::open) continue;
    const std::string route = run_output("ip -n " + prefix_ + "-h" + std::to_string(i) +
                                         " route show default");
    if (route != "default via 10." + std::to_string(i) + ".0.1 dev eth0 \n") return false;
  }
  return true;
}

}  // namespace tests
