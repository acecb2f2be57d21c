#include "vedevez/information/information_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vedevez/core/envelope.h"
#include "vedevez/core/table_dump.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_test_internal.h"

namespace vedevez::information_test {
namespace {

constexpr char kTooLarge[] = "Information container too large / Контейнер слишком большой";
constexpr std::size_t k16MiB = 16777216;
// The pump's state of each transfer, in the order of the transfer rows.
constexpr char kProgress[] =
    "SELECT p.next_part,o.next_attempt FROM information_outgoing o JOIN "
    "information_outgoing_progress p ON p.id=o.id ORDER BY o.rowid;";
constexpr char kNextParts[] =
    "SELECT p.next_part FROM information_outgoing o JOIN information_outgoing_progress p ON "
    "p.id=o.id ORDER BY o.rowid;";

using SendInformation = TwoNodes;

TEST_F(SendInformation, RefusalsChangeNothing) {
  const std::string note = create_information_record(a(), "note", "hello");
  exec_sql(a().db(),
           "INSERT INTO ic_streams(id,peer,direction,request_id,path,hash,bytes,state,created) "
           "VALUES('ic-log-1','p','receive','r','/x','h',1,'decrypted',0);"
           "INSERT INTO information_records(info_id,owner_node_id,source_node_id,data_kind,"
           "decryption_state,source_type,created_at,updated_at) VALUES"
           "('locked','p','p','note','encrypted','mail',0,0),"
           "('odd','p','p','test','fully_decrypted','mail',0,0);");
  const std::string& peer = b().node_id();
  std::string upper = peer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string recipient;
    std::string info_id;
    std::string mode;
    std::string error;
  } cases[] = {
      {peer, "ic-log-1", "first",
       "Send log archives through Infocenter STREAM / Отправляйте архивы журналов через "
       "Infocenter STREAM"},
      {"xyz", note, "first", "Неверный node_id получателя / Invalid recipient node_id"},
      {peer + "0", note, "first", "Неверный node_id получателя / Invalid recipient node_id"},
      {upper, note, "first", "Неверный node_id получателя / Invalid recipient node_id"},
      {a().node_id(), note, "first", kRecipientIsThisNode},
      {peer, note, "single", "Invalid encryption mode / Неверный режим шифрования"},
      {peer, note, "First", "Invalid encryption mode / Неверный режим шифрования"},
      {peer, "info-missing", "first", kRecordNotDecrypted},
      {peer, "locked", "first", kRecordNotDecrypted},
      {peer, "odd", "first", "Unsupported information type / Неподдерживаемый тип записи"},
      {peer, note, "external", "Создайте внешний ключ в K / Create an external key in K"},
      {peer, note, "double", "Создайте внешний ключ в K / Create an external key in K"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { send_information(a(), c.recipient, c.info_id, c.mode); }), c.error)
        << c.recipient << " " << c.info_id << " " << c.mode;
  }
  store_node_key(a(), a().node_id(), kKeyKindExternal, "outer", 0, "");
  EXPECT_EQ(error_of([&] { send_information(a(), peer, note, "double"); }),
            "Внутренний ключ не задан / Internal key is missing");

  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM information_outgoing;"), 0);
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM information_clock;"), 0);
  EXPECT_TRUE(fs::is_empty(a_.path() / "Export"));
  EXPECT_EQ(query_text(a().db(),
                       "SELECT source_reference FROM information_records WHERE "
                       "info_id='" +
                           note + "';"),
            "|\n");
}

