// Service lookup answers on both sides.

#include "node/services/service_lookup.h"

#include <algorithm>
#include <chrono>

#include "node/core/node.h"
#include "node/core/packet_dispatcher_node.h"
#include "node/routes/node_routes.h"
#include "node/routes/route_files.h"
#include "node/routes/routing_senders.h"
#include "node/services/program_bus.h"

namespace node {
namespace {

std::int64_t now_of(const ServiceLookupContext& c) {
  if (c.unix_now) return c.unix_now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void log(const ServiceLookupContext& c, std::string_view kind, std::string_view text) {
  if (c.log_event) c.log_event(kind, text);
}

ServiceLookupResponse add_provider_result(const ServiceLookupContext& c,
                                          const ServiceLookupRequest& request,
                                          std::string_view provider, std::string_view ip, int port,
                                          std::int64_t last_seen) {
  ServiceLookupResponse answer;
  answer.query_id = request.query_id;
  answer.origin = request.origin;
  answer.capability = request.capability;
  answer.observer = c.own_id;
  answer.found = true;
  answer.provider = std::string(provider);
  answer.ip = std::string(ip);
  answer.port = port;
  answer.last_seen = static_cast<std::uint64_t>(std::max<std::int64_t>(last_seen, 0));
  return answer;
}

}  // namespace

std::vector<ServiceLookupResponse> collect_service_providers(const ServiceLookupContext& c,
                                                             const ServiceLookupRequest& request) {
  const std::int64_t now = now_of(c);
  std::vector<ServiceLookupResponse> answers;
  if (c.own_capabilities) {
    const std::vector<std::string> own = c.own_capabilities();
    if (std::find(own.begin(), own.end(), request.capability) != own.end()) {
      answers.push_back(add_provider_result(c, request, c.own_id, "127.0.0.1",
                                            c.listen_port ? c.listen_port() : 0, now));
    }
  }
  if (c.registry == nullptr) return answers;
  platform::MutexLock lock(c.registry->service_mutex);
  auto found = c.registry->services.find(request.capability);
  if (found == c.registry->services.end()) return answers;
  auto& providers = found->second;
  for (auto it = providers.begin(); it != providers.end();) {
    if (it->second.heard_at + kServiceProviderSeconds >= now) {
      const Peer& p = it->second.peer;
      answers.push_back(add_provider_result(c, request, it->first, p.host, p.port,
                                            it->second.heard_at));
      ++it;
    } else {
      it = providers.erase(it);
    }
  }
  return answers;
}

void handle_service_lookup_request(const ServiceLookupContext& c, const Packet& packet,
                                   const Peer& sender) {
  const std::int64_t now = now_of(c);
  ServiceLookupRequest request;
  const bool served = c.is_bootstrap_mode && c.is_bootstrap_mode() &&
                      parse_service_lookup_request(packet.payload, request) &&
                      request.origin == packet.from &&
                      static_cast<std::int64_t>(request.created_at) >=
                          now - kServiceLookupPastSeconds &&
                      static_cast<std::int64_t>(request.created_at) <=
                          now + kServiceLookupFutureSeconds;
  if (!served) {
    log(c, "SERVICE_LOOKUP_REJECT", "from=" + packet.from);
    return;
  }
  std::vector<ServiceLookupResponse> answers = collect_service_providers(c, request);
  const std::size_t found = answers.size();
  if (answers.empty()) {
    ServiceLookupResponse none;
    none.query_id = request.query_id;
    none.origin = request.origin;
    none.observer = c.own_id;
    none.capability = request.capability;
    answers.push_back(none);
  }
  if (c.send_response) {
    for (const ServiceLookupResponse& a : answers) (void)c.send_response(sender.node_id, a);
  }
  log(c, "SERVICE_LOOKUP_RESPONSE",
      "query=" + request.query_id + " capability=" + request.capability +
          " providers=" + std::to_string(found));
}

void handle_service_lookup_response(const ServiceLookupContext& c, const Packet& packet,
                                    const Peer& sender) {
  ServiceLookupResponse answer;
  if (!parse_service_lookup_response(packet.payload, answer) || answer.origin != c.own_id ||
      answer.observer != packet.from || packet.from != sender.node_id) {
    log(c, "SERVICE_LOOKUP_RESPONSE_REJECT", "from=" + packet.from);
    return;
  }
  if (!answer.found) return;
  // A node that reports itself may only know a local address.
  if (answer.provider == answer.observer) answer.ip = sender.host;
  if (answer.capability == "chess-arbiter/v1" && c.load_bootstrap_entries) {
    for (const BootstrapEntry& e : c.load_bootstrap_entries()) {
      if (e.node_id != answer.provider) continue;
      answer.ip = e.host;
      answer.port = e.port;
      break;
    }
  }
  if (answer.ip.empty() || answer.port < 1 || answer.port > 65535) return;
  if (!c.add_service_answer || !c.add_service_answer(answer)) return;
  if (c.handle_peers) {
    c.handle_peers(answer.provider + " " + answer.ip + " " + std::to_string(answer.port),
                   sender.node_id);
  }
  if (c.is_program_bus_open && c.is_program_bus_open() && c.record_program_service) {
    std::string error;
    if (!c.record_program_service(answer.capability, answer.provider, answer.ip, answer.port,
                                  now_of(c), &error)) {
      log(c, "PROGRAM_SERVICE_PUBLISH_FAIL", error);
    }
  }
  log(c, "SERVICE_LOOKUP_RESULT",
      "query=" + answer.query_id + " capability=" + answer.capability +
          " provider=" + answer.provider + " endpoint=" + answer.ip + ":" +
          std::to_string(answer.port) + " observer=" + answer.observer);
}

ServiceLookupContext node_service_lookup_context(Node& node, NodeDispatch& dispatch,
                                                 NodeRoutes& routes, ProgramBus& bus) {
  Node* n = &node;
  ServiceLookupContext c;
  c.own_id = node.node_id();
  c.listen_port = [n] { return static_cast<int>(n->tcp_port()); };
  c.is_bootstrap_mode = [n] { return n->is_bootstrap_mode(); };
  c.own_capabilities = [n] { return n->capabilities(); };
  c.registry = &dispatch.dispatcher_tables();
  c.log_event = node.event_sink();
  const ControlContext* control = &dispatch.control();
  c.send_response = [control](std::string_view receiver, const ServiceLookupResponse& answer) {
    return send_service_lookup_response(*control, receiver, answer);
  };
  NodeRoutes* r = &routes;
  c.add_service_answer = [r](const ServiceLookupResponse& answer) {
    return r->add_service_answer(answer);
  };
  const std::filesystem::path dir = node.node_dir();
  c.load_bootstrap_entries = [dir] { return load_bootstrap_entries(dir); };
  ProgramBus* b = &bus;
  c.is_program_bus_open = [b] { return b->is_program_bus_open(); };
  c.record_program_service = [b](std::string_view capability, std::string_view provider,
                                 std::string_view ip, int port, std::int64_t now,
                                 std::string* error) {
    return b->record_program_service(capability, provider, ip, static_cast<std::uint16_t>(port),
                                     now, error);
  };
  return c;
}

}  // namespace node
