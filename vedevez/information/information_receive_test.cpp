#include "vedevez/information/information_receive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vedevez/core/container_dispatch.h"
#include "vedevez/core/envelope.h"
#include "vedevez/core/vedevez_database.h"
#include "vedevez/information/information_decrypt.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"
#include "vedevez/information/information_test_internal.h"

namespace vedevez::information_test {
namespace {

constexpr char kInvalidPart[] = "Invalid information part";
constexpr char kConflictingMetadata[] = "Conflicting information metadata";
constexpr char kWrongRecipient[] =
    "Контейнер адресован другой ноде или имеет неверный формат / Wrong recipient or container "
    "format";
constexpr std::size_t kPart = 32768;

class ReceiveInformation : public TwoNodes {
 protected:
  // A part from A to B of a hand-made transfer.
  Container part(const std::string& transfer, std::int64_t parts, std::int64_t index,
                 std::string data) const {
    Container part;
    part.container_id = transfer + "-" + std::to_string(index);
    part.type = "INFO_PART";
    part.from_node = a_.node_id();
    part.to_node = b_.node_id();
    part.created_at = 1700000000;
    part.fields = {{"transfer_id", transfer},
                   {"data_kind", "note"},
                   {"mode", "first"},
                   {"parts", std::to_string(parts)},
                   {"part", std::to_string(index)},
                   {"data", std::move(data)}};
    return part;
  }
  void receive(const Container& container) { handle_info_part(b(), container, a().node_id()); }

