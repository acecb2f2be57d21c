// Sending backups, requests to holders, the backup pump and the holder
// candidates.

#include "vedevez/backup/backup_transfers.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include "vedevez/backup/backup_archive.h"
#include "vedevez/backup/backup_exchange.h"
#include "vedevez/backup/backup_stream.h"
#include "vedevez/backup/backup_transfer_internal.h"
#include "vedevez/backup/backup_zip_reader.h"
#include "vedevez/core/clock.h"
#include "vedevez/core/container.h"
#include "vedevez/core/crypto.h"
#include "vedevez/core/event_journal.h"
#include "vedevez/core/identifiers.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHolderCapability = "vedevez-backup/v1";
constexpr std::int64_t kProviderFreshness = 86400;
constexpr std::int64_t kRequestLimit = 4095;
constexpr std::int64_t kRequestTimeout = 900;
constexpr std::int64_t kRequestResendInterval = 60;
constexpr std::int64_t kTransferLifetime = 86400;
constexpr std::int64_t kBeginResendInterval = 30;

constexpr char kSelectProviders[] =
    "SELECT provider_node_id FROM program_services WHERE capability=? AND observed_at>?;";
constexpr char kSelectRecentUpload[] =
    "SELECT id,state FROM backup_sessions WHERE peer=? AND owner=? AND direction='send' AND "
    "purpose='upload' AND transport='stream' AND created>? AND state='active' ORDER BY created "
    "DESC LIMIT 1;";
constexpr char kResendUpload[] = "UPDATE backup_sessions SET state='active',sent=0 WHERE id=?;";
constexpr char kInsertSendingRow[] =
    "INSERT INTO backup_sessions(id,peer,owner,direction,purpose,hash,bytes,chunks,created,"
    "transport) VALUES(?,?,?,'send',?,?,?,?,?,'stream');";
constexpr char kCountRequests[] = "SELECT COUNT(*) FROM backup_requests;";
constexpr char kInsertRequest[] =
    "INSERT INTO backup_requests(id,peer,owner,kind,created) VALUES(?,?,?,?,?);";
constexpr char kSetRequestSent[] = "UPDATE backup_requests SET sent=? WHERE id=?;";
constexpr char kTimeOutRequests[] =
    "UPDATE backup_requests SET status='timeout' WHERE status='pending' AND created<?;";
constexpr char kSelectDueRequests[] =
    "SELECT id,peer,owner,kind FROM backup_requests WHERE status='pending' AND kind IN "
    "('lookup','download') AND sent<=? AND NOT EXISTS(SELECT 1 FROM backup_sessions s WHERE "
    "s.id=backup_requests.id) LIMIT 4;";
constexpr char kSelectReceiving[] =
    "SELECT id,peer FROM backup_sessions WHERE direction='receive' AND state='active' AND "
    "transport='stream';";
constexpr char kFailSession[] = "UPDATE backup_sessions SET state='failed' WHERE id=?;";
constexpr char kSelectOldActive[] =
    "SELECT id FROM backup_sessions WHERE state='active' AND created<?;";
constexpr char kExpireSession[] = "UPDATE backup_sessions SET state='expired' WHERE id=?;";
constexpr char kSelectDueOffers[] =
    "SELECT id,peer,owner,purpose,hash,bytes,chunks,next FROM backup_sessions WHERE "
    "direction='send' AND transport='stream' AND state='active' AND sent<=? LIMIT 4;";
constexpr char kSetSessionSent[] = "UPDATE backup_sessions SET sent=? WHERE id=?;";

// The first whitespace-separated word of `line`.
std::string_view first_word(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r\v\f";
  const std::size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  const std::size_t end = line.find_first_of(kBlanks, start);
  return line.substr(start, end == std::string_view::npos ? end : end - start);
}

void set_sent_now(VedevezEngine& engine, const char* sql, const std::string& id) {
  Statement update(engine.db(), sql);
  update.bind_int64(1, now_seconds());
  update.bind_text(2, id);
  update.step_done();
}

void send_request(VedevezEngine& engine, const std::string& id, const std::string& peer,
                  const std::string& owner, bool is_download) {
  send_backup_container(engine, is_download ? "BACKUP_DOWNLOAD" : "BACKUP_LOOKUP", peer,
                        {{"backup_id", id}, {"owner", owner}});
}

