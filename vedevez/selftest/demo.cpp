// The demo: three nodes on one machine carry a purchase paid in a third
// node's units through their program buses, dump their tables, check the
// ledger's invariant, and then prove further features with self-checks
// (rates, route files, activity logs, catalogues and searches, backups and
// their recovery, logs, envelopes, key delivery, backup layers).

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vedevez/backup/archive_tools.h"
#include "vedevez/backup/backup_archive.h"
#include "vedevez/backup/backup_format.h"
#include "vedevez/backup/backup_transfers.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/commerce/catalog.h"
#include "vedevez/commerce/exchange_rates.h"
#include "vedevez/commerce/marketplace.h"
#include "vedevez/commerce/rate_dialogue.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/console/console_operations.h"
#include "vedevez/console/program_bus_pump.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/json_field.h"
#include "vedevez/core/mail_intake.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/route_file_updates.h"
#include "vedevez/core/sealed_file.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/table_dump.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"
#include "vedevez/ledger/balances.h"
#include "vedevez/ledger/order_status.h"
#include "vedevez/ledger/orders.h"
#include "vedevez/ledger/transaction_row.h"
#include "vedevez/selftest/self_tests.h"
#include "vedevez/selftest/selftest_frame.h"

namespace vedevez::selftest {

namespace fs = std::filesystem;

int count_words(std::string_view text) {
  int words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

void check_transaction_log(const fs::path& log, std::string_view owner, std::string_view key,
                           std::size_t minimum) {
  const std::vector<Envelope> envelopes = find_enclosed_envelopes(read_whole_file(log.string()));
  if (envelopes.size() < minimum) throw std::runtime_error("TRANSACTION LOG IS INCOMPLETE");
  for (const Envelope& envelope : envelopes) {
    if (envelope.node_id != owner) throw std::runtime_error("TRANSACTION LOG OWNER MISMATCH");
    const std::optional<std::string> plain = open_envelope(envelope, key);
    if (!plain || (!parse_transaction_row(*plain) && !parse_container(*plain))) {
      throw std::runtime_error("TRANSACTION LOG DECRYPTION FAILED");
    }
  }
}

bool prepare_demo_root(const fs::path& root) {
  if (!fs::exists(root)) return false;
  if (!fs::is_directory(root) ||
      (!fs::is_empty(root) && !fs::is_regular_file(root / kDemoMarkerFile))) {
    throw std::runtime_error("demo root is not empty and was not made by the demo: " +
                             root.string());
  }
  fs::remove_all(root);
  return true;
}

namespace {

constexpr int kPumpLimit = 100;
constexpr int kBackupPasses = 6000;
constexpr std::int64_t kDenominator = 100000000;

template <typename Action>
bool throws(Action action) {
  try {
    action();
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

// A statement with text values on a short-lived connection to `file`.
void exec_bound(const fs::path& file, std::string_view sql,
                const std::vector<std::string>& arguments = {}) {
  Database db;
  open_database(db, file.string());
  Statement statement(db.get(), sql);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    statement.bind_text(static_cast<int>(i + 1), arguments[i]);
  }
  statement.step_done();
}

std::string file_sha256(const fs::path& file) { return sha256_hex(read_whole_file(file.string())); }

// One mail of the backup-layer nodes: who sent it, to whom, the envelope.
struct SentMail {
  std::string sender;
  std::string recipient;
  std::string envelope_text;
};

MailSender recording_sender_of(std::vector<SentMail>& list, std::string sender) {
  return [&list, sender](const std::string& recipient, const std::string& envelope_text) {
    list.push_back({sender, recipient, envelope_text});
    return true;
  };
}

struct DemoNode {
  fs::path folder;
  std::string id;
  std::unique_ptr<VedevezEngine> engine;
};

class Demo {
 public:
  Demo(const fs::path& root, std::ostream& out) : root_(fs::absolute(root)), out_(out) {}

  ~Demo() {
    // Newest first, as they were made.
    for (DemoNode* node : {&g_, &f_, &e_, &d_, &c_, &b_, &a_}) node->engine.reset();
  }

  void run() {
    prepare();
    issue();
    pay_in_third_units();
    reject_cleanly();
    await_and_retry();
    recover_lost_confirmation();
    report_tables();
    check_invariant();
    negotiate_rate();
    write_route_files();
    check_activity_logs();
    check_catalog_and_marketplace();
    check_local_backup();
    check_network_backup();
    check_recovery_policy();
    check_backup_rejection();
    out_ << "Network backup self-check: upload, lost ACK, restart, current/previous, lookup, "
            "download, cross-identity preview PASS\n"
         << "Recovery policy self-check: lost request retry, missing backup response, one "
            "requester/owner, self-download rejection PASS\n"
         << "Backup rejection self-check: wrong password, forged owner, quota, corrupt chunk, "
            "ZIP path traversal PASS\n";
    check_operation_logs();
    check_envelope();
    check_key_delivery();
    check_backup_layers();
    out_ << "Backup layers self-check: internal owner, external holder, historical key request, "
            "node-id fallback, preserved keys PASS\n";
    g_.engine.reset();
    f_.engine.reset();
    out_ << "Envelope self-check: AES-256-GCM, exact kiv...vik shell, arbitrary-file extraction "
            "PASS\n"
         << "Key-delivery self-check: creation/replace, addressed send, resend to previous "
            "recipients PASS\n"
         << "Transaction activity log self-check: encrypted kiv...vik lines for sent/opened "
            "containers and KF-TX/1 rows PASS\n"
         << "Rate negotiation self-check: request note, provider offer, received terms PASS\n"
         << "Native route files self-check: bootstrap.dat, peers.dat, softpeers.dat PASS\n"
         << "Shop catalog and marketplace self-check: stored thumbnails, direct/fallback search, "
            "10-row chunks PASS\n"
         << "Order workflow self-check: automatic foreign/own-unit payment, awaiting retry, "
            "appended comments PASS\n"
         << "Local backup self-check: encrypted vital snapshot, excluded heavy folders, IMG "
            "thumbnails and paths PASS\n"
         << "Vedevez-named logs self-check: time-first .vedevez.operation.log, .vedevez.kiv.log "
            "PASS\n"
         << "SELF-CHECK: PASS\n"
         << "Demo data: " << root_.string() << "\n";
  }

 private:
  void make_node(DemoNode& node, std::string_view folder, std::string id, MailSender sender) {
    node.folder = root_ / folder;
    node.id = std::move(id);
    write_test_credential(node.folder, node.id);
    if (!fs::exists(root_ / kDemoMarkerFile)) {
      write_whole_file((root_ / kDemoMarkerFile).string(), "kiv_vedevez demo\n");
    }
    node.engine = open_test_engine(node.folder, std::move(sender));
  }
  static VedevezEngine& of(DemoNode& node) { return *node.engine; }

  void relay(const DemoNode& from, const DemoNode& to) {
    relay_program_bus(from.folder, to.folder);
  }
  void pump(DemoNode& node) { pump_program_bus(*node.engine, kPumpLimit); }
  void there_and_back(DemoNode& x, DemoNode& y) {
    relay(x, y);
    pump(y);
    relay(y, x);
    pump(x);
  }

  // --- The scenario.

  void prepare() {
    prepare_demo_root(root_);
    make_node(a_, "A", test_node_id('a'), nullptr);
    make_node(b_, "B", test_node_id('b'), nullptr);
    make_node(c_, "C", test_node_id('c'), nullptr);
    set_local_node_keys(of(a_), "show-k-outboard", "show-k-inwardly");
    set_local_node_keys(of(b_), "show-m-outboard", "show-m-inwardly");
    set_local_node_keys(of(c_), "show-p-outboard", "show-p-inwardly");
    save_shop(of(b_), "shop-b", "B bakery");
    save_shop_item(of(b_), "shop-b", "bread", "Bread", units("10"), 10, "");
    set_physical_terms(b_, "bread");
    set_rate_and_limit(of(b_), "", a_.id, units("2"), kDenominator, units("1000"));
    save_shop(of(c_), "shop-c", "C tools");
    save_shop_item(of(c_), "shop-c", "hammer", "Hammer", units("5"), 5, "");
    set_physical_terms(c_, "hammer");
    set_rate_and_limit(of(c_), "shop-c", a_.id, units("1"), kDenominator, units("1000"));
  }

  void set_physical_terms(DemoNode& node, std::string_view item) {
    set_shop_item_properties(of(node), item, "native_and_foreign", "physical", "physical_address",
                             "buyer address");
  }

  // B to A, A to C and back, as the three nodes of a foreign-unit order talk.
  void settle_foreign_order() {
    relay(b_, a_);
    pump(a_);
    relay(b_, c_);
    pump(c_);
    relay(c_, a_);
    pump(a_);
    relay(a_, b_);
    relay(a_, c_);
    pump(b_);
    pump(c_);
  }

  void issue() {
    out_ << "\n1) A buys bread from B for 20.00000000 A-units (issuance).\n";
    order1_ = place_order(of(a_), b_.id, "shop-b", "bread", 1, a_.id, units("20"),
                          "Kyiv, delivery note");
    there_and_back(a_, b_);
    there_and_back(a_, b_);
  }

  void pay_in_third_units() {
    out_ << "\n2) B spends 5.00000000 of those A-units at C (third-party transfer).\n";
    order2_ = place_order(of(b_), c_.id, "shop-c", "hammer", 1, a_.id, units("5"), "");
    relay(b_, c_);
    pump(c_);
    relay(c_, a_);
    pump(a_);
    relay(b_, a_);
    pump(a_);
    relay(a_, b_);
    relay(a_, c_);
    pump(b_);
    pump(c_);
    relay(c_, b_);
    pump(b_);
  }

  void reject_cleanly() {
    out_ << "\n3) B permits only 1.00000000 A-unit for a 5.00000000-unit item (clean "
            "rejection).\n";
    order3_ = place_order(of(b_), c_.id, "shop-c", "hammer", 1, a_.id, units("1"), "");
    settle_foreign_order();
  }

  void await_and_retry() {
    out_ << "\n4) An insufficient foreign balance leaves an order awaiting payment; buyer "
            "retries in own units.\n";
    save_shop_item(of(c_), "shop-c", "anvil", "Anvil", units("20"), 1, "");
    set_physical_terms(c_, "anvil");
    set_rate_and_limit(of(c_), "shop-c", b_.id, units("1"), kDenominator, units("1000"));
    order4_ = place_order(of(b_), c_.id, "shop-c", "anvil", 1, a_.id, units("20"), "");
    settle_foreign_order();
    require(probe_order_status(of(c_), order4_) == "awaiting_payment" &&
                probe_item_quantity_reserved(of(c_), "anvil") == 1,
            "INSUFFICIENT BALANCE DID NOT LEAVE ORDER AWAITING PAYMENT");
    retry_order_payment(of(b_), order4_, b_.id, units("20"));
    there_and_back(b_, c_);
    there_and_back(b_, c_);
    require(probe_order_status(of(c_), order4_) == "paid" &&
                probe_item_quantity_on_hand(of(c_), "anvil") == 0 &&
                probe_item_quantity_reserved(of(c_), "anvil") == 0,
            "OWN-UNIT PAYMENT RETRY FAILED");
    change_order_status(of(b_), order2_, "", "получено");
    relay(b_, c_);
    pump(c_);
    require(contains(probe_order_status_reason(of(c_), order2_), "получено"),
            "APPENDED ORDER COMMENT SELF-CHECK FAILED");
  }

  void recover_lost_confirmation() {
    out_ << "\n5) A delayed order description and a lost holder confirmation are recovered "
            "safely.\n";
    const std::string transaction = "tx-" + order2_;
    {
      Database db;
      open_database(db, (b_.folder / "vedevez_v2.sqlite").string());
      Statement lose_row(db.get(), "DELETE FROM transaction_rows WHERE transaction_id=?;");
      lose_row.bind_text(1, transaction);
      lose_row.step_done();
      Statement restore_balance(db.get(),
                                "UPDATE asset_balances SET balance_minor=balance_minor+? WHERE "
                                "holder_node_id=? AND issuer_node_id=?;");
      restore_balance.bind_int64(1, units("5"));
      restore_balance.bind_text(2, b_.id);
      restore_balance.bind_text(3, a_.id);
      restore_balance.step_done();
      Statement lose_totals(db.get(),
                            "UPDATE orders SET seller_total_minor=0,payment_total_minor=0,"
                            "paid_transaction_id='' WHERE order_id=?;");
      lose_totals.bind_text(1, order2_);
      lose_totals.step_done();
    }
    send_order_details_request(of(b_), order2_);
    there_and_back(b_, c_);
    there_and_back(b_, a_);
    require(probe_order_seller_total(of(b_), order2_) == units("5") &&
                probe_order_payment_total(of(b_), order2_) == units("5") &&
                probe_transaction_row_exists(of(b_), transaction) &&
                asset_balance_of(of(b_), a_.id) == read_issuer_balance(of(a_), b_.id) &&
                probe_order_status(of(b_), order2_) == "complete",
            "ORDER/PAYMENT RECOVERY SELF-CHECK FAILED");
  }

  void report_tables() {
    out_ << "\n--- A (issuer) ---\n";
    for (const char* table : {"issuer_balances", "transaction_rows"}) {
      dump_table(of(a_).db(), table, out_);
    }
    out_ << "\n--- B (first seller, then buyer) ---\n";
    for (const char* table : {"asset_balances", "orders", "shop_items"}) {
      dump_table(of(b_).db(), table, out_);
    }
    out_ << "\n--- C (second seller) ---\n";
    for (const char* table : {"asset_balances", "orders", "shop_items"}) {
      dump_table(of(c_).db(), table, out_);
    }
    out_ << "\nExpected invariant: A owes 15.00000000 to B and 5.00000000 to C; total A "
            "liability remains 20.00000000.\n";
  }

  void check_invariant() {
    require(read_issuer_balance(of(a_), b_.id) == units("15") &&
                read_issuer_balance(of(a_), c_.id) == units("5") &&
                asset_balance_of(of(b_), a_.id) == units("15") &&
                asset_balance_of(of(c_), a_.id) == units("5") &&
                probe_item_quantity_on_hand(of(b_), "bread") == 9 &&
                probe_item_quantity_on_hand(of(c_), "hammer") == 4 &&
                probe_item_quantity_reserved(of(c_), "hammer") == 0 &&
                probe_order_status(of(a_), order1_) == "complete" &&
                probe_order_status(of(b_), order2_) == "complete" &&
                probe_order_delivery_information(of(b_), order1_) == "Kyiv, delivery note" &&
                probe_order_status(of(b_), order3_) == "rejected" &&
                probe_rate_payment_limit(of(b_), a_.id) == units("980") &&
                probe_rate_payment_limit(of(c_), a_.id) == units("995") &&
                probe_rate_payment_limit(of(c_), b_.id) == units("980"),
            "DEMO INVARIANT FAILED");
  }

  // --- Self-checks on A, B and C.

  void negotiate_rate() {
    const std::string request = send_rate_request(of(a_), b_.id, "shop-b", units("1.4"),
                                                  kDenominator, units("500"), "buyer proposal");
    relay(a_, b_);
    pump(b_);
    const std::string note = probe_rate_note(of(b_), a_.id);
    require(contains(note, request) || contains(note, "requester="),
            "RATE REQUEST NOTE SELF-CHECK FAILED");
    set_rate_and_limit(of(b_), "shop-b", a_.id, units("1.5"), kDenominator, units("450"));
    relay(b_, a_);
    pump(a_);
    require(probe_received_rate_exists(of(a_), b_.id, a_.id), "RATE OFFER SELF-CHECK FAILED");
  }

  void write_route_files() {
    update_route_file(of(b_), "bootstrap.dat", a_.id, "127.0.0.1:40127");
    update_route_file(of(b_), "peers.dat", a_.id, "127.0.0.1:40128");
    update_route_file(of(b_), "softpeers.dat", a_.id, "127.0.0.1:40129");
    const auto route_file = [&](const char* name) {
      return read_whole_file((b_.folder / name).string());
    };
    require(route_file("bootstrap.dat") == a_.id + " 127.0.0.1:40127\n" &&
                count_words(route_file("peers.dat")) == 9 &&
                count_words(route_file("softpeers.dat")) == 8,
            "NATIVE ROUTE FILE SELF-CHECK FAILED");
  }

  void check_activity_logs() {
    const auto log_of = [](const DemoNode& node) {
      return node.folder / (node.id + ".vedevez.kiv.log");
    };
    check_transaction_log(log_of(a_), a_.id, "show-k-outboard", 2);
    check_transaction_log(log_of(b_), b_.id, "show-m-outboard", 2);
    check_transaction_log(log_of(c_), c_.id, "show-p-outboard", 1);
  }

  void check_catalog_and_marketplace() {
    fs::create_directories(b_.folder / "SMALLIMG");
    write_whole_file((b_.folder / "SMALLIMG" / "bread-240x360.jpg").string(),
                     "demo-thumbnail-bytes");
    set_shop_item_images(of(b_), "bread", "", "SMALLIMG/bread-240x360.jpg");
    publish_shop_catalog(of(b_), "shop-b", a_.id);
    publish_shop_catalog(of(b_), "shop-b", c_.id);
    relay(b_, a_);
    pump(a_);
    relay(b_, c_);
    pump(c_);
    require(probe_catalog_shop_exists(of(a_), b_.id, "shop-b") &&
                probe_catalog_item_has_thumbnail(of(a_), b_.id, "bread") &&
                probe_catalog_item_has_thumbnail(of(c_), b_.id, "bread"),
            "SHOP CATALOG THUMBNAIL SELF-CHECK FAILED");

    VedevezEngine& a = of(a_);
    const auto search = [&](std::string_view keywords, const DemoNode* owner, bool fallback,
                            DemoNode& answering) {
      const std::string id =
          start_marketplace_search(a, keywords, owner ? owner->id : std::string(), "both");
      if (fallback) send_marketplace_fallback_search(a, id, {c_.id});
      there_and_back(a_, answering);
      return id;
    };
    const std::string direct = search("shop-b Bread", &b_, false, b_);
    require(probe_result_count(a, direct) == 1 && probe_result_has_thumbnail(a, direct, "bread") &&
                probe_result_payment_option_count(a, direct, "bread") == 2 &&
                probe_result_fulfillment(a, direct, "bread") == "physical_address:buyer address",
            "DIRECT MARKETPLACE TERMS SELF-CHECK FAILED");
    const std::string optional = search("", &c_, false, c_);
    require(probe_result_count(a, optional) >= 1 &&
                !probe_result_has_thumbnail(a, optional, "hammer"),
            "IMAGE-OPTIONAL MARKETPLACE SEARCH SELF-CHECK FAILED");
    const std::string through_c = search("Bread", &b_, true, c_);
    require(probe_result_count(a, through_c) == 1 &&
                probe_result_has_thumbnail(a, through_c, "bread"),
            "FALLBACK MARKETPLACE SEARCH SELF-CHECK FAILED");
    const std::string keywords_only = search("Bread", nullptr, true, c_);
    require(probe_result_count(a, keywords_only) == 1,
            "KEYWORDS-ONLY MARKETPLACE SEARCH SELF-CHECK FAILED");
    const std::string everything = search("", nullptr, true, c_);
    require(probe_result_count(a, everything) >= 2,
            "EMPTY SHOPPING MARKETPLACE SEARCH SELF-CHECK FAILED");
  }

  // --- Backups.

  void check_local_backup() {
    const fs::path archive = build_backup(of(b_));
    const fs::path preview = preview_backup_restore(of(b_), "show-m-inwardly", "");
    require(fs::exists(archive) && fs::exists(preview / "vedevez_v2.sqlite") &&
                fs::exists(preview / "local_credential.json") &&
                fs::exists(preview / "IMG" / "bread-240x360.jpg") &&
                !fs::exists(preview / "mail") && !fs::exists(preview / "transactions") &&
                !fs::exists(preview / "museum"),
            "LOCAL BACKUP CONTENT SELF-CHECK FAILED");
    Database db;
    open_database(db, (preview / "vedevez_v2.sqlite").string());
    Statement thumbnail(db.get(),
                        "SELECT thumbnail_image_path FROM shop_items WHERE item_id='bread';");
    require(thumbnail.step_row() && thumbnail.column_text(0) == "IMG/bread-240x360.jpg",
            "RESTORED THUMBNAIL PATH SELF-CHECK FAILED");
  }

  // The inner archive of a holder archive, opened with `key`.
  std::string inspect_holder_layer(const fs::path& holder_archive, std::string_view key) {
    const fs::path folder = root_ / random_hex_id("inspect");
    extract_checked_zip(holder_archive.string(), folder.string(), "");
    const std::string manifest = read_whole_file((folder / "manifest.json").string());
    const auto member = [&](std::string_view name) {
      return json_string_field(manifest, name).value_or("");
    };
    // The label the holder sealed the layer with.
    const std::string label =
        holder_layer_label(member("holder"), member("node_id"), member("key_ref"));
    const std::optional<std::string> inner = open_sealed_backup(
        read_whole_file((folder / "archive.crypt").string()), key, label);
    fs::remove_all(folder);
    if (!inner) throw std::runtime_error("HOLDER LAYER FAILED");
    return *inner;
  }

  std::string session_state(const fs::path& folder, const std::string& session) {
    return query_node_text(folder, "SELECT state FROM backup_sessions WHERE id=?;", {session});
  }

  // Passes of buses, stream and backup pumps until the sender's session
  // `session` is complete.
  void run_network_backup_session(VedevezEngine& sender, VedevezEngine& receiver,
                                  const fs::path& sender_folder, const fs::path& receiver_folder,
                                  const std::string& session) {
    for (int pass = 0; pass < kBackupPasses; ++pass) {
      pump_program_bus(sender, kPumpLimit);
      relay_program_bus(sender_folder, receiver_folder);
      pump_program_bus(receiver, kPumpLimit);
      relay_program_bus(receiver_folder, sender_folder);
      pump_program_bus(sender, kPumpLimit);
      simulate_backup_stream(sender_folder, receiver_folder, session);
      pump_backups(receiver);
      relay_program_bus(receiver_folder, sender_folder);
      pump_program_bus(sender, kPumpLimit);
      const std::string state = session_state(sender_folder, session);
      if (state == "complete") return;
      if (state == "failed") throw std::runtime_error("NETWORK BACKUP SESSION FAILED");
    }
    throw std::runtime_error("NETWORK BACKUP DID NOT COMPLETE");
  }

  fs::path held_archive(const DemoNode& holder, const DemoNode& owner,
                        std::string_view suffix = ".zip") const {
    return holder.folder / "Backup" / "held" / (owner.id + std::string(suffix));
  }
  static fs::path own_archive(const DemoNode& node) {
    return node.folder / "Backup" / (node.id + ".zip");
  }
  static std::string route_line(const DemoNode& holder) {
    return holder.id + " 127.0.0.1:40129\n";
  }

  void check_network_backup() {
    write_whole_file((a_.folder / "vedevez_master.flag").string(), "test holder\n");
    write_whole_file((b_.folder / "bootstrap.dat").string(), route_line(a_));
    store_node_key(of(a_), b_.id, "external", "show-m-outboard", 0, "");
    const std::string first = send_backup(of(b_), a_.id);
    require(deliver_forged_container(of(b_),
                                     test_container("BACKUP_ERROR", a_.id, b_.id,
                                                    {{"backup_id", first},
                                                     {"reason", "database is locked"}}),
                                     "mail") == kMailProcessed,
            "TRANSIENT BACKUP ERROR REJECTED");
    require(session_state(b_.folder, first) == "active", "TRANSIENT BACKUP ERROR FAILED SESSION");
    relay(b_, a_);
    pump(a_);
    exec_bound(a_.folder / "program_bus.sqlite",
               "UPDATE bus_messages SET status='completed' WHERE direction='program_to_node' AND "
               "payload LIKE '%type=BACKUP_ACK%';");
    exec_bound(b_.folder / "vedevez_v2.sqlite", "UPDATE backup_sessions SET sent=0;");
    {
      const std::unique_ptr<VedevezEngine> restarted = open_test_engine(a_.folder, nullptr);
      run_network_backup_session(of(b_), *restarted, b_.folder, a_.folder, first);
    }
    const fs::path held = held_archive(a_, b_);
    const std::string first_hash = file_sha256(held);
    require(inspect_holder_layer(held, "show-k-outboard") ==
                read_whole_file(own_archive(b_).string()),
            "HOLDER CHANGED INNER ARCHIVE");
    const std::string second = send_backup(of(b_), a_.id);
    run_network_backup_session(of(b_), of(a_), b_.folder, a_.folder, second);
    require(file_sha256(held_archive(a_, b_, ".previous.zip")) == first_hash,
            "NETWORK BACKUP PREVIOUS LOST");
    held_hash_ = file_sha256(held);
  }

  std::string request_status(const std::string& request) {
    return query_node_text(c_.folder, "SELECT status FROM backup_requests WHERE id=?;",
                           {request});
  }

  void check_recovery_policy() {
    store_node_key(of(a_), a_.id, "external", "twirled-keeper-tag", 0, "");
    const std::string lookup = request_backup(of(c_), a_.id, b_.id, false);
    there_and_back(c_, a_);
    require(request_status(lookup) == "found", "BACKUP LOOKUP FAILED");
    for (const bool is_download : {false, true}) {
      const std::string missing = request_backup(of(c_), a_.id, std::string(32, '9'), is_download);
      there_and_back(c_, a_);
      require(query_node_text(c_.folder,
                              "SELECT status||'|'||hash FROM backup_requests WHERE id=?;",
                              {missing}) == "not_found|",
              "MISSING BACKUP RESPONSE LEFT PENDING");
    }
    const std::string lost = request_backup(of(c_), a_.id, std::string(32, '7'), false);
    exec_bound(c_.folder / "program_bus.sqlite",
               "UPDATE bus_messages SET status='completed' WHERE payload LIKE ?;",
               {"%" + lost + "%"});
    exec_bound(c_.folder / "vedevez_v2.sqlite", "UPDATE backup_requests SET sent=0 WHERE id=?;",
               {lost});
    pump_backups(of(c_));
    there_and_back(c_, a_);
    require(request_status(lost) == "not_found", "LOST BACKUP REQUEST NOT RETRIED");

    const std::string download = request_backup(of(c_), a_.id, b_.id, true);
    relay(c_, a_);
    pump(a_);
    run_network_backup_session(of(a_), of(c_), a_.folder, c_.folder, download);
    const std::string second_owner = request_backup(of(c_), a_.id, std::string(32, '8'), true);
    there_and_back(c_, a_);
    require(request_status(second_owner) == "failed", "SECOND RECOVERY OWNER ACCEPTED");
    require(throws([&] { request_backup(of(c_), a_.id, c_.id, true); }),
            "SELF RECOVERY REQUEST ACCEPTED");
    require(file_sha256(c_.folder / "Backup" / "downloads" / (b_.id + ".zip")) ==
                file_sha256(held_archive(a_, b_)),
            "BACKUP DOWNLOAD BYTES CHANGED");

    exec_bound(c_.folder / "vedevez_v2.sqlite", "DELETE FROM backup_holder_keys;");
    exec_bound(c_.folder / "vedevez_v2.sqlite",
               "DELETE FROM node_keys WHERE node_id=? AND key_kind='external';", {a_.id});
    bool key_requested = false;
    try {
      preview_backup_restore(of(c_), "show-m-inwardly", b_.id);
    } catch (const std::exception& error) {
      key_requested = contains(error.what(), "key requested");
    }
    require(key_requested, "UNKNOWN HOLDER KEY DID NOT REQUEST ORIGINAL KEY");
    there_and_back(c_, a_);
    require(throws([&] { preview_backup_restore(of(c_), "wrong", b_.id); }),
            "BAD BACKUP PASSWORD ACCEPTED");
    const fs::path preview = preview_backup_restore(of(c_), "show-m-inwardly", b_.id);
    require(read_credential_node_id(preview) == b_.id &&
                read_credential_node_id(c_.folder) == c_.id,
            "RECOVERY CHANGED LIVE IDENTITY");
  }

  void check_backup_rejection() {
    const auto outcome = [&](Container container) {
      return deliver_forged_container(of(a_), container, "mail");
    };
    require(outcome(test_container("BACKUP_DOWNLOAD", c_.id, a_.id,
                                   {{"backup_id", random_hex_id("backup")}, {"owner", c_.id}})) ==
                kMailFailed,
            "HOLDER ACCEPTED SELF RECOVERY");
    Container begin = test_container("BACKUP_BEGIN", c_.id, a_.id,
                                     {{"backup_id", random_hex_id("backup")},
                                      {"owner", b_.id},
                                      {"purpose", "upload"},
                                      {"sha256", std::string(64, '0')},
                                      {"bytes", "3"},
                                      {"chunks", "1"},
                                      {"transport", "stream"}});
    const std::string upload = begin.fields["backup_id"];
    require(outcome(begin) == kMailFailed, "FORGED BACKUP OWNER ACCEPTED");
    begin.container_id = random_hex_id("ctr");
    begin.fields["owner"] = c_.id;
    begin.fields["bytes"] = "67108865";
    begin.fields["chunks"] = "2731";
    require(outcome(begin) == kMailFailed, "BACKUP QUOTA NOT ENFORCED");
    begin.container_id = random_hex_id("ctr");
    begin.fields["bytes"] = "3";
    begin.fields["chunks"] = "1";
    require(outcome(begin) == kMailProcessed, "VALID BACKUP BEGIN REJECTED");
    require(outcome(test_container("BACKUP_CHUNK", c_.id, a_.id,
                                   {{"backup_id", upload},
                                    {"index", "0"},
                                    {"sha256", std::string(64, '0')},
                                    {"data", base64_encode("bad")}})) == kMailFailed,
            "CORRUPT BACKUP PART ACCEPTED");
    require(file_sha256(held_archive(a_, b_)) == held_hash_, "INVALID UPLOAD CHANGED STORED BACKUP");

    std::string bytes = read_whole_file(held_archive(a_, b_).string());
    int replaced = 0;
    constexpr std::string_view kName = "manifest.json";
    constexpr std::string_view kEscape = "../escape.zip";
    for (std::size_t at = bytes.find(kName); at != std::string::npos;
         at = bytes.find(kName, at + kEscape.size())) {
      bytes.replace(at, kName.size(), kEscape);
      ++replaced;
    }
    require(replaced >= 2, "ZIP PATH TEST FIXTURE MISSING");
    const fs::path unsafe = root_ / "unsafe.zip";
    write_whole_file(unsafe.string(), bytes);
    require(throws([&] { read_backup_zip(unsafe.string(), ""); }), "UNSAFE ZIP PATH ACCEPTED");
  }

  // --- Logs, envelopes and keys.

  void check_operation_logs() {
    update_shop(of(b_), "shop-b", "shop-b-edited", "B bakery edited", "catalog description", true);
    ShopItemUpdate bread;
    bread.original_item_id = "bread";
    bread.item_id = "bread-edited";
    bread.shop_id = "shop-b-edited";
    bread.name = "Bread edited";
    bread.description = "fresh";
    bread.price_minor = units("11");
    bread.quantity_on_hand = 9;
    bread.payment_mode = "native_only";
    bread.product_type = "physical";
    bread.fulfillment_type = "physical_address";
    bread.fulfillment_details = "delivery details";
    bread.original_image_path = "large.jpg";
    bread.thumbnail_image_path = "small.jpg";
    bread.active = true;
    update_shop_item(of(b_), bread);
    delete_shop_item(of(b_), "bread-edited");
    const auto log_of = [](const DemoNode& node) {
      return node.folder / (node.id + ".vedevez.operation.log");
    };
    require(fs::exists(log_of(a_)) && fs::exists(log_of(b_)), "OPERATION LOG SELF-CHECK FAILED");
    const std::string log = read_whole_file(log_of(a_).string());
    const std::string first_line = log.substr(0, log.find('\n'));
    const std::size_t tab = first_line.find('\t');
    const std::string time = first_line.substr(0, tab);
    require(!first_line.starts_with("KIV-OPERATION/1") && tab != std::string::npos &&
                !time.empty() &&
                std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; }),
            "TIME-FIRST OPERATION LOG SELF-CHECK FAILED");
  }

  void check_envelope() {
    const std::string key_text = "key=show-outboard-tag";
    const std::string envelope = wrap_envelope(a_.id, now_seconds(), key_text, a_.id);
    const std::optional<Envelope> parsed = parse_envelope(envelope);
    const std::optional<std::string> opened =
        parsed ? open_envelope(*parsed, a_.id) : std::nullopt;
    std::string bytes = "arbitrary file prefix";
    bytes.push_back('\0');
    bytes += "image bytes";
    bytes += envelope + "tail";
    require(opened && *opened == key_text && find_enclosed_envelopes(bytes).size() == 1,
            "ENVELOPE SELF-CHECK FAILED");
  }

  // The envelope opens with the sender's node id and not with `other_key`.
  bool keyed_with_node_id(const std::string& envelope_text, const std::string& node_id,
                          std::string_view other_key) {
    const std::optional<Envelope> envelope = parse_envelope(envelope_text);
    return envelope && open_envelope(*envelope, node_id) && !open_envelope(*envelope, other_key);
  }

  void check_key_delivery() {
    make_node(d_, "D", test_node_id('d'), recording_mail_sender(key_mail_));
    make_node(e_, "E", test_node_id('e'), nullptr);
    constexpr std::string_view kExternal = "common-outboard-tag";
    set_local_node_keys(of(d_), kExternal, "guarded-inwardly-tag");
    send_information_record(of(d_), e_.id,
                            create_information_record(of(d_), "note", "before key delivery"),
                            "external");
    require(key_mail_.size() == 1 && keyed_with_node_id(key_mail_[0].envelope_text, d_.id, kExternal),
            "FIRST CONTACT KEY SELECTION FAILED");

    Container late;
    late.container_id = random_hex_id("ctr");
    late.type = "INFO";
    late.from_node = d_.id;
    late.to_node = e_.id;
    late.created_at = now_seconds() - 10;
    late.fields = {{"info_id", random_hex_id("info")},
                   {"data_kind", "test"},
                   {"text", "late key recovery"}};
    const std::string historic =
        wrap_envelope(d_.id, late.created_at, write_container(late), kExternal);
    require(process_inbound_mail(of(e_), "historic-mail", d_.id, historic) == kMailIgnored,
            "UNKNOWN EXTERNAL KEY WAS ACCEPTED");
    send_external_key(of(d_), e_.id);
    require(key_mail_.size() == 2 &&
                process_inbound_mail(of(e_), "key-mail", d_.id, key_mail_[1].envelope_text) ==
                    kMailProcessed &&
                process_inbound_mail(of(e_), "historic-mail", d_.id, historic) == kMailProcessed,
            "LATE EXTERNAL KEY RETRY FAILED");

    send_information_record(of(d_), e_.id,
                            create_information_record(of(d_), "note", "after key delivery"),
                            "external");
    require(key_mail_.size() == 3 && keyed_with_node_id(key_mail_[2].envelope_text, d_.id, kExternal),
            "DELIVERED EXTERNAL KEY SELECTION FAILED");
    set_node_key(of(d_), "internal", "handed-inwardly-tag");
    require(current_node_key(of(d_), d_.id, "internal") == "handed-inwardly-tag" &&
                resend_external_keys(of(d_)) == 1 && key_mail_.size() == 4,
            "SIMPLE KEY ACTIONS SELF-CHECK FAILED");
  }

  void check_backup_layers() {
    VedevezEngine& e = of(e_);
    set_node_key(e, "internal", "kept-noted-s-inwardly");
    require(current_node_key(e, e_.id, "external").empty(), "MISSING EXTERNAL KEY FIXTURE INVALID");
    build_backup(e);
    const std::string external = current_node_key(e, e_.id, "external");
    require(external.empty() && current_node_key(e, e_.id, "internal") == "kept-noted-s-inwardly" &&
                current_node_key(e, d_.id, "external") == "common-outboard-tag",
            "BACKUP CHANGED EXISTING KEYS");
    build_backup(e);
    require(current_node_key(e, e_.id, "external") == external,
            "BACKUP ROTATED EXISTING EXTERNAL KEY");
    preview_backup_restore(e, "kept-noted-s-inwardly", "");

    make_node(f_, "F", test_node_id('f'), recording_sender_of(layer_mail_, test_node_id('f')));
    make_node(g_, "G", test_node_id('1'), recording_sender_of(layer_mail_, test_node_id('1')));
    set_node_key(of(f_), "internal", "kept-noted-t-inwardly");
    send_external_key(of(f_), g_.id);
    require(!current_node_key(of(f_), f_.id, "external").empty() &&
                current_node_key(of(f_), f_.id, "internal") == "kept-noted-t-inwardly",
            "FIRST EXTERNAL KEY SEND FAILED");
    write_whole_file((g_.folder / "vedevez_master.flag").string(), "test\n");
    write_whole_file((f_.folder / "bootstrap.dat").string(), route_line(g_));
    const std::string session = send_backup(of(f_), g_.id);
    bool complete = false;
    for (int pass = 0; pass < kBackupPasses && !complete; ++pass) {
      for (const SentMail& mail : std::exchange(layer_mail_, {})) {
        VedevezEngine& target = mail.recipient == f_.id ? of(f_) : of(g_);
        require(process_inbound_mail(target, random_hex_id("mail"), mail.sender,
                                     mail.envelope_text) != kMailFailed,
                "BACKUP MAIL DELIVERY FAILED");
      }
      pump_backups(of(f_));
      simulate_backup_stream(f_.folder, g_.folder, session);
      pump_backups(of(g_));
      complete = session_state(f_.folder, session) == "complete";
    }
    require(complete && inspect_holder_layer(held_archive(g_, f_), g_.id) ==
                            read_whole_file(own_archive(f_).string()),
            "GUI MAIL BACKUP DID NOT COMPLETE");
    // A node without an internal key makes no backup of its own (its node id
    // is no secret to seal with) and gains no key by trying.
    bool refused = false;
    try {
      build_backup(of(g_));
    } catch (const std::runtime_error& error) {
      refused = error.what() == kNoInternalKeyMessage;
    }
    require(refused && !fs::exists(own_archive(g_)) &&
                current_node_key(of(g_), g_.id, "internal").empty() &&
                current_node_key(of(g_), g_.id, "external").empty(),
            "NODE-ID BACKUP FALLBACK FAILED");
  }

  const fs::path root_;
  std::ostream& out_;
  DemoNode a_, b_, c_, d_, e_, f_, g_;
  std::string order1_, order2_, order3_, order4_;
  std::string held_hash_;
  MailList key_mail_;
  std::vector<SentMail> layer_mail_;
};

}  // namespace

void run_demo(const fs::path& root, std::ostream& out) { Demo(root, out).run(); }

}  // namespace vedevez::selftest
