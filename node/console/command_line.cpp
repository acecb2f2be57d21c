// The node window's command line.

#include "node/console/command_line.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "node/core/crypto_state.h"
#include "node/core/text_util.h"
#include "node/mail/mail_store.h"
#include "node/routes/bt_seed_beacon.h"

namespace node {
namespace {

constexpr int kDefaultBootstrapSeconds = 300;
constexpr const char* kMailFolders[] = {"inbox", "outbox", "sent", "receipts", "relay"};

bool is_word_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whitespace-separated words of a line, read as a stream would: a missing
// word reads as empty. Views into the line; nothing is copied (the line may
// hold a secret word).
class Words {
 public:
  explicit Words(std::string_view line) : rest_(line) {}

  std::string_view next() {
    while (!rest_.empty() && is_word_space(rest_.front())) rest_.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest_.size() && !is_word_space(rest_[n])) ++n;
    const std::string_view word = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return word;
  }

  // Everything after the last word read, trimmed.
  std::string rest() const { return trim_text(rest_); }

 private:
  std::string_view rest_;
};

// A decimal number as a stream reads one: a missing word keeps `fallback`,
// a word without leading digits reads 0, a value out of range the nearest
// limit.
template <class Int>
Int read_number(std::string_view word, Int fallback) {
  if (word.empty()) return fallback;
  const char* begin = word.data();
  const char* end = word.data() + word.size();
  if (*begin == '+') ++begin;
  Int value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error == std::errc::result_out_of_range) {
    return word.front() == '-' ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
  }
  if (error != std::errc()) return 0;
  return value;
}

bool is_mail_folder(std::string_view word) {
  for (const char* folder : kMailFolders) {
    if (word == folder) return true;
  }
  return false;
}

class Runner {
 public:
  Runner(const CommandLineServices& services, std::string_view line) : s_(services), words_(line) {}

  void run() {
    const std::string_view command = words_.next();
    if (command == "start") {
      if (s_.start_node) s_.start_node();
    } else if (command == "stop" || command == "exit" || command == "quit") {
      if (s_.before_stop) s_.before_stop();
      s_.handle->stop();
      event("GUI_NODE_STOP", command);
    } else if (command == "status") {
      event("GUI_STATUS", s_.handle->status().running ? "running" : "stopped");
    } else if (command == "seed") {
      event("GUI_SEED_HTTP", s_.handle->refresh_seed() ? s_.handle->get_seed_url() : "failed");
    } else if (command == "bootstrap") {
      bootstrap();
    } else if (command == "bluetooth-seed") {
      bluetooth_seed();
    } else if (command == "lan-seed") {
      lan_seed();
    } else if (command == "send") {
      send_chat();
    } else if (command == "peers") {
      event("GUI_PEERS", std::to_string(s_.handle->list_node_endpoints().size()));
    } else if (command == "routes") {
      const PeerCounts c = s_.handle->get_peer_counts();
      event("GUI_ROUTES", "bootstrap=" + std::to_string(c.bootstrap) +
                              " hard=" + std::to_string(c.known) +
                              " soft=" + std::to_string(c.soft) +
                              " runtime=" + std::to_string(c.runtime));
    } else if (command == "lookup") {
      lookup();
    } else if (command == "service-lookup") {
      const std::string capability(words_.next());
      const std::string report = s_.handle->lookup_service(capability);
      event("GUI_SERVICE_LOOKUP",
            report.empty() ? "usage service-lookup <capability>" : "started " + report);
    } else if (command == "service-results") {
      service_results();
    } else if (command == "resolve") {
      const std::string target(words_.next());
      const std::string report = s_.handle->resolve_node(target);
      event("GUI_RESOLVE", report.empty() ? "usage resolve <node_id>" : report + " target=" + target);
    } else if (command == "punch") {
      const std::string target(words_.next());
      const std::string report = s_.handle->punch_node(target);
      event("GUI_PUNCH", report.empty() ? "usage punch <node_id>" : report + " target=" + target);
    } else if (command == "secret") {
      secret();
    } else if (command == "topsecure" || command == "topsecret") {
      topsecure();
    } else if (command == "topsecure-for-all" || command == "topsecret-for-all") {
      topsecure_for_all();
    } else if (command == "mail") {
      mail();
    } else {
      event("GUI_COMMAND_UNKNOWN", command);
    }
  }

