#include "vedevez/information/information_decrypt.h"

#include <gtest/gtest.h>

#include <string>

#include "vedevez/core/node_keys.h"
#include "vedevez/information/information_folders.h"
#include "vedevez/information/information_receive.h"
#include "vedevez/information/information_records.h"
#include "vedevez/information/information_send.h"
#include "vedevez/information/information_test_internal.h"
#include "vedevez/test_support/mail_carrier.h"

namespace vedevez::information_test {
namespace {

class DecryptInformation : public TwoNodes {
 protected:
  // Sends `info_id` from A to B in `mode` and imports the parcel at B.
  std::string carry_parcel(const std::string& info_id, const std::string& mode) {
    const std::string transfer = send_information(a(), b().node_id(), info_id, mode);
    return import_information_parcel(b(), parcel_of(a(), transfer));
  }
  std::string state_of(const std::string& id) {
    return read_information_record(b(), id)->decryption_state;
  }
  fs::path native() const { return fs::canonical(b_.path()) / "Import" / "native"; }
};

TEST_F(DecryptInformation, FirstModeOpensWithoutAnyKey) {
  const std::string note = create_information_record(a(), "note", "open to all");
  const std::string id = carry_parcel(note, "first");
  now_ += 30;
  EXPECT_EQ(decrypt_information_record(b(), id), "open to all");
  const fs::path file = native() / ("1700000000000-" + a().node_id() + ".txt");
  EXPECT_EQ(test_support::file_text(file), "open to all");
  const auto record = read_information_record(b(), id);
  EXPECT_EQ(record->decryption_state, "fully_decrypted");
  EXPECT_EQ(record->plaintext, "open to all");
  EXPECT_EQ(record->updated_at, 1700000030);
  EXPECT_EQ(read_information_native_path(b(), id), file.string());
  EXPECT_EQ(query_text(b().db(),
                       "SELECT content_type,filename,bytes_b64 FROM "
                       "information_content;"),
            "text||b3BlbiB0byBhbGw=|\n");
  EXPECT_EQ(query_text(b().db(),
                       "SELECT node_sender,node_receiver,connected_operation_id,status,"
                       "payload FROM operations WHERE kind='info.decrypt';"),
            a().node_id() + "|" + b().node_id() + "|" + record->source_reference +
                "|complete|path=" + file.string() + "|\n");
  // Only the one file: the temporary name is gone.
  EXPECT_EQ(only_file(native()), file);
}

TEST_F(DecryptInformation, ExternalModeWaitsForTheSendersKeyUntilAskedAgain) {
  set_local_node_keys(a(), "outer-1", "inner-1");
  const std::string note = create_information_record(a(), "contract", "terms");
  const std::string id = carry_parcel(note, "external");
  EXPECT_EQ(error_of([&] { decrypt_information_record(b(), id); }), kNoExternalKey);
  EXPECT_EQ(state_of(id), "encrypted");
  EXPECT_TRUE(fs::is_empty(native()));
  store_node_key(b(), a().node_id(), kKeyKindExternal, "outer-1", 0, a().node_id());
  EXPECT_EQ(state_of(id), "encrypted");
  EXPECT_EQ(decrypt_information_record(b(), id), "terms");
}

TEST_F(DecryptInformation, OlderExternalKeysStillOpen) {
  give_keys("outer-old", "");
  const std::string note = create_information_record(a(), "claim", "sealed with the old key");
  const std::string id = carry_parcel(note, "external");
  now_ += 100;
  store_node_key(b(), a().node_id(), kKeyKindExternal, "outer-new", 0, a().node_id());
  EXPECT_EQ(decrypt_information_record(b(), id), "sealed with the old key");
}

TEST_F(DecryptInformation, DoubleModeNeedsTheInternalKeyToo) {
  set_local_node_keys(a(), "outer", "inner");
  store_node_key(b(), a().node_id(), kKeyKindExternal, "outer", 0, a().node_id());
  const std::string note = create_information_record(a(), "identity", "two layers");
  const std::string id = carry_parcel(note, "double");
  EXPECT_EQ(error_of([&] { decrypt_information_record(b(), id); }), kNoInternalKey);
  EXPECT_EQ(state_of(id), "encrypted");
  // The outer layer alone does not reveal the text.
  EXPECT_EQ(read_information_record(b(), id)->container_text.find("two layers"), std::string::npos);
  store_node_key(b(), a().node_id(), kKeyKindInternal, "inner", 0, a().node_id());
  EXPECT_EQ(decrypt_information_record(b(), id), "two layers");
}

TEST_F(DecryptInformation, FilesKeepPlainShortExtensions) {
  const std::string bytes("\x00\x01\xff binary", 10);
  struct Case {
    std::string name;
    std::string extension;
  } cases[] = {
      {"photo.JPG", ".JPG"},
      {"archive.tar-gz", ".bin"},
      {"x.abcdefghijklmno", ".abcdefghijklmno"},
      {"x.abcdefghijklmnop", ".bin"},
      {"README", ".bin"},
  };
  for (const Case& c : cases) {
    const fs::path file = a_.path() / c.name;
    write(file, bytes);
    const std::string id = carry_parcel(prepare_information_file(a(), "pass", file), "first");
    const std::string path = decrypt_information_record(b(), id);
    const std::string stem = fs::path(query_text(b().db(),
                                                 "SELECT path FROM information_incoming "
                                                 "WHERE id='" +
                                                     id + "';"))
                                 .stem()
                                 .string();
    EXPECT_EQ(path, (native() / (stem + c.extension)).string()) << c.name;
    EXPECT_EQ(test_support::file_text(path), bytes);
    EXPECT_EQ(read_information_record(b(), id)->plaintext, path);
    EXPECT_EQ(query_text(b().db(),
                         "SELECT content_type,filename FROM information_content WHERE "
                         "info_id='" +
                             id + "';"),
              "file|" + c.name + "|\n");
  }
  // An empty file travels as an empty bytes_b64 and decrypts to an empty file.
  write(a_.path() / "empty.txt", "");
  const std::string id =
      carry_parcel(prepare_information_file(a(), "pass", a_.path() / "empty.txt"), "first");
  const std::string path = decrypt_information_record(b(), id);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(DecryptInformation, SecondDecryptionReadsTheStoredTextUntilTheFileIsGone) {
  const std::string id = carry_parcel(create_information_record(a(), "thanks", "once"), "first");
  const std::string path = read_information_native_path(b(), id);
  EXPECT_EQ(path, "");
  EXPECT_EQ(decrypt_information_record(b(), id), "once");
  const fs::path file = read_information_native_path(b(), id);
  write(file, "edited by the user");
  EXPECT_EQ(decrypt_information_record(b(), id), "once");
  EXPECT_EQ(test_support::file_text(file), "edited by the user");
  fs::remove(file);
  EXPECT_EQ(decrypt_information_record(b(), id), "once");
  EXPECT_EQ(test_support::file_text(file), "once");
  EXPECT_EQ(query_number(b().db(), "SELECT count(*) FROM operations WHERE kind='info.decrypt';"),
            2);
}

TEST_F(DecryptInformation, OnlyCompleteReceivedTransfersDecrypt) {
  const std::string local = create_information_record(b(), "note", "mine");
  EXPECT_EQ(error_of([&] { decrypt_information_record(b(), local); }), kNotArrived);
  EXPECT_EQ(error_of([&] { decrypt_information_record(b(), "nothing"); }), kNotArrived);
  // A decrypted record can be sent on; an encrypted one cannot.
  const std::string id = carry_parcel(create_information_record(a(), "note", "relay"), "first");
  EXPECT_EQ(error_of([&] { send_information(b(), a().node_id(), id, "first"); }),
            kRecordNotDecrypted);
  decrypt_information_record(b(), id);
  const std::string back = send_information(b(), a().node_id(), id, "first");
  const std::string returned =
      import_information_parcel(a(), only_file(b_.path() / "Export").string());
  EXPECT_EQ(decrypt_information_record(a(), returned), "relay");
}

TEST_F(DecryptInformation, ContentOfAnotherTransferIsRefused) {
  // A parcel whose envelope holds the INFO_CONTENT of another transfer.
  const std::string note = create_information_record(a(), "note", "original");
  const std::string first = send_information(a(), b().node_id(), note, "first");
  const fs::path parcel_path = only_file(a_.path() / "Export");
  Container parcel = *parse_container(test_support::file_text(parcel_path));
  parcel.container_id = "info-send-replayed";
  const fs::path replayed = b_.path() / "replayed.txt";
  write(replayed, write_container(parcel));
  const std::string id = import_information_parcel(b(), replayed);
  EXPECT_EQ(error_of([&] { decrypt_information_record(b(), id); }),
            "Information identity mismatch / Реквизиты контейнера не совпадают");
  EXPECT_EQ(state_of(id), "encrypted");
  EXPECT_NE(first, parcel.container_id);
}

TEST(InformationOverMail, RecordSentInPartsDecryptsAtTheRecipient) {
  TestNode a;
  TestNode b;
  test_support::MailCarrier carrier;
  carrier.add_node(a.path());
  carrier.add_node(b.path());
  auto engine_a = a.start(information_startup());
  auto engine_b = b.start(information_startup());
  send_external_key(*engine_a, b.node_id());
  carrier.carry();
  EXPECT_EQ(test_support::process_inbox(*engine_b), std::vector<std::string>{"processed"});

  const std::string note =
      create_information_record(*engine_a, "info", std::string(80000, 'm') + "end");
  const std::string transfer = send_information(*engine_a, b.node_id(), note, "external");
  // 4 parts went with the send; the fifth with the next pump pass.
  EXPECT_EQ(carrier.carry().size(), 4u);
  pump_information_outgoing(*engine_a);
  EXPECT_EQ(carrier.carry().size(), 1u);
  EXPECT_EQ(test_support::process_inbox(*engine_b),
            std::vector<std::string>(5, std::string("processed")));
  const std::string id = "received-" + a.node_id() + "-" + transfer;
  EXPECT_EQ(query_text(engine_b->db(),
                       "SELECT decryption_state FROM information_records WHERE "
                       "info_id='" +
                           id + "';"),
            "encrypted|\n");
  EXPECT_EQ(decrypt_information_record(*engine_b, id), std::string(80000, 'm') + "end");
}

}  // namespace
}  // namespace vedevez::information_test
