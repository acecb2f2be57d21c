// The console node: options, the credential line, the node's run and the
// console commands.
//
// The node directory is the current directory (the finance programs start
// rerur there); the program bus is the --program-bus path, and the files
// the node keeps beside the bus (vedevez_master.flag, the stream spool)
// follow it. A wrong credential is counted in local_credential.json with
// its growing wait, as the window counts it; nothing else changes. One node
// runs per directory: a second one finds the directory lock held and ends.

#include "node/console/console_node.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/owner_only.h"
#include "node/console/command_line.h"
#include "node/console/node_layers.h"
#include "node/core/credential_lock.h"
#include "node/core/node.h"
#include "node/core/node_directory_lock.h"
#include "node/core/node_handle.h"
#include "node/core/text_util.h"
#include "node/mail/mail_store.h"
#include "node/services/chess_arbiter.h"
#include "node/services/relay_manager.h"
#include "node/services/seed_server.h"
#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"

namespace node {
namespace {

constexpr int kExitClean = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitRefused = 2;
constexpr int kDefaultBootstrapSeconds = 300;

std::atomic<bool> g_terminate{false};

extern "C" void on_console_terminate_signal(int) { g_terminate = true; }

void print_out(const std::string& line) {
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

void print_error(const std::string& line) {
  std::string whole = "rerur: " + line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

// Input lines handed from the reader thread to the main loop.
struct InputQueue {
  std::mutex mutex;
  std::condition_variable condition;
  std::deque<std::string> lines;
  bool closed = false;
};

void read_input(std::istream& in, std::shared_ptr<InputQueue> queue) {
  try {
    std::string line;
    while (std::getline(in, line)) {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->lines.push_back(strip_line_end(line));
      queue->condition.notify_all();
    }
  } catch (const std::exception& e) {
    print_error(std::string("standard input: ") + e.what());
  }
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->closed = true;
  queue->condition.notify_all();
}

// Checks the credential line against local_credential.json. A first start
// (also one stopped before it wrote its record) creates or keeps
// identity.dat and writes an unprotected record (protected at once by a
// non-empty credential). A wrong credential for a protected node is counted
// and sets the next wait; one given during a wait is not checked. Returns
// the exit code to end with, or nullopt to go on.
std::optional<int> unlock_with_credential(const std::filesystem::path& dir,
                                          const std::string& credential) {
  LocalCredentialState& state = get_local_credential_state();
  CredentialEnv env;
  env.dir = dir;
  bool first_start = false;
  int lock_state = kCredentialDamaged;
  try {
    first_start = is_first_start_pending(dir);
    lock_state = check_local_credential_at_start(state, env);
  } catch (const std::exception& e) {
    print_error(std::string("cannot create identity.dat: ") + e.what());
    return kExitCannotStart;
  }
  if (first_start) {
    if (lock_state == kCredentialDamaged) {
      print_error("cannot create identity.dat");
      return kExitCannotStart;
    }
    if (!credential.empty()) {
      CredentialResult result = set_local_credential(state, env, "", credential);
      if (!result.ok) {
        print_error(result.message);
        return kExitRefused;
      }
    }
    return std::nullopt;
  }
  if (lock_state == kCredentialDamaged) {
    print_error("local credential storage is damaged");
    return kExitRefused;
  }
  if (lock_state == kCredentialUnprotected) {
    // The stored verifier is the empty credential's: only an empty line fits.
    if (credential.empty()) return std::nullopt;
    print_error("invalid local credential");
    return kExitRefused;
  }
  const CredentialResult result = unlock_node(state, env, credential);
  if (result.ok) return std::nullopt;
  const std::string wait = " (" + std::to_string(result.retry_wait) + " s)";
  if (result.message == "invalid credential") {
    print_error("invalid local credential; next try in" + wait);
  } else if (result.message == "try again later") {
    print_error("local credential: try again later" + wait);
  } else {
    print_error(result.message);
  }
  return kExitRefused;
}

std::string status_line(const NodeStatus& s) {
  std::ostringstream out;
  out << "[STATUS] running=" << (s.running ? 1 : 0) << " node=" << s.node_id
      << " port=" << s.tcp_port << " bootstrap=" << (s.bootstrap_mode ? 1 : 0)
      << " links=" << s.links << " connected=" << s.connected_peers
      << " bootstrap_peers=" << s.bootstrap_peers << " known_peers=" << s.known_peers
      << " runtime_peers=" << s.runtime_peers << " transactions=" << s.pending_transactions
      << " strangers=" << s.stranger_peers;
  return out.str();
}

// A command's answer: one event in the activity log and one output line.
void answer(NodeHandle& handle, std::string_view kind, std::string_view text) {
  handle.log_event(kind, text);
  print_out("[" + std::string(kind) + "] " + std::string(text));
}

// The overlay words: lookup, resolve, punch, service-lookup, service-results.
bool execute_overlay_command(NodeHandle& handle, const std::string& command,
                             std::istringstream& words) {
  if (command != "lookup" && command != "resolve" && command != "service-lookup" &&
      command != "service-results" && command != "punch") {
    return false;  // the other words read their own arguments
  }
  std::string arg;
  words >> arg;
  if (command == "lookup") {
    std::string purpose;
    if (!(words >> purpose)) purpose = "mail";
    const std::string report = arg.empty() ? "" : handle.lookup_node(arg, purpose);
    // The report names the query, its target and its purpose already.
    answer(handle, "GUI_LOOKUP",
           report.empty() ? "usage lookup <node_id> [purpose]" : "started " + report);
  } else if (command == "resolve") {
    const std::string report = arg.empty() ? "" : handle.resolve_node(arg);
    answer(handle, "GUI_RESOLVE",
           report.empty() ? "usage resolve <node_id>" : report + " target=" + arg);
  } else if (command == "punch") {
    const std::string report = arg.empty() ? "" : handle.punch_node(arg);
    answer(handle, "GUI_PUNCH", report.empty() ? "usage punch <node_id>" : report + " target=" + arg);
  } else if (command == "service-lookup") {
    const std::string report = arg.empty() ? "" : handle.lookup_service(arg);
    answer(handle, "GUI_SERVICE_LOOKUP",
           report.empty() ? "usage service-lookup <capability>" : "started " + report);
  } else if (command == "service-results") {
    if (arg.empty()) {
      answer(handle, "GUI_SERVICE_RESULTS", "usage service-results <query_id>");
      return true;
    }
    const std::vector<ServiceResult> results = handle.get_service_results(arg);
    if (results.empty()) answer(handle, "GUI_SERVICE_RESULTS", "no providers received");
    for (const ServiceResult& r : results) {
      answer(handle, "GUI_SERVICE_RESULT",
             r.provider + " " + r.ip + ":" + std::to_string(r.port) +
                 " capability=" + r.capability);
    }
  }
  return true;
}

// "lan-seed start|stop|status".
void execute_lan_seed_command(NodeSeeds& seeds, std::istringstream& words) {
  std::string what;
  words >> what;
  if (what == "start") {
    print_out(seeds.start_lan_seed() ? "[LAN_SEED] started" : "[LAN_SEED] failed");
  } else if (what == "stop") {
    seeds.lan_seed().stop();
    print_out("[LAN_SEED] stopped");
  } else if (what == "status") {
    const LanSeedStatus s = seeds.lan_seed().status();
    std::ostringstream out;
    out << "[LAN_SEED] running=" << (s.running ? 1 : 0) << " state=" << s.state
        << " error=" << s.error << " sent=" << s.sent << " received=" << s.received
        << " nearby=" << s.nearby << " hosts_scanned=" << s.hosts_scanned << "/" << s.scan_hosts
        << " devices=" << s.devices.size() << " last_sender=" << s.last_sender
        << " last_payload=" << s.last_payload;
    print_out(out.str());
  } else {
    print_out("[CONSOLE] usage: lan-seed start|stop|status");
  }
}

// The node window's words that rerur shares; the node's life ("start",
// "exit", "quit"), the overlay words and "lan-seed" stay rerur's own.
bool is_shared_console_word(std::string_view command) {
  static constexpr std::string_view kWords[] = {
      "send",      "peers",     "routes",           "secret",         "topsecure",
      "topsecret", "topsecure-for-all", "topsecret-for-all", "mail",    "seed",
      "bluetooth-seed"};
  for (const std::string_view word : kWords) {
    if (command == word) return true;
  }
  return false;
}

// The relay words of the console: "relay on|off", "relay allow <node id>"
// (which also approves that node's waiting request),
// "relay exit <node id> [port]" (the SOCKS listener, 1080 when no port is
// given) and "relay status". True when the line was one of them.
bool execute_relay_command(NodeLayers& layers, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  std::string what;
  words >> command >> what;
  if (command != "relay") return false;
  RelayManager* relay = layers.relay_manager();
  if (relay == nullptr) {
    print_out("[RELAY] no running node");
    return true;
  }
  std::string peer;
  words >> peer;
  if (what == "on" || what == "off") {
    if (what == "on") {
      relay->enable_relays();
    } else {
      relay->disable_relays();
    }
    print_out("[RELAY] service " + what);
  } else if (what == "allow" && !peer.empty()) {
    if (!relay->allow_relay_peer(peer)) {
      print_out("[RELAY] failed");
    } else {
      print_out("[RELAY] allowed " + peer);
      // A request of that peer already waiting is let through as well.
      if (relay->send_relay_approve(peer)) print_out("[RELAY] approved " + peer);
    }
  } else if (what == "exit" && !peer.empty()) {
    int port = 1080;
    std::string port_word;
    if (words >> port_word) {
      try {
        port = std::stoi(port_word);
      } catch (const std::exception&) {
        port = 0;
      }
    }
    print_out(relay->start_socks_exit(peer, port)
                  ? "[RELAY] exit " + peer + " port=" + std::to_string(port)
                  : "[RELAY] failed");
  } else if (what == "status") {
    for (const RelayTunnel& t : relay->relay_tunnels_snapshot()) {
      print_out("[RELAY] tunnel peer=" + t.peer + " direction=" + std::to_string(t.direction) +
                " state=" + tunnel_state_name(static_cast<std::int32_t>(t.state)));
    }
    print_out("[RELAY] socks port=" + std::to_string(relay->socks_listen_port()));
  } else {
    print_out("[CONSOLE] usage: relay on|off|status, relay allow <node id>, "
              "relay exit <node id> [port]");
  }
  return true;
}

// Runs one console command; false when the node is to stop.
bool execute_console_command(NodeHandle& handle, NodeLayers& layers,
                             const CommandLineServices& shared, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command.empty()) return true;
  if (command == "stop") return false;
  if (execute_overlay_command(handle, command, words)) return true;
  if (command == "lan-seed") {
    execute_lan_seed_command(layers.seeds(), words);
    return true;
  }
  if (command == "status") {
    print_out(status_line(handle.status()));
    return true;
  }
  if (command == "chat") {
    // The node id, then the rest of the line as the text.
    std::string node_id;
    words >> node_id;
    std::string text;
    std::getline(words, text);
    text.erase(0, text.find_first_not_of(' '));
    if (!node_id.empty() && !text.empty() && handle.send_chat(node_id, text)) {
      handle.log_event("GUI_CHAT_SEND", node_id + " " + text);
      print_out("[CHAT] sent to " + node_id);
    } else {
      handle.log_event("GUI_CHAT_SEND", "failed");
      print_out("[CHAT] failed");
    }
    return true;
  }
  if (command == "mail") {
    std::string what;
    words >> what;
    if (what == "refresh") {
      if (!handle.request_mail_refresh()) print_out("[MAIL] no running node");
      return true;
    }
  }
  if (is_shared_console_word(command)) {
    run_command_line(shared, trim_text(line));
    return true;
  }
  if (command == "bootstrap") {
    int seconds = kDefaultBootstrapSeconds;
    std::string word;
    std::string extra;
    if (words >> word) {
      try {
        std::size_t used = 0;
        seconds = std::stoi(word, &used);
        if (used != word.size()) seconds = 0;
      } catch (const std::exception&) {
        seconds = 0;
      }
      if (words >> extra) seconds = 0;
    }
    if (seconds <= 0) {
      print_out("[CONSOLE] usage: bootstrap [seconds]");
      return true;
    }
    try {
      if (!handle.enable_bootstrap(seconds)) print_out("[BOOTSTRAP] no running node");
    } catch (const std::exception& e) {
      print_out(std::string("[BOOTSTRAP] failed: ") + e.what());
    }
    return true;
  }
  print_out("[CONSOLE] unknown command: " + line);
  return true;
}

// Why the node could not open a program bus at `bus_path`, as far as that
// can be told before anything is written: its folder is missing, or the
// database check refuses the path ("<path> is not a regular file" for a
// FIFO). nullopt when it may be opened.
std::optional<std::string> refuse_program_bus_path(const std::filesystem::path& bus_path) {
  const std::filesystem::path folder =
      bus_path.has_parent_path() ? bus_path.parent_path() : std::filesystem::path(".");
  if (!platform::files::is_directory(folder.string())) return "no folder " + folder.string();
  std::string refusal;
  if (!base::check_database_files(bus_path, &refusal)) return refusal;
  return std::nullopt;
}

}  // namespace

std::string strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<ConsoleOptions> parse_console_options(const std::vector<std::string>& args,
                                                    std::string* error) {
  ConsoleOptions options;
  auto fail = [error](std::string text) -> std::optional<ConsoleOptions> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--local-credential-stdin") {
      options.credential_stdin = true;
    } else if (arg == "--bootstrap") {
      options.bootstrap = true;
    } else if (arg == "--version") {
      options.show_version = true;
    } else if (arg == "--program-bus") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return fail("--program-bus needs a path");
      options.program_bus_path = args[++i];
    } else if (arg == "--lifetime-parent") {
      if (i + 1 >= args.size()) return fail("--lifetime-parent needs a process id");
      const std::string& value = args[++i];
      try {
        std::size_t used = 0;
        const long pid = std::stol(value, &used);
        if (used != value.size() || pid <= 0 || pid > 0x7fffffff) throw std::out_of_range(value);
        options.lifetime_parent = static_cast<int>(pid);
      } catch (const std::exception&) {
        return fail("bad process id for --lifetime-parent: " + value);
      }
    } else {
      return fail("unknown option: " + arg);
    }
  }
  return options;
}