 private:
  void event(std::string_view kind, std::string_view text) { s_.write_event(kind, text); }

  void bootstrap() {
    const int seconds = read_number<std::int32_t>(words_.next(), kDefaultBootstrapSeconds);
    bool ok = false;
    try {
      ok = s_.handle->enable_bootstrap(seconds);
    } catch (const std::exception&) {
      ok = false;  // the museum folder could not be made
    }
    event("GUI_BOOTSTRAP", ok ? std::to_string(seconds) : std::string("failed"));
  }

  // "on"/"start" starts, "off"/"stop" stops, anything else asks.
  static int beacon_action(std::string_view word) {
    if (word == "on" || word == "start") return 1;
    if (word == "off" || word == "stop") return -1;
    return 0;
  }

  void bluetooth_seed() {
    const int action = beacon_action(words_.next());
    if (action < 0) {
      s_.handle->stop_bluetooth_seed();
      event("GUI_BT_SEED", "stop");
      return;
    }
    if (action > 0 && s_.handle->start_bluetooth_seed()) {
      event("GUI_BT_SEED", "start");
      return;
    }
    const BtSeedStatus status = bt_seed_beacon_status();
    if (action > 0) {
      event("GUI_BT_SEED", status.state.empty() ? "error" : status.state);
      return;
    }
    event("GUI_BT_SEED", (status.state.empty() ? std::string("unavailable") : status.state) +
                             " sent=" + std::to_string(status.sent) + " nearby=0");
  }

  // The handle gives no LAN seed status: a failed start says "error", the
  // status word reports a stopped beacon.
  void lan_seed() {
    const int action = beacon_action(words_.next());
    if (action < 0) {
      s_.handle->stop_lan_seed();
      event("GUI_LAN_SEED", "stop");
    } else if (action > 0 && s_.handle->start_lan_seed()) {
      event("GUI_LAN_SEED", "start");
    } else if (action > 0) {
      event("GUI_LAN_SEED", "error");
    } else {
      event("GUI_LAN_SEED", "stopped sent=0 received=0 nearby=0");
    }
  }

  void send_chat() {
    const std::string target(words_.next());
    const std::string text = words_.rest();
    const bool sent = !target.empty() && !text.empty() && s_.handle->send_chat(target, text);
    event("GUI_CHAT_SEND", sent ? target + " " + text : std::string("failed"));
  }

  void lookup() {
    const std::string target(words_.next());
    std::string purpose(words_.next());
    if (purpose.empty()) purpose = "mail";
    const std::string report = s_.handle->lookup_node(target, purpose);
    // The report names the query, its target and its purpose already.
    event("GUI_LOOKUP", report.empty() ? "usage lookup <node_id> [purpose]" : "started " + report);
  }

  void service_results() {
    const std::string_view query = words_.next();
    if (query.empty()) {
      event("GUI_SERVICE_RESULTS", "usage service-results <query_id>");
      return;
    }
    const std::vector<ServiceResult> results = s_.handle->get_service_results(query);
    if (results.empty()) event("GUI_SERVICE_RESULTS", "no providers received");
    for (const ServiceResult& r : results) {
      event("GUI_SERVICE_RESULT", r.provider + " " + r.ip + ":" + std::to_string(r.port) +
                                      " capability=" + r.capability);
    }
  }

  void crypto_sent(std::string_view kind, bool sent, std::string_view peer) {
    event(kind, std::string(sent ? "sent " : "pending_no_route ") + std::string(peer));
  }

  void secret() {
    const std::string_view peer = words_.next();
    const std::string_view word = words_.next();
    const std::int64_t blocking = read_number<std::int64_t>(words_.next(), 0);
    if (!is_node_id(peer) || word.empty()) {
      event("GUI_CRYPTO_SECRET", "usage secret <node_id> <secret_word> <blocking_time>");
      return;
    }
    CryptoState& crypto = get_crypto_state(s_.node_dir);
    if (!crypto.prepare_strong_offer(peer, word, "")) {
      event("GUI_CRYPTO_SECRET", "save_failed");
      return;
    }
    event("GUI_CRYPTO_SECRET", crypto.describe_peer(peer));
    crypto_sent("GUI_CRYPTO_OFFER", s_.handle->offer_strong_crypto(peer), peer);
    if (blocking != 0) {
      // A negative time reads as the unsigned value it converts to.
      const bool sent = s_.handle->block_crypto_peer(peer, static_cast<std::uint64_t>(blocking));
      crypto_sent("GUI_CRYPTO_BLOCK", sent, peer);
    }
  }

