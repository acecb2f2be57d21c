// Mail packets under fixed transaction ids, and the removal of a finished
// mail's transactions.

#include "node/mail/mail_transactions.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "node/mail/mail_store.h"

namespace node {
namespace {

bool is_kept_mail_packet(const Packet& packet) {
  return packet.category == PacketCategory::kMail &&
         (packet.type == "MAIL_SEND" || packet.type == "MAIL_RECEIPT" ||
          packet.type == "MAIL_STATUS_QUERY");
}

}  // namespace

std::uint32_t mail_retry_delay(std::int32_t n) {
  const std::int64_t k = std::max<std::int32_t>(n, 1);
  if (k >= 19) return 3600;  // 10 * 19 * 19 > 3600, and no overflow beyond
  return static_cast<std::uint32_t>(std::min<std::int64_t>(10 * k * k, 3600));
}

bool persist_mail_packet(TransactionStore& store, const Packet& packet, std::int64_t now) {
  if (!is_kept_mail_packet(packet) || !is_transaction_id(packet.id)) return false;
  std::error_code ec;
  std::filesystem::create_directories(store.folder(), ec);
  if (ec) throw std::filesystem::filesystem_error("create_directories", store.folder(), ec);
  const std::filesystem::path path = store.make_transaction_path(packet.id);
  const std::vector<std::string> in_flight = store.in_flight_ids();
  if (std::find(in_flight.begin(), in_flight.end(), packet.id) != in_flight.end()) return true;

  std::optional<PersistentTransaction> record = store.find_transaction(packet.id);
  if (!record) {
    PersistentTransaction fresh;
    fresh.packet = packet;
    fresh.created_at = now;
    fresh.next_attempt = now;
    record = fresh;
  } else {
    const Packet& held = record->packet;
    if (held.to != packet.to || held.from != packet.from || held.category != packet.category ||
        held.type != packet.type) {
      return false;
    }
    record->next_attempt = now;
    record->priority = false;
  }
  (void)store.save_transaction(path, *record);
  return std::filesystem::exists(path, ec);
}

std::vector<std::string> mail_send_transaction_ids(TransactionStore& store,
                                                   std::string_view mail_id,
                                                   std::string_view type) {
  store.load_transactions();
  if (store.reads_mail_payloads()) return store.mail_transaction_ids(mail_id, type);
  std::vector<std::string> ids;
  for (const std::string& id : store.pending_ids()) {
    const std::optional<PersistentTransaction> record = store.find_transaction(id);
    if (!record) continue;
    const Packet& p = record->packet;
    if (p.category != PacketCategory::kMail || p.type != type) continue;
    if (parse_mail_json(p.payload).id == mail_id) ids.push_back(id);
  }
  return ids;
}

int remove_mail_transactions(TransactionStore& store, std::string_view mail_id) {
  int removed = 0;
  for (std::string_view type : {"MAIL_SEND", "MAIL_CUSTODY"}) {
    for (const std::string& id : mail_send_transaction_ids(store, mail_id, type)) {
      if (store.remove_transaction(id)) ++removed;
    }
  }
  return removed;
}

}  // namespace node
