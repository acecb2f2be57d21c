// The packet dispatcher. The steps of handle_packet, in order:
//   1 RECV event                 16 seen-packet table
//   2 own packets dropped        17 ttl 0 or less dropped (after 16)
//   3 finance custody            18 classification (mail-handled, ACK set)
//   4 poll deferral              19 duplicates
//   5 direct bootstrap notes     20 early ACK (ACK set, not DATA)
//   6 peer bookkeeping, wakes    21 RELAY   22 CRYPTO (unopened envelope)
//   7 SERVICE_POLL               23-26 CONTROL rows (bootstrap, refresh,
//   8 SERVICE_POLL_RESPONSE            service lookups, artifacts, HELLO)
//   9 ACK                        27 ROUTING rows  28 MAIL rows  29 PACKAGE
//   10-15 crypto control         30 route notes   31 destination
// Steps 3 and 7 to 15 consume their packets before the seen table, so every
// copy is handled and none is acknowledged or forwarded. ACKs and crypto
// control change state in the sender's name and are honoured only when the
// packet came over a route bound to that sender.

#include "node/core/packet_dispatcher.h"

#include <cctype>
#include <exception>
#include <limits>
#include <sstream>
#include <utility>

#include "node/core/text_util.h"

namespace node {

namespace {

constexpr std::string_view kProgramMessagePrefix = "KIV-PROGRAM/1\n";

bool is_type(const Packet& p, std::string_view category, std::string_view type) {
  return p.category == category && p.type == type;
}

bool is_control(const Packet& p, std::string_view type) {
  return is_type(p, PacketCategory::kControl, type);
}

bool is_mail_handled(const Packet& p) {
  return p.category == PacketCategory::kMail &&
         (p.type == "MAIL_SEND" || p.type == "MAIL_CUSTODY" || p.type == "MAIL_RECEIPT" ||
          p.type == "MAIL_STATUS_QUERY");
}

bool is_in_ack_set(const Packet& p) {
  if (p.category == PacketCategory::kData || p.category == PacketCategory::kPackage ||
      p.category == PacketCategory::kControl) {
    return true;
  }
  if (p.category == PacketCategory::kMail) return !is_mail_handled(p);
  if (p.category == PacketCategory::kRouting) return p.type == "PEERS";
  if (p.category == PacketCategory::kRelay) {
    return p.type != "RELAY_DATA" && p.type != "RELAY_UDP_DATA";
  }
  return false;
}

std::string_view path_name(ArrivalPath path) {
  switch (path) {
    case ArrivalPath::link:
      return "link";
    case ArrivalPath::punch:
      return "punch";
    case ArrivalPath::relay:
      return "relay";
    case ArrivalPath::unknown:
      break;
  }
  return "unknown";
}

void clear_poll_entry(ServicePollEntry& entry, SteadyTime now) {
  entry.failure_time = SteadyTime::max();
  entry.unanswered = 0;
  entry.next_due = now + kServicePollDeferral;
}

// The steps after the early ones, with the shared values of one call.
class Dispatch {
 public:
  Dispatch(const DispatcherContext& context, Packet packet, const PacketOrigin& origin)
      : c_(context), h_(context.handlers), p_(std::move(packet)), origin_(origin) {}

  void run();

 private:
  const ControlContext& control() const { return c_.control; }
  const std::string& own_id() const { return c_.control.local_id; }
  bool to_me() const { return p_.to == own_id(); }
  void log(std::string_view kind, std::string_view text) const {
    if (control().log_event) control().log_event(kind, text);
  }
  void wake(std::string_view peer) const {
    if (h_.wake_deliveries_for_peer) h_.wake_deliveries_for_peer(peer);
  }
  void ack() const { send_ack(control(), p_, endpoint_); }
  // The sender answered what this node sent it, from the address the
  // packet came from.
  void answered() const {
    if (h_.note_answered) h_.note_answered(p_.from, endpoint_.host);
  }
  // The sender's costly work (route files, answers): free for a peer in
  // use at its address, else `units` of its address's budget. Asked once a
  // packet: later calls give the first answer.
  bool admits_work(std::size_t units = 1);
  // Packets that do nothing but budgeted work: a greeting, a peer list, a
  // request to answer, an unasked bootstrap answer, a relay request.
  bool is_budgeted_whole() const;

