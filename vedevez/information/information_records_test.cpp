#include "vedevez/information/information_records.h"

#include <gtest/gtest.h>

#include <string>

#include "vedevez/core/operation_journal.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/information/information_send.h"
#include "vedevez/information/information_test_internal.h"

namespace vedevez::information_test {
namespace {

constexpr char kTextRefused[] =
    "Выберите тип из списка и введите текст до 16 MiB / Select a listed type and enter text up to "
    "16 MiB";
constexpr char kFileRefused[] = "Выберите файл до 16 MiB / Select a file up to 16 MiB";
constexpr std::size_t k16MiB = 16777216;

using InformationRecords = TwoNodes;

TEST_F(InformationRecords, TextRecordsKeepKindAndSizeLimits) {
  const std::string largest(k16MiB, 'x');
  struct Case {
    const char* kind;
    std::string text;
    bool is_accepted;
  } cases[] = {
      {"note", "hello", true},        {"Note", "hello", false}, {"log", "x", true},
      {"other", "hello", false},      {"note", "", false},      {"contract", largest, true},
      {"note", largest + "y", false},
  };
  for (const Case& c : cases) {
    std::string id;
    const std::string error =
        error_of([&] { id = create_information_record(a(), c.kind, c.text); });
    if (!c.is_accepted) {
      EXPECT_EQ(error, kTextRefused) << c.kind << " " << c.text.size();
      continue;
    }
    ASSERT_EQ(error, "no error") << c.kind;
    EXPECT_EQ(id.size(), 37u);
    EXPECT_EQ(id.rfind("info-", 0), 0u);
    const auto record = read_information_record(a(), id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->owner_node_id, a().node_id());
    EXPECT_EQ(record->source_node_id, a().node_id());
    EXPECT_EQ(record->data_kind, c.kind);
    EXPECT_EQ(record->decryption_state, "fully_decrypted");
    EXPECT_EQ(record->plaintext.size(), c.text.size());
    EXPECT_EQ(record->source_type, "local");
    EXPECT_EQ(record->created_at, now_);
  }
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM information_records;"), 3);
  EXPECT_EQ(query_text(a().db(),
                       "SELECT kind,status,payload,order_id=(SELECT info_id FROM "
                       "information_records WHERE data_kind='log') FROM operations WHERE "
                       "kind='info.create' AND payload='kind=log';"),
            "info.create|active|kind=log|1|\n");
}

TEST_F(InformationRecords, FileRecordsCopyTheBytesIn) {
  const fs::path folder = a_.path() / "files";
  fs::create_directories(folder / "sub");
  write(folder / "empty.bin", "");
  write(folder / "largest.dat", std::string(k16MiB, '\xff'));
  write(folder / "over.dat", std::string(k16MiB + 1, 'x'));

  const std::string empty = prepare_information_file(a(), "pass", folder / "empty.bin");
  EXPECT_EQ(query_text(a().db(),
                       "SELECT content_type,filename,bytes_b64 FROM "
                       "information_content WHERE info_id='" +
                           empty + "';"),
            "file|empty.bin||\n");
  const auto record = read_information_record(a(), empty);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->plaintext, (folder / "empty.bin").string());
  EXPECT_EQ(record->source_type, "local_file");
  EXPECT_EQ(query_text(a().db(),
                       "SELECT status,payload FROM operations WHERE "
                       "kind='info.prepare_file';"),
            "prepared|kind=pass; path=" + (folder / "empty.bin").string() + "|\n");

  const std::string largest = prepare_information_file(a(), "log", folder / "largest.dat");
  EXPECT_EQ(query_number(a().db(),
                         "SELECT length(bytes_b64) FROM information_content WHERE "
                         "info_id='" +
                             largest + "';"),
            22369624);

  EXPECT_EQ(error_of([&] { prepare_information_file(a(), "pass", folder / "over.dat"); }),
            kFileRefused);
  EXPECT_EQ(error_of([&] { prepare_information_file(a(), "pass", folder / "sub"); }), kFileRefused);
  EXPECT_EQ(error_of([&] { prepare_information_file(a(), "pass", folder / "missing"); }),
            kFileRefused);
  EXPECT_EQ(error_of([&] { prepare_information_file(a(), "Pass", folder / "empty.bin"); }),
            "Выберите тип из списка / Select a listed information type");
  EXPECT_EQ(query_number(a().db(), "SELECT count(*) FROM information_records;"), 2);
}

TEST_F(InformationRecords, ExportWritesEnvelopesOfReceivedRecordsAndTextsOfLocalOnes) {
  create_information_record(a(), "note", "first\nline");
  now_ += 1;
  create_information_record(a(), "note", "second");
  const fs::path out = a_.path() / "dump.txt";
  EXPECT_EQ(export_information_records(a(), out, ""), 2);
  EXPECT_EQ(test_support::file_text(out), "first\nline\nsecond\n");
  EXPECT_EQ(export_information_records(a(), out, b().node_id()), 0);
  EXPECT_EQ(test_support::file_text(out), "");

  // A transfer received in parts dumps its assembled envelope.
  const std::string note = create_information_record(a(), "note", "for b");
  send_information(a(), b().node_id(), note, "first");
  const std::string parcel = fs::directory_iterator(a_.path() / "Export")->path().string();
  import_information_parcel(b(), parcel);
  const fs::path b_out = b_.path() / "dump.txt";
  EXPECT_EQ(export_information_records(b(), b_out, a().node_id()), 1);
  std::string envelope = query_text(b().db(), "SELECT container_text FROM information_records;");
  envelope.resize(envelope.size() - 2);  // "|\n"
  EXPECT_EQ(envelope.rfind("kiv" + a().node_id(), 0), 0u);
  EXPECT_EQ(test_support::file_text(b_out), envelope + "\n");
  EXPECT_EQ(error_of([&] { export_information_records(a(), a_.path() / "no/such/dir", ""); }),
            "cannot create export file");
}

}  // namespace
}  // namespace vedevez::information_test
