// Fuzz target: the mail files that finance custody's recovery walk reads
// from the outbox and relay folders (a relay file holds what a stranger
// sent), on a node of a scratch directory that is never started, with one
// custodian (kCustodian). The first byte is a mode: bit 0 the folder
// (relay, outbox); bit 1 the node is in bootstrap mode (only then is the
// relay folder walked); bit 2 the receipt of kKnown (a mail from this node)
// is held before the input. The rest is the file, named as the store
// names the record of the mail it reads as. One recovery pass runs (the
// custody pass and its clock stand still). The mail as the record reader
// gives it decides, by a reading of the rules of our own:
//   no finance body, or a relay file on a node not in bootstrap mode:
//     nothing is written and the file stays;
//   a bad id (1 to 240 of letters, digits, "-" and "_") or a sender or
//     recipient that is no node id: retained with that reason, nothing
//     written;
//   kKnown with its receipt held: settled, the file moved to the legacy
//     folder (relay) or to sent (outbox); another mail under its id:
//     retained as a receipt collision;
//   a relay file: the "held" record of the mail under its delivery id,
//     from this node to the recipient, the sender as client, hop 0;
//   an outbox file of another sender: nothing;
//   one of this node's: a MAIL_SEND queued under "mail-retry-" and the id
//     (an id of more than 117 bytes: "vedevez-recovery-" and its SHA-256),
//     its "origins" record, and a custody copy for kCustodian unless the
//     node is in bootstrap mode (the custodian has not answered a route
//     query) or the custodian is the recipient (for a mail that reads back
//     as another, the resend only).
// What an input stored (mail folders, custody records, transactions) is
// removed after it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "node/core/node.h"
#include "node/core/resend_loop.h"
#include "node/mail/mail_sender.h"
#include "node/mail/mail_store.h"
#include "node/services/vedevez_custody.h"
#include "tests/support/fuzz_node_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kOwnId = "dddddddddddddddddddddddddddddddd";
const std::string kCustodian = "cccccccccccccccccccccccccccccccc";
const std::string kRecipient = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
constexpr std::int64_t kNow = 1700000000;
constexpr std::size_t kLongestMailId = 240;
constexpr std::size_t kLongestRetryId = 117;