  bool early_steps();  // 1 to 15; true when the packet was consumed
  void peer_bookkeeping();
  bool service_poll();
  void service_poll_response();
  void acknowledgement();
  void crypto_control(const DispatchHandlers::PacketOnly& handler);
  void handle_duplicate();
  bool control_rows();  // 23 to 26; true when the packet was handled
  bool routing_rows();
  bool mail_rows();
  void package_rows();
  void destination();
  void forward();
  void program_delivery();
  void text_delivery();

  const DispatcherContext& c_;
  const DispatchHandlers& h_;
  Packet p_;
  const PacketOrigin& origin_;
  Peer endpoint_;
  std::optional<bool> admitted_;
};

bool Dispatch::admits_work(std::size_t units) {
  if (!admitted_) admitted_ = !h_.admit_peer_work || h_.admit_peer_work(endpoint_, units);
  return *admitted_;
}

bool Dispatch::is_budgeted_whole() const {
  if (p_.category == PacketCategory::kControl) {
    if (p_.type == "HELLO") return true;
    if (p_.hops != 0) return false;
    if (p_.type == "BOOTSTRAP_REQUEST" || p_.type == "REFRESH_REQUEST") return true;
    return p_.type == "BOOTSTRAP_RESPONSE" &&
           !control().tables.has_bootstrap_request(parse_key_value_body(p_.payload, "reply_to"),
                                                   p_.from);
  }
  if (p_.category == PacketCategory::kRouting) return p_.type == "PEERS" && p_.hops == 0;
  return p_.category == PacketCategory::kRelay && p_.type == "RELAY_REQUEST" && to_me();
}

void Dispatch::run() {
  if (early_steps()) return;

  // Work past the budget sends nothing back: a stranger's packet that would
  // do only budgeted work is refused before it is recorded as seen or
  // acknowledged, so a copy sent again is asked about anew. A copy of one
  // admitted goes on to be acknowledged as a duplicate.
  if (p_.ttl > 0 && is_budgeted_whole() && !was_seen(c_.tables, p_.id) && !admits_work()) {
    return;
  }
  // 16. Seen-packet table.
  const bool duplicate = !note_seen(c_.tables, p_.id, control().steady());
  // 17. TTL.
  if (p_.ttl <= 0) return;
  // Counters at their largest value cannot be advanced by a forward or a
  // route note.
  constexpr std::int32_t kMaxCounter = std::numeric_limits<std::int32_t>::max();
  if (p_.hops >= kMaxCounter ||
      (p_.category == PacketCategory::kRelay && p_.hop_count >= kMaxCounter)) {
    log("PACKET_COUNTER_DROP", "id=" + p_.id + " from=" + p_.from +
                                   " hops=" + std::to_string(p_.hops) +
                                   " hop_count=" + std::to_string(p_.hop_count));
    return;
  }
  // 18 and 19. Duplicates.
  if (duplicate) {
    handle_duplicate();
    return;
  }
  // 20. Early ACK.
  if (is_in_ack_set(p_) && p_.category != PacketCategory::kData) ack();

  // 21. RELAY.
  if (p_.category == PacketCategory::kRelay) {
    if (to_me()) {
      if (h_.on_relay_packet) h_.on_relay_packet(p_);
      log("RELAY_" + p_.type, "from=" + p_.from);
    } else if (p_.type == "RELAY_DATA" || p_.type == "RELAY_UDP_DATA") {
      log("RELAY_DATA_REJECT", "multi_hop_not_implemented relay_id=" + p_.relay_id);
    } else {
      forward();
    }
    return;
  }
  // 22. CRYPTO: an envelope that was not opened.
  if (p_.category == PacketCategory::kCrypto) {
    if (to_me()) {
      log("CRYPTO_DECRYPT_FAIL", "from=" + p_.from + " id=" + p_.id);
    } else {
      forward();
    }
    return;
  }
  if (p_.category == PacketCategory::kControl && control_rows()) return;
  if (p_.category == PacketCategory::kRouting && routing_rows()) return;
  if (p_.category == PacketCategory::kMail && mail_rows()) return;
  if (p_.category == PacketCategory::kPackage) package_rows();

  // 30. Route notes. Greeting a stranger is work of its source's budget.
  if (p_.hops == 0 && h_.add_peer_candidate && admits_work()) h_.add_peer_candidate(endpoint_);
  if (h_.note_resolved_route) h_.note_resolved_route(p_.from, endpoint_, p_.hops + 1);
  // 31. Destination.
  destination();
}

bool Dispatch::early_steps() {
  // An id beyond the id rule is refused before it reaches a log or a table.
  if (p_.id.size() > kMaxPacketIdLength) {
    log("PACKET_ID_REJECT", "length=" + std::to_string(p_.id.size()) +
                                (is_node_id(p_.from) ? " from=" + p_.from : std::string()));
    return true;
  }
  // 1. Receive event, straight to the activity log.
  if (control().write_log) {
    control().write_log(
        "RECV", p_.id + " from=" + p_.from + " category=" + p_.category + " type=" + p_.type);
  }
  // 2. Own packets.
  if (p_.from == own_id()) return true;

  // 3. Finance custody.
  endpoint_ = Peer{p_.from, p_.remote_host, p_.listen_port};
  if (h_.intercept_vedevez_packet) {
    try {
      if (h_.intercept_vedevez_packet(p_, endpoint_, is_route_of(c_, origin_, p_.from)))
        return true;
    } catch (const std::exception& e) {
      log("VEDEVEZ_CUSTODY_REJECT", e.what());
      if (!is_control(p_, "BOOTSTRAP_REQUEST")) return true;
    }
  }
  // 4. Poll deferral.
  if (p_.category == PacketCategory::kData || p_.category == PacketCategory::kMail) {
    defer_contact_probes(c_.polls, p_.from, control().steady());
  }
  // 5. Direct bootstrap notes.
  if (p_.category == PacketCategory::kControl && to_me()) {
    // A stranger's direct request past its budget is dropped here whole.
    const bool direct_request = p_.type == "BOOTSTRAP_REQUEST" && p_.hops == 0;
    if (direct_request && !p_.from.empty() && !admits_work()) return true;
    if (p_.type == "BOOTSTRAP_REQUEST" && h_.record_peer_capabilities) {
      h_.record_peer_capabilities(p_.from, p_.payload, control().steady());
    }
    if (p_.type == "BOOTSTRAP_RESPONSE" && h_.record_peer_capabilities) {
      h_.record_peer_capabilities(p_.from, parse_key_value_body(p_.payload, "capabilities"),
                                  control().steady());
    }
    if (p_.type == "BOOTSTRAP_REQUEST" && p_.hops > 0 && h_.has_relay_edge_to &&
        h_.has_relay_edge_to(p_.from) && control().queue_contact_packet) {
      const std::string capabilities =
          control().node_capabilities_text ? control().node_capabilities_text() : std::string();
      Packet answer =
          make_control_packet(control(), PacketCategory::kControl, "BOOTSTRAP_RESPONSE", p_.from, 2,
                              "reply_to=" + p_.id + "\ncapabilities=" + capabilities + "\n");
      answer.listen_port = 0;
      control().queue_contact_packet(answer, /*weak=*/true);
    }
  }
  // 6. Peer bookkeeping.
  peer_bookkeeping();
  // 7 and 8. Service polls.
  if (p_.category == PacketCategory::kControl && to_me()) {
    if (p_.type == "SERVICE_POLL") return service_poll();
    if (p_.type == "SERVICE_POLL_RESPONSE") {
      service_poll_response();
      return true;
    }
  }
  // 9. ACK.
  if (is_control(p_, "ACK")) {
    acknowledgement();
    return true;
  }
  // 10 to 15. Crypto control, in this order.
  if (p_.category == PacketCategory::kControl) {
    const std::pair<std::string_view, const DispatchHandlers::PacketOnly*> crypto_rows[] = {
        {"ACK_RECOVERY_REQUIRED", &h_.handle_ack_recovery_required},
        {"CRYPTO_REKEY", &h_.handle_crypto_rekey},
        {"CRYPTO_OFFER", &h_.handle_crypto_offer},
        {"CRYPTO_ACCEPT", &h_.handle_crypto_accept},
        {"CRYPTO_BLOCK", &h_.handle_crypto_block},
        {"CRYPTO_BLOCK_ACK", &h_.handle_crypto_block_ack},
    };
    for (const auto& [type, handler] : crypto_rows) {
      if (p_.type == type) {
        // The crypto state is one lock and one file: a stranger's change
        // to it is work of its source's budget.
        if (admits_work(kCryptoControlUnits)) crypto_control(*handler);
        return true;
      }
    }
  }
  return false;
}

void Dispatch::peer_bookkeeping() {
  endpoint_.port =
      p_.listen_port != 0 ? p_.listen_port : static_cast<std::uint16_t>(p_.remote_port);
  if (p_.hops != 0 || p_.from.empty() || p_.remote_host.empty() || endpoint_.port == 0) return;
  if (h_.note_runtime_peer) {
    h_.note_runtime_peer(p_.from, p_.remote_host, static_cast<std::uint16_t>(endpoint_.port));
  }
  if (h_.refresh_peer_entry) h_.refresh_peer_entry(endpoint_);
  bool due = false;
  {
    platform::MutexLock lock(c_.tables.wake_mutex);
    due = c_.tables.last_wake.pass(p_.from, control().steady());
  }
  if (due) wake(p_.from);
}

bool Dispatch::service_poll() {
  const std::string service = parse_key_value_body(p_.payload, "service");
  const std::string marker = parse_key_value_body(p_.payload, "last_processed");
  if (!is_capability_name(service)) return true;
  if (!marker.empty() && !(h_.is_bus_identifier && h_.is_bus_identifier(marker, 128))) {
    return true;
  }
  const std::int64_t now = control().now();
  const bool bus_open = h_.is_program_bus_open && h_.is_program_bus_open();
  if (bus_open && h_.set_program_runtime) {
    (void)h_.set_program_runtime("service-client-marker:" + p_.from + ":" + service, marker, now);
  }
  if (service == kChessArbiterCapability && h_.is_chess_arbiter_enabled &&
      h_.is_chess_arbiter_enabled() && bus_open && h_.enqueue_program_request) {
    ProgramRequest request;
    request.message_id = "poll-" + p_.id;
    request.program_id = "org.kivnodes.chess";
    request.command = "chess";
    request.kind = "request";
    request.payload = "VOZUZARU-SERVICE-POLL/1|" + p_.from + "|" + marker;
    if (h_.enqueue_program_request(request, p_.from, now) && h_.wake_chess_arbiter) {
      h_.wake_chess_arbiter();
    }
  }
  if (control().queue_contact_packet) {
    bool available = false;
    if (h_.node_capabilities) {
      for (const std::string& word : h_.node_capabilities())
        available = available || word == service;
    }
    Packet answer = make_control_packet(control(), PacketCategory::kControl,
                                        "SERVICE_POLL_RESPONSE", p_.from, 2,
                                        "reply_to=" + p_.id + "\nservice=" + service +
                                            "\navailable=" + (available ? "1" : "0") + "\n");
    control().queue_contact_packet(answer, /*weak=*/true);
  }
  wake(p_.from);
  log("SERVICE_POLL_RX", "peer=" + p_.from + " service=" + service + " marker=" + marker);
  return true;
}

void Dispatch::service_poll_response() {
  if (!confirm_service_poll(c_.polls, p_.from, parse_key_value_body(p_.payload, "service"),
                            parse_key_value_body(p_.payload, "reply_to"), control().steady())) {
    return;
  }
  answered();
  wake(p_.from);
  log("SERVICE_POLL_CONFIRMED",
      "peer=" + p_.from + " available=" + parse_key_value_body(p_.payload, "available"));
}

void Dispatch::acknowledgement() {
  const std::string& acked = p_.payload;
  if (!is_route_of(c_, origin_, p_.from)) {
    log("ACK_ROUTE_REJECT", "packet_id=" + acked + " from=" + p_.from + " route=" +
                                std::string(path_name(origin_.path)) + " bound=" + origin_.peer_id);
    return;
  }
  // 9.1 An older peer answers a service poll with a plain ACK.
  if (to_me() && settle_legacy_service_poll(c_.polls, p_.from, acked, control().steady())) {
    log("SERVICE_POLL_LEGACY_ACK", "peer=" + p_.from);
    answered();
    wake(p_.from);
    return;
  }
  std::string greeted;
  bool own_mail_delivered = false;
  {
    platform::MutexLock lock(control().pending.mutex);
    auto& table = control().pending;
    if (auto hello = table.outstanding_hellos.find(acked);
        hello != table.outstanding_hellos.end()) {
      greeted = hello->second;
      table.outstanding_hellos.erase(hello);
    }
    auto entry = table.pending.find(acked);
    if (entry == table.pending.end()) return;
    if (!to_me() || p_.from != entry->second.packet.to) {
      log("ACK_NONFINAL", "packet_id=" + acked + " from=" + p_.from);
      return;
    }
    defer_service_poll(c_.polls, p_.from, control().steady());
    const Packet& sent = entry->second.packet;
    if (is_type(sent, PacketCategory::kMail, "MAIL_SEND") && h_.mail_addressing) {
      if (std::optional<MailAddressing> mail = h_.mail_addressing(sent);
          mail && !mail->mail_id.empty()) {
        if (p_.from != mail->mail_to) {
          log("MAIL_CUSTODY_ACK", "mail_id=" + mail->mail_id + " packet_id=" + acked +
                                      " custodian=" + p_.from + " final=" + mail->mail_to);
          return;
        }
        if (h_.forget_mail_retry) h_.forget_mail_retry(mail->mail_id);
        log("MAIL_ACK_RECV", "mail_id=" + mail->mail_id + " packet_id=" + acked +
                                 " from=" + p_.from + " to=" + own_id());
        if (h_.move_outbox_mail_to_sent && h_.move_outbox_mail_to_sent(mail->mail_id)) {
          own_mail_delivered = true;
          log("MAIL_SENT", mail->mail_id);
        } else if (h_.mark_mail_delivered && h_.mark_mail_delivered(mail->mail_id)) {
          log("MAIL_RELAY_DELIVERED", mail->mail_id);
        }
      }
    }
    if (h_.remove_transaction) h_.remove_transaction(acked);
    // The peer is marked greeted before its HELLO leaves the table, so
    // whoever sees the HELLO settled sees the mark (the hello lock is a
    // leaf).
    if (!greeted.empty()) control().tables.add_greeted(greeted);
    (void)table.erase_locked(acked);
    log("ACK_RECV", acked);
  }
  answered();
  // This node's own mail reached its recipient here: a peer in use.
  if (own_mail_delivered && h_.note_in_use) h_.note_in_use(p_.from, endpoint_.host);
  wake(p_.from);
}

void Dispatch::crypto_control(const DispatchHandlers::PacketOnly& handler) {
  if (!is_route_of(c_, origin_, p_.from)) {
    log("CRYPTO_CONTROL_ROUTE_REJECT", "type=" + p_.type + " from=" + p_.from +
                                           " route=" + std::string(path_name(origin_.path)) +
                                           " bound=" + origin_.peer_id);
    return;
  }
  if (p_.type == "CRYPTO_BLOCK" || p_.type == "CRYPTO_BLOCK_ACK") {
    // A duration that is not a decimal number ends the packet silently.
    std::string seconds;
    std::istringstream lines(p_.payload);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("seconds:", 0) == 0) {
        seconds = line.substr(8);
        break;
      }
    }
    while (!seconds.empty() && std::isspace(static_cast<unsigned char>(seconds.back()))) {
      seconds.pop_back();
    }
    for (char ch : seconds) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return;
    }
  }
  if (handler) handler(p_);
}

