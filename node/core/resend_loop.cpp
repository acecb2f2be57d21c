// The pending-packet table and the resend loop over it.

#include "node/core/resend_loop.h"

#include <exception>
#include <utility>

#include "node/core/packet_sender.h"

namespace node {

void PendingPacketTable::add(const Packet& packet, std::int64_t now) {
  platform::MutexLock lock(mutex);
  auto [entry, inserted] = pending.try_emplace(packet.id);
  if (!inserted) reschedule_locked(entry, kNotDue);
  entry->second = PendingPacket{packet, 0, now};
  if (!is_data_category(packet.category)) reschedule_locked(entry, kNextPass);
}

std::vector<std::string> PendingPacketTable::add_hello(
    const Packet& hello, std::string_view peer_id, std::int64_t now,
    const std::optional<std::string>& counted_source) {
  add(hello, now);
  platform::MutexLock lock(mutex);
  outstanding_hellos[hello.id] = std::string(peer_id);
  std::vector<std::string> given_way;
  if (!counted_source) return given_way;
  stranger_hellos.add(*counted_source, hello.id);
  while (stranger_hellos.size() > kMaxStrangerHellos) {
    const std::optional<std::string> oldest = stranger_hellos.next_to_give_way();
    if (!oldest) break;
    given_way.push_back(*oldest);
    (void)erase_locked(*oldest);
  }
  return given_way;
}

bool PendingPacketTable::erase_locked(std::string_view id) {
  (void)stranger_hellos.remove(id);
  if (auto hello = outstanding_hellos.find(id); hello != outstanding_hellos.end()) {
    outstanding_hellos.erase(hello);
  }
  auto entry = pending.find(id);
  if (entry == pending.end()) return false;
  reschedule_locked(entry, kNotDue);
  pending.erase(entry);
  return true;
}

void PendingPacketTable::reschedule_locked(
    std::map<std::string, PendingPacket, std::less<>>::iterator entry, std::int64_t key) {
  if (entry->second.due_key != kNotDue) due.erase({entry->second.due_key, entry->first});
  entry->second.due_key = key;
  if (key != kNotDue) due.emplace(key, entry->first);
}

void PendingPacketTable::clear() {
  platform::MutexLock lock(mutex);
  pending.clear();
  outstanding_hellos.clear();
  due.clear();
  stranger_hellos.clear();
  last_pass = kNextPass;
}

bool PendingPacketTable::contains(std::string_view id) const {
  platform::MutexLock lock(mutex);
  return pending.find(id) != pending.end();
}

std::size_t PendingPacketTable::size() const {
  platform::MutexLock lock(mutex);
  return pending.size();
}

std::size_t PendingPacketTable::outstanding_hello_count() const {
  platform::MutexLock lock(mutex);
  return outstanding_hellos.size();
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
    PendingPacketTable& table = context.table;
    platform::MutexLock lock(table.mutex);
    // A clock that went back makes every entry due (the pass below
    // decides), as a send at a later second counts as due.
    if (now < table.last_pass) {
      for (auto entry = table.pending.begin(); entry != table.pending.end(); ++entry) {
        if (entry->second.due_key != PendingPacketTable::kNotDue) {
          table.reschedule_locked(entry, PendingPacketTable::kNextPass);
        }
      }
    }
    table.last_pass = now;
    std::vector<std::pair<std::int64_t, std::string>> taken;
    while (!table.due.empty() && table.due.begin()->first <= now) {
      taken.push_back(table.due.extract(table.due.begin()).value());
    }
    for (const auto& [key, id] : taken) {
      auto it = table.pending.find(id);
      if (it == table.pending.end()) continue;
      PendingPacket& entry = it->second;
      // An entry written over in `pending` directly lost its key; one that
      // holds another key waits for that one.
      if (entry.due_key != key && entry.due_key != PendingPacketTable::kNotDue) continue;
      entry.due_key = PendingPacketTable::kNotDue;
      if (is_data_category(entry.packet.category)) continue;
      if (entry.attempts >= kMaxResends) {
        given_up.push_back(id);
        continue;
      }
      const std::int32_t n = entry.attempts + 1;
      const bool is_due = entry.last_sent == 0 || now <= entry.last_sent ||
                          now - entry.last_sent >= resend_wait_seconds(n);
      if (!is_due) {
        table.reschedule_locked(it, entry.last_sent + resend_wait_seconds(n));
        continue;
      }
      entry.last_sent = now;
      entry.attempts = n;
      resend.push_back(entry.packet);
      table.reschedule_locked(it, PendingPacketTable::kNextPass);
    }
    for (const std::string& id : given_up) {
      if (context.log_event) context.log_event("DROP", id);
      (void)table.erase_locked(id);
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