std::vector<std::string> ids_of(VedevezEngine& engine, const char* sql, std::int64_t before) {
  std::vector<std::string> ids;
  Statement select(engine.db(), sql);
  select.bind_int64(1, before);
  while (select.step_row()) ids.push_back(select.column_text(0));
  return ids;
}

void store_arrived_archives(VedevezEngine& engine) {
  std::vector<std::pair<std::string, std::string>> arrived;
  {
    Statement select(engine.db(), kSelectReceiving);
    while (select.step_row()) {
      std::string id = select.column_text(0);
      if (fs::exists(fs::symlink_status(transfer_folder(engine, id) / kStreamReady))) {
        arrived.emplace_back(std::move(id), select.column_text(1));
      }
    }
  }
  for (const auto& [id, peer] : arrived) {
    Container commit;
    commit.container_id = random_hex_id("ctr");
    commit.type = "BACKUP_COMMIT";
    commit.from_node = peer;
    commit.to_node = engine.node_id();
    commit.created_at = now_seconds();
    commit.fields["backup_id"] = id;
    try {
      handle_backup_container(engine, commit, peer);
    } catch (const SqliteError& e) {
      if (is_busy_error(e)) continue;  // tried again next pass
      throw;
    } catch (const std::exception& e) {
      record_vedevez_event(engine, "BACKUP_STREAM_INVALID", id, e.what());
      {
        Statement fail(engine.db(), kFailSession);
        fail.bind_text(1, id);
        fail.step_done();
      }
      send_backup_container(engine, "BACKUP_ERROR", peer,
                            {{"backup_id", id}, {"reason", peer_safe_reason(engine, e.what())}});
    }
  }
}

}  // namespace