void Dispatch::handle_duplicate() {
  // A program message is acknowledged only once stored, so a copy goes to
  // the store again (a known message id is stored once): acknowledging it
  // here would lose a message whose first copy could not be stored.
  if (to_me() && p_.type == "CHAT" && p_.payload.rfind(kProgramMessagePrefix, 0) == 0) {
    program_delivery();
    return;
  }
  if (is_mail_handled(p_)) {
    if (p_.type == "MAIL_CUSTODY") {
      if (h_.handle_mail_relay_hold) h_.handle_mail_relay_hold(p_, endpoint_);
    } else if (p_.type == "MAIL_SEND") {
      if (h_.handle_mail_receive) h_.handle_mail_receive(p_, endpoint_);
    } else if (p_.type == "MAIL_RECEIPT") {
      if (h_.handle_mail_receipt && h_.handle_mail_receipt(p_)) ack();
    } else if (h_.handle_mail_status_query && h_.handle_mail_status_query(p_)) {
      ack();
    }
    return;
  }
  if (is_in_ack_set(p_)) ack();
}

bool Dispatch::control_rows() {
  const std::string& type = p_.type;
  // 23. BOOTSTRAP_REQUEST.
  if (type == "BOOTSTRAP_REQUEST") {
    if (p_.hops != 0 || !admits_work()) return true;
    if (h_.add_soft_peer) h_.add_soft_peer(endpoint_, p_.from);
    note_peer_capabilities(c_, endpoint_, p_.payload);
    send_bootstrap_response(control(), endpoint_, p_.id);
    if (h_.schedule_relay_mail) h_.schedule_relay_mail(p_.from, true);
    wake(p_.from);
    return true;
  }
  // 24. BOOTSTRAP_RESPONSE.
  if (type == "BOOTSTRAP_RESPONSE") {
    if (p_.hops != 0) return true;
    const std::string reply_to = parse_key_value_body(p_.payload, "reply_to");
    std::optional<PendingBootstrapRequest> request =
        control().tables.take_bootstrap_request(reply_to, p_.from);
    // An answer to a request of ours is merged whoever sent it; a stranger's
    // unasked list costs its source's budget.
    if (request) answered();
    if (h_.handle_peers && (request || admits_work())) h_.handle_peers(p_.payload, p_.from);
    if (request) {
      const std::string capabilities = parse_key_value_body(p_.payload, "capabilities");
      const std::string listed = "," + capabilities + ",";
      const bool is_bootstrap = listed.find(",bootstrap,") != std::string::npos;
      if (h_.is_program_bus_open && h_.is_program_bus_open() &&
          listed.find(",chess-arbiter/v1,") != std::string::npos && h_.record_program_service) {
        h_.record_program_service(kChessArbiterCapability, request->peer.node_id,
                                  request->peer.host, request->peer.port, control().now());
      }
      note_bootstrap_role(c_, request->peer, is_bootstrap);
      if (h_.promote_soft_peer) h_.promote_soft_peer(request->peer, request->note, is_bootstrap);
      send_peer_list(control(), endpoint_);
    }
    return true;
  }
  // 25. Other control rows.
  if (type == "REFRESH_REQUEST") {
    if (p_.hops != 0 || !admits_work()) return true;
    note_peer_capabilities(c_, endpoint_, parse_key_value_body(p_.payload, "capabilities"));
    send_refresh_response(control(), endpoint_, p_.id);
    log("REFRESH_RESPONSE", "peer=" + p_.from);
    return true;
  }
  if (type == "REFRESH_RESPONSE") {
    if (p_.hops == 0) log("REFRESH_CONFIRMED", "peer=" + p_.from);
    return true;
  }
  if (type == "SERVICE_LOOKUP_REQUEST") {
    if (p_.hops == 0 && h_.handle_service_lookup_request) {
      h_.handle_service_lookup_request(p_, endpoint_);
    }
    return true;
  }
  if (type == "SERVICE_LOOKUP_RESPONSE") {
    if (p_.hops == 0 && h_.handle_service_lookup_response) {
      h_.handle_service_lookup_response(p_, endpoint_);
    }
    return true;
  }
  if (type == "ARTIFACT_INTEREST") {
    if (h_.serve_artifact_request) h_.serve_artifact_request(endpoint_, p_.payload);
    return true;
  }
  // 26. HELLO. Greeting a stranger back and sending it a peer list is work
  // of its source's budget.
  if (type == "HELLO") {
    if (!admits_work()) return true;
    if (h_.add_peer_candidate) h_.add_peer_candidate(endpoint_);
    const Artifact artifact = parse_artifact_line(p_.payload);
    // The hash names a museum file: only a plain file name may reach it.
    if (!artifact.hash.empty() && !is_plain_file_name(artifact.hash)) {
      log("HELLO_ARTIFACT_REJECT", "from=" + p_.from);
    } else if (!artifact.hash.empty() && control().is_bootstrap_mode &&
               control().is_bootstrap_mode() && h_.museum_has_artifact &&
               !h_.museum_has_artifact(artifact) && h_.send_artifact_interest) {
      h_.send_artifact_interest(endpoint_, artifact);
    }
    if (std::optional<std::string> role = parse_hello_role(p_.payload)) {
      log("HELLO_ROLE", p_.from + " " + *role);
      note_bootstrap_role(c_, endpoint_, *role == "bootstrap");
    }
    send_peer_list(control(), endpoint_);
    return true;
  }
  return false;
}

