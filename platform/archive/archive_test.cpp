#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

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

std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// The place of member `name` as its central record and local header give
// it (what the callers' own check finds), or nullopt.
std::optional<ZipMemberPlace> place_of(const std::string& zip, const std::string& name) {
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  std::size_t at = le(zip, end + 16, 4);
  for (std::uint32_t i = 0, n = le(zip, end + 10, 2); i < n; ++i) {
    const std::uint32_t name_length = le(zip, at + 28, 2);
    if (zip.compare(at + 46, name_length, name) == 0 && name.size() == name_length) {
      const std::size_t local = le(zip, at + 42, 4);
      return ZipMemberPlace{local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2),
                            le(zip, at + 20, 4), le(zip, at + 24, 4), le(zip, at + 16, 4),
                            le(zip, at + 10, 2) == 8};
    }
    at += 46 + name_length + le(zip, at + 30, 2) + le(zip, at + 32, 2);
  }
  return std::nullopt;
}

// Every byte of the member at `place` of `zip`, read in pieces of `piece`.
std::optional<std::string> read_member(const std::string& zip, const ZipMemberPlace& place,
                                       std::size_t piece, std::string* error) {
  auto reader = ZipMemberReader::open(zip, "m", place, error);
  if (!reader) return std::nullopt;
  std::string all, buffer(piece, '\0');
  for (;;) {
    const std::optional<std::size_t> n = reader->read(buffer, error);
    if (!n) return std::nullopt;
    all.append(buffer, 0, *n);
    if (*n < piece) return all;
  }
}

TEST_F(ArchiveTest, MemberReaderReadsOneMemberInPiecesFromItsPlaceAndChecksItsCrc) {
  const std::string noise = archive_noise(300000), text(100000, 't');
  {
    auto writer = ZipWriter::create(at("w.zip"));
    ASSERT_TRUE(writer && writer->add_file("audit/noise", noise, ZipWriter::Compression::store, 0));
    ASSERT_TRUE(writer->add_file("manifest.json", text, ZipWriter::Compression::deflate, 0));
    ASSERT_TRUE(writer->add_file("z", "", ZipWriter::Compression::store, 0));
    ASSERT_TRUE(writer->add_file("e", "", ZipWriter::Compression::deflate, 0));
    ASSERT_TRUE(writer->finish());
  }
  const std::string zip = get("w.zip");
  const auto noise_place = place_of(zip, "audit/noise"),
             text_place = place_of(zip, "manifest.json");
  ASSERT_TRUE(noise_place && text_place);
  std::string error;
  for (std::size_t piece : {1u, 4096u, 65537u, 400000u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(read_member(at("w.zip"), *noise_place, piece, &error), noise) << error;
    EXPECT_EQ(read_member(at("w.zip"), *text_place, piece, &error), text) << error;
    for (const char* empty : {"z", "e"}) {
      EXPECT_EQ(read_member(at("w.zip"), place_of(zip, empty).value(), piece, &error), "") << error;
    }
  }
  // The place the caller checked holds, whatever else the archive says.
  struct Wrong {
    const char* what;
    ZipMemberPlace place;
    const char* error;
  };
  const auto with = [](ZipMemberPlace place, auto change) {
    change(place);
    return place;
  };
  const Wrong wrongs[] = {
      {"size one short", with(*text_place, [](auto& p) { --p.size; }),
       "ZIP entry length mismatch: m"},
      {"size one more", with(*text_place, [](auto& p) { ++p.size; }),
       "ZIP entry length mismatch: m"},
      {"no size", with(*text_place, [](auto& p) { p.size = 0; }), "ZIP entry length mismatch: m"},
      {"stored bytes one short", with(*text_place, [](auto& p) { --p.stored_size; }),
       "ZIP entry length mismatch: m"},
      {"stored bytes one more", with(*text_place, [](auto& p) { ++p.stored_size; }),
       "ZIP entry length mismatch: m"},
      {"another CRC", with(*text_place, [](auto& p) { p.crc32 ^= 1; }), "read m: ZIP bad CRC"},
      {"stored member sizes differ", with(*noise_place, [](auto& p) { --p.size; }),
       "ZIP entry length mismatch: m"},
      {"past the file", with(*noise_place, [](auto& p) { p.data_offset = 1u << 30; }),
       "ZIP entry length mismatch: m"},
      {"not deflate data", with(*noise_place, [](auto& p) { p.is_deflated = true; }),
       "read m: damaged deflate data"},
  };
  for (const Wrong& wrong : wrongs) {
    SCOPED_TRACE(wrong.what);
    error.clear();
    EXPECT_FALSE(read_member(at("w.zip"), wrong.place, 4096, &error));
    EXPECT_EQ(error, wrong.error);
  }

  // One byte of the stored member changed: its CRC no longer matches.
  std::string changed = zip;
  const std::size_t at_noise = changed.find(noise.substr(0, 64));
  ASSERT_NE(at_noise, std::string::npos);
  changed[at_noise + 150000] ^= 1;
  put("changed.zip", changed);
  EXPECT_FALSE(read_member(at("changed.zip"), *noise_place, 65536, &error));
  EXPECT_EQ(error, "read m: ZIP bad CRC");
  EXPECT_EQ(read_member(at("changed.zip"), *text_place, 65536, &error), text);
}

TEST_F(ArchiveTest, ListedMembersAreWrittenUnderTheirListedNamesOnly) {
  {
    auto writer = ZipWriter::create(at("w.zip"));
    ASSERT_TRUE(writer && writer->add_file("a", "alpha", ZipWriter::Compression::deflate, 0));
    ASSERT_TRUE(writer->add_file("b", "beta", ZipWriter::Compression::store, 0));
    ASSERT_TRUE(writer->finish());
  }
  const std::string zip = get("w.zip");
  std::string error;
  const std::vector<ListedZipMember> listed = {{"deep", true, {}},
                                               {"deep/one", false, place_of(zip, "a").value()}};
  ASSERT_TRUE(extract_zip_members(at("w.zip"), at("out"), listed, 100, &error)) << error;
  EXPECT_EQ(get("out/deep/one"), "alpha");
  EXPECT_FALSE(fs::exists(at("out/a")));
  EXPECT_FALSE(fs::exists(at("out/b")));

  const ListedZipMember escape{"../b", false, place_of(zip, "b").value()};
  EXPECT_FALSE(extract_zip_members(at("w.zip"), at("out2"), {escape}, 100, &error));
  EXPECT_EQ(error, "ZIP path escape: ../b");
  EXPECT_FALSE(extract_zip_members(at("w.zip"), at("out3"), listed, 4, &error));
  EXPECT_EQ(error, "ZIP extraction quota");
  EXPECT_FALSE(extract_zip_members(at("w.zip"), at("out"), listed, 100, &error));
  EXPECT_EQ(error, "create deep/one: File exists");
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
