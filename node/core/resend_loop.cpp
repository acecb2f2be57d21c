// The pending-packet table and the resend loop over it.

#include "node/core/resend_loop.h"

#include <exception>
#include <utility>

#include "node/core/packet_sender.h"

namespace node {

void PendingPacketTable::add(const Packet& packet, std::int64_t now) {
  platform::MutexLock lock(mutex);
  pending[packet.id] = PendingPacket{packet, 0, now};
}

void PendingPacketTable::clear() {
  platform::MutexLock lock(mutex);
  pending.clear();
  outstanding_hellos.clear();
}

bool PendingPacketTable::contains(std::string_view id) const {
  platform::MutexLock lock(mutex);
  return pending.find(id) != pending.end();
}

std::size_t PendingPacketTable::size() const {
  platform::MutexLock lock(mutex);
  return pending.size();
}

bool is_data_category(std::string_view category) {
  return category == PacketCategory::kData || category == PacketCategory::kMail ||
         category == PacketCategory::kPackage || category == PacketCategory::kRelay;
}

std::int64_t resend_wait_seconds(std::int32_t n) {
  if (n <= 0) return 0;
  const std::int64_t wide = n;
  if (wide > 1000) return kMaxResendWaitSeconds;  // the product would only grow past the cap
  const std::int64_t wait = 10 * wide * wide;
  return wait < kMaxResendWaitSeconds ? wait : kMaxResendWaitSeconds;
}

std::vector<std::string> resend_tick(const ResendContext& context, std::int64_t now) {
  std::vector<Packet> resend;
  std::vector<std::string> given_up;
  {
    platform::MutexLock lock(context.table.mutex);
    for (auto& [id, entry] : context.table.pending) {
      if (is_data_category(entry.packet.category)) continue;
      if (entry.attempts >= kMaxResends) {
        given_up.push_back(id);
        continue;
      }
      const std::int32_t n = entry.attempts + 1;
      const bool due = entry.last_sent == 0 || now <= entry.last_sent ||
                       now - entry.last_sent >= resend_wait_seconds(n);
      if (!due) continue;
      entry.last_sent = now;
      entry.attempts = n;
      resend.push_back(entry.packet);
    }
    for (const std::string& id : given_up) {
      if (context.log_event) context.log_event("DROP", id);
      context.table.pending.erase(id);
      context.table.outstanding_hellos.erase(id);
    }
  }

  std::vector<std::string> sent;
  for (const Packet& packet : resend) {
    if (context.is_running && !context.is_running()) break;
    ScopedDeadline scope(kResendScopeMillis);
    if (context.log_event) context.log_event("RETRY", packet.id);
    sent.push_back(packet.id);
    if (packet.to.empty()) {
      if (context.route_data_packet) context.route_data_packet(packet);
      continue;
    }
    const bool ok =
        context.try_send_to_peer && context.try_send_to_peer(packet.to, packet, /*weak=*/false);
    if (ok || has_deadline_passed() || !context.schedule_contact_probe) continue;
    const bool has_link = context.has_link_to_peer && context.has_link_to_peer(packet.to);
    const bool has_edge = context.has_relay_edge_to && context.has_relay_edge_to(packet.to);
    if (!has_link && !has_edge) context.schedule_contact_probe(packet.to, /*urgent=*/false);
  }
  return sent;
}

void run_resend_loop(const ResendContext& context, const UnixClock& clock,
                     const std::function<bool()>& wait_step) {
  const auto running = [&] { return !context.is_running || context.is_running(); };
  while (running()) {
    bool stopped = false;
    for (int step = 0; step < 10; ++step) {
      if (!wait_step() || !running()) {
        stopped = true;
        break;
      }
    }
    if (stopped) return;
    try {
      (void)resend_tick(context, clock ? clock() : system_unix_seconds());
    } catch (const std::exception& e) {
      if (context.log_event) context.log_event("RESEND_ERROR", e.what());
    }
  }
}

}  // namespace node
