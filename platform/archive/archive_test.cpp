#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::archive {
namespace {

namespace fs = std::filesystem;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "archive_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& data) {
    fs::create_directories(fs::path(at(name)).parent_path());
    std::ofstream(at(name), std::ios::binary) << data;
  }
  std::string get(const std::string& name) {
    std::ifstream in(at(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  struct RawMember {
    std::string name;
    std::string data;
    int type = AE_IFREG;
    std::int64_t declared = -1;  // -1: the data's length
  };
  // Writes members exactly as given, which create_zip would not.
  void write_raw_zip(const std::string& path, const std::vector<RawMember>& members) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const RawMember& m : members) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, m.name.c_str());
      archive_entry_set_filetype(e, static_cast<unsigned>(m.type));
      archive_entry_set_perm(e, 0644);
      if (m.type == AE_IFLNK) archive_entry_set_symlink(e, "/etc/passwd");
      archive_entry_set_size(
          e, m.declared >= 0 ? m.declared : static_cast<std::int64_t>(m.data.size()));
      archive_write_header(a, e);
      if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
  }

  std::string dir_;
};

TEST_F(ArchiveTest, FolderRoundTrip) {
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  put("src/manifest.json", "{\"format\":\"KIV-BACKUP/1\"}");
  put("src/recovery/IMG/photo \xc3\xa9.jpg.crypt", big);
  put("src/empty.txt", "");
  fs::create_directories(at("src/audit"));
  fs::create_symlink("/etc/passwd", at("src/link"));

  std::string error;
  ASSERT_TRUE(create_zip_from_folder(at("src"), at("out.zip"), &error)) << error;
  EXPECT_FALSE(fs::exists(at("out.zip.part")));
  auto members = list_zip(at("out.zip"), &error);
  ASSERT_TRUE(members) << error;
  std::vector<std::string> names;
  for (const ZipMember& m : *members) names.push_back(m.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"audit/", "empty.txt", "manifest.json", "recovery/",
                                      "recovery/IMG/", "recovery/IMG/photo \xc3\xa9.jpg.crypt"}));
  EXPECT_TRUE((*members)[0].is_directory);
  EXPECT_EQ((*members)[5].size, big.size());

  ASSERT_TRUE(extract_zip(at("out.zip"), at("dest/deeper"), 1 << 20, &error)) << error;
  EXPECT_EQ(get("dest/deeper/recovery/IMG/photo \xc3\xa9.jpg.crypt"), big);
  EXPECT_EQ(get("dest/deeper/manifest.json"), "{\"format\":\"KIV-BACKUP/1\"}");
  EXPECT_TRUE(fs::is_directory(at("dest/deeper/audit")));
  EXPECT_FALSE(fs::exists(at("dest/deeper/link")));

  // Members are never written over existing files.
  EXPECT_FALSE(extract_zip(at("out.zip"), at("dest/deeper"), 1 << 20, &error));
  EXPECT_EQ(error, "create empty.txt: File exists");
}

// The compression method of each member, from the central directory.
std::vector<int> central_methods(const std::string& zip) {
  std::vector<int> methods;
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    methods.push_back(static_cast<unsigned char>(zip[at + 10]) |
                      static_cast<unsigned char>(zip[at + 11]) << 8);
  }
  return methods;
}

// `size` bytes that deflate gains nothing on.
std::string archive_noise(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  return bytes;
}

TEST_F(ArchiveTest, WriterStoresOrDeflatesEachMemberInTheOrderGiven) {
  const std::string noise = archive_noise(200000);
  const std::string text(100000, 't');
  {
    auto writer = ZipWriter::create(at("w.zip"));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_folder("audit/"));
    ASSERT_TRUE(
        writer->add_file("audit/noise.crypt", noise, ZipWriter::Compression::store, 1700000000));
    ASSERT_TRUE(
        writer->add_file("manifest.json", text, ZipWriter::Compression::deflate, 1700000000));
    EXPECT_FALSE(fs::exists(at("w.zip")));
    ASSERT_TRUE(writer->finish());
  }
  EXPECT_FALSE(fs::exists(at("w.zip.part")));
  const std::string zip = get("w.zip");
  EXPECT_EQ(central_methods(zip), (std::vector<int>{0, 0, 8}));
  EXPECT_LT(zip.size(), noise.size() + 2000);  // the text deflated to little
  auto members = list_zip(at("w.zip"));
  ASSERT_TRUE(members);
  std::vector<std::string> names;
  for (const ZipMember& member : *members) names.push_back(member.name);
  EXPECT_EQ(names, (std::vector<std::string>{"audit/", "audit/noise.crypt", "manifest.json"}));
  std::string error;
  ASSERT_TRUE(extract_zip(at("w.zip"), at("out"), 1 << 20, &error)) << error;
  EXPECT_EQ(get("out/audit/noise.crypt"), noise);
  EXPECT_EQ(get("out/manifest.json"), text);
}

