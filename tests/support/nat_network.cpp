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

namespace {

std::vector<NatRouter> one_host_each(const std::vector<NatKind>& kinds) {
  std::vector<NatRouter> routers;
  for (NatKind k : kinds) routers.push_back(NatRouter{k, 1});
  return routers;
}

}  // namespace

NatNetwork::NatNetwork(const std::string& prefix, const std::vector<NatKind>& kinds)
    : NatNetwork(prefix, one_host_each(kinds)) {}

NatNetwork::NatNetwork(const std::string& prefix, const std::vector<NatRouter>& routers)
    : prefix_(prefix) {
  for (const NatRouter& r : routers) {
    kinds_.push_back(r.kind);
    hosts_.push_back(r.hosts);
  }
  const std::vector<NatKind>& kinds = kinds_;
  const std::string script = source_dir() + "/tests/nat_hosts";
  copy(g_removal.script, script);
  std::snprintf(g_removal.prefix.data(), g_removal.prefix.size(), "%s", prefix.c_str());
  std::snprintf(g_removal.count.data(), g_removal.count.size(), "%zu", kinds.size());
  g_removal.armed = true;
  for (int sig : kSignals) signal(sig, on_signal);
  std::string command = script + " up " + prefix;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    command += std::string(" ") + kind_name(kinds[i]);
    if (hosts_[i] > 1) command += ":" + std::to_string(hosts_[i]);
  }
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
  const std::size_t dash = host.find('-');
  const int j = dash == std::string::npos ? 1 : std::atoi(host.c_str() + dash + 1);
  if (j < 1 || j > hosts_[i - 1] || (dash != std::string::npos && j < 2)) return "";
  return kinds_[i - 1] == NatKind::open ? "10.200.0." + std::to_string(i + 1)
                                        : "10." + std::to_string(i) + ".0." + std::to_string(j + 1);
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
    for (int j = 1; j <= hosts_[i - 1]; ++j) {
      const std::string host =
          prefix_ + "-h" + std::to_string(i) + (j > 1 ? "-" + std::to_string(j) : "");
      const std::string route = run_output("ip -n " + host + " route show default");
      if (route != "default via 10." + std::to_string(i) + ".0.1 dev eth0 \n") return false;
    }
  }
  return true;
}

}  // namespace tests
