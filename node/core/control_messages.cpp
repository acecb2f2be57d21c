// Handshake and control message senders.

#include "node/core/control_messages.h"

#include <thread>
#include <utility>

#include "node/core/packet_sender.h"
#include "node/core/text_util.h"

namespace node {

namespace {

bool has_usable_endpoint(const Peer& endpoint) {
  return !endpoint.host.empty() && endpoint.port >= 1 && endpoint.port <= 65535;
}

std::string role_word(const ControlContext& context) {
  RoleRecord snapshot;
  {
    platform::MutexLock lock(context.tables.role_mutex);
    snapshot = context.tables.role;
  }
  if (snapshot.bootstrap_at_build) {
    platform::MutexLock lock(context.tables.role_mutex);
    context.tables.role.role = NodeRole::bootstrap;
    return "bootstrap";
  }
  if (snapshot.second_switch && !snapshot.third_switch) {
    platform::MutexLock lock(context.tables.role_mutex);
    context.tables.role.role = NodeRole::master;
    context.tables.role.master_id.clear();
    return "master";
  }
  // The master choice reads route files: no lock held across it.
  const std::string master =
      context.choose_master_node ? context.choose_master_node(snapshot) : std::string();
  {
    platform::MutexLock lock(context.tables.role_mutex);
    context.tables.role.role = NodeRole::slave;
    context.tables.role.master_id = master;
  }
  return master.empty() ? std::string("slave") : "slave+" + master;
}

}  // namespace

bool ControlTables::is_greeted(std::string_view peer_id) {
  platform::MutexLock lock(hello_mutex);
  return greeted.find(peer_id) != greeted.end();
}

void ControlTables::add_greeted(std::string_view peer_id) {
  platform::MutexLock lock(hello_mutex);
  if (!greeted.insert(std::string(peer_id)).second) return;
  greeted_order.emplace_back(peer_id);
  while (greeted.size() > kMaxGreetedPeers) {
    greeted.erase(greeted_order.front());
    greeted_order.pop_front();
  }
}

bool ControlTables::take_hello_turn(std::string_view peer_id,
                                    std::chrono::steady_clock::time_point now) {
  platform::MutexLock lock(hello_mutex);
  if (greeted.count(peer_id) != 0) return false;
  while (!hello_order.empty() && hello_order.front().first <= now &&
         now - hello_order.front().first >= kHelloInterval) {
    auto it = hello_times.find(hello_order.front().second);
    if (it != hello_times.end() && it->second == hello_order.front().first) hello_times.erase(it);
    hello_order.pop_front();
  }
  auto it = hello_times.find(peer_id);
  if (it != hello_times.end() && (it->second > now || now - it->second < kHelloInterval)) {
    return false;
  }
  hello_times[std::string(peer_id)] = now;
  hello_order.emplace_back(now, peer_id);
  return true;
}

std::optional<PendingBootstrapRequest> ControlTables::take_bootstrap_request(
    std::string_view request_id, std::string_view peer_id) {
  platform::MutexLock lock(bootstrap_mutex);
  auto it = bootstrap_requests.find(request_id);
  if (it == bootstrap_requests.end() || it->second.peer.node_id != peer_id) return std::nullopt;
  PendingBootstrapRequest taken = std::move(it->second);
  bootstrap_requests.erase(it);
  return taken;
}

bool ControlTables::has_bootstrap_request(std::string_view request_id, std::string_view peer_id) {
  platform::MutexLock lock(bootstrap_mutex);
  auto it = bootstrap_requests.find(request_id);
  return it != bootstrap_requests.end() && it->second.peer.node_id == peer_id;
}

void ControlTables::add_contact_request(const std::string& request_id, const Peer& peer,
                                        std::int64_t now, std::int64_t keep_seconds) {
  platform::MutexLock lock(bootstrap_mutex);
  while (!contact_requests.empty() && now - contact_requests.front().first > keep_seconds) {
    auto it = bootstrap_requests.find(contact_requests.front().second);
    if (it != bootstrap_requests.end() && it->second.note == "contact") bootstrap_requests.erase(it);
    contact_requests.pop_front();
  }
  bootstrap_requests[request_id] = PendingBootstrapRequest{peer, "contact", now};
  contact_requests.emplace_back(now, request_id);
}

void ControlTables::clear() {
  {
    platform::MutexLock lock(hello_mutex);
    hello_times.clear();
    hello_order.clear();
    greeted.clear();
    greeted_order.clear();
  }
  platform::MutexLock lock(bootstrap_mutex);
  bootstrap_requests.clear();
  contact_requests.clear();
}

std::int64_t ControlContext::now() const { return unix_now ? unix_now() : system_unix_seconds(); }

std::chrono::steady_clock::time_point ControlContext::steady() const {
  return steady_now ? steady_now() : std::chrono::steady_clock::now();
}

Packet make_control_packet(const ControlContext& context, std::string_view category,
                           std::string_view type, std::string_view to, std::int32_t ttl,
                           std::string payload) {
  Packet packet = init_packet();
  packet.version = kPacketVersion;
  packet.id = new_packet_id(context.local_id);
  packet.from = context.local_id;
  packet.to = std::string(to);
  packet.category = std::string(category);
  packet.type = std::string(type);
  packet.timestamp = context.now();
  packet.ttl = ttl;
  packet.hops = 0;
  packet.listen_port = context.own_port();
  packet.payload = std::move(payload);
  packet.payload_size = static_cast<std::int32_t>(packet.payload.size());
  return packet;
}

std::string format_artifact_line(const Artifact& a) {
  return a.hash + " " + a.name + " " + std::to_string(a.size) + " " + a.platform + " " + a.arch +
         " " + std::to_string(a.timestamp) + " " + a.source;
}

std::optional<std::string> parse_hello_role(std::string_view payload) {
  std::size_t start = 0;
  while (start <= payload.size()) {
    std::size_t end = payload.find('\n', start);
    if (end == std::string_view::npos) end = payload.size();
    const std::string_view line = payload.substr(start, end - start);
    if (line.size() >= kRolePrefix.size() && line.substr(0, kRolePrefix.size()) == kRolePrefix) {
      return std::string(line.substr(kRolePrefix.size()));
    }
    start = end + 1;
  }
  return std::nullopt;
}

void send_hello(const ControlContext& context, const Peer& endpoint) {
  if (!has_usable_endpoint(endpoint)) return;
  if (!context.tables.take_hello_turn(endpoint.node_id, context.steady())) return;
  std::optional<Artifact> artifact;
  if (context.describe_self_artifact) artifact = context.describe_self_artifact();
  if (!artifact) return;
  const std::string payload =
      format_artifact_line(*artifact) + "\n" + std::string(kRolePrefix) + role_word(context);
  Packet hello =
      make_control_packet(context, PacketCategory::kControl, "HELLO", endpoint.node_id, 2, payload);
  if (context.log_event) {
    context.log_event("HELLO", endpoint.node_id + " artifact=" + artifact->hash);
  }
  if (context.print_line) context.print_line("[HELLO] " + endpoint.node_id);
  // A greeting of an id not in use there, answered or not, holds a place
  // of the greeted address's share.
  const bool in_use = !context.is_in_use_at || context.is_in_use_at(endpoint);
  for (const std::string& given_way :
       context.pending.add_hello(hello, endpoint.node_id, context.now(),
                                 in_use ? std::nullopt : std::optional(endpoint.host))) {
    if (context.log_event) context.log_event("DROP", given_way);
  }
  // A greeting goes out once (the resend loop tries again only 10 s later):
  // a writer busy on the link with an ACK or a peer list only delays it.
  // Where the peer directory has no endpoint of the peer (a full soft-peer
  // file took no beacon), the endpoint greeted is where it goes.
  (void)send_waiting_out_a_busy_writer(
      [&] {
        if (context.send_packet_to_peer &&
            context.send_packet_to_peer(endpoint.node_id, hello, /*weak=*/true)) {
          return true;
        }
        if (was_send_skipped() || !context.send_packet_to_endpoint ||
            (context.has_peer_endpoint && context.has_peer_endpoint(endpoint.node_id))) {
          return false;
        }
        return context.send_packet_to_endpoint(endpoint.host, endpoint.port, context.local_id,
                                               hello, /*weak=*/true);
      },
      context.sleep, kGreetingBusyWriterRetries);
}

void send_ack(const ControlContext& context, const Packet& packet, const Peer&) {
  Packet ack =
      make_control_packet(context, PacketCategory::kControl, "ACK", packet.from, 3, packet.id);
  if (context.write_log) context.write_log("ACK_SEND", packet.id + " -> " + packet.from);
  const bool control_weak =
      packet.category == PacketCategory::kControl &&
      (packet.type == "BOOTSTRAP_REQUEST" || packet.type == "BOOTSTRAP_RESPONSE" ||
       packet.type == "HELLO" || packet.type == "ACK");
  const bool weak =
      control_weak || (packet.category == PacketCategory::kMail && packet.type == "MAIL_SEND");
  if (context.queue_contact_packet) context.queue_contact_packet(ack, weak);
}

bool send_bootstrap_request_now(const ControlContext& context, const Peer& endpoint,
                                std::string_view note) {
  if (!has_usable_endpoint(endpoint)) return false;
  const std::string capabilities =
      context.node_capabilities_text ? context.node_capabilities_text() : std::string();
  Packet request = make_control_packet(context, PacketCategory::kControl, "BOOTSTRAP_REQUEST",
                                       endpoint.node_id, 2, capabilities);
  {
    platform::MutexLock lock(context.tables.bootstrap_mutex);
    context.tables.bootstrap_requests[request.id] =
        PendingBootstrapRequest{endpoint, std::string(note), request.timestamp};
  }
  if (context.print_line) context.print_line("[BOOTSTRAP_REQUEST] " + endpoint.node_id);
  if (context.log_event) context.log_event("BOOTSTRAP_REQUEST", endpoint.node_id);
  if (context.send_packet_to_endpoint) {
    (void)send_waiting_out_a_busy_writer(
        [&] {
          return context.send_packet_to_endpoint(endpoint.host, endpoint.port, context.local_id,
                                                 request, /*weak=*/true);
        },
        context.sleep, kGreetingBusyWriterRetries);
  }
  if (context.start_peer_maintenance) context.start_peer_maintenance(request.id);
  return true;
}

void send_bootstrap_request(const ControlContext& context, const Peer& endpoint,
                            std::string_view note) {
  if (!send_bootstrap_request_now(context, endpoint, note)) return;
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kBootstrapHelloDelay);
  if (context.sleep) {
    context.sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
  send_hello(context, endpoint);
}

void send_bootstrap_response(const ControlContext& context, const Peer& endpoint,
                             std::string_view request_id) {
  const std::string capabilities =
      context.node_capabilities_text ? context.node_capabilities_text() : std::string();
  std::string payload = "reply_to=" + std::string(request_id);
  payload += kEscapedLineBreak;
  payload += "capabilities=" + capabilities;
  payload += kEscapedLineBreak;
  if (context.peer_list_for_response) {
    for (const Peer& peer : context.peer_list_for_response()) {
      payload += peer.node_id + " " + peer.host + " " + std::to_string(peer.port);
      payload += kEscapedLineBreak;
    }
  }
  Packet response = make_control_packet(context, PacketCategory::kControl, "BOOTSTRAP_RESPONSE",
                                        endpoint.node_id, 2, std::move(payload));
  if (context.write_log) context.write_log("BOOTSTRAP_RESPONSE", endpoint.node_id);
  // Sent once, like a greeting: a busy writer only delays it.
  if (context.send_packet_to_peer) {
    (void)send_waiting_out_a_busy_writer(
        [&] { return context.send_packet_to_peer(endpoint.node_id, response, /*weak=*/true); },
        context.sleep);
  }
}

void send_peer_list(const ControlContext& context, const Peer& endpoint) {
  std::string payload;
  if (context.load_known_peers) {
    for (const Peer& peer : context.load_known_peers()) {
      payload += peer.node_id + " " + peer.host + " " + std::to_string(peer.port) + "\n";
    }
  }
  Packet peers = make_control_packet(context, PacketCategory::kRouting, "PEERS", endpoint.node_id,
                                     2, std::move(payload));
  if (context.write_log) context.write_log("SEND_PEERS", endpoint.node_id);
  if (context.send_to_peer_or_probe) {
    (void)context.send_to_peer_or_probe(endpoint.node_id, peers, /*weak=*/false,
                                        /*quiet=*/false);
  }
}

void send_refresh_request(const ControlContext& context, const Peer& endpoint) {
  if (!has_usable_endpoint(endpoint) || !is_valid_peer_endpoint(endpoint) ||
      endpoint.node_id == context.local_id) {
    return;
  }
  const std::string capabilities =
      context.node_capabilities_text ? context.node_capabilities_text() : std::string();
  Packet request = make_control_packet(
      context, PacketCategory::kControl, "REFRESH_REQUEST", endpoint.node_id, 1,
      "sent_at=" + std::to_string(context.now()) + "\ncapabilities=" + capabilities);
  const bool sent = context.send_packet_to_peer &&
                    context.send_packet_to_peer(endpoint.node_id, request, /*weak=*/true);
  if (!sent && context.send_packet_to_endpoint) {
    (void)context.send_packet_to_endpoint(endpoint.host, endpoint.port, context.local_id, request,
                                          /*weak=*/true);
  }
}

void send_refresh_response(const ControlContext& context, const Peer& endpoint,
                           std::string_view request_id) {
  Packet response = make_control_packet(
      context, PacketCategory::kControl, "REFRESH_RESPONSE", endpoint.node_id, 1,
      "reply_to=" + std::string(request_id) + "\nreceived_at=" + std::to_string(context.now()));
  // Sent once, like a greeting: the early ACK of the request may hold the
  // link's writer at this moment.
  if (context.send_packet_to_peer) {
    (void)send_waiting_out_a_busy_writer(
        [&] { return context.send_packet_to_peer(endpoint.node_id, response, /*weak=*/true); },
        context.sleep, kGreetingBusyWriterRetries);
  }
}

}  // namespace node