int run_console_node(const ConsoleOptions& options, std::istream& in) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) {
    print_error("cannot read the current directory: " + ec.message());
    return kExitCannotStart;
  }
  // What the options name is checked before the lock, the identity and the
  // credential are written, so a start refused for them leaves nothing new.
  const std::filesystem::path bus_path = options.program_bus_path.empty()
                                             ? std::filesystem::path(kProgramBusFileName)
                                             : std::filesystem::path(options.program_bus_path);
  if (std::optional<std::string> refusal = refuse_program_bus_path(bus_path)) {
    print_error("cannot start the node: program bus open failed: " + *refusal);
    return kExitCannotStart;
  }
  std::string settings_error;
  std::optional<ChessArbiterSettings> arbiter = load_chess_arbiter_settings(
      dir, std::filesystem::path(platform::proc::executable_path().value_or("")).parent_path(),
      bus_path, &settings_error);
  if (!arbiter) {
    print_error(settings_error);
    return kExitCannotStart;
  }
  std::string lock_error;
  const std::optional<platform::proc::LockFile> directory_lock =
      lock_node_directory(dir, &lock_error);
  if (!directory_lock) {
    print_error(lock_refusal_text(dir, lock_error));
    return kExitCannotStart;
  }
  std::string credential;
  bool input_closed = false;
  if (options.credential_stdin) {
    std::string line;
    if (std::getline(in, line)) {
      credential = strip_line_end(line);
    } else {
      input_closed = true;
    }
  }
  if (std::optional<int> refused = unlock_with_credential(dir, credential)) return *refused;

  // The layers above the core; declared before the handle so they outlive
  // the Node.
  NodeLayers layers;
  NodeOptions node_options;
  node_options.node_dir = dir;
  node_options.chess_arbiter = std::move(*arbiter);
  layers.install(node_options);

  NodeHandle handle(std::move(node_options), layers.seed_hooks(), layers.handle_hooks());
  handle.set_program_bus_path(bus_path);
  // Set before the start, so that a signal during it still stops cleanly;
  // a closed terminal or a parent's hang-up stops the node as SIGTERM does.
  std::signal(SIGTERM, on_console_terminate_signal);
  std::signal(SIGINT, on_console_terminate_signal);
  std::signal(SIGHUP, on_console_terminate_signal);
  bool started = false;
  std::string error;
  try {
    started = handle.start(options.bootstrap, /*serve_seed=*/true);
    error = handle.last_error();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!started) {
    print_error("cannot start the node" + (error.empty() ? std::string() : ": " + error));
    handle.stop();
    return kExitCannotStart;
  }

  MailStore mail(dir);
  CommandLineServices shared;
  shared.handle = &handle;
  shared.write_event = [&handle](std::string_view kind, std::string_view text) {
    answer(handle, kind, text);
  };
  shared.node_dir = dir;
  shared.mail = &mail;

  auto queue = std::make_shared<InputQueue>();
  if (input_closed) {
    queue->closed = true;
  } else {
    // Detached: a read blocked on standard input cannot be woken, and the
    // thread touches nothing but the queue it shares.
    std::thread(read_input, std::ref(in), queue).detach();
  }

  while (true) {
    std::string line;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->condition.wait_for(lock, std::chrono::milliseconds(100),
                                [&] { return !queue->lines.empty() || queue->closed; });
      if (!queue->lines.empty()) {
        line = std::move(queue->lines.front());
        queue->lines.pop_front();
      } else if (queue->closed) {
        break;
      }
    }
    if (g_terminate) break;
    if (options.lifetime_parent != 0 &&
        !platform::proc::is_process_running(options.lifetime_parent)) {
      break;
    }
    if (!line.empty() && execute_relay_command(layers, line)) continue;
    const bool go_on = line.empty() || execute_console_command(handle, layers, shared, line);
    platform::crypto::secure_zero(line.data(), line.size());  // may hold a secret word
    if (!go_on) break;
  }
  handle.stop();
  return kExitClean;
}

}  // namespace node