bool Dispatch::routing_rows() {
  const std::string& type = p_.type;
  if (type == "PEERS") {
    if (p_.hops == 0 && h_.handle_peers && admits_work()) h_.handle_peers(p_.payload, p_.from);
    return true;
  }
  const std::pair<std::string_view, const DispatchHandlers::PacketFromPeer*> rows[] = {
      {"LOOKUP_REQUEST", &h_.handle_lookup},
      {"LOOKUP_RESPONSE", &h_.handle_lookup_response},
      {"RESOLVE_REQUEST", &h_.handle_resolve},
      {"RESOLVE_RESPONSE", &h_.handle_resolve_response},
      {"PUNCH_REQUEST", &h_.handle_punch_request},
      {"PUNCH_READY", &h_.handle_punch_ready},
      {"AUTO_RELAY_OPEN", &h_.handle_auto_relay},
      {"AUTO_RELAY_OPEN_OK", &h_.handle_auto_relay},
      {"AUTO_RELAY_DATA", &h_.handle_auto_relay},
      {"AUTO_RELAY_CLOSE", &h_.handle_auto_relay},
  };
  for (const auto& [name, handler] : rows) {
    if (type != name) continue;
    if (p_.hops == 0 && *handler) (*handler)(p_, endpoint_);
    return true;
  }
  return false;
}

