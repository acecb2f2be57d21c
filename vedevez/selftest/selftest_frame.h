#pragma once
// What the self-tests share: test node directories and their credential
// files, engines on them, mail senders that record instead of sending and
// the direct delivery of what they recorded, the settle step over program
// buses, and the probes and short reads of a node's databases.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vedevez/core/container.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez::selftest {

// 32 times the node's letter: "a" for the first test node, "b", "c", "d".
std::string test_node_id(char letter);

// Creates `directory` with every missing parent (the filesystem error of
// "create_directories"), then writes its local_credential.json with
// {"version":2,"node_id":"<id>"} and no line end. Throws "cannot write " +
// path when the file cannot be written.
void write_test_credential(const std::filesystem::path& directory, std::string_view node_id);

// An engine of `directory` with every finance folder's start-up; an empty
// `sender` puts every outbound container on the node's program bus.
std::unique_ptr<VedevezEngine> open_test_engine(const std::filesystem::path& directory,
                                                MailSender sender);

// For a test of the form TEST_DIRECTORY: `root` made absolute (the error of
// "absolute") joined with "<prefix>-<32 hex>". Nothing is created.
std::filesystem::path fresh_test_directory(const std::filesystem::path& root,
                                           std::string_view prefix);
// For a test of the form NEW_TEST_DIRECTORY: throws "<command> root must
// not exist" when `root` exists (the error of "exists" when that cannot be
// told).
void require_new_root(const std::filesystem::path& root, std::string_view command);

// The three nodes of a test over program buses: the folders "A", "B" and
// "C" of a root that must not exist yet ("<command> root must not exist"),
// their credentials with the node ids a, b and c, engines with empty
// senders in that order, and the key pairs "k-", "m-" and "p-outboard" /
// "-inwardly".
struct BusTestNodes {
  BusTestNodes(const std::filesystem::path& root, std::string_view command);
  // `passes` settle passes over the three engines in node order.
  void settle(int passes);

  std::filesystem::path a_dir, b_dir, c_dir;
  std::string a, b, c;
  std::unique_ptr<VedevezEngine> a_engine, b_engine, c_engine;
};

// The base of a test class over the three nodes: the nodes and short names
// for their folders, ids and engines.
class BusTestCase {
 protected:
  BusTestCase(const std::filesystem::path& root, std::string_view command)
      : nodes_(root, command) {}

  BusTestNodes nodes_;
  const std::filesystem::path &a_dir_ = nodes_.a_dir, &b_dir_ = nodes_.b_dir,
                              &c_dir_ = nodes_.c_dir;
  const std::string &a_ = nodes_.a, &b_ = nodes_.b, &c_ = nodes_.c;
  VedevezEngine &a_engine_ = *nodes_.a_engine, &b_engine_ = *nodes_.b_engine,
                &c_engine_ = *nodes_.c_engine;
};

// A decimal amount in minor units (the error of the parse).
std::int64_t units(std::string_view text);
bool contains(std::string_view text, std::string_view part);
// Throws std::runtime_error of `message` unless `condition` holds.
void require(bool condition, const char* message);

// Runs `action`, which must be refused: a normal return throws
// std::runtime_error of `message`; a runtime error with any other text is
// the refusal and is dropped; `message` itself passes on.
void expect_refusal(const std::function<void()>& action, const char* message);

// One mail a recording sender took, in the order taken.
struct RecordedMail {
  std::string recipient;
  std::string envelope_text;
};
using MailList = std::vector<RecordedMail>;

// Records every mail in `list` and answers true. `list` must outlive the
// sender.
MailSender recording_mail_sender(MailList& list);
// Records and answers true while `is_online` is set; answers false and
// records nothing while it is clear. Both must outlive the sender.
MailSender recording_mail_sender_while_online(MailList& list, const bool& is_online);

// How one self-test words its failures.
struct CheckFailure {
  std::string prefix;  // before every reason
  std::string mail_id_prefix;
  std::string receipt_reason;  // a delivery not answered "processed"
};

// Does nothing when `condition` holds; else throws std::runtime_error of
// the prefix and `reason`.
void check(bool condition, const CheckFailure& failure, std::string_view reason);
// Runs `action`, which must throw (any exception); a normal return fails
// with `reason`.
void check_throws(const std::function<void()>& action, const CheckFailure& failure,
                  std::string_view reason);