TEST_F(SendInformation, SendWritesTheParcelQueuesTheTransferAndJournalsIt) {
  const std::string note = create_information_record(a(), "note", "hello");
  const std::string& peer = b().node_id();
  const std::string third = "3333333333333333333333333333333c";
  const std::string first = send_information(a(), peer, note, "first");
  now_ += 5;
  const std::string second = send_information(a(), peer, note, "first");
  send_information(a(), third, note, "first");

  EXPECT_EQ(first.rfind("info-send-", 0), 0u);
  EXPECT_EQ(first.size(), 42u);
  EXPECT_NE(first, second);
  // The recipient names the parcel and the rows, once in the list.
  const fs::path parcel = fs::canonical(a_.path()) / "Export" / (peer + "-1700000000000.txt");
  const std::optional<Container> written = parse_container(test_support::file_text(parcel));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->container_id, first);
  EXPECT_EQ(written->type, "INFO_PARCEL");
  EXPECT_EQ(written->from_node, a().node_id());
  EXPECT_EQ(written->to_node, peer);
  EXPECT_EQ(written->created_at, now_ - 5);
  EXPECT_EQ(written->fields.at("data_kind"), "note");
  EXPECT_EQ(written->fields.at("mode"), "first");
  const std::optional<Envelope> cipher = parse_envelope(written->fields.at("cipher"));
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->node_id, a().node_id());
  EXPECT_EQ(cipher->stamp, now_ - 5);
  // Mode first: the sender's id opens the outer layer, and INFO_CONTENT is inside.
  const std::optional<std::string> opened = open_envelope(*cipher, a().node_id());
  ASSERT_TRUE(opened);
  const std::optional<Container> content = parse_container(*opened);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->type, "INFO_CONTENT");
  EXPECT_EQ(content->container_id, first);
  EXPECT_EQ(content->to_node, peer);
  EXPECT_EQ(content->fields, (std::map<std::string, std::string>{{"bytes_b64", "aGVsbG8="},
                                                                 {"content_type", "text"},
                                                                 {"data_kind", "note"},
                                                                 {"filename", ""},
                                                                 {"info_id", note}}));

  EXPECT_EQ(query_text(a().db(), "SELECT source_reference,updated_at FROM information_records;"),
            peer + "," + third + "|1700000005|\n");
  EXPECT_EQ(query_text(a().db(),
                       "SELECT status,node_receiver,connected_operation_id,payload "
                       "FROM operations WHERE kind='info.send' ORDER BY rowid LIMIT 1;"),
            "queued|" + peer + "|" + first + "|mode=first; path=" + parcel.string() + "|\n");
  // Each send was pumped at once: one part each, so the rows are gone.
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM information_outgoing;"), 0);
  EXPECT_EQ(query_number(a().db(),
                         "SELECT count(*) FROM vedevez_events WHERE "
                         "event_type='INFO_SUBMITTED';"),
            3);
  EXPECT_EQ(sent_parts().size(), 3u);
}

// The INFO_CONTENT text length of an empty file record named "f", from
// the parcel of its send in mode first.
std::size_t empty_content_length(VedevezEngine& a, const std::string& peer) {
  const fs::path file = a.node_directory() / "f";
  write_whole_file(file.string(), "");
  const std::string transfer =
      send_information(a, peer, prepare_information_file(a, "note", file), "first");
  const std::optional<Container> parcel =
      parse_container(test_support::file_text(parcel_of(a, transfer)));
  const std::optional<Envelope> cipher = parse_envelope(parcel->fields.at("cipher"));
  return open_envelope(*cipher, a.node_id())->size();
}

// Mode first seals the INFO_CONTENT text of L bytes into an envelope of
// 48 + 4 * ceil((29 + L) / 3) bytes. Zero bytes add 4 Base64 letters per
// three, 0xFF bytes 12 ("%2F" four times), each letter of the file name one.
struct Content {
  std::string bytes;
  std::string name;
};
Content content_for_cipher(std::size_t empty_length, std::size_t cipher) {
  const std::size_t target = 3 * ((cipher - 48) / 4) - 29;
  const std::size_t grow = target - empty_length;
  const std::size_t groups = grow / 4;  // 3 * dense + sparse
  const std::size_t most = k16MiB / 3;
  const std::size_t dense = groups > most ? (groups - most + 1) / 2 : 0;
  const std::size_t sparse = groups - 3 * dense;
  return {std::string(3 * dense, '\xff') + std::string(3 * sparse, '\0'),
          "f" + std::string(grow % 4, 'x')};
}