node::MailMessage known_mail() {
  node::MailMessage mail = node::new_mail_message(kOwnId, kRecipient, "", "KIV_VEDEVEZ_B64_1:a25vd24=",
                                                  {}, 20, kNow);
  mail.id = "known-mail";
  return mail;
}

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
bool is_mail_id(std::string_view id) {
  return !id.empty() && id.size() <= kLongestMailId && std::all_of(id.begin(), id.end(), is_id_byte);
}
// 32 hexadecimal digits, either case.
bool is_hex_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "custody file: %s\n", what);
  std::abort();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct CustodyNode {
  CustodyNode() {
    const fs::path dir = testing_support::fuzz_node_directory(kOwnId);
    node::NodeOptions options;
    options.node_dir = dir;
    options.hooks.print_line = [](std::string_view) {};
    options.hooks.observe_event = [this](std::string_view kind, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::string(kind) + " " + std::string(text));
    };
    options.hooks.mail.transaction_summary.mail_fields = node::mail_payload_fields;
    options.hooks.mail.transaction_summary.is_vedevez_mail_packet =
        node::VedevezCustody::is_vedevez_transfer_packet;
    node = std::make_unique<node::Node>(std::move(options));
    if (node->node_id() != kOwnId) std::abort();
    node->set_history_restored(true);
    store = std::make_unique<node::MailStore>(dir, [] { return kNow; });
    node::MailCustodyHooks hooks;
    hooks.is_vedevez_mail_packet = [this](const node::Packet& p) {
      return custody->is_vedevez_mail_packet(p);
    };
    hooks.enqueue_vedevez_custody = [this](node::Node& n, const node::Packet& p, int level) {
      custody->enqueue_vedevez_custody(n, p, level);
    };
    sender = std::make_unique<node::MailSender>(*store, &pending, node::MailRouteHooks{},
                                                std::move(hooks), [] { return kNow; });
    node::CustodyHooks reach;
    reach.load_bootstrap_entries = [](node::Node&) {
      return std::vector<node::Peer>{node::Peer{kCustodian, "127.0.0.1", 40127}};
    };
    reach.peer_endpoints_of = [](std::string_view) { return std::vector<node::PeerEntry>{}; };
    // The custody pass is due only after this clock: it never comes.
    const auto still = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 100);
    custody = std::make_unique<node::VedevezCustody>(*sender, &pending, std::move(reach),
                                                     [still] { return still; });
    // The first cycle runs the first custody pass and the poll, over nothing.
    custody->run_recovery_cycle(*node, pass_time);
    clear_input();
  }

  std::vector<node::Packet> transactions() {
    std::vector<node::Packet> packets;
    for (const std::string& id : node->transactions().pending_ids()) {
      if (auto t = node->transactions().find_transaction(id)) packets.push_back(t->packet);
    }
    return packets;
  }
  bool has_event(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(events.begin(), events.end(), line) != events.end();
  }
  bool has_retained(std::string_view reason) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(events.begin(), events.end(), [reason](const std::string& e) {
      return e.starts_with("VEDEVEZ_RECOVERY_RETAINED ") && e.ends_with(" reason=" + std::string(reason));
    });
  }
  fs::path custody_dir() const { return node->node_dir() / node::kCustodyFolder; }

  // What the input left, removed; the log files too, which only grow.
  void clear_input() {
    for (const std::string& id : node->transactions().pending_ids()) {
      (void)node->transactions().remove_transaction(id);
    }
    std::error_code ignored;
    fs::remove_all(node->node_dir() / "mail", ignored);
    fs::remove_all(node->node_dir() / "logs", ignored);
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::unique_ptr<node::Node> node;
  std::unique_ptr<node::MailStore> store;
  node::PendingPacketTable pending;
  std::unique_ptr<node::MailSender> sender;
  std::unique_ptr<node::VedevezCustody> custody;
  std::chrono::steady_clock::time_point pass_time{};
};

// The held receipt of kKnown, as the custodian keeps one.
void hold_known_receipt(CustodyNode& c) {
  const node::MailMessage mail = known_mail();
  node::Packet receipt = node::init_packet();
  receipt.id = "known-receipt";
  receipt.from = kRecipient;
  receipt.to = kOwnId;
  receipt.category = std::string(node::PacketCategory::kMail);
  receipt.type = "MAIL_CUSTODY_RECEIPT";
  receipt.reply_to = mail.id;
  receipt.client_node_id = mail.from;
  receipt.exit_node_id = mail.to;
  receipt.payload = node::vedevez_mail_hash(mail);
  node::write_vedevez_custody_file(c.custody->files().custody_record_path("receipts", mail.id),
                                   receipt);
}

void check_nothing_stored(CustodyNode& c, const fs::path& file, std::string_view text) {
  if (!c.transactions().empty()) differ("a transaction was queued");
  for (const char* kind : {"held", "origins", "delivered"}) {
    if (fs::exists(c.custody_dir() / kind)) differ("a custody record was written");
  }
  if (read_file(file) != text) differ("the file did not stay as it was");
}

void check_held(CustodyNode& c, const node::MailMessage& mail) {
  const fs::path record =
      c.custody_dir() / "held" / (base::sha256_hex(mail.id) + std::string(".pkt"));
  if (!fs::exists(record)) differ("no held record under the mail id's hash");
  const node::Packet held = node::read_custody_file(record);
  if (held.id != "vedevez-delivery-" + base::sha256_hex(mail.id) || held.type != "MAIL_SEND" ||
      held.category != node::PacketCategory::kMail || held.from != kOwnId || held.to != mail.to ||
      held.client_node_id != mail.from || held.hop_count != 0 ||
      held.payload != node::mail_json_text(mail)) {
    differ("the held record is not the mail's delivery from this node");
  }
  if (!c.transactions().empty()) differ("a relay mail queued a transaction");
}

