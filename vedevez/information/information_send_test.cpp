#include "vedevez/information/information_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "vedevez/core/envelope.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_test_internal.h"

namespace vedevez::information_test {
namespace {

constexpr char kTooLarge[] = "Information container too large / Контейнер слишком большой";
constexpr std::size_t k16MiB = 16777216;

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
  std::string upper = b().node_id();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string first = send_information(a(), upper, note, "first");
  now_ += 5;
  const std::string second = send_information(a(), upper, note, "first");
  send_information(a(), a().node_id(), note, "first");

  EXPECT_EQ(first.rfind("info-send-", 0), 0u);
  EXPECT_EQ(first.size(), 42u);
  EXPECT_NE(first, second);
  // The recipient as typed names the parcel and the rows, once in the list.
  const fs::path parcel = fs::canonical(a_.path()) / "Export" / (upper + "-1700000000000.txt");
  const std::optional<Container> written = parse_container(test_support::file_text(parcel));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->container_id, first);
  EXPECT_EQ(written->type, "INFO_PARCEL");
  EXPECT_EQ(written->from_node, a().node_id());
  EXPECT_EQ(written->to_node, upper);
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
  EXPECT_EQ(content->to_node, upper);
  EXPECT_EQ(content->fields, (std::map<std::string, std::string>{{"bytes_b64", "aGVsbG8="},
                                                                 {"content_type", "text"},
                                                                 {"data_kind", "note"},
                                                                 {"filename", ""},
                                                                 {"info_id", note}}));

  EXPECT_EQ(query_text(a().db(), "SELECT source_reference,updated_at FROM information_records;"),
            upper + "," + a().node_id() + "|1700000005|\n");
  EXPECT_EQ(query_text(a().db(),
                       "SELECT status,node_receiver,connected_operation_id,payload "
                       "FROM operations WHERE kind='info.send' ORDER BY rowid LIMIT 1;"),
            "queued|" + upper + "|" + first + "|mode=first; path=" + parcel.string() + "|\n");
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
  EXPECT_EQ(query_text(a().db(), "SELECT length(cipher),next_part FROM information_outgoing;"),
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
  EXPECT_EQ(query_text(engine->db(),
                       "SELECT next_part,next_attempt FROM information_outgoing "
                       "ORDER BY rowid;"),
            "0|1700000010|\n0|1700000010|\n0|1700000010|\n0|1700000010|\n0|1700000010|\n");
  EXPECT_EQ(query_text(engine->db(),
                       "SELECT related_id,details FROM vedevez_events WHERE "
                       "event_type='INFO_RETRY' ORDER BY event_id LIMIT 1;"),
            transfers[0] + "|cannot submit envelope to Kiv Mail|\n");

  is_refusing = false;
  now += 9;
  pump_information_outgoing(*engine);
  EXPECT_EQ(query_number(engine->db(), "SELECT sum(next_part) FROM information_outgoing;"), 0);
  now += 1;
  pump_information_outgoing(*engine);
  EXPECT_EQ(query_text(engine->db(), "SELECT next_part FROM information_outgoing ORDER BY rowid;"),
            "4|\n4|\n4|\n4|\n0|\n");
  pump_information_outgoing(*engine);
  EXPECT_EQ(query_text(engine->db(), "SELECT next_part FROM information_outgoing;"), "0|\n");
  pump_information_outgoing(*engine);
  pump_information_outgoing(*engine);
  EXPECT_EQ(query_number(engine->db(), "SELECT count(*) FROM information_outgoing;"), 0);
  EXPECT_EQ(query_text(engine->db(),
                       "SELECT count(*),min(details) FROM vedevez_events WHERE "
                       "event_type='INFO_SUBMITTED';"),
            "5|to=" + b.node_id() + "|\n");
  EXPECT_EQ(query_number(engine->db(),
                         "SELECT count(*) FROM containers WHERE "
                         "container_type='INFO_PART' AND status='submitted';"),
            25);
}

TEST(FirstMode, IsTheOneModeThatIsNotConfidential) {
  EXPECT_TRUE(is_confidential_mode("external"));
  EXPECT_TRUE(is_confidential_mode("double"));
  EXPECT_FALSE(is_confidential_mode("first"));
  EXPECT_NE(kFirstModeNotice.find("not confidential"), std::string_view::npos);
}

}  // namespace
}  // namespace vedevez::information_test