// Every byte of the member `name` of `zip`, read in pieces of `piece`.
std::optional<std::string> read_member(const std::string& zip, const std::string& name,
                                       std::uint64_t size, std::size_t piece, std::string* error) {
  auto reader = ZipMemberReader::open(zip, name, size, error);
  if (!reader) return std::nullopt;
  std::string all, buffer(piece, '\0');
  for (;;) {
    const std::optional<std::size_t> n = reader->read(buffer, error);
    if (!n) return std::nullopt;
    all.append(buffer, 0, *n);
    if (*n < piece) return all;
  }
}

TEST_F(ArchiveTest, MemberReaderReadsOneMemberInPiecesAndChecksItsCrc) {
  const std::string noise = archive_noise(300000), text(100000, 't');
  {
    auto writer = ZipWriter::create(at("w.zip"));
    ASSERT_TRUE(writer && writer->add_file("audit/noise", noise, ZipWriter::Compression::store, 0));
    ASSERT_TRUE(writer->add_file("manifest.json", text, ZipWriter::Compression::deflate, 0));
    ASSERT_TRUE(writer->add_file("z", "", ZipWriter::Compression::store, 0));
    ASSERT_TRUE(writer->finish());
  }
  std::string error;
  for (std::size_t piece : {1u, 4096u, 65537u, 400000u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(read_member(at("w.zip"), "audit/noise", noise.size(), piece, &error), noise) << error;
    EXPECT_EQ(read_member(at("w.zip"), "manifest.json", text.size(), piece, &error), text) << error;
    EXPECT_EQ(read_member(at("w.zip"), "z", 0, piece, &error), "") << error;
  }
  for (const char* missing : {"audit", "nothing"}) {
    EXPECT_FALSE(ZipMemberReader::open(at("w.zip"), missing, 0, &error));
    EXPECT_EQ(error, std::string("ZIP member missing: ") + missing);
  }
  // The size the caller checked holds, whatever the archive says.
  for (std::uint64_t size : {text.size() - 1, text.size() + 1, std::uint64_t{0}}) {
    EXPECT_FALSE(read_member(at("w.zip"), "manifest.json", size, 4096, &error));
    EXPECT_EQ(error, "ZIP entry length mismatch: manifest.json");
  }

  // One byte of the stored member changed: its CRC no longer matches.
  std::string zip = get("w.zip");
  const std::size_t at_noise = zip.find(noise.substr(0, 64));
  ASSERT_NE(at_noise, std::string::npos);
  zip[at_noise + 150000] ^= 1;
  put("changed.zip", zip);
  EXPECT_FALSE(read_member(at("changed.zip"), "audit/noise", noise.size(), 65536, &error));
  EXPECT_NE(error.find("CRC"), std::string::npos) << error;
  EXPECT_EQ(read_member(at("changed.zip"), "manifest.json", text.size(), 65536, &error), text);
}

TEST_F(ArchiveTest, UnfinishedWriterLeavesNoArchive) {
  put("w.zip", "the archive before");
  {
    auto writer = ZipWriter::create(at("w.zip"));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_file("a", "bytes", ZipWriter::Compression::store, 0));
    EXPECT_TRUE(fs::exists(at("w.zip.part")));
  }
  EXPECT_FALSE(fs::exists(at("w.zip.part")));
  EXPECT_EQ(get("w.zip"), "the archive before");
}