bool Dispatch::mail_rows() {
  const std::string& type = p_.type;
  if (type == "MAIL_SEND") {
    if (h_.handle_mail_receive) h_.handle_mail_receive(p_, endpoint_);
    return true;
  }
  if (type == "MAIL_CUSTODY") {
    if (h_.handle_mail_relay_hold) h_.handle_mail_relay_hold(p_, endpoint_);
    return true;
  }
  if (type == "MAIL_RECEIPT") {
    if (h_.handle_mail_receipt && h_.handle_mail_receipt(p_)) {
      ack();
    } else {
      log("MAIL_RECEIPT_REJECT", "from=" + p_.from);
    }
    return true;
  }
  if (type == "MAIL_STATUS_QUERY") {
    if (h_.handle_mail_status_query && h_.handle_mail_status_query(p_)) ack();
    return true;
  }
  return false;
}

void Dispatch::package_rows() {
  if (p_.type == "PACKAGE_FETCH_REQUEST") {
    if (h_.serve_artifact_request) h_.serve_artifact_request(endpoint_, p_.payload);
  } else if (p_.type == "PACKAGE_FETCH_RESPONSE") {
    if (h_.handle_package_fetch_response) h_.handle_package_fetch_response(p_);
  }
}

void Dispatch::destination() {
  if (!to_me()) {
    forward();
    return;
  }
  if (p_.type == "CHAT" && p_.payload.rfind(kProgramMessagePrefix, 0) == 0) {
    program_delivery();
  } else {
    text_delivery();
  }
}