  void topsecure() {
    static constexpr char kUsage[] = "usage topsecure <node_id> on|off|default";
    const std::string_view peer = words_.next();
    const std::string_view word = words_.next();
    if (!is_node_id(peer)) {
      event("GUI_CRYPTO_TOPSECURE", kUsage);
      return;
    }
    CryptoState& crypto = get_crypto_state(s_.node_dir);
    if (!word.empty() && word != "status") {
      TopsecureOverride value = TopsecureOverride::by_default;
      if (word == "on") {
        value = TopsecureOverride::on;
      } else if (word == "off") {
        value = TopsecureOverride::off;
      } else if (word != "default") {
        event("GUI_CRYPTO_TOPSECURE", kUsage);
        return;
      }
      if (!crypto.set_peer_topsecure(peer, value)) {
        event("GUI_CRYPTO_TOPSECURE", "save_failed");
        return;
      }
    }
    event("GUI_CRYPTO_TOPSECURE", crypto.describe_peer(peer));
  }

  void topsecure_for_all() {
    const std::string_view word = words_.next();
    if (word != "on" && word != "off") {
      event("GUI_CRYPTO_TOPSECURE", "usage topsecure-for-all on|off");
      return;
    }
    if (!get_crypto_state(s_.node_dir).set_global_topsecure(word == "on")) {
      event("GUI_CRYPTO_TOPSECURE", "save_failed");
      return;
    }
    event("GUI_CRYPTO_TOPSECURE", "global=" + std::string(word));
  }

  void mail() {
    const std::string_view sub = words_.next();
    if (sub == "status") {
      std::string text;
      for (const char* folder : kMailFolders) {
        if (!text.empty()) text.push_back(' ');
        text += std::string(folder) + "=" +
                std::to_string(s_.handle->mail_folder_rows(folder).size());
      }
      event("GUI_MAIL_STATUS", text);
    } else if (is_mail_folder(sub)) {
      const std::string folder(sub);
      if (s_.set_mail_folder) s_.set_mail_folder(folder);
      event("GUI_MAIL_LIST",
            folder + "=" + std::to_string(s_.handle->mail_folder_rows(folder).size()));
    } else if (sub == "read") {
      const std::string_view id = words_.next();
      const bool found = !id.empty() && s_.mail && s_.mail->mail_view_details(id).found;
      event("GUI_MAIL_READ", found ? id : "not_found");
    } else if (sub == "retry") {
      const std::string id(words_.next());
      if (id.empty()) {
        event("GUI_MAIL_RETRY_ALL", std::to_string(s_.handle->refresh_mail()));
      } else {
        event("GUI_MAIL_RETRY", s_.handle->retry_mail(id) ? id : "skipped " + id);
      }
    } else if (sub == "delete") {
      const std::string id(words_.next());
      event("GUI_MAIL_DELETE", s_.handle->delete_mail(id) ? id : "failed " + id);
    } else {
      const std::string text = words_.rest();
      const bool sent = !sub.empty() && !text.empty() && s_.handle->send_mail(sub, text, {});
      event("GUI_MAIL_SEND", sent ? std::string(sub) : std::string("failed"));
    }
  }

  const CommandLineServices& s_;
  Words words_;
};

}  // namespace

std::string logged_command_text(std::string_view line) {
  Words words(line);
  const std::string_view command = words.next();
  if (command != "secret") return std::string(line);
  const std::string_view peer = words.next();
  return peer.empty() ? std::string(command) : std::string(command) + " " + std::string(peer);
}

void run_command_line(const CommandLineServices& services, std::string_view line) {
  services.write_event("GUI_COMMAND", logged_command_text(line));
  Runner(services, line).run();
}

}  // namespace node
