#include "node/mail/mail_record.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "node/mail/mail_test_util.h"

namespace node {
namespace {

using MailRecordTest = MailDirTest;

TEST(MailJson, MailWithoutAttachmentsByteForByte) {
  MailMessage m;
  m.id = "mail_1";
  m.from = "a";
  m.to = "b";
  m.created = 1700000000;
  m.attempts = -3;
  m.subject = "x\x01y";
  m.body = "caf\xc3\xa9 a/b";
  EXPECT_EQ(write_mail_json(m),
            "{\n"
            "  \"type\": \"MAIL\",\n"
            "  \"id\": \"mail_1\",\n"
            "  \"from\": \"a\",\n"
            "  \"to\": \"b\",\n"
            "  \"created\": 1700000000,\n"
            "  \"ttl\": 20,\n"
            "  \"attempts\": -3,\n"
            "  \"last_attempt\": 0,\n"
            "  \"subject\": \"x\\u0001y\",\n"
            "  \"body\": \"caf\xc3\xa9 a/b\",\n"
            "  \"attachments\": [\n"
            "  ]\n"
            "}\n");
}

TEST(MailJson, MailWithAttachmentsAndReceiptByteForByte) {
  MailMessage m;
  m.id = "i";
  m.attachments = {{"file", "n1", "h1", "QUJD", "base64", 3}, {"link", "", "", "u", "", 0}};
  EXPECT_EQ(
      write_mail_json(m),
      "{\n  \"type\": \"MAIL\",\n  \"id\": \"i\",\n  \"from\": \"\",\n  \"to\": \"\",\n"
      "  \"created\": 0,\n  \"ttl\": 20,\n  \"attempts\": 0,\n  \"last_attempt\": 0,\n"
      "  \"subject\": \"\",\n  \"body\": \"\",\n  \"attachments\": [\n"
      "    {\n      \"kind\": \"file\",\n      \"name\": \"n1\",\n      \"hash\": \"h1\",\n"
      "      \"size\": 3,\n      \"encoding\": \"base64\",\n      \"value\": \"QUJD\"\n    },\n"
      "    {\n      \"kind\": \"link\",\n      \"name\": \"\",\n      \"hash\": \"\",\n"
      "      \"size\": 0,\n      \"encoding\": \"\",\n      \"value\": \"u\"\n    }\n"
      "  ]\n}\n");
  MailReceipt r;
  r.id = "receipt_i";
  r.mail_id = "i";
  r.from = "f";
  r.to = "t";
  r.created = 9;
  r.content_hash = "abc";
  EXPECT_EQ(
      write_receipt_json(r),
      "{\n  \"type\": \"MAIL_RECEIPT\",\n  \"id\": \"receipt_i\",\n  \"mail_id\": \"i\",\n"
      "  \"from\": \"f\",\n  \"to\": \"t\",\n  \"created\": 9,\n  \"content_hash\": \"abc\",\n"
      "  \"status\": \"received\"\n}\n");
  EXPECT_EQ(read_receipt_fields(write_receipt_json(r)), r);
  EXPECT_EQ(read_mail_fields(write_mail_json(m)), m);
}

TEST(MailJson, EscapesBothWays) {
  EXPECT_EQ(escape_json_text("\b\t\n\f\r\"\\\x0b\x1b/\x7f\xc3\xa9"),
            "\\b\\t\\n\\f\\r\\\"\\\\\\u000b\\u001b/\x7f\xc3\xa9");
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\\u00e9", "\xc3\xa9"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\ud83d", "\xef\xbf\xbd"},
      {"\\ud83dx", "\xef\xbf\xbdx"},
      {"\\ude00", "\xef\xbf\xbd"},
      {"\\uZZZZ", "uZZZZ"},
      {"\\q", "q"},
      {"\\/\\\"\\\\", "/\"\\"},
      {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
      {"end\\", "end\\"},
      {"\\u0041\\U0041", "AU0041"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescape_json_text(c.in), c.out) << c.in;
  EXPECT_EQ(parse_hex4("x00fF", 1), (std::pair<bool, std::uint32_t>{true, 0xff}));
  EXPECT_FALSE(parse_hex4("00f", 0).first);
}

TEST(MailJson, RoundTripOfAwkwardTexts) {
  MailMessage m;
  m.id = "id\"with\\quote";
  m.from = "\x01\x02\x1f";
  m.subject = "\"attachments\": [ {";
  m.body = "line1\r\nline2\t\xe2\x82\xac \\u0041";
  m.ttl = 7;
  m.attempts = 2147483647;
  m.created = UINT64_MAX;
  m.attachments = {{"file", "{[\"]}", "h", "v\\", "", 1}};
  EXPECT_EQ(read_mail_fields(write_mail_json(m)), m);
  // The reader takes no sign: a negative number is written but reads as 0.
  m.ttl = -7;
  EXPECT_EQ(read_mail_fields(write_mail_json(m)).ttl, 0);
}

TEST(MailJson, ReaderRules) {
  EXPECT_EQ(mail_json_number("{\"created\": -5}", "created"), 0u);
  EXPECT_EQ(mail_json_number("{\"created\": \"5\"}", "created"), 0u);
  EXPECT_EQ(mail_json_number("{\"size\": 12abc}", "size"), 12u);
  EXPECT_EQ(mail_json_number("{\"size\":\n\t 100000000000000000000}", "size"),
            100000000000000000000.0 - 5 * 18446744073709551616.0);  // wraps modulo 2^64
  EXPECT_EQ(mail_json_string("{\"a\": \"unterminated", "a"), "unterminated");
  EXPECT_EQ(mail_json_string("{\"a\": 5}", "a"), "");
  EXPECT_EQ(mail_json_string("{\"a\"", "a"), "");

  const MailMessage none = read_mail_fields("not json at all");
  EXPECT_EQ(none.type, "MAIL");
  EXPECT_EQ(none.ttl, 0);
  EXPECT_EQ(none.id, "");
  const MailReceipt r = read_receipt_fields("{\"id\": \"x\"}");
  EXPECT_EQ(r.type, "MAIL_RECEIPT");
  EXPECT_EQ(r.status, "");
  // ttl keeps the low 32 bits as signed.
  EXPECT_EQ(read_mail_fields("{\"ttl\": 4294967295}").ttl, -1);

  // A from value of a quote and the word created: "created" is read from
  // inside the from member, and the next colon leads to the text of "to".
  MailMessage m;
  m.from = "\"created";
  m.to = "x";
  m.created = 77;
  EXPECT_EQ(read_mail_fields(write_mail_json(m)).created, 0u);

  EXPECT_TRUE(read_attachment_list("{\"attachments\": [ {\"kind\": \"file\"} ").empty());
  const std::vector<MailAttachment> list = read_attachment_list(
      "{\"attachments\": [ 5, \"{x}\", {\"kind\": \"a\", \"size\": 3, \"n\": {\"kind\": \"b\"}}, "
      "[{\"kind\": \"c\"}] ]}");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind, "a");
  EXPECT_EQ(list[0].size, 3u);
  EXPECT_EQ(list[1].kind, "c");
  EXPECT_EQ(split_json_objects("} {\"a\": \"}\"} , {}"),
            (std::vector<std::string>{"{\"a\": \"}\"}", "{}"}));
}

TEST_F(MailRecordTest, ContentHash) {
  MailMessage m;
  m.id = "a";
  EXPECT_EQ(mail_content_hash(m, dir_), base::sha256_hex("1:a0:0:0:0:"));
  MailMessage retry = m;
  retry.attempts = 5;
  retry.created = 99;
  retry.type = "X";
  EXPECT_EQ(mail_content_hash(retry, dir_), mail_content_hash(m, dir_));
  m.attachments = {{"file", "n", "h", "QUJD", "base64", 3}};
  EXPECT_EQ(mail_content_hash(m, dir_),
            base::sha256_hex("1:a0:0:0:0:4:file1:n1:h1:36:base644:QUJD"));
  // The same bytes held as the node's own local file give the same hash.
  write(dir_ / "mail" / "files" / "a_0_n", "ABC");
  MailMessage local = m;
  local.attachments[0].encoding = "local_path";
  local.attachments[0].value = "mail\\files\\a_0_n";
  EXPECT_EQ(mail_content_hash(local, dir_), mail_content_hash(m, dir_));
  local.attachments[0].value = "mail/files/missing";
  EXPECT_EQ(mail_content_hash(local, dir_), "");
  // A path a peer named is never read, even when the file exists.
  write(dir_ / "secret.txt", "ABC");
  for (std::string path :
       {(dir_ / "secret.txt").string(), std::string("secret.txt"),
        std::string("mail/files/../../secret.txt"), std::string("mail/files/")}) {
    local.attachments[0].value = path;
    EXPECT_EQ(mail_content_hash(local, dir_), "") << path;
  }
}

TEST_F(MailRecordTest, SaveAttachmentsWritesOwnFiles) {
  MailMessage m;
  m.id = "m.1";
  m.attachments = {{"file", "", "x", "", "base64", 0},
                   {"link", "", "", base::encode_base64("no"), "base64", 0},
                   {"file", "", "h/1", base::encode_base64("hello"), "base64", 0},
                   {"file", "caf\xc3\xa9 1.txt", "", base::encode_base64(""), "base64", 9},
                   {"file", "p", "", "/etc/passwd", "local_path", 1}};
  m.attachments[3].value = "=";  // decodes to nothing but is not empty
  ASSERT_TRUE(save_mail_attachments(m, dir_));
  EXPECT_EQ(read(dir_ / "mail" / "files" / "m.1_2_h_1"), "hello");
  EXPECT_EQ(m.attachments[2],
            (MailAttachment{"file", "", "h/1", "mail/files/m.1_2_h_1", "local_path", 5}));
  EXPECT_EQ(m.attachments[3].value, "mail/files/m.1_3_caf___1.txt");
  EXPECT_EQ(m.attachments[3].size, 0u);
  EXPECT_EQ(m.attachments[1].encoding, "base64");  // not a file: untouched
  EXPECT_EQ(m.attachments[0].value, "");
  EXPECT_EQ(m.attachments[4].value, "/etc/passwd");  // left alone, and never read:
  EXPECT_EQ(inline_attachment_files({m.attachments[4]}, dir_)[0], m.attachments[4]);
  // The saved file reads back inline again.
  const MailAttachment back = inline_attachment_files({m.attachments[2]}, dir_)[0];
  EXPECT_EQ(back.value, base::encode_base64("hello"));
  EXPECT_EQ(back.encoding, "base64");
}

TEST_F(MailRecordTest, InlineAttachmentFiles) {
  write(dir_ / "x.bin", "12345");
  const std::vector<MailAttachment> in = {{"file", "", "", (dir_ / "x.bin").string(), "", 0},
                                          {"file", "", "", "x.bin", "", 0},
                                          {"file", "", "", "nope.bin", "", 0},
                                          {"link", "", "", "x.bin", "", 0}};
  const std::vector<MailAttachment> out = inline_attachment_files(in, dir_);
  EXPECT_EQ(out[0], (MailAttachment{"file", "x.bin", "x.bin_5", base::encode_base64("12345"),
                                    "base64", 5}));
  EXPECT_EQ(out[1], out[0]);  // relative to the node directory
  EXPECT_EQ(out[2], in[2]);
  EXPECT_EQ(out[3], in[3]);
}

TEST_F(MailRecordTest, InlineLeavesFolderPathUnchanged) {
  // A folder opens as a stream with an end at 2^63 - 1; it must not be read.
  const std::vector<MailAttachment> in = {{"file", "", "", dir_.string(), "", 0}};
  EXPECT_EQ(inline_attachment_files(in, dir_), in);
}

TEST(MailNames, SafeAttachmentName) {
  EXPECT_EQ(safe_attachment_name(""), "attachment.bin");
  EXPECT_EQ(safe_attachment_name("a b.txt"), "a_b.txt");
  EXPECT_EQ(safe_attachment_name("\xc3\xa9/-_"), "___-_");
}

TEST_F(MailRecordTest, WriteFileViaWriting) {
  const std::filesystem::path target = dir_ / "t.json";
  ASSERT_TRUE(write_file_via_writing(target, "one"));
  ASSERT_TRUE(write_file_via_writing(target, "two"));
  EXPECT_EQ(read(target), "two");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t.json.writing"));
  EXPECT_FALSE(write_file_via_writing(dir_ / "no" / "t.json", "x"));
}

}  // namespace
}  // namespace node