void Dispatch::forward() {
  Packet copy = p_;
  copy.ttl = p_.ttl - 1;
  copy.hops = p_.hops + 1;
  if (copy.category == PacketCategory::kRelay) copy.hop_count = p_.hop_count + 1;
  if (h_.forward_data_packet) (void)h_.forward_data_packet(copy, endpoint_);
}

void Dispatch::program_delivery() {
  ProgramMessageSummary message;
  if (h_.parse_program_message) {
    message = h_.parse_program_message(p_.payload);
  } else {
    message.error = "program messages not supported";
  }
  if (!message.ok) {
    log("PROGRAM_RX_REJECT", "from=" + p_.from + " " + message.error);
    return;
  }
  const std::string names =
      "command=" + message.command + " from=" + p_.from + " message=" + message.message_id;
  if (!(h_.is_program_bus_open && h_.is_program_bus_open()) || !h_.enqueue_program_message) {
    log("PROGRAM_RX_UNAVAILABLE", names);
    return;
  }
  std::string error;
  if (!h_.enqueue_program_message(p_.payload, p_.from, control().now(), &error)) {
    log("PROGRAM_RX_FAIL", names + " " + error);
    return;
  }
  log("PROGRAM_RX", "command=" + message.command + " kind=" + message.kind + " from=" + p_.from +
                        " message=" + message.message_id);
  if (message.command == "chess" && message.kind == "request" && h_.wake_chess_arbiter) {
    h_.wake_chess_arbiter();
  }
  ack();
}

