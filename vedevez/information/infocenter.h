#pragma once
// The Infocenter: chat and mail messages, profiles, node log archives and
// the work request board between finance nodes. Every exchange is a
// container whose type begins with "IC_"; senders and handlers only queue
// finished containers in ic_outbox, and pump_ic_outbox sends them.
//
// All operations take the engine of one node directory and run on its
// thread. User operations and container handlers each run in one immediate
// transaction, so a refusal leaves nothing behind.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

class VedevezEngine;
struct Container;

// --- Tables, outbox and readers (infocenter_outbox.cpp)

// The work tables, then the Infocenter tables (IF NOT EXISTS).
void create_ic_work_tables(VedevezEngine& engine);
void create_infocenter_tables(VedevezEngine& engine);

// Queues `container` (its id and "KIV-VEDEVEZ/1" text); an id already
// queued keeps its first payload. Throws `SqliteError`.
void queue_ic_outbox(VedevezEngine& engine, const Container& container);

// One pass: the stream pump first, then at most 8 due rows, oldest first.
// A row is postponed before its attempt; a failing row is due again after
// 10 s, doubling with each further failure up to an hour, and an
// INFOCENTER_RETRY event is recorded when the row starts failing or fails
// for another reason. Throws `SqliteError` when the due rows cannot be
// read or a row cannot be postponed.
void pump_ic_outbox(VedevezEngine& engine);

// The field's value: present, at most `max_bytes`, no zero byte, else
// std::runtime_error "Invalid Infocenter field" / "Invalid work field".
std::string read_infocenter_field(const Container& container, const std::string& name,
                                  std::size_t max_bytes);
std::string read_work_field(const Container& container, const std::string& name,
                            std::size_t max_bytes);

// A node's id as nodes write it: exactly 32 lower-case hexadecimal digits.
// Nothing else can receive a request or a message.
bool is_peer_node_id(std::string_view text);

// The whole text as a decimal number: leading white space, one sign, then
// digits. Throws std::invalid_argument "invalid stoll argument" (no
// digits), std::out_of_range "stoll argument out of range" or
// std::runtime_error "Invalid integer" (characters after the number).
std::int64_t parse_integer_text(std::string_view text);

// --- Received containers (infocenter_receive.cpp)

// The handler of every received type beginning "IC_": sender and repeat
// checks, then the type's step with its ic_received row and journal entry
// in one immediate transaction. Returns at once for a container already
// handled; throws std::runtime_error with the refusal or `SqliteError`.
void handle_infocenter_container(VedevezEngine& engine, const Container& container,
                                 const std::string& sender);

// --- Messages and profiles (infocenter_messages.cpp)

// "nickname", "name", "family_name", "mobile", "email", "web",
// "social_net", "about_me".
const std::vector<std::string>& profile_field_names();
// Every profile field name, with the stored value or empty.
std::map<std::string, std::string> load_profile_fields(VedevezEngine& engine,
                                                       std::string_view node_id);
// Stores a message container (fields kind, subject, body) unless its id is
// stored already: incoming as unread and "received", else "queued".
void store_ic_message(VedevezEngine& engine, const Container& container, std::string_view peer,
                      bool is_incoming);
// Gives the message id. Throws kOwnNodePartner (identifiers.h) for the own
// id, "Choose a partner / ..." for a word that is no node id, else "Invalid
// message (maximum 64 KiB) / ...".
std::string send_infocenter_message(VedevezEngine& engine, std::string_view peer,
                                    std::string_view kind, std::string_view subject,
                                    std::string_view body);
// Gives the request id. Throws "Choose a partner / Выберите партнёра".
std::string request_infocenter_profile(VedevezEngine& engine, std::string_view peer);
// Saves any subset of the own profile's fields; a saving that changes
// nothing writes nothing. Throws "Invalid profile field / ...".
void save_infocenter_profile(VedevezEngine& engine,
                             const std::map<std::string, std::string>& fields);

// --- Work request board (infocenter_work.cpp)

struct WorkRequestTerms {
  std::string name;
  std::string description;
  std::int64_t price_minor = 0;
  std::int64_t quantity_wanted = 0;
  std::string payment_mode;
  std::string product_type;
  std::string fulfillment_type;
  std::string fulfillment_details;
  bool is_published = false;
};

// Throws "Own request not found" unless the request is own and active.
// Opens no transaction.
void set_work_request_public(VedevezEngine& engine, std::string_view request_id, bool is_published);
void close_work_request(VedevezEngine& engine, std::string_view request_id);
void edit_work_request(VedevezEngine& engine, std::string_view request_id,
                       const WorkRequestTerms& terms);
// Sends IC_WORK_SEARCH to `owner`, or to every known contact when it is
// empty. Gives the search id.
std::string search_work_requests(VedevezEngine& engine, std::string_view words,
                                 std::string_view owner);
// One conversation message about a request. Gives the message id.
std::string send_work_message(VedevezEngine& engine, std::string_view owner,
                              std::string_view request_id, std::string_view peer,
                              std::string_view body);
// IC_WORK_SEARCH, IC_WORK_RESULTS and IC_WORK_MESSAGE, inside the
// Infocenter handler's transaction.
void handle_work_container(VedevezEngine& engine, const Container& container,
                           const std::string& sender);

// --- Log archives (infocenter_logs.cpp)

// Gives the request id. Throws "Choose a partner / Выберите партнёра".
std::string request_infocenter_logs(VedevezEngine& engine, std::string_view peer);
// Packs and seals the node's own log files for an incoming request and
// hands them to the node's stream spool. Gives the transfer id; a request
// already answered gives its transfer id and does nothing.
std::string send_infocenter_logs(VedevezEngine& engine, std::string_view request_id);
// One pass over the due stream rows: marker files, and the check and copy
// of an arrived archive. One row's failure never stops the pass.
void pump_ic_streams(VedevezEngine& engine);
// The context label of a log archive sealed by `sender` for `receiver`.
std::string log_archive_label(std::string_view sender, std::string_view receiver,
                              std::string_view transfer_id);
// Opens a completed received archive and extracts its log files into a new
// folder of Import/native. Gives that folder (UTF-8).
std::string decrypt_log_archive(VedevezEngine& engine, std::string_view stream_id);
bool is_receiving_ic_stream(VedevezEngine& engine, std::string_view id);

// --- Console commands (infocenter_commands.cpp)

// The usage text of the "ic" commands (19 lines).
std::string_view infocenter_usage_text();
// One "ic" command, word 0 "ic"; gives the result text. Throws the usage
// text for an unknown or miscounted sub-command, or the operation's error.
std::string execute_infocenter_command(VedevezEngine& engine,
                                       const std::vector<std::string>& words);
// Adds the own node, the node ids of the route files and the known finance
// partners to ic_contacts.
void refresh_infocenter_contacts(VedevezEngine& engine);
// An empty `message_id` marks every message of that peer and kind read.
void mark_ic_messages_read(VedevezEngine& engine, std::string_view peer, std::string_view kind,
                           std::string_view message_id);

}  // namespace vedevez