  // Sends a text record of `length` letters from A to B in mode first and
  // gives the transfer id; the parcel stays in A's Export.
  std::string send_text(std::size_t length) {
    const std::string note = create_information_record(a(), "note", std::string(length, 't'));
    return send_information(a(), b().node_id(), note, "first");
  }
  std::string parcel_cipher() {
    return parse_container(test_support::file_text(only_file(a_.path() / "Export")))
        ->fields.at("cipher");
  }
  std::string parcel_cipher_of(const std::string& transfer) {
    return parse_container(test_support::file_text(parcel_of(a(), transfer)))->fields.at("cipher");
  }
  // A parcel file for B with `cipher`, written to B's directory.
  fs::path handmade_parcel(const std::string& transfer, const std::string& cipher,
                           const std::string& to) {
    Container parcel;
    parcel.container_id = transfer;
    parcel.type = "INFO_PARCEL";
    parcel.from_node = a().node_id();
    parcel.to_node = to;
    parcel.created_at = 1700000000;
    parcel.fields = {{"data_kind", "note"}, {"mode", "first"}, {"cipher", cipher}};
    const fs::path path = b_.path() / (transfer + ".parcel");
    write(path, write_container(parcel));
    return path;
  }
  // Sends a note of 80000 letters from A to B in mode "external" (five
  // parts) and gives the transfer id.
  std::string send_external_note() {
    const std::string note = create_information_record(a(), "note", std::string(80000, 'n'));
    return send_information(a(), b().node_id(), note, "external");
  }
  // `cipher` with 5,000 bytes cut from its middle: marks, node id, stamp and
  // Base64 intact, the GCM tag no longer matching.
  static std::string cut_in_the_middle(std::string cipher) {
    cipher.erase(cipher.size() / 2 / 4 * 4, 5000);
    return cipher;
  }
  // A's parcel for B of `transfer` in mode "external" with `cipher`.
  fs::path handmade_external_parcel(const std::string& transfer, const std::string& cipher) {
    const fs::path path = handmade_parcel(transfer, cipher, b().node_id());
    Container parcel = *parse_container(test_support::file_text(path));
    parcel.created_at =
        parse_container(test_support::file_text(parcel_of(a(), transfer)))->created_at;
    parcel.fields["mode"] = "external";
    write(path, write_container(parcel));
    return path;
  }
  // An envelope of A of exactly `length` bytes that parses but opens with
  // no key.
  std::string envelope_of_length(std::size_t length) const {
    return "kiv" + a_.node_id() + std::string(length - 48, 'A') + "1700000000vik";
  }
  // An envelope of A in mode "first" of exactly `length` bytes (48 and a
  // multiple of 4) that opens with A's node id, as an import requires.
  std::string sealed_envelope_of_length(std::size_t length) const {
    const std::size_t blob = (length - 48) / 4 * 3;
    const std::string text =
        wrap_envelope(a_.node_id(), 1700000000, std::string(blob - 29, 's'), a_.node_id());
    EXPECT_EQ(text.size(), length);
    return text;
  }
};

TEST_F(ReceiveInformation, ParcelExportedAtOneNodeImportsAtAnother) {
  const std::string transfer = send_text(20);
  const fs::path exported = only_file(a_.path() / "Export");
  EXPECT_EQ(exported.filename(), b().node_id() + "-1700000000000.txt");
  now_ += 60;

  const std::string id = import_information_parcel(b(), exported);
  EXPECT_EQ(id, "received-" + a().node_id() + "-" + transfer);
  const fs::path imported =
      fs::canonical(b_.path()) / "Import" / ("1700000060000-" + a().node_id() + ".txt");
  EXPECT_EQ(test_support::file_text(imported), test_support::file_text(exported));
  const auto record = read_information_record(b(), id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->owner_node_id, a().node_id());
  EXPECT_EQ(record->source_node_id, a().node_id());
  EXPECT_EQ(record->data_kind, "note");
  EXPECT_EQ(record->decryption_state, "encrypted");
  EXPECT_EQ(record->plaintext, "");
  EXPECT_EQ(record->container_text, parcel_cipher());
  EXPECT_EQ(record->source_type, "mail");
  EXPECT_EQ(record->source_reference, transfer);
  EXPECT_EQ(record->created_at, 1700000000);
  EXPECT_EQ(record->updated_at, 1700000060);
  EXPECT_EQ(
      query_text(b().db(),
                 "SELECT transfer_id,peer,kind,mode,parts,created,path,ready "
                 "FROM information_incoming;"),
      transfer + "|" + a().node_id() + "|note|first|1|1700000000|" + imported.string() + "|1|\n");
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_parts;"), 0);
  EXPECT_EQ(query_text(b().db(),
                       "SELECT node_sender,node_receiver,order_id,"
                       "connected_operation_id,status,payload FROM operations WHERE "
                       "kind='info.receive';"),
            a().node_id() + "|" + b().node_id() + "|" + id + "|" + transfer +
                "|encrypted|kind=note; path=" + imported.string() + "|\n");

  // The same parcel again, and the mail parts of the same transfer, change
  // nothing.
  EXPECT_EQ(import_information_parcel(b(), exported), id);
  for (const Container& mail_part : sent_parts()) receive(mail_part);
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM operations WHERE kind='info.receive';"),
            1);
  EXPECT_EQ(std::distance(fs::directory_iterator(b_.path() / "Import"), {}), 2);  // and native
}

TEST_F(ReceiveInformation, PartsInReverseOrderGiveTheSameRecord) {
  const std::string transfer = send_text(50000);
  std::vector<Container> parts = sent_parts();
  ASSERT_EQ(parts.size(), 3u);
  std::reverse(parts.begin(), parts.end());
  const std::string id = "received-" + a().node_id() + "-" + transfer;
  receive(parts[0]);
  receive(parts[1]);
  EXPECT_EQ(query_text(b().db(),
                       "SELECT decryption_state,container_text FROM "
                       "information_records;"),
            "encrypted||\n");
  EXPECT_EQ(query_text(b().db(), "SELECT part FROM information_parts ORDER BY part;"), "1|\n2|\n");
  EXPECT_TRUE(fs::is_empty(b_.path() / "Import" / "native"));
  EXPECT_EQ(std::distance(fs::directory_iterator(b_.path() / "Import"), {}), 1);
  receive(parts[2]);
  EXPECT_EQ(read_information_record(b(), id)->container_text, parcel_cipher());
  EXPECT_EQ(test_support::file_text(only_file(b_.path() / "Import")),
            test_support::file_text(only_file(a_.path() / "Export")));
}

TEST_F(ReceiveInformation, DuplicatesPassAndConflictsAreRefused) {
  const std::string first(kPart, 'f');
  receive(part("t1", 2, 0, first));
  receive(part("t1", 2, 0, first));
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_parts;"), 1);
  EXPECT_EQ(error_of([&] { receive(part("t1", 2, 0, std::string(kPart, 'g'))); }),
            "Conflicting information part");

  Container later = part("t1", 2, 1, "x");
  later.created_at += 1;
  EXPECT_EQ(error_of([&] { receive(later); }), kConflictingMetadata);
  Container other_mode = part("t1", 2, 1, "x");
  other_mode.fields["mode"] = "double";
  EXPECT_EQ(error_of([&] { receive(other_mode); }), kConflictingMetadata);
  EXPECT_EQ(error_of([&] { receive(part("t1", 3, 1, std::string(kPart, 'x'))); }),
            kConflictingMetadata);
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_parts;"), 1);

  // The last part completes the set but is no envelope: refused, and the
  // transfer stays as it was.
  EXPECT_EQ(error_of([&] { receive(part("t1", 2, 1, "x")); }), "Invalid assembled envelope");
  EXPECT_EQ(query_text(b().db(), "SELECT count(*),min(part) FROM information_parts;"), "1|0|\n");

  const std::string cipher = envelope_of_length(kPart + 10);
  receive(part("t2", 2, 1, cipher.substr(kPart)));
  receive(part("t2", 2, 0, cipher.substr(0, kPart)));
  // Late parts of a finished transfer, even different ones, change nothing.
  receive(part("t2", 2, 0, std::string(kPart, 'z')));
  EXPECT_EQ(read_information_record(b(), "received-" + a().node_id() + "-t2")->container_text,
            cipher);
}

TEST_F(ReceiveInformation, PartsOutsideTheLimitsAreRefused) {
  const std::string full(kPart, 'p');
  struct Case {
    const char* what;
    std::function<void(Container&)> edit;
    std::string error;
  } cases[] = {
      {"1537 parts", [](Container& c) { c.fields["parts"] = "1537"; }, kInvalidPart},
      {"no parts", [](Container& c) { c.fields["parts"] = "0"; }, kInvalidPart},
      {"part = parts", [](Container& c) { c.fields["part"] = "2"; }, kInvalidPart},
      {"negative part", [](Container& c) { c.fields["part"] = "-1"; }, kInvalidPart},
      {"short middle part", [&](Container& c) { c.fields["data"] = full.substr(1); }, kInvalidPart},
      {"long part",
       [&](Container& c) {
         c.fields["part"] = "1";
         c.fields["data"] = full + "p";
       },
       kInvalidPart},
      {"transfer id with blank", [](Container& c) { c.fields["transfer_id"] = "t 1"; },
       kInvalidPart},
      {"transfer id of 101", [](Container& c) { c.fields["transfer_id"] = std::string(101, 't'); },
       kInvalidPart},
      {"kind", [](Container& c) { c.fields["data_kind"] = "Note"; }, kInvalidPart},
      {"mode", [](Container& c) { c.fields["mode"] = "single"; }, kInvalidPart},
      {"from", [](Container& c) { c.from_node = std::string(32, 'c'); }, kInvalidPart},
      {"to", [](Container& c) { c.to_node = std::string(32, 'c'); }, kInvalidPart},
      {"no data", [](Container& c) { c.fields.erase("data"); }, "missing field: data"},
      {"parts not a number", [](Container& c) { c.fields["parts"] = "2x"; },
       "invalid number: parts"},
  };
  for (const Case& c : cases) {
    Container container = part("t", 2, 0, full);
    c.edit(container);
    EXPECT_EQ(error_of([&] { receive(container); }), c.error) << c.what;
  }
  EXPECT_EQ(error_of([&] { handle_info_part(b(), part("t", 2, 0, full), "not-hex"); }),
            kInvalidPart);
  receive(part(std::string(100, 't'), 1536, 1535, "p"));
  receive(part("t", 2, 0, full));
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_parts;"), 2);
}

TEST_F(ReceiveInformation, ParcelImportCutsAtEveryFullPart) {
  for (const auto& [length, parts] : {std::pair<std::size_t, int>{kPart, 1}, {kPart + 4, 2}}) {
    const std::string transfer = "t" + std::to_string(length);
    const std::string id = import_information_parcel(
        b(), handmade_parcel(transfer, sealed_envelope_of_length(length), b().node_id()));
    EXPECT_EQ(query_number(b().db(), "SELECT parts FROM information_incoming WHERE transfer_id='" +
                                         transfer + "';"),
              parts);
    EXPECT_EQ(read_information_record(b(), id)->container_text.size(), length);
  }
}

TEST_F(ReceiveInformation, ParcelImportRefusals) {
  const fs::path folder = b_.path() / "folder";
  fs::create_directory(folder);
  const fs::path huge = b_.path() / "huge";
  write(huge, "");
  fs::resize_file(huge, 100663297);
  const fs::path garbage = b_.path() / "garbage";
  write(garbage, "not a container");
  Container other_type;
  other_type.container_id = "c";
  other_type.type = "INFO";
  other_type.from_node = a().node_id();
  other_type.to_node = b().node_id();
  const fs::path info = b_.path() / "info";
  write(info, write_container(other_type));
  const std::string too_long(50331649, 'A');

  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {b_.path() / "missing", "Invalid container file / Неверный файл контейнера"},
      {folder, "Invalid container file / Неверный файл контейнера"},
      {huge, "Invalid container file / Неверный файл контейнера"},
      {garbage, kWrongRecipient},
      {info, kWrongRecipient},
      {handmade_parcel("t1", envelope_of_length(60), a().node_id()), kWrongRecipient},
      {handmade_parcel("t2", "", b().node_id()), "missing field: cipher"},
      {handmade_parcel("t3", too_long, b().node_id()), "Invalid ciphertext size"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { import_information_parcel(b(), c.path); }), c.error) << c.path;
  }
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_records;"), 0);
  // The largest cipher passes the size test (and is cut into 1536 parts).
  const std::string largest = sealed_envelope_of_length(50331648);
  import_information_parcel(b(), handmade_parcel("t4", largest, b().node_id()));
  EXPECT_EQ(query_text(b().db(), "SELECT parts,ready FROM information_incoming;"), "1536|1|\n");
}