void Dispatch::text_delivery() {
  const std::string text = repair_text_encoding(p_.payload);
  if (control().print_line) control().print_line("[MESSAGE] from " + p_.from + ": " + text);
  log("MESSAGE", "from " + p_.from + " " + text);
  log("DELIVER", p_.id + " from " + p_.from);
  ack();
}

}  // namespace

bool was_seen(DispatcherTables& tables, std::string_view id) {
  platform::MutexLock lock(tables.seen_mutex);
  return tables.seen.contains(id);
}

bool admit_stranger_work(DispatcherTables& tables, const Peer& endpoint, Standing standing,
                         std::size_t units, SteadyTime now) {
  return standing == Standing::in_use || tables.strangers.admit(endpoint.host, now, units);
}

bool note_seen(DispatcherTables& tables, const std::string& id, SteadyTime now) {
  platform::MutexLock lock(tables.seen_mutex);
  return tables.seen.note(id, now);
}

std::string service_poll_key(std::string_view peer_id, std::string_view capability) {
  std::string key(peer_id);
  key += '\n';
  key += capability;
  return key;
}

void defer_contact_probes(ServicePollTable& table, std::string_view peer_id, SteadyTime now) {
  platform::MutexLock lock(table.mutex);
  for (auto& [key, entry] : table.entries) {
    if (entry.peer_id == peer_id) clear_poll_entry(entry, now);
  }
}