TEST_F(SendInformation, PartCountsFollowTheCipherLength) {
  const std::size_t empty = empty_content_length(a(), b().node_id());
  for (const auto& [cipher, parts] : {std::pair<std::size_t, std::size_t>{32768, 1}, {32772, 2}}) {
    const Content content = content_for_cipher(empty, cipher);
    const fs::path file = a_.path() / content.name;
    write(file, content.bytes);
    const std::string id = prepare_information_file(a(), "note", file);
    const std::string transfer = send_information(a(), b().node_id(), id, "first");
    std::size_t seen = 0;
    std::string last;
    for (const Container& part : sent_parts()) {
      if (part.fields.at("transfer_id") != transfer) continue;
      ++seen;
      EXPECT_EQ(part.fields.at("parts"), std::to_string(parts));
      EXPECT_EQ(part.container_id, transfer + "-" + part.fields.at("part"));
      last = part.fields.at("data");
    }
    EXPECT_EQ(seen, parts) << cipher;
    EXPECT_EQ(last.size(), parts == 1 ? 32768u : 4u);
  }
}

TEST_F(SendInformation, LargestCipherIsAcceptedAndOneGroupMoreIsRefused) {
  const std::size_t empty = empty_content_length(a(), b().node_id());
  Content content = content_for_cipher(empty, 50331648);
  ASSERT_LE(content.bytes.size(), k16MiB);
  const fs::path file = a_.path() / content.name;
  write(file, content.bytes);
  const std::string id = prepare_information_file(a(), "note", file);
  const std::string transfer = send_information(a(), b().node_id(), id, "first");
  EXPECT_EQ(query_text(a().db(),
                       "SELECT length(o.cipher),p.next_part FROM information_outgoing o JOIN "
                       "information_outgoing_progress p ON p.id=o.id;"),
            "50331648|4|\n");
  std::size_t parts = 0;
  for (const Container& part : sent_parts()) {
    if (part.fields.at("transfer_id") != transfer) continue;
    ++parts;
    EXPECT_EQ(part.fields.at("parts"), "1536");
  }
  EXPECT_EQ(parts, 4u);

  // One letter more in the file name needs one Base64 group more.
  content.name += "y";
  write(a_.path() / content.name, content.bytes);
  const std::string longer = prepare_information_file(a(), "note", a_.path() / content.name);
  const std::size_t exported = std::distance(fs::directory_iterator(a_.path() / "Export"), {});
  EXPECT_EQ(error_of([&] { send_information(a(), b().node_id(), longer, "first"); }), kTooLarge);
  EXPECT_EQ(std::distance(fs::directory_iterator(a_.path() / "Export"), {}), exported);
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM information_outgoing;"), 1);
}