std::vector<std::string> choose_backup_holders(VedevezEngine& engine) {
  std::set<std::string> holders;
  const auto add = [&engine, &holders](std::string_view id) {
    if (is_plain_id(id) && id != engine.node_id()) holders.emplace(id);
  };
  const fs::path bootstrap = engine.node_directory() / "bootstrap.dat";
  if (fs::exists(bootstrap)) {
    const std::string text = read_whole_file(bootstrap.string());
    std::string_view rest(text);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      add(first_word(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  Statement providers(engine.bus(), kSelectProviders);
  providers.bind_text(1, kHolderCapability);
  providers.bind_int64(2, now_seconds() - kProviderFreshness);
  while (providers.step_row()) add(providers.column_text(0));
  return {holders.begin(), holders.end()};
}

std::string send_backup(VedevezEngine& engine, std::string_view holder) {
  if (holder == engine.node_id()) return build_backup(engine);
  const std::vector<std::string> holders = choose_backup_holders(engine);
  if (std::find(holders.begin(), holders.end(), holder) == holders.end()) {
    throw std::runtime_error("choose an available bootstrap or backup holder");
  }
  {
    Statement recent(engine.db(), kSelectRecentUpload);
    recent.bind_text(1, holder);
    recent.bind_text(2, engine.node_id());
    recent.bind_int64(3, now_seconds() - kTransferLifetime);
    if (recent.step_row()) {
      const std::string id = recent.column_text(0);
      recent.reset();  // read before the resend is written
      if (fs::exists(transfer_folder(engine, id) / kStreamArchive)) {
        Statement resend(engine.db(), kResendUpload);
        resend.bind_text(1, id);
        resend.step_done();
        return id;
      }
    }
  }
  const std::string archive = build_backup(engine);
  const std::string id = random_hex_id("backup");
  offer_backup_stream(engine, id, holder, engine.node_id(), "upload", archive);
  pump_backups(engine);
  return id;
}

void offer_backup_stream(VedevezEngine& engine, std::string_view transfer_id,
                         std::string_view peer, std::string_view owner, std::string_view purpose,
                         const std::string& archive) {
  read_backup_zip(archive, "");
  const std::uintmax_t size = fs::file_size(archive);
  check_backup_limits(engine, size);
  const fs::path folder = transfer_folder(engine, transfer_id);
  fs::create_directories(folder);
  const fs::path copy = folder / kStreamArchive;
  fs::copy_file(archive, copy, fs::copy_options::none);
  const std::string hash = file_sha256(copy);
  const std::int64_t now = now_seconds();
  write_whole_file((folder / kStreamOffer).string(),
                   "from=" + engine.node_id() + "\nhash=" + hash + "\nsize=" +
                       std::to_string(size) + "\nexpires=" +
                       std::to_string(now + kStreamNoteLifetime) + "\n");
  Statement insert(engine.db(), kInsertSendingRow);
  insert.bind_text(1, transfer_id);
  insert.bind_text(2, peer);
  insert.bind_text(3, owner);
  insert.bind_text(4, purpose);
  insert.bind_text(5, hash);
  insert.bind_int64(6, static_cast<std::int64_t>(size));
  insert.bind_int64(7, 1);
  insert.bind_int64(8, now);
  insert.step_done();
}

std::string request_backup(VedevezEngine& engine, std::string_view holder,
                           std::string_view owner, bool is_download) {
  if (!is_lower_hex_node_id(holder) || !is_lower_hex_node_id(owner)) {
    throw std::runtime_error("invalid backup identity");
  }
  if (holder == engine.node_id()) throw std::runtime_error("backup holder is this node's own id");
  if (is_download && owner == engine.node_id()) {
    throw std::runtime_error("restore from a new node: specify the old identity, not this node");
  }
  {
    Statement count(engine.db(), kCountRequests);
    if (count.step_row() && count.column_int64(0) > kRequestLimit) {
      throw std::runtime_error("backup request limit reached");
    }
  }
  const std::string id = random_hex_id("backup");
  {
    Statement insert(engine.db(), kInsertRequest);
    insert.bind_text(1, id);
    insert.bind_text(2, holder);
    insert.bind_text(3, owner);
    insert.bind_text(4, is_download ? "download" : "lookup");
    insert.bind_int64(5, now_seconds());
    insert.step_done();
  }
  send_request(engine, id, std::string(holder), std::string(owner), is_download);
  set_sent_now(engine, kSetRequestSent, id);
  return id;
}

void request_backup_from_holders(VedevezEngine& engine, std::string_view owner) {
  for (const std::string& holder : choose_backup_holders(engine)) {
    request_backup(engine, holder, owner, false);
  }
}

void pump_backups(VedevezEngine& engine) {
  const std::int64_t now = now_seconds();
  {
    Statement timeout(engine.db(), kTimeOutRequests);
    timeout.bind_int64(1, now - kRequestTimeout);
    timeout.step_done();
  }
  struct Due {
    std::string id, peer, owner, kind;
  };
  std::vector<Due> due;
  {
    Statement select(engine.db(), kSelectDueRequests);
    select.bind_int64(1, now - kRequestResendInterval);
    while (select.step_row()) {
      due.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                     select.column_text(3)});
    }
  }
  for (const Due& request : due) {
    send_request(engine, request.id, request.peer, request.owner, request.kind == "download");
    set_sent_now(engine, kSetRequestSent, request.id);
  }

  store_arrived_archives(engine);

  for (const std::string& id : ids_of(engine, kSelectOldActive, now - kTransferLifetime)) {
    Statement expire(engine.db(), kExpireSession);
    expire.bind_text(1, id);
    expire.step_done();
    remove_folder_quietly(transfer_folder(engine, id));
  }

  struct Offer {
    std::string id, peer, owner, purpose, hash;
    std::int64_t bytes = 0, chunks = 0, next = 0;
  };
  std::vector<Offer> offers;
  {
    Statement select(engine.db(), kSelectDueOffers);
    select.bind_int64(1, now - kBeginResendInterval);
    while (select.step_row()) {
      offers.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                        select.column_text(3), select.column_text(4), select.column_int64(5),
                        select.column_int64(6), select.column_int64(7)});
    }
  }
  for (const Offer& offer : offers) {
    if (offer.next >= 0 && offer.purpose == "upload") {
      write_stream_note(engine.node_directory().string(), offer.id, offer.peer, kStreamSend);
    }
    send_backup_container(engine, "BACKUP_BEGIN", offer.peer,
                          {{"backup_id", offer.id},
                           {"transport", "stream"},
                           {"owner", offer.owner},
                           {"purpose", offer.purpose},
                           {"sha256", offer.hash},
                           {"bytes", std::to_string(offer.bytes)},
                           {"chunks", "1"}});
    set_sent_now(engine, kSetSessionSent, offer.id);
  }
}

}  // namespace vedevez
