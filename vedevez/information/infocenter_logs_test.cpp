#include "vedevez/information/infocenter_test_internal.h"

#include "vedevez/core/crypto.h"
#include "vedevez/core/node_keys.h"
#include "vedevez/core/whole_file.h"
#include "vedevez/information/information_decrypt.h"

namespace vedevez::infocenter_test {
namespace {

// A asks B for its logs; the test stands in for the two nodes, which carry
// archive.zip between the spool folders and write stream.ready.
class InfocenterLogs : public TwoInfocenters {
 protected:
  InfocenterLogs() {
    ensure_external_key(b());
    send_external_key(b(), a_id());
    settle();
  }

  fs::path spool(const TestNode& node, const std::string& transfer) {
    return node.path() / "Backup" / "network" / transfer;
  }

  void write_log(const std::string& name, const std::string& text) {
    write_whole_file((b_.path() / name).string(), text);
  }

  // B's node pushes the archive to A's node.
  void carry_stream(const std::string& transfer) {
    fs::create_directories(spool(a_, transfer));
    fs::copy_file(spool(b_, transfer) / "archive.zip", spool(a_, transfer) / "archive.zip",
                  fs::copy_options::overwrite_existing);
    write_whole_file((spool(a_, transfer) / "stream.ready").string(),
                     sha256_hex(read_whole_file((spool(a_, transfer) / "archive.zip").string())) +
                         "\r\n");
  }

  // A request answered by B, with the archive announced and acknowledged.
  std::string answered_request() {
    request_infocenter_logs(a(), b_id());
    settle();
    const std::string request = query_text(b().db(), "SELECT id FROM ic_logs;");
    const std::string transfer = send_infocenter_logs(b(), request.substr(0, request.size() - 2));
    settle();
    return transfer;
  }
};

TEST_F(InfocenterLogs, ArchiveCrossesTheSpoolAndDecryptsAtTheRequester) {
  write_log(b_id() + ".log", "node log\n");
  write_log(b_id() + ".debug.log", "debug\n");
  write_log(b_id() + ".vedevez.operation.log", "ops\n");
  write_log(b_id() + ".log.old", "old\n");
  write_log(a_id() + ".log", "another node\n");
  fs::create_directory(b_.path() / (b_id() + ".dir.log"));
  fs::create_symlink(b_.path() / (b_id() + ".log"), b_.path() / (b_id() + ".link.log"));

  EXPECT_EQ(error_of([&] { request_infocenter_logs(a(), a_id()); }),
            "Choose a partner / Выберите партнёра");
  const std::string request = request_infocenter_logs(a(), b_id());
  EXPECT_TRUE(request.starts_with("logs-"));
  settle();
  EXPECT_EQ(query_text(b().db(), "SELECT id,direction,state FROM ic_logs;"),
            request + "|in|requested|\n");
  EXPECT_EQ(error_of([&] { send_infocenter_logs(b(), "logs-none"); }),
            "Select an incoming log request / Выберите входящий запрос журналов");

  const std::string transfer = send_infocenter_logs(b(), request);
  EXPECT_EQ(send_infocenter_logs(b(), request), transfer);
  settle();
  EXPECT_EQ(query_text(a().db(), "SELECT direction,state FROM ic_streams;"), "receive|active|\n");
  EXPECT_EQ(query_text(b().db(), "SELECT direction,state FROM ic_streams;"), "send|active|\n");
  const std::string expires = std::to_string(now_ + 86400);
  EXPECT_EQ(read_whole_file((spool(b_, transfer) / "stream.send").string()),
            "peer=" + a_id() + "\nexpires=" + expires + "\n");
  const std::string hash = query_text(b().db(), "SELECT hash FROM ic_streams;");
  EXPECT_EQ(read_whole_file((spool(a_, transfer) / "stream.expected").string()),
            "peer=" + b_id() + "\nhash=" + hash.substr(0, 64) + "\nsize=" +
                std::to_string(fs::file_size(spool(b_, transfer) / "archive.zip")) +
                "\nexpires=" + expires + "\n");
  EXPECT_EQ(error_of([&] { decrypt_information_record(a(), transfer); }),
            "Stream is still pending / Stream ещё не завершён");

  carry_stream(transfer);
  now_ += 5;
  settle();
  EXPECT_EQ(query_text(a().db(), "SELECT state FROM ic_streams;"), "complete|\n");
  EXPECT_EQ(query_text(a().db(), "SELECT state FROM ic_logs;"), "received|\n");
  EXPECT_EQ(query_text(b().db(), "SELECT state FROM ic_streams;"), "complete|\n");
  EXPECT_EQ(query_text(b().db(), "SELECT state FROM ic_logs;"), "sent|\n");
  EXPECT_FALSE(fs::exists(spool(b_, transfer) / "stream.send"));

  const std::string folder = decrypt_information_record(a(), transfer);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{b_id() + ".debug.log", b_id() + ".log",
                                             b_id() + ".vedevez.kiv.log",
                                             b_id() + ".vedevez.operation.log"}));
  EXPECT_EQ(read_whole_file((fs::path(folder) / (b_id() + ".log")).string()), "node log\n");
  EXPECT_EQ(decrypt_log_archive(a(), transfer), folder);
  EXPECT_EQ(query_text(a().db(),
                       "SELECT decryption_state,plaintext FROM information_records WHERE "
                       "info_id='" + transfer + "';"),
            "fully_decrypted|" + folder + "|\n");
}

