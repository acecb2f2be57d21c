// Finance mail custody, the periodic side: the recovery walk, the custody
// pass, the custodian polls and the route queries between custodians.
//
// Recovery walk: stage 2 (idle) -> 0 (outbox) -> 1 (relay, custodians
// only) -> 2; a pass starts only after the transaction restore and 100 s
// after the last one ended or failed.
// Route query entry: new -> armed (query_id set) -> sent (awaiting) ->
// answered (query_id empty; known until known_until) -> armed again once
// next_query_at has passed. Nothing here is stored: the map starts empty
// with each node.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "base/encoding.h"
#include "node/core/node.h"
#include "node/core/packet_sender.h"
#include "node/core/text_util.h"
#include "node/services/vedevez_custody.h"

namespace node {
namespace fs = std::filesystem;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using Time = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kPassInterval{100};
constexpr seconds kCustodyPassInterval{5};
constexpr seconds kPollInterval{100};
constexpr milliseconds kBatchBudget{50};
constexpr int kCustodyPassLimit = 8;
constexpr std::size_t kQueriesPerPass = 2;
constexpr seconds kAnswerWindow{30};
constexpr seconds kKnownValidity{300};
constexpr milliseconds kAnswerGap{200};
constexpr std::int64_t kPollDeadlineMillis = 2000;
constexpr std::int64_t kQueryDeadlineMillis = 500;
constexpr std::int64_t kAnswerDeadlineMillis = 250;
constexpr std::size_t kMaxRetryIdLength = 117;
// Far longer than any record write lasts.
constexpr seconds kStaleTempAge{600};

std::string custodian_of(const std::string& key) { return key.substr(0, key.find('\n')); }
std::string recipient_of(const std::string& key) {
  const std::size_t cut = key.find('\n');
  return cut == std::string::npos ? std::string() : key.substr(cut + 1);
}

}  // namespace

std::string VedevezCustody::sender_resend_id(const MailMessage& mail) {
  if (mail.id.size() > kMaxRetryIdLength) return "vedevez-recovery-" + base::sha256_hex(mail.id);
  return "mail-retry-" + mail.id;
}

void VedevezCustody::close_mail_queue_walker() {
  walk_.current = fs::directory_iterator();
  walk_.stage = 2;
}

std::optional<VedevezRouteQuery> VedevezCustody::route_query(std::string_view custodian,
                                                             std::string_view recipient) {
  Lock lock(node_mutex_);
  auto it = vedevez_route_queries_.find(std::string(custodian) + "\n" + std::string(recipient));
  if (it == vedevez_route_queries_.end()) return std::nullopt;
  return it->second;
}