TEST_F(ReceiveInformation, DamagedParcelsLeaveTheGenuineTransferToComeIn) {
  // About 72 KB of envelope: three parts.
  const std::string transfer = send_text(40000);
  const std::string cipher = parcel_cipher();
  ASSERT_EQ((cipher.size() + kPart - 1) / kPart, 3u);
  std::string of_b = cipher;
  of_b.replace(3, 32, b().node_id());
  const fs::path shortened =
      handmade_parcel(transfer, cipher.substr(0, cipher.size() - 100), b().node_id());
  const fs::path foreign = handmade_parcel(transfer, of_b, b().node_id());
  for (const fs::path& damaged : {shortened, foreign}) {
    EXPECT_EQ(error_of([&] { import_information_parcel(b(), damaged); }),
              "Invalid information envelope")
        << damaged;
  }
  for (const char* table : {"information_incoming", "information_parts", "information_records"}) {
    EXPECT_EQ(query_number(b().db(), std::string("SELECT count(*) FROM ") + table + ";"), 0)
        << table;
  }

  // The genuine parts by mail, then the genuine parcel as well.
  for (const Container& sent : sent_parts()) receive(sent);
  const std::string id = "received-" + a().node_id() + "-" + transfer;
  EXPECT_EQ(read_information_record(b(), id)->container_text, cipher);
  const fs::path genuine = handmade_parcel(transfer, cipher, b().node_id());
  EXPECT_EQ(import_information_parcel(b(), genuine), id);
  EXPECT_EQ(query_text(b().db(), "SELECT parts,ready FROM information_incoming;"), "3|1|\n");

  // Damaged first, then the genuine parcel before any mail part.
  const std::string second = send_text(40000);
  const std::string second_cipher = parcel_cipher_of(second);
  EXPECT_EQ(error_of([&] {
              import_information_parcel(
                  b(), handmade_parcel(second, second_cipher.substr(1), b().node_id()));
            }),
            "Invalid information envelope");
  EXPECT_EQ(import_information_parcel(b(), handmade_parcel(second, second_cipher, b().node_id())),
            "received-" + a().node_id() + "-" + second);
}