TEST_F(InfocenterLogs, AnArchiveOtherThanAnnouncedStaysActiveAndIsRetried) {
  write_log(b_id() + ".log", "node log\n");
  const std::string transfer = answered_request();
  carry_stream(transfer);
  write_whole_file((spool(a_, transfer) / "archive.zip").string(), "tampered");
  const std::string retries =
      "SELECT count(*) FROM vedevez_events WHERE event_type='INFOCENTER_STREAM_RETRY';";
  now_ += 5;
  pump_ic_streams(a());
  EXPECT_EQ(query_number(a().db(), retries), 1);
  EXPECT_EQ(query_text(a().db(), "SELECT details FROM vedevez_events WHERE "
                                 "event_type='INFOCENTER_STREAM_RETRY';"),
            "Invalid log stream hash or size|\n");
  now_ += 10;
  pump_ic_streams(a());
  EXPECT_EQ(query_number(a().db(), retries), 2);
  EXPECT_EQ(query_text(a().db(), "SELECT state FROM ic_streams;"), "active|\n");
}

TEST_F(InfocenterLogs, NoLogFilesLeaveNothingBehind) {
  request_infocenter_logs(a(), b_id());
  settle();
  const std::string request = query_text(b().db(), "SELECT id FROM ic_logs;");
  const std::string id = request.substr(0, request.size() - 2);
  for (const auto& entry : fs::directory_iterator(b_.path())) {
    if (entry.path().extension() == ".log") fs::remove(entry.path());
  }
  EXPECT_EQ(error_of([&] { send_infocenter_logs(b(), id); }),
            "No node logs found / Журналы ноды не найдены");
  EXPECT_TRUE(fs::is_empty(b_.path() / "LogArchives"));
  EXPECT_EQ(query_text(b().db(), "SELECT state,transfer_id FROM ic_logs;"), "requested||\n");
}

TEST_F(InfocenterLogs, AnnouncementsAreChecked) {
  const std::string request = request_infocenter_logs(a(), b_id());
  auto begin = [&](const std::string& transfer, const std::string& hash, const std::string& bytes,
                   const std::string& id) {
    return incoming(b_id(), a_id(), "IC_LOG_BEGIN",
                    {{"request", request}, {"transfer", transfer}, {"hash", hash}, {"bytes", bytes}},
                    id);
  };
  const std::string hash(64, 'A');
  const std::string t = "ic-log-" + std::string(32, '1');
  const std::vector<std::pair<Container, std::string>> refused = {
      {begin(t, hash, "0", "c1"), "Log stream exceeds 64 MiB"},
      {begin(t, hash, "67108865", "c2"), "Log stream exceeds 64 MiB"},
      {begin(t, hash.substr(1), "1", "c3"), "Invalid log stream metadata"},
      {begin("other-1", hash, "1", "c4"), "Invalid log stream metadata"},
      {begin(t, hash, "-1", "c5"), "Invalid log stream metadata"},
  };
  for (const auto& [container, message] : refused) {
    EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), container, b_id()); }), message);
  }
  handle_infocenter_container(a(), begin(t, hash, "67108864", "c6"), b_id());
  handle_infocenter_container(a(), begin(t, hash, "67108864", "c7"), b_id());
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM ic_streams;"), 1);
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM ic_outbox WHERE payload LIKE "
                                   "'%IC_LOG_READY%';"),
            2);
  EXPECT_EQ(error_of([&] { handle_infocenter_container(a(), begin(t, hash, "5", "c8"), b_id()); }),
            "Conflicting stream metadata");
  EXPECT_EQ(error_of([&] {
              handle_infocenter_container(a(), begin("ic-log-2", hash, "5", "c9"), b_id());
            }),
            "Unsolicited log archive");
}

}  // namespace
}  // namespace vedevez::infocenter_test
