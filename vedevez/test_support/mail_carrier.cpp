// The test mail carrier: the node's mail bridge and mail receipt, reduced
// to moving rows into inbox files.

#include "vedevez/test_support/mail_carrier.h"

#include <stdexcept>

#include "node/mail/mail_record.h"
#include "node/mail/mail_store.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/local_mail.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez::test_support {
namespace {

constexpr std::int32_t kMailTtl = 20;

struct SendRow {
  std::string message_id;
  std::string peer;
  std::string payload;
};

// The receiving node's side: attachments saved (none here), then the inbox.
void store_in_inbox(const std::filesystem::path& node_directory, node::MailMessage& mail,
                    std::int64_t now) {
  node::MailStore store(node_directory, [now] { return now; });
  if (!node::save_mail_attachments(mail, node_directory) || !store.save_inbox_mail(mail)) {
    throw std::runtime_error("cannot store carried mail " + mail.id);
  }
}

}  // namespace

MailCarrier::MailCarrier(std::function<std::int64_t()> clock) : clock_(std::move(clock)) {}

std::int64_t MailCarrier::now() const { return clock_ ? clock_() : system_now_seconds(); }

void MailCarrier::add_node(const std::filesystem::path& node_directory) {
  nodes_.push_back({read_credential_node_id(node_directory), node_directory});
}

const MailCarrier::Node* MailCarrier::find(const std::string& node_id) const {
  for (const Node& node : nodes_) {
    if (node.node_id == node_id) return &node;
  }
  return nullptr;
}

std::vector<CarriedMail> MailCarrier::carry() {
  std::vector<CarriedMail> carried;
  for (const Node& sender : nodes_) {
    Database bus;
    open_database(bus, (sender.directory / kProgramBusFile).string());
    exec_sql(bus.get(), program_bus_schema_text());
    std::vector<SendRow> rows;
    {
      Statement select(bus.get(),
                       "SELECT message_id, peer_node_id, payload FROM bus_messages "
                       "WHERE direction = 'program_to_node' AND status = 'pending' "
                       "AND program_id = ?1 AND command = 'send' ORDER BY created_at, rowid;");
      select.bind_text(1, kMailProgramId);
      while (select.step_row()) {
        rows.push_back({select.column_text(0), select.column_text(1), select.column_text(2)});
      }
    }
    for (const SendRow& row : rows) {
      const Node* recipient = find(row.peer);
      if (recipient == nullptr) continue;
      const std::int64_t at = now();
      // As the sending node queues it: the outbox copy that travels has
      // been written a second time with attempts 1.
      node::MailMessage mail = node::new_mail_message(sender.node_id, recipient->node_id, "",
                                                      row.payload, {}, kMailTtl, at);
      mail.attempts = 1;
      mail.last_attempt = static_cast<std::uint64_t>(at);
      store_in_inbox(recipient->directory, mail, at);
      Statement complete(bus.get(),
                         "UPDATE bus_messages SET status = 'completed', claimed_at = ?2, "
                         "completed_at = ?2, consumer_id = ?3, attempts = attempts + 1 "
                         "WHERE message_id = ?1;");
      complete.bind_text(1, row.message_id);
      complete.bind_int64(2, at);
      complete.bind_text(3, "node-" + sender.node_id);
      complete.step_done();
      carried.push_back({row.message_id, mail.id, mail.from, mail.to, mail.body});
    }
  }
  return carried;
}

std::filesystem::path deliver_mail(const std::filesystem::path& node_directory,
                                   const std::string& mail_id, const std::string& from,
                                   const std::string& to, const std::string& body) {
  const std::int64_t now = system_now_seconds();
  node::MailMessage mail = node::new_mail_message(from, to, "", body, {}, kMailTtl, now);
  mail.id = mail_id;
  mail.attempts = 1;
  mail.last_attempt = static_cast<std::uint64_t>(now);
  store_in_inbox(node_directory, mail, now);
  return node::mail_record_path(node_directory / "mail" / "inbox", mail_id);
}

std::vector<std::string> process_inbox(VedevezEngine& engine) {
  std::vector<std::string> outcomes;
  for (const InboxMail& mail : scan_mail_inbox(engine.node_directory(), &engine)) {
    outcomes.push_back(process_inbound_mail(engine, mail.mail_id, mail.from, mail.text));
  }
  return outcomes;
}

}  // namespace vedevez::test_support