// A parcel of mode "external" with 5,000 bytes cut from the middle of its
// cipher: marks, node id and stamp intact, the GCM tag no longer matching.
TEST_F(ReceiveInformation, ADamagedParcelIsRefusedAndTheGenuineTransferCompletes) {
  give_keys("outer-1", "");
  const std::string transfer = send_external_note();
  const std::string cipher = parcel_cipher_of(transfer);
  const std::string cut = cut_in_the_middle(cipher);
  EXPECT_EQ(
      error_of([&] { import_information_parcel(b(), handmade_external_parcel(transfer, cut)); }),
      kParcelDoesNotOpen);
  for (const char* table : {"information_incoming", "information_parts", "information_records"}) {
    EXPECT_EQ(query_number(b().db(), std::string("SELECT count(*) FROM ") + table + ";"), 0)
        << table;
  }
  // The genuine parcel, then the genuine mail parts: the transfer is whole
  // and opens.
  const std::string id = import_information_parcel(b(), parcel_of(a(), transfer));
  for (const Container& sent : sent_parts()) receive(sent);
  EXPECT_EQ(read_information_record(b(), id)->container_text, cipher);
  EXPECT_EQ(decrypt_information_record(b(), id), std::string(80000, 'n'));
}

// The damaged copy came while no key of the sender was known, so nothing
// could tell it apart; once the key is there the genuine copy replaces it.
TEST_F(ReceiveInformation, AnUnopenedRecordTakesALaterGenuineCopy) {
  set_local_node_keys(a(), "outer-1", "");
  const std::string transfer = send_external_note();
  const std::string cipher = parcel_cipher_of(transfer);
  const std::string cut = cut_in_the_middle(cipher);
  const std::string id = import_information_parcel(b(), handmade_external_parcel(transfer, cut));
  store_node_key(b(), a().node_id(), kKeyKindExternal, "outer-1", 0, a().node_id());
  EXPECT_EQ(error_of([&] { decrypt_information_record(b(), id); }), kNoExternalKey);
  EXPECT_EQ(import_information_parcel(b(), parcel_of(a(), transfer)), id);
  EXPECT_EQ(read_information_record(b(), id)->container_text, cipher);
  EXPECT_EQ(query_number(b().db(), "SELECT parts FROM information_incoming;"),
            static_cast<std::int64_t>((cipher.size() + kPart - 1) / kPart));
  std::string parcel_path = query_text(b().db(), "SELECT path FROM information_incoming;");
  parcel_path.resize(parcel_path.size() - 2);  // the row's "|" and line feed
  EXPECT_EQ(parse_container(test_support::file_text(parcel_path))->fields.at("cipher"), cipher);
  EXPECT_EQ(decrypt_information_record(b(), id), std::string(80000, 'n'));
  // With the key at hand the damaged copy is refused outright now.
  EXPECT_EQ(
      error_of([&] { import_information_parcel(b(), handmade_external_parcel(transfer, cut)); }),
      kParcelDoesNotOpen);
  EXPECT_EQ(read_information_record(b(), id)->container_text, cipher);
}