void defer_service_poll(ServicePollTable& table, std::string_view peer_id, SteadyTime now) {
  platform::MutexLock lock(table.mutex);
  auto it = table.entries.find(service_poll_key(peer_id, kServicePollTransportCapability));
  if (it != table.entries.end()) clear_poll_entry(it->second, now);
}

bool settle_legacy_service_poll(ServicePollTable& table, std::string_view peer_id,
                                std::string_view acked_id, SteadyTime now) {
  platform::MutexLock lock(table.mutex);
  for (auto& [key, entry] : table.entries) {
    if (entry.peer_id != peer_id || entry.outstanding_packet_id.empty() ||
        entry.outstanding_packet_id != acked_id) {
      continue;
    }
    entry.outstanding_packet_id.clear();
    clear_poll_entry(entry, now);
    return true;
  }
  return false;
}

bool confirm_service_poll(ServicePollTable& table, std::string_view peer_id,
                          std::string_view service, std::string_view reply_to, SteadyTime now) {
  platform::MutexLock lock(table.mutex);
  auto it = table.entries.find(service_poll_key(peer_id, service));
  if (it == table.entries.end() || reply_to.empty() ||
      it->second.outstanding_packet_id != reply_to) {
    return false;
  }
  it->second.outstanding_packet_id.clear();
  clear_poll_entry(it->second, now);
  return true;
}

bool is_capability_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char ch : text) {
    const bool ascii_alnum =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!ascii_alnum && ch != '-' && ch != '.' && ch != '/' && ch != ':' && ch != '_') {
      return false;
    }
  }
  return true;
}

bool is_plain_file_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of("/\\:") == std::string_view::npos;
}

bool is_route_of(const DispatcherContext& context, const PacketOrigin& origin,
                 std::string_view peer_id) {
  if (peer_id.empty() || origin.path == ArrivalPath::unknown || origin.peer_id != peer_id) {
    return false;
  }
  if (origin.path != ArrivalPath::link || origin.dialed) return true;
  // A link filed under the peer's id must also be the live link the node
  // keeps for that peer: a second link claiming the id does not count.
  if (context.handlers.peer_link_of) {
    if (std::optional<LinkSocketId> live = context.handlers.peer_link_of(peer_id)) {
      return *live == origin.link;
    }
  }
  return true;
}

void handle_packet(const DispatcherContext& context, Packet packet, const PacketOrigin& origin) {
  Dispatch(context, std::move(packet), origin).run();
}

void note_bootstrap_role(const DispatcherContext& context, const Peer& endpoint,
                         bool is_bootstrap) {
  if (!is_valid_peer_endpoint(endpoint) || endpoint.node_id == context.control.local_id) return;
  platform::MutexLock lock(context.tables.bootstrap_mutex);
  if (is_bootstrap) {
    context.tables.bootstrap_peers[endpoint.node_id] =
        BootstrapPeerEntry{endpoint, context.control.now()};
  } else {
    context.tables.bootstrap_peers.erase(endpoint.node_id);
  }
}

void note_peer_capabilities(const DispatcherContext& context, const Peer& endpoint,
                            std::string_view list) {
  if (!is_valid_peer_endpoint(endpoint)) return;
  if (context.handlers.record_peer_capabilities) {
    context.handlers.record_peer_capabilities(endpoint.node_id, list, context.control.steady());
  }
  if (!context.control.is_bootstrap_mode || !context.control.is_bootstrap_mode()) return;
  const std::int64_t now = context.control.now();
  platform::MutexLock lock(context.tables.service_mutex);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view word = list.substr(start, end - start);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) {
      word.remove_prefix(1);
    }
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) {
      word.remove_suffix(1);
    }
    if (is_capability_name(word) && word != "bootstrap") {
      context.tables.services[std::string(word)][endpoint.node_id] =
          ServiceProviderEntry{endpoint, now};
    }
    start = end + 1;
  }
}

Artifact parse_artifact_line(std::string_view payload) {
  const std::string first(payload.substr(0, payload.find('\n')));
  std::istringstream fields(first);
  Artifact artifact;
  std::string size;
  std::string timestamp;
  fields >> artifact.hash >> artifact.name >> size >> artifact.platform >> artifact.arch >>
      timestamp >> artifact.source;
  artifact.size = parse_header_u64(size);
  artifact.timestamp = static_cast<std::int64_t>(parse_header_u64(timestamp));
  return artifact;
}

}  // namespace node