void VedevezCustody::run_vedevez_recovery(Node& node) {
  // The tables live with the node: a new node starts with empty ones.
  {
    Lock lock(node_mutex_);
    bootstrap_request_times_.clear();
    vedevez_route_queries_.clear();
    vedevez_query_answer_times_.clear();
  }
  close_mail_queue_walker();
  const Time start = steady_now();
  next_pass_ = next_custody_pass_ = next_poll_ = start;
  while (node.is_running()) {
    run_recovery_cycle(node, steady_now());
    for (int i = 0; i < 10 && node.is_running(); ++i) {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
}

void VedevezCustody::run_recovery_cycle(Node& node, Time now) {
  try {
    if (node.is_history_restored() && walk_.stage == 2 && now >= next_pass_) {
      walk_.include_relay = node.is_bootstrap_mode();
      walk_.stage = 0;
      open_mail_queue_iterator(walk_, store_);
      node.log_event("VEDEVEZ_RECOVERY_START", "batch_limit=8 budget_ms=50");
      // What failed or stopped record writes left behind.
      if (const std::size_t removed = files().remove_stale_temp_files(kStaleTempAge)) {
        node.log_event("VEDEVEZ_CUSTODY_TEMP_CLEANED", "removed=" + std::to_string(removed));
      }
    }
    if (walk_.stage < 2) {
      (void)run_vedevez_recovery_batch(node);
      if (walk_.stage == 2) {
        next_pass_ = now + kPassInterval;
        node.log_event("VEDEVEZ_RECOVERY_DONE", "next_pass_after_seconds=100");
      }
    }
    if (now >= next_custody_pass_) {
      run_vedevez_custody_pass(node);
      next_custody_pass_ = steady_now() + kCustodyPassInterval;
    }
    if (now >= next_poll_) {
      if (hooks_.send_bootstrap_request) {
        for (const Peer& c : choose_vedevez_custodians(node)) {
          if (!node.is_running()) break;
          ScopedDeadline deadline(kPollDeadlineMillis);
          hooks_.send_bootstrap_request(node, c, "vedevez-custody-poll");
        }
      }
      next_poll_ = now + kPollInterval;
      node.log_event("VEDEVEZ_CUSTODY_POLL", "interval_seconds=100");
    }
  } catch (const std::exception& e) {
    node.log_event("VEDEVEZ_CUSTODY_ERROR", e.what());
    close_mail_queue_walker();
    next_pass_ = now + kPassInterval;
  }
}

int VedevezCustody::run_vedevez_recovery_batch(Node& node) {
  const Time start = steady_now();
  int visited = 0;
  while (visited < kRecoveryBatchLimit) {
    if (visited > 0 && steady_now() >= start + kBatchBudget) break;
    std::optional<fs::path> path = next_queued_mail_file(walk_, store_);
    if (!path) break;
    ++visited;
    try {
      handle_file(node, *path);
    } catch (const std::exception& e) {
      node.log_event("VEDEVEZ_RECOVERY_RETAINED",
                     "file=" + path->string() + " reason=" + e.what());
    }
  }
  const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_now() - start).count();
  node.log_event("VEDEVEZ_RECOVERY_BATCH",
             "visited=" + std::to_string(visited) + " elapsed_ms=" + std::to_string(elapsed) +
                 " active=" + (walk_.stage < 2 ? "1" : "0"));
  return visited;
}

void VedevezCustody::handle_file(Node& node, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const MailMessage mail = parse_mail_json(text);
  if (!is_vedevez_mail_body(mail)) return;
  if (!is_vedevez_mail_id(mail.id) || !is_node_id(mail.from) || !is_node_id(mail.to)) {
    throw std::runtime_error("invalid retained Mail identity");
  }
  Lock lock(node_mutex_);
  if (files_.vedevez_receipt_known(mail)) {
    std::optional<Packet> receipt;
    {
      Lock custody(files_.custody_mutex());
      const fs::path record = files_.custody_record_path("receipts", mail.id);
      if (std::filesystem::exists(record)) receipt = read_custody_file(record);
    }
    if (receipt) settle_vedevez_receipt(node, *receipt);
    return;
  }
  if (path.parent_path().filename() != kMailFolderOutbox) {
    Packet held = make_mail_send_packet_with_id(node, mail, vedevez_delivery_id(mail));
    held.client_node_id = mail.from;
    held.hop_count = 0;
    (void)files_.store_custody_packet("held", mail, held);
    return;
  }
  if (mail.from != node.node_id()) return;
  const std::optional<Packet> own_send = find_outbound_vedevez_send(node, mail);
  const std::optional<Packet> origin = files_.load_custody_record("origins", mail.id);
  const Packet p = own_send  ? *own_send
                   : origin ? *origin
                            : make_mail_send_packet_with_id(node, mail, sender_resend_id(mail));
  if (!own_send && !enqueue(node, p, /*force_weak=*/false)) {
    throw std::runtime_error("Vedevez old outbox recovery failed");
  }
  enqueue_vedevez_custody(node, p, 0);
}

void VedevezCustody::run_vedevez_custody_pass(Node& node) {
  for (const Packet& r : files_.list_custody_records("receipts", kCustodyPassLimit)) {
    Lock lock(node_mutex_);
    settle_vedevez_receipt(node, r);
    send_vedevez_receipts(node, r);
  }
  std::vector<std::string> recipients;
  for (const Packet& h : files_.list_custody_records("held", kCustodyPassLimit)) {
    Lock lock(node_mutex_);
    const MailMessage mail = parse_mail_json(h.payload);
    if (files_.vedevez_receipt_known(mail)) continue;
    if (h.hop_count == 0) enqueue_vedevez_custody(node, h, 1);
    if (std::find(recipients.begin(), recipients.end(), mail.to) != recipients.end()) continue;
    recipients.push_back(mail.to);
    Packet q = make_mail_send_packet_with_id(node, mail, vedevez_delivery_id(mail));
    q.hop_count = 1;
    q.reason = "vedevez-custody/1";
    (void)enqueue(node, q, /*force_weak=*/false);
  }
  send_vedevez_custody_queries(node);
}

bool VedevezCustody::allow_custody_attempt(Node& node, std::string_view custodian,
                                           std::string_view recipient, std::string_view mail_id) {
  (void)node;
  Lock lock(node_mutex_);
  const Time now = steady_now();
  const std::string key = std::string(custodian) + "\n" + std::string(recipient);
  auto it = vedevez_route_queries_.find(key);
  if (it == vedevez_route_queries_.end()) {
    if (vedevez_route_queries_.size() >= kMaxRouteQueries) {
      std::erase_if(vedevez_route_queries_, [now](const auto& entry) {
        return entry.second.known_until <= now && entry.second.next_query_at <= now;
      });
      if (vedevez_route_queries_.size() >= kMaxRouteQueries) return false;
    }
    it = vedevez_route_queries_.emplace(key, VedevezRouteQuery{}).first;
  }
  VedevezRouteQuery& q = it->second;
  if (q.mail_id.empty()) q.mail_id = std::string(mail_id);
  if (q.known && now < q.known_until) return true;
  if ((q.query_id.empty() || q.awaiting) && now >= q.next_query_at) {
    q.query_id = new_packet_id(node.node_id());
    q.known = false;
    q.awaiting = false;
    q.next_query_at = now + kPassInterval;
    q.answer_deadline = now + kAnswerWindow;
  }
  return false;
}

void VedevezCustody::send_vedevez_custody_queries(Node& node) {
  std::vector<Packet> queries;
  {
    Lock lock(node_mutex_);
    const Time now = steady_now();
    std::vector<std::string> custodians;
    for (auto& [key, q] : vedevez_route_queries_) {
      if (queries.size() >= kQueriesPerPass) break;
      if (q.query_id.empty() || q.awaiting) continue;
      const std::string custodian = custodian_of(key);
      if (std::find(custodians.begin(), custodians.end(), custodian) != custodians.end()) continue;
      custodians.push_back(custodian);
      Packet p = control_packet(node, "VEDEVEZ_CUSTODY_QUERY", custodian, 1);
      p.id = q.query_id;
      p.payload = recipient_of(key);
      queries.push_back(std::move(p));
      q.awaiting = true;
      q.answer_deadline = now + kAnswerWindow;
      q.next_query_at = now + kPassInterval;
    }
  }
  for (const Packet& query : queries) {
    ScopedDeadline deadline(kQueryDeadlineMillis);
    if (has_deadline_passed()) continue;
    // The peer-link send asks the crypto hook first, takes the custodian's
    // live link (else the link filed under its id), and forgets and closes
    // a link whose write failed.
    if (node.links().send_packet_on_peer_link(query.to, query, /*weak=*/true)) continue;
    for (const Peer& c : choose_vedevez_custodians(node)) {
      if (c.node_id != query.to) continue;
      (void)node.links().send_packet_to_endpoint(c.host, c.port, node.node_id(), query,
                                                 /*weak=*/true);
      break;
    }
  }
}

bool VedevezCustody::handle_vedevez_custody_query(Node& node, const Packet& p, bool bound_route) {
  if (p.category != PacketCategory::kControl ||
      (p.type != "VEDEVEZ_CUSTODY_QUERY" && p.type != "VEDEVEZ_CUSTODY_KNOWN")) {
    return false;
  }
  if (!node.is_bootstrap_mode() || !is_vedevez_custodian(node, p.from)) return true;
  if (p.type == "VEDEVEZ_CUSTODY_QUERY") {
    if (!is_node_id(p.payload)) return true;
    {
      Lock lock(node_mutex_);
      const Time now = steady_now();
      auto [it, inserted] = vedevez_query_answer_times_.emplace(p.from, Time{});
      if (now < it->second) return true;
      it->second = now + kAnswerGap;
    }
    const bool known = has_known_route(node, p.payload);
    Packet answer = control_packet(node, "VEDEVEZ_CUSTODY_KNOWN", p.from, 1);
    answer.reply_to = p.id;
    answer.client_node_id = p.payload;
    answer.payload = known ? "1" : "0";
    {
      ScopedDeadline deadline(kAnswerDeadlineMillis);
      (void)node.links().send_packet_on_peer_link(p.from, answer, /*weak=*/true);
    }
    node.log_event("VEDEVEZ_ROUTE_ANSWER", "recipient=" + p.payload +
                                               " known=" + (known ? "1" : "0") + " peer=" + p.from);
    return true;
  }
  if (!is_node_id(p.client_node_id) || (p.payload != "0" && p.payload != "1")) return true;
  // An answer changes what this node hands over, so only the custodian's own route counts.
  if (!bound_route) return true;
  Lock lock(node_mutex_);
  const Time now = steady_now();
  auto it = vedevez_route_queries_.find(p.from + "\n" + p.client_node_id);
  if (it == vedevez_route_queries_.end()) return true;
  VedevezRouteQuery& q = it->second;
  if (!q.awaiting || q.query_id != p.reply_to || now >= q.answer_deadline) return true;
  q.query_id.clear();
  q.known = p.payload == "1";
  q.known_until = q.next_query_at = now + (q.known ? kKnownValidity : kPassInterval);
  node.log_event("VEDEVEZ_ROUTE_RESULT", "recipient=" + p.client_node_id + " known=" + p.payload +
                                             " keeper=" + p.from);
  if (q.known) {
    node.transactions().expedite_transaction_for_peer(p.from, unix_now());
    if (!q.mail_id.empty()) {
      if (std::optional<Packet> held = files_.load_custody_record("held", q.mail_id)) {
        enqueue_vedevez_custody(node, *held, 1);
      } else if (std::optional<Packet> origin = files_.load_custody_record("origins", q.mail_id)) {
        enqueue_vedevez_custody(node, *origin, 0);
      }
    }
  }
  return true;
}

}  // namespace node