TEST_F(ArchiveTest, NamedInputsAndErrors) {
  put("a.bin", "AAA");
  std::string error;
  ASSERT_TRUE(create_zip(at("named.zip"), {{"owner.zip", at("a.bin")}, {"folder/", ""}}, &error))
      << error;
  auto members = list_zip(at("named.zip"));
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].name, "owner.zip");

  EXPECT_FALSE(create_zip(at("bad.zip"), {{"x", at("missing")}}, &error));
  EXPECT_EQ(error, "open " + at("missing") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(at("bad.zip")));
  EXPECT_FALSE(fs::exists(at("bad.zip.part")));

  put("not.zip", "plain text, not an archive");
  EXPECT_FALSE(list_zip(at("not.zip"), &error));
  EXPECT_FALSE(extract_zip(at("not.zip"), at("d"), 1 << 20, &error));
  EXPECT_FALSE(list_zip(at("none.zip"), &error));
}

TEST_F(ArchiveTest, HostileArchivesAreRefused) {
  struct Case {
    RawMember member;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"../escape.txt", "x"}, "ZIP path escape: ../escape.txt"},
      {{"a/../../escape.txt", "x"}, "ZIP path escape: a/../../escape.txt"},
      {{"/abs.txt", "x"}, "ZIP path escape: /abs.txt"},
      // The reader already turns Windows separators into "/".
      {{"..\\win.txt", "x"}, "ZIP path escape: ../win.txt"},
      {{"C:/drive.txt", "x"}, "ZIP path escape: C:/drive.txt"},
      {{"a//b.txt", "x"}, "ZIP path escape: a//b.txt"},
      {{"link", "", AE_IFLNK}, "ZIP unsupported entry: link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member.name);
    const std::string zip = at("hostile.zip");
    write_raw_zip(zip, {c.member});
    std::string error;
    EXPECT_FALSE(extract_zip(zip, at("box/inner"), 1 << 20, &error));
    EXPECT_EQ(error, c.expected);
    EXPECT_FALSE(fs::exists(at("box/escape.txt")));
    EXPECT_FALSE(fs::exists(at("escape.txt")));
    fs::remove(zip);
  }

  // A link already inside the destination is not followed.
  fs::create_directories(at("trap"));
  fs::create_directories(at("outside"));
  fs::create_directory_symlink(at("outside"), at("trap/sub"));
  write_raw_zip(at("via-link.zip"), {{"sub/file.txt", "x"}});
  std::string error;
  EXPECT_FALSE(extract_zip(at("via-link.zip"), at("trap"), 1 << 20, &error));
  EXPECT_TRUE(fs::is_empty(at("outside"))) << error;

  // "./" prefixes and a root entry, as tar writes them, are fine.
  write_raw_zip(at("dotted.zip"), {{"./", "", AE_IFDIR}, {"./a/b.txt", "b"}});
  EXPECT_TRUE(extract_zip(at("dotted.zip"), at("dotted"), 1 << 20, &error)) << error;
  EXPECT_EQ(get("dotted/a/b.txt"), "b");
}

TEST_F(ArchiveTest, QuotaBoundsWrittenBytes) {
  put("src/one", std::string(6000, '1'));
  put("src/two", std::string(6000, '2'));
  ASSERT_TRUE(create_zip_from_folder(at("src"), at("q.zip")));
  std::string error;
  EXPECT_FALSE(extract_zip(at("q.zip"), at("small"), 10000, &error));
  EXPECT_EQ(error, "ZIP extraction quota");
  EXPECT_TRUE(extract_zip(at("q.zip"), at("fits"), 12000, &error)) << error;
}

TEST_F(ArchiveTest, FilterSkipsMembersUnwritten) {
  write_raw_zip(at("mixed.zip"), {{"keep/a.txt", "a"},
                                  {"../skipped.txt", "x"},
                                  {"big.bin", std::string(5000, 'b')},
                                  {"b.txt", "b"}});
  std::vector<std::string> seen;
  const MemberFilter keep = [&seen](const std::string& name) {
    seen.push_back(name);
    return name == "keep/a.txt" || name == "b.txt";
  };
  std::string error;
  // The skipped members neither escape nor count against the quota.
  ASSERT_TRUE(extract_zip(at("mixed.zip"), at("out"), 10, &error, keep)) << error;
  EXPECT_EQ(seen, (std::vector<std::string>{"keep/a.txt", "../skipped.txt", "big.bin", "b.txt"}));
  EXPECT_EQ(get("out/keep/a.txt"), "a");
  EXPECT_EQ(get("out/b.txt"), "b");
  EXPECT_FALSE(fs::exists(at("out/big.bin")));
  EXPECT_FALSE(fs::exists(at("skipped.txt")));
}

}  // namespace
}  // namespace platform::archive