// The same damaged copy before any key, then the sender's own mail parts:
// they are collected beside the stored copy and take its place once all in.
TEST_F(ReceiveInformation, TheSendersMailPartsReplaceAnUnopenedRecord) {
  set_local_node_keys(a(), "outer-1", "");
  const std::string transfer = send_external_note();
  const std::string cipher = parcel_cipher_of(transfer);
  const std::string cut = cut_in_the_middle(cipher);
  const std::string id = import_information_parcel(b(), handmade_external_parcel(transfer, cut));
  pump_information_outgoing(a());  // the fifth part
  const std::vector<Container> sent = sent_parts();
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) receive(sent[i]);
  // Readable as it was until the last part is in.
  EXPECT_EQ(read_information_record(b(), id)->container_text, cut);
  EXPECT_EQ(query_number(b().db(), "SELECT ready FROM information_incoming;"), 1);
  receive(sent.back());
  EXPECT_EQ(read_information_record(b(), id)->container_text, cipher);
  EXPECT_EQ(query_text(b().db(), "SELECT parts,ready FROM information_incoming;"), "5|1|\n");
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_parts;"), 0);
  store_node_key(b(), a().node_id(), kKeyKindExternal, "outer-1", 0, a().node_id());
  receive(sent.front());  // a late repeat for a copy that opens changes nothing
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_parts;"), 0);
  EXPECT_EQ(decrypt_information_record(b(), id), std::string(80000, 'n'));
}