// The custody's own steps after the resend read the mail again from the
// packet; a mail that does not read back as itself (a value that spells a
// quoted key is found as that key) is checked only as far as the resend.
void check_requeued(CustodyNode& c, const node::MailMessage& mail, bool bootstrap) {
  const std::string resend = mail.id.size() > kLongestRetryId
                                 ? "vedevez-recovery-" + base::sha256_hex(mail.id)
                                 : "mail-retry-" + mail.id;
  const node::MailMessage again = node::parse_mail_json(node::mail_json_text(mail));
  const bool reads_back = again == mail;
  std::size_t sends = 0;
  std::size_t copies = 0;
  for (const node::Packet& p : c.transactions()) {
    if (p.payload != node::mail_json_text(mail) || p.from != kOwnId) {
      differ("a queued packet is not of this mail");
    }
    if (p.type == "MAIL_SEND" && p.id == resend && p.to == mail.to) {
      ++sends;
    } else if (p.type == "MAIL_CUSTODY" && p.id == node::vedevez_custody_id(again, kCustodian) &&
               p.to == kCustodian && p.hop_count == 0) {
      ++copies;
    } else {
      differ("a queued packet is neither the resend nor the custody copy");
    }
  }
  if (sends != 1) differ("the resend is missing");
  if (!reads_back) {
    if (copies > 1) differ("more than one custody copy");
    return;
  }
  if (copies != (!bootstrap && mail.to != kCustodian ? 1u : 0u)) differ("the custody copy is wrong");
  if (!c.custody->files().load_custody_record("origins", mail.id)) differ("no origins record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static CustodyNode* c = new CustodyNode();  // lives until the process ends
  const std::uint8_t mode = data[0];
  const bool outbox = (mode & 1) != 0;
  const bool bootstrap = (mode & 2) != 0;
  const bool receipt_held = (mode & 4) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const node::MailMessage mail = node::parse_mail_json(text);

  const fs::path folder = outbox ? c->store->outbox_folder_path() : c->store->relay_folder_path();
  fs::create_directories(folder);
  const fs::path file = node::is_storable_record_id(mail.id)
                            ? node::mail_record_path(folder, mail.id)
                            : folder / "input.json";
  std::ofstream(file, std::ios::binary) << text;
  if (receipt_held) hold_known_receipt(*c);
  c->node->set_bootstrap_mode(bootstrap);
  c->pass_time += std::chrono::seconds(101);
  c->custody->run_recovery_cycle(*c->node, c->pass_time);
  if (!c->has_event("VEDEVEZ_RECOVERY_DONE next_pass_after_seconds=100")) {
    differ("the pass did not run to its end");
  }

  const bool is_finance = mail.body.starts_with("KIV_VEDEVEZ_B64_1:");
  const bool is_known = receipt_held && mail.id == known_mail().id;
  if (!is_finance || (!outbox && !bootstrap)) {
    check_nothing_stored(*c, file, text);
  } else if (!is_mail_id(mail.id) || !is_hex_id(mail.from) || !is_hex_id(mail.to)) {
    if (!c->has_retained("invalid retained Mail identity")) differ("a bad identity not retained");
    check_nothing_stored(*c, file, text);
  } else if (is_known && mail != known_mail()) {
    if (!c->has_retained("Vedevez receipt/content collision")) differ("a collision not retained");
    check_nothing_stored(*c, file, text);
  } else if (is_known) {
    const fs::path moved =
        outbox ? node::mail_record_path(c->store->sent_folder_path(), mail.id)
               : c->custody_dir() / "delivered" / "legacy" / (base::sha256_hex(mail.id) + ".json");
    if (fs::exists(file) || !fs::exists(moved)) differ("the settled mail did not move");
    if (!c->transactions().empty()) differ("a settled mail queued a transaction");
  } else if (!outbox) {
    check_held(*c, mail);
  } else if (mail.from != kOwnId) {
    check_nothing_stored(*c, file, text);
  } else {
    check_requeued(*c, mail, bootstrap);
  }
  c->clear_input();
  return 0;
}