// Takes every entry out of `list` (empty afterwards, also on failure) and
// delivers them in order to `engine` as mail from `sender_id`: each
// recipient must be the engine's node ("recipient") and each outcome
// "processed" (`failure.receipt_reason`).
void deliver_recorded_mail(MailList& list, VedevezEngine& engine, const std::string& sender_id,
                           const CheckFailure& failure);

// A container made now by `from` for `to`, with a fresh "ctr-" id.
Container test_container(std::string_view type, std::string_view from, std::string_view to,
                         std::map<std::string, std::string> fields);

// Seals `container` as its from_node does before it has delivered a key
// (node id as the key, the current time as stamp) and hands it to `engine`
// as mail from that node. Gives the outcome word.
std::string deliver_forged_container(VedevezEngine& engine, const Container& container,
                                     std::string_view mail_id_prefix);

// The settle step of tests over program buses: `passes` times, a relay from
// every node directory to every other in node order, then a pump of up to
// 100 finance rows on each engine in node order, then `extra_step`.
void settle_test_rerur(const std::vector<VedevezEngine*>& engines, int passes,
                       const std::function<void()>& extra_step = {});

// Short-lived reads of a node's vedevez_v2.sqlite, visible to its engine at
// once. Each throws `SqliteError` with the database's message.
// The statement run with the exec call.
void exec_node_sql(const std::filesystem::path& node_directory, std::string_view sql);
// The first column of the first row as text; empty without a row.
std::string query_node_text(const std::filesystem::path& node_directory, std::string_view sql,
                            const std::vector<std::string>& arguments = {});
// The first column of the first row as an integer; -1 without a row.
std::int64_t query_node_integer(const std::filesystem::path& node_directory, std::string_view sql,
                                const std::vector<std::string>& arguments = {});
// The same on the node's program_bus.sqlite.
std::int64_t query_bus_integer(const std::filesystem::path& node_directory, std::string_view sql,
                               const std::vector<std::string>& arguments = {});

// Probes on an engine's own finance connection. Each throws `SqliteError`
// with the database's message.
bool probe_catalog_item_has_thumbnail(VedevezEngine& engine, std::string_view owner,
                                      std::string_view item_id);
bool probe_catalog_shop_exists(VedevezEngine& engine, std::string_view owner,
                               std::string_view shop_id);
bool probe_received_rate_exists(VedevezEngine& engine, std::string_view provider,
                                std::string_view payment_issuer);
bool probe_transaction_row_exists(VedevezEngine& engine, std::string_view transaction_id);
// Throw "item missing: <id>" without a row.
std::int64_t probe_item_quantity_reserved(VedevezEngine& engine, std::string_view item_id);
std::int64_t probe_item_quantity_on_hand(VedevezEngine& engine, std::string_view item_id);
// "<fulfillment type>:<details>"; empty without a row.
std::string probe_result_fulfillment(VedevezEngine& engine, std::string_view search_id,
                                     std::string_view item_id);
bool probe_result_has_thumbnail(VedevezEngine& engine, std::string_view search_id,
                                std::string_view item_id);
std::int64_t probe_result_payment_option_count(VedevezEngine& engine, std::string_view search_id,
                                               std::string_view item_id);
std::int64_t probe_result_count(VedevezEngine& engine, std::string_view search_id);
std::string probe_order_delivery_information(VedevezEngine& engine, std::string_view order_id);
std::string probe_order_status_reason(VedevezEngine& engine, std::string_view order_id);
// Throw "order missing: <id>" without a row.
std::int64_t probe_order_payment_total(VedevezEngine& engine, std::string_view order_id);
std::int64_t probe_order_seller_total(VedevezEngine& engine, std::string_view order_id);
std::string probe_order_status(VedevezEngine& engine, std::string_view order_id);
// -1 for an issuer without a rate.
std::int64_t probe_rate_payment_limit(VedevezEngine& engine, std::string_view payment_issuer);
std::string probe_rate_note(VedevezEngine& engine, std::string_view payment_issuer);

}  // namespace vedevez::selftest