TEST_F(ReceiveInformation, FailingImportStoresNoPart) {
  const std::string transfer = send_text(40000);
  const std::string cipher = parcel_cipher();
  receive(sent_parts().at(1));
  // A whole envelope of A, opening as an import requires, whose second
  // slice differs from the part stored.
  const std::string forged = sealed_envelope_of_length(cipher.size());
  EXPECT_EQ(error_of([&] {
              import_information_parcel(b(), handmade_parcel(transfer, forged, b().node_id()));
            }),
            "Conflicting information part");
  EXPECT_EQ(query_text(b().db(), "SELECT part FROM information_parts;"), "1|\n");
  EXPECT_EQ(query_number(b().db(), "SELECT ready FROM information_incoming;"), 0);
  import_information_parcel(b(), handmade_parcel(transfer, cipher, b().node_id()));
  EXPECT_EQ(query_number(b().db(), "SELECT ready FROM information_incoming;"), 1);
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_parts;"), 0);
}

TEST_F(ReceiveInformation, WholeRecordsAreKeptOnceAndJournalledEachTime) {
  Container info;
  info.container_id = "ctr-1";
  info.type = "INFO";
  info.from_node = a().node_id();
  info.to_node = b().node_id();
  info.created_at = 1690000000;
  info.fields = {{"info_id", "info-1"}, {"data_kind", "test"}, {"text", "late key recovery"}};
  handle_info(b(), info, a().node_id());
  info.fields["text"] = "changed";
  handle_info(b(), info, a().node_id());
  const auto record = read_information_record(b(), "info-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->plaintext, "late key recovery");
  EXPECT_EQ(record->decryption_state, "fully_decrypted");
  EXPECT_EQ(record->owner_node_id, a().node_id());
  EXPECT_EQ(record->source_reference, "ctr-1");
  EXPECT_EQ(record->created_at, 1690000000);
  info.fields["text"] = "late key recovery";
  EXPECT_EQ(record->container_text, write_container(info));
  EXPECT_EQ(query_text(b().db(),
                       "SELECT related_id,details FROM vedevez_events WHERE "
                       "event_type='INFORMATION_RECEIVED';"),
            "info-1|kind=test|\ninfo-1|kind=test|\n");
  EXPECT_EQ(error_of([&] { decrypt_information_record(b(), "info-1"); }), kNotArrived);
  info.fields.erase("text");
  EXPECT_EQ(error_of([&] { handle_info(b(), info, a().node_id()); }), "missing field: text");
}

TEST_F(ReceiveInformation, WholeRecordOfAnotherPeerCannotTakeOverATransfer) {
  TestNode c;
  Container info;
  info.container_id = "ctr-2";
  info.type = "INFO";
  info.from_node = c.node_id();
  info.to_node = b().node_id();
  info.fields = {
      {"info_id", "received-" + a().node_id() + "-t1"}, {"data_kind", "note"}, {"text", "forged"}};
  handle_info(b(), info, c.node_id());
  EXPECT_EQ(error_of([&] { receive(part("t1", 1, 0, envelope_of_length(60))); }),
            kConflictingMetadata);
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_incoming;"), 0);
}

TEST_F(ReceiveInformation, IncompleteTransfersAreBoundedPerSender) {
  const std::string full(kPart, 'p');
  for (int i = 0; i < 16; ++i) receive(part("small" + std::to_string(i), 2, 0, full));
  EXPECT_EQ(error_of([&] { receive(part("small16", 2, 0, full)); }),
            "Too many incomplete information transfers from this sender");
  // Parts of transfers already begun still come in, and so do imports.
  receive(part("small0", 2, 0, full));
  import_information_parcel(
      b(), handmade_parcel("imported", sealed_envelope_of_length(kPart + 4), b().node_id()));
  EXPECT_EQ(
      read_information_record(b(), "received-" + a().node_id() + "-imported")->decryption_state,
      "encrypted");
  // Another sender has a bound of its own.
  TestNode c;
  Container from_c = part("small0", 2, 0, full);
  from_c.from_node = c.node_id();
  handle_info_part(b(), from_c, c.node_id());
}

TEST_F(ReceiveInformation, IncompleteTransfersAreBoundedInAnnouncedBytes) {
  const std::string full(kPart, 'p');
  for (int i = 0; i < 4; ++i) receive(part("large" + std::to_string(i), 1536, 0, full));
  EXPECT_EQ(error_of([&] { receive(part("one-more", 2, 0, full)); }),
            "Too many incomplete information transfers from this sender");
}

TEST_F(ReceiveInformation, IncompleteTransfersExpireAWeekAfterTheirLastPart) {
  const std::string full(kPart, 'p');
  receive(part("stale", 3, 0, full));
  receive(part("active", 3, 0, full));
  now_ += 6 * 24 * 3600;
  receive(part("active", 3, 1, full));
  now_ += 24 * 3600 + 1;
  receive(part("fresh", 2, 0, full));
  EXPECT_EQ(query_text(b().db(), "SELECT transfer_id FROM information_incoming ORDER BY 1;"),
            "active|\nfresh|\n");
  EXPECT_EQ(query_text(b().db(), "SELECT source_reference FROM information_records ORDER BY 1;"),
            "active|\nfresh|\n");
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM information_parts;"), 3);
  // A late part of the dropped transfer starts it again.
  receive(part("stale", 3, 1, full));
  EXPECT_EQ(query_number(b().db(),
                         "SELECT count(*) FROM information_parts WHERE id LIKE "
                         "'%-stale';"),
            1);
}

TEST_F(ReceiveInformation, BusyDatabaseMakesAPartWait) {
  const std::unique_ptr<VedevezEngine> engine = b_.start_without_mail(information_startup());
  Database holder = open_vedevez_database(b_.path());
  exec_sql(holder.get(), "BEGIN IMMEDIATE;");
  try {
    dispatch_container(*engine, part("t", 1, 0, envelope_of_length(60)), a().node_id(), "");
    ADD_FAILURE() << "no error";
  } catch (const RetryLater& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  exec_sql(holder.get(), "ROLLBACK;");
  dispatch_container(*engine, part("t", 1, 0, envelope_of_length(60)), a().node_id(), "");
  EXPECT_EQ(query_number(b().db(), "SELECT ready FROM information_incoming;"), 1);
}

}  // namespace
}  // namespace vedevez::information_test