TEST(SendInformationPump, FourTransfersOfFourPartsPerPassAndARestAfterAFailure) {
  std::int64_t now = 1700000000;
  ScopedClockSource clock([&] { return now; });
  TestNode a;
  TestNode b;
  std::atomic<bool> is_refusing{true};
  auto engine = std::make_unique<VedevezEngine>(
      a.path(), [&](const std::string&, const std::string&) { return !is_refusing.load(); },
      information_startup());
  // About 143 KB of envelope: five parts each.
  const std::string note = create_information_record(*engine, "note", std::string(80000, 'n'));
  std::vector<std::string> transfers;
  for (int i = 0; i < 5; ++i) {
    transfers.push_back(send_information(*engine, b.node_id(), note, "first"));
  }
  EXPECT_EQ(query_text(engine->db(), kProgress),
            "0|1700000010|\n0|1700000010|\n0|1700000010|\n0|1700000010|\n0|1700000010|\n");
  EXPECT_EQ(query_text(engine->db(),
                       "SELECT related_id,details FROM vedevez_events WHERE "
                       "event_type='INFO_RETRY' ORDER BY event_id LIMIT 1;"),
            transfers[0] + "|cannot submit envelope to Kiv Mail|\n");

  is_refusing = false;
  now += 9;
  pump_information_outgoing(*engine);
  EXPECT_EQ(query_number(engine->db(), "SELECT sum(next_part) FROM information_outgoing_progress;"),
            0);
  now += 1;
  pump_information_outgoing(*engine);
  EXPECT_EQ(query_text(engine->db(), kNextParts), "4|\n4|\n4|\n4|\n0|\n");
  pump_information_outgoing(*engine);
  EXPECT_EQ(query_text(engine->db(), kNextParts), "0|\n");
  pump_information_outgoing(*engine);
  pump_information_outgoing(*engine);
  EXPECT_EQ(query_number(engine->db(), "SELECT count(*) FROM information_outgoing;"), 0);
  EXPECT_EQ(query_number(engine->db(), "SELECT count(*) FROM information_outgoing_progress;"), 0);
  EXPECT_EQ(query_text(engine->db(),
                       "SELECT count(*),min(details) FROM vedevez_events WHERE "
                       "event_type='INFO_SUBMITTED';"),
            "5|to=" + b.node_id() + "|\n");
  EXPECT_EQ(query_number(engine->db(),
                         "SELECT count(*) FROM containers WHERE "
                         "container_type='INFO_PART' AND status='submitted';"),
            25);
}

TEST(SendInformationLog, WriteAheadLogStaysWithinTwiceTheRecord) {
  // Records of 1 MiB sent as a node does it, with mail and an external key
  // (so every part is also sealed into the activity log). The log's file
  // only grows between the send's own checkpoints, so its size after each
  // step is its largest so far. A text record's row holds its text and is
  // written again when the send adds the recipient to it, in the same
  // transaction as the cipher: about one record more.
  const struct {
    bool is_file;
    std::size_t bound_in_records;
  } cases[] = {{true, 2}, {false, 3}};
  for (const auto& c : cases) {
    ScopedClockSource clock([] { return std::int64_t{1700000000}; });
    TestNode a;
    TestNode b;
    const std::unique_ptr<VedevezEngine> engine = a.start(information_startup());
    set_local_node_keys(*engine, "outer-1", "");
    std::string record(1 << 20, '\0');
    std::mt19937 bytes(7);
    std::generate(record.begin(), record.end(), [&] {
      return c.is_file ? static_cast<char>(bytes()) : static_cast<char>('a' + bytes() % 26);
    });
    std::string id;
    if (c.is_file) {
      const fs::path file = a.path() / "record.bin";
      write_whole_file(file.string(), record);
      id = prepare_information_file(*engine, "note", file);
    } else {
      id = create_information_record(*engine, "note", record);
    }
    const fs::path log = a.path() / "vedevez_v2.sqlite-wal";

    const auto transfers = [&] {
      return query_number(engine->db(), "SELECT count(*) FROM information_outgoing;");
    };

    send_information(*engine, b.node_id(), id, "external");
    std::uintmax_t largest = fs::file_size(log);
    const std::int64_t cipher =
        query_number(engine->db(), "SELECT length(cipher) FROM information_outgoing;");
    for (int pass = 0; pass < 100 && transfers() > 0; ++pass) {
      pump_information_outgoing(*engine);
      largest = std::max(largest, fs::file_size(log));
    }
    EXPECT_EQ(transfers(), 0);
    // The transfer row went through this file.
    EXPECT_GE(largest, static_cast<std::uintmax_t>(cipher));
    EXPECT_LE(largest, c.bound_in_records * record.size())
        << (c.is_file ? "file" : "text") << " record, cipher " << cipher;
  }
}

