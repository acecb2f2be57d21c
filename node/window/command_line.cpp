// The node window's command line.

#include "node/window/command_line.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "node/core/crypto_state.h"
#include "node/core/text_util.h"
#include "node/mail/mail_store.h"
#include "node/window/window_text.h"

namespace node {
namespace {

constexpr int kDefaultBootstrapSeconds = 300;
constexpr char kNotBuilt[] = "not_built";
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

std::size_t mail_folder_count(MailStore& mail, std::string_view folder) {
  if (folder == "receipts") return mail.list_receipts().size();
  return mail.list_mail_folder(folder).size();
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
      s_.start_node();
    } else if (command == "stop" || command == "exit" || command == "quit") {
      s_.handle->stop();
      event("GUI_NODE_STOP", command);
    } else if (command == "status") {
      event("GUI_STATUS", s_.handle->status().running ? "running" : "stopped");
    } else if (command == "seed") {
      event("GUI_SEED_HTTP", running() ? kNotBuilt : "failed");
    } else if (command == "bootstrap") {
      bootstrap();
    } else if (command == "bluetooth-seed") {
      event("GUI_BT_SEED", kNotBuilt);
    } else if (command == "lan-seed") {
      event("GUI_LAN_SEED", kNotBuilt);
    } else if (command == "send") {
      send_chat();
    } else if (command == "peers") {
      event("GUI_PEERS", std::to_string(s_.handle->status().endpoint_count));
    } else if (command == "routes") {
      event("GUI_ROUTES", kNotBuilt);
    } else if (command == "lookup") {
      lookup();
    } else if (command == "service-lookup") {
      (void)words_.next();  // the capability, read only by a running node's lookup
      report("GUI_SERVICE_LOOKUP", running(), "usage service-lookup <capability>");
    } else if (command == "service-results") {
      service_results();
    } else if (command == "resolve") {
      const std::string_view target = words_.next();
      report("GUI_RESOLVE", running() && is_node_id(target), "usage resolve <node_id>");
    } else if (command == "punch") {
      const std::string_view target = words_.next();
      report("GUI_PUNCH", running() && is_node_id(target), "usage punch <node_id>");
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
  bool running() const { return s_.handle->is_running(); }

  // A report operation of a later layer: its usage text where the handle
  // would give an empty report, else that the report is not built.
  void report(std::string_view kind, bool would_report, std::string_view usage) {
    event(kind, would_report ? kNotBuilt : usage);
  }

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

  void send_chat() {
    const std::string_view target = words_.next();
    const std::string text = words_.rest();
    const bool can_send = !target.empty() && !text.empty() && running();
    event("GUI_CHAT_SEND", can_send ? kNotBuilt : "failed");
  }

  void lookup() {
    const std::string_view target = words_.next();
    std::string_view purpose = words_.next();
    if (purpose.empty()) purpose = "mail";
    const bool would_report = running() && is_node_id(target) && purpose.size() <= 64;
    report("GUI_LOOKUP", would_report, "usage lookup <node_id> [purpose]");
  }

  void service_results() {
    const std::string_view query = words_.next();
    if (query.empty()) {
      event("GUI_SERVICE_RESULTS", "usage service-results <query_id>");
    } else {
      event("GUI_SERVICE_RESULTS", running() ? kNotBuilt : "no providers received");
    }
  }

  // The offer and block messages of a later layer: without a node there
  // is no route, as the handle would answer.
  void crypto_send(std::string_view kind, std::string_view peer) {
    event(kind, std::string(running() ? "not_built " : "pending_no_route ") + std::string(peer));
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
    crypto_send("GUI_CRYPTO_OFFER", peer);
    if (blocking != 0) crypto_send("GUI_CRYPTO_BLOCK", peer);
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
    MailStore& store = *s_.mail;
    if (sub == "status") {
      std::string text;
      for (const char* folder : kMailFolders) {
        if (!text.empty()) text.push_back(' ');
        text += std::string(folder) + "=" + std::to_string(mail_folder_count(store, folder));
      }
      event("GUI_MAIL_STATUS", text);
    } else if (is_mail_folder(sub)) {
      const std::string folder(sub);
      if (s_.set_mail_folder) s_.set_mail_folder(folder);
      event("GUI_MAIL_LIST", folder + "=" + std::to_string(mail_folder_count(store, folder)));
    } else if (sub == "read") {
      const std::string_view id = words_.next();
      const bool found = !id.empty() && store.mail_view_details(id).found;
      event("GUI_MAIL_READ", found ? id : "not_found");
    } else if (sub == "retry") {
      const std::string_view id = words_.next();
      if (id.empty()) {
        event("GUI_MAIL_RETRY_ALL", running() ? kNotBuilt : "0");
      } else {
        event("GUI_MAIL_RETRY",
              std::string(running() ? "not_built " : "skipped ") + std::string(id));
      }
    } else if (sub == "delete") {
      const std::string_view id = words_.next();
      // An empty id would name the record file "mail.json" of another mail.
      const bool deleted = !id.empty() && store.delete_mail_files(id);
      event("GUI_MAIL_DELETE", deleted ? std::string(id) : "failed " + std::string(id));
    } else {
      const std::string text = words_.rest();
      const bool can_send = !sub.empty() && !text.empty() && running();
      event("GUI_MAIL_SEND", can_send ? kNotBuilt : "failed");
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