TEST_F(SendInformation, PumpNeverWritesTheTransferRowAndSendsTheParcelsCipher) {
  // A write to the row would make the database rewrite the whole cipher;
  // only a failure writes it (next_attempt).
  exec_sql(a().db(),
           "CREATE TEMP TABLE row_writes(n INTEGER);"
           "CREATE TEMP TRIGGER count_row_writes AFTER UPDATE ON main.information_outgoing "
           "BEGIN INSERT INTO row_writes VALUES(1); END;");
  // About 143 KB of envelope: five parts, over two passes.
  const std::string note = create_information_record(a(), "note", std::string(80000, 'n'));
  const std::string transfer = send_information(a(), b().node_id(), note, "first");
  EXPECT_EQ(query_text(a().db(), kNextParts), "4|\n");
  // The table as "show information_outgoing" prints it tells the progress.
  std::ostringstream shown;
  dump_table(a().db(), "information_outgoing", shown);
  const std::string header =
      "id | info_id | peer | kind | mode | cipher | created | next_part | next_attempt | path\n";
  const std::size_t row = shown.str().find(header);
  ASSERT_NE(row, std::string::npos) << shown.str();
  std::vector<std::string> fields;
  std::istringstream line(shown.str().substr(row + header.size()));
  for (std::string field; std::getline(line, field, '|');) fields.push_back(field);
  ASSERT_GE(fields.size(), 8u);
  EXPECT_EQ(fields[7], " 4 ");
  pump_information_outgoing(a());
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM row_writes;"), 0);
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM information_outgoing;"), 0);
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM information_outgoing_progress;"), 0);

  std::string joined;
  std::int64_t index = 0;
  for (const Container& part : sent_parts()) {
    EXPECT_EQ(part.container_id, transfer + "-" + std::to_string(index));
    EXPECT_EQ(integer_field(part, "part"), index++);
    EXPECT_EQ(part.fields.at("parts"), "5");
    joined += part.fields.at("data");
  }
  EXPECT_EQ(index, 5);
  const std::optional<Container> parcel =
      parse_container(test_support::file_text(parcel_of(a(), transfer)));
  ASSERT_TRUE(parcel);
  EXPECT_EQ(joined, parcel->fields.at("cipher"));
}

TEST_F(SendInformation, TransferWithoutAPumpRowGoesOnFromItsNextPart) {
  // A transfer as a version without the pump's own row left it: two parts
  // out, its state in the transfer row.
  const std::string cipher(6 * 32768 - 7, 'c');
  Statement insert(a().db(),
                   "INSERT INTO information_outgoing(id,info_id,peer,kind,mode,cipher,created,"
                   "next_part,next_attempt,path) VALUES('info-send-old','info-1',?,'note','first',"
                   "?,1690000000,2,0,'/x');");
  insert.bind_text(1, b().node_id());
  insert.bind_text(2, cipher);
  insert.step_done();
  pump_information_outgoing(a());
  std::vector<std::string> ids;
  for (const Container& part : sent_parts()) {
    ids.push_back(part.container_id);
    EXPECT_EQ(part.created_at, 1690000000);
    EXPECT_EQ(part.fields.at("data"),
              cipher.substr(static_cast<std::size_t>(integer_field(part, "part")) * 32768, 32768));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"info-send-old-2", "info-send-old-3", "info-send-old-4",
                                           "info-send-old-5"}));
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM information_outgoing;"), 0);
}

TEST(FirstMode, IsTheOneModeThatIsNotConfidential) {
  EXPECT_TRUE(is_confidential_mode("external"));
  EXPECT_TRUE(is_confidential_mode("double"));
  EXPECT_FALSE(is_confidential_mode("first"));
  EXPECT_NE(kFirstModeNotice.find("not confidential"), std::string_view::npos);
}

}  // namespace
}  // namespace vedevez::information_test
