// The backup ZIP check against archives written byte by byte, so that every
// field can be set to what a hostile archive would hold.

#include "vedevez/backup/backup_zip_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vedevez/core/temp_folder_internal.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {
namespace {

struct RawEntry {
  std::string name{};
  std::string data = "x";
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t file_type = 8;  // top four bits of the external attributes
  std::uint16_t disk = 0;
  std::int64_t uncompressed = -1;  // -1: the data's length
  std::optional<std::string> local_name{};
  std::optional<std::uint16_t> local_flags{};
  bool zero_local_sizes = false;  // as with a data descriptor
  std::uint32_t crc = 0;
  std::optional<std::uint32_t> local_crc{};
  std::optional<std::uint32_t> local_uncompressed{};
  // After the data when flag bit 3 is set: signature, CRC and sizes.
  std::optional<std::string> descriptor{};
  std::string central_extra{};
  std::string local_extra{};
  // No local header of its own: the central record points here.
  std::optional<std::uint32_t> local_offset{};
};

RawEntry folder(std::string name) {
  RawEntry entry{std::move(name), ""};
  entry.file_type = 4;
  return entry;
}

struct RawZip {
  std::vector<RawEntry> entries{};
  std::string comment{};
  std::uint16_t disk = 0;
  std::optional<std::uint16_t> count{};
  std::optional<std::uint32_t> directory_offset{};
  std::string padding{};  // bytes before the first local header
};

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// A local header and the data of `e`, as build_zip writes them.
std::string local_record(const RawEntry& e) {
  std::string out;
  const std::uint32_t size = static_cast<std::uint32_t>(e.data.size());
  const std::uint32_t uncompressed =
      e.uncompressed >= 0 ? static_cast<std::uint32_t>(e.uncompressed) : size;
  const std::string local_name = e.local_name.value_or(e.name);
  put32(out, 0x04034B50);
  put16(out, 20);
  put16(out, e.local_flags.value_or(e.flags));
  put16(out, e.method);
  put32(out, 0);  // time and date
  put32(out, e.zero_local_sizes ? 0 : e.local_crc.value_or(e.crc));
  put32(out, e.zero_local_sizes ? 0 : size);
  put32(out, e.zero_local_sizes ? 0 : e.local_uncompressed.value_or(uncompressed));
  put16(out, static_cast<std::uint32_t>(local_name.size()));
  put16(out, static_cast<std::uint32_t>(e.local_extra.size()));
  out += local_name;
  out += e.local_extra;
  out += e.data;
  if ((e.flags & 8) != 0) {
    if (e.descriptor) {
      out += *e.descriptor;
    } else {
      put32(out, 0x08074B50);
      put32(out, e.crc);
      put32(out, size);
      put32(out, uncompressed);
    }
  }
  return out;
}

// An extra field of id `id` holding `data`.
std::string extra_field(std::uint16_t id, const std::string& data) {
  std::string out;
  put16(out, id);
  put16(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}
// A Unicode path field naming `name` (version 1, a CRC never compared).
std::string unicode_path(const std::string& name) {
  return extra_field(0x7075, std::string("\x01\0\0\0\0", 5) + name);
}

std::string build_zip(const RawZip& zip) {
  std::string out = zip.padding;
  std::string directory;
  for (const RawEntry& e : zip.entries) {
    const std::uint32_t offset = e.local_offset.value_or(static_cast<std::uint32_t>(out.size()));
    const std::uint32_t size = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t uncompressed =
        e.uncompressed >= 0 ? static_cast<std::uint32_t>(e.uncompressed) : size;
    if (!e.local_offset) out += local_record(e);

    put32(directory, 0x02014B50);
    put16(directory, 0x031E);
    put16(directory, 20);
    put16(directory, e.flags);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, e.crc);
    put32(directory, size);
    put32(directory, uncompressed);
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, static_cast<std::uint32_t>(e.central_extra.size()));
    put16(directory, 0);
    put16(directory, e.disk);
    put16(directory, 0);
    put32(directory, e.file_type << 28 | 0644u << 16);
    put32(directory, offset);
    directory += e.name;
    directory += e.central_extra;
  }
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  const std::uint16_t count = zip.count.value_or(static_cast<std::uint16_t>(zip.entries.size()));
  put32(out, 0x06054B50);
  put16(out, zip.disk);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, zip.directory_offset.value_or(directory_offset));
  put16(out, static_cast<std::uint32_t>(zip.comment.size()));
  out += zip.comment;
  return out;
}

// A full backup's two required members, then `more`.
RawZip backup_with(std::vector<RawEntry> more) {
  RawZip zip{{{"manifest.json", "{}"}, {"recovery/vedevez_recovery.sqlite.crypt"}}};
  zip.entries.insert(zip.entries.end(), more.begin(), more.end());
  return zip;
}

class BackupZipReaderTest : public ::testing::Test {
 protected:
  // The refusal's text, or "" when the archive passes.
  std::string check(const std::string& bytes, std::string_view log_prefix = {}) {
    const std::string path = folder_.file("check.zip");
    write_whole_file(path, bytes);
    try {
      read_backup_zip(path, log_prefix);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  std::string check(const RawZip& zip, std::string_view log_prefix = {}) {
    return check(build_zip(zip), log_prefix);
  }

  TempFolder folder_;
};

TEST_F(BackupZipReaderTest, NamesOutsideTheProfileAreRefused) {
  struct Case {
    std::vector<RawEntry> extra;
    std::string expected;
  };
  RawEntry with_zero{std::string("a\0b", 3)};
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"NUL.zip"}}, "reserved ZIP path"},
      {{{"com7"}}, "reserved ZIP path"},
      {{{"IMG/LPT9.txt"}}, "reserved ZIP path"},
      {{{"aux.txt"}}, "reserved ZIP path"},
      {{{"Com1"}}, "reserved ZIP path"},
      {{{"lpt0.log"}}, "reserved ZIP path"},
      {{{"COM10"}, {"prn_copy"}, {"console"}, {"say \"hi\""}}, ""},
      {{{"./"}}, ""},
      {{{"././"}}, "empty ZIP path"},
      {{{"/"}}, "empty ZIP path"},
      {{{".//x"}}, "unsafe ZIP path"},
      {{{"/etc/passwd"}}, "unsafe ZIP path"},
      {{{"a\\b"}}, "unsafe ZIP path"},
      {{{"c:x"}}, "unsafe ZIP path"},
      {{with_zero}, "unsafe ZIP path"},
      {{{"a//b"}}, "unsafe ZIP component"},
      {{{"a/./b"}}, "unsafe ZIP component"},
      {{{"a/../b"}}, "unsafe ZIP component"},
      {{{"../b"}}, "unsafe ZIP component"},
      {{{"dot."}}, "unsafe ZIP component"},
      {{{"space "}}, "unsafe ZIP component"},
      {{{"star*"}}, "unsafe ZIP component"},
      {{{"a<b"}}, "unsafe ZIP component"},
      {{{"q?"}}, "unsafe ZIP component"},
      {{{"pipe|"}}, "unsafe ZIP component"},
      {{{"tab\tname"}}, "unsafe ZIP component"},
      {{{"A.txt"}, {"a.txt"}}, "duplicate ZIP path"},
      {{folder("img/"), {"img"}}, "duplicate ZIP path"},
      {{{"Manifest.JSON"}}, "duplicate ZIP path"},
      {{{"./manifest.json"}}, "duplicate ZIP path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? std::string("(baseline)") : c.extra.back().name);
    EXPECT_EQ(check(backup_with(c.extra)), c.expected);
  }
}

TEST_F(BackupZipReaderTest, EntriesAndRecordsOutsideTheProfileAreRefused) {
  const auto entry = [](auto change) {
    RawEntry e{"extra"};
    change(e);
    return backup_with({e});
  };
  struct Case {
    std::string what;
    RawZip zip;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"symbolic link", entry([](RawEntry& e) { e.file_type = 0xA; }),
       "unsupported ZIP entry or link"},
      {"encrypted", entry([](RawEntry& e) { e.flags = 1; }), "unsupported ZIP entry or link"},
      {"other method", entry([](RawEntry& e) { e.method = 12; }), "unsupported ZIP entry or link"},
      {"other disk", entry([](RawEntry& e) { e.disk = 1; }), "unsupported ZIP entry or link"},
      {"empty name", entry([](RawEntry& e) { e.name.clear(); }), "unsupported ZIP entry or link"},
      {"deflated", entry([](RawEntry& e) { e.method = 8; }), ""},
      {"data descriptor", entry([](RawEntry& e) {
         e.flags = 8;
         e.zero_local_sizes = true;
       }),
       ""},
      {"folder with data", backup_with({folder("dir/")}), ""},
      {"folder declaring data", entry([](RawEntry& e) {
         e = folder("dir/");
         e.uncompressed = 1;
       }),
       "ZIP extraction quota exceeded"},
      {"over 256 MiB", entry([](RawEntry& e) { e.uncompressed = 268435456; }),
       "ZIP extraction quota exceeded"},
      {"local name differs", entry([](RawEntry& e) { e.local_name = "other"; }),
       "ZIP local entry mismatch"},
      {"local flags differ", entry([](RawEntry& e) { e.local_flags = 2; }),
       "ZIP local entry mismatch"},
      {"holder with a third file", RawZip{{{"manifest.json"}, {"archive.crypt"}, {"more"}}},
       "incomplete or ambiguous backup ZIP"},
      {"holder and full backup", backup_with({{"archive.crypt"}}),
       "incomplete or ambiguous backup ZIP"},
      {"neither", RawZip{{{"manifest.json"}, {"recovery/other.crypt"}}},
       "incomplete or ambiguous backup ZIP"},
      {"no manifest", RawZip{{{"archive.crypt"}, {"other"}}}, "incomplete or ambiguous backup ZIP"},
      {"holder", RawZip{{{"./"}, {"./manifest.json"}, {"./archive.crypt"}}}, ""},
      {"root entry and dotted names",
       RawZip{{folder("./"),
               {"./manifest.json"},
               folder("./recovery/"),
               {"./recovery/vedevez_recovery.sqlite.crypt"},
               folder("./audit/")}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.zip), c.expected);
  }
}

TEST_F(BackupZipReaderTest, DirectoryRecordIsFoundOnlyWhereItEndsTheFile) {
  EXPECT_EQ(check(std::string(21, 'x')), "invalid ZIP");
  EXPECT_EQ(check(std::string(100, 'x')), "ZIP directory missing");

  // A comment that holds a stray end signature of its own: other readers
  // take it for the directory.
  RawZip commented = backup_with({});
  std::string stray;
  put32(stray, 0x06054B50);
  commented.comment = stray + std::string(30, 'c');
  EXPECT_EQ(check(commented), "unsupported ZIP directory");
  commented.comment = std::string(30, 'c');
  EXPECT_EQ(check(commented), "");

  std::string tail = build_zip(backup_with({}));
  EXPECT_EQ(check(tail + "junk"), "ZIP directory missing");
  // The end record lies more than 65557 bytes from the end.
  RawZip far = backup_with({});
  far.comment = std::string(65535, 'c');
  EXPECT_EQ(check(far), "");

  RawZip multi_disk = backup_with({});
  multi_disk.disk = 1;
  EXPECT_EQ(check(multi_disk), "unsupported ZIP directory");
  RawZip none{{}};
  EXPECT_EQ(check(none), "unsupported ZIP directory");
  RawZip miscounted = backup_with({});
  miscounted.count = 1;  // the records then end before the end record
  EXPECT_EQ(check(miscounted), "incomplete or ambiguous backup ZIP");
  RawZip moved = backup_with({});
  moved.directory_offset = 1;
  EXPECT_EQ(check(moved), "unsupported ZIP directory");

  // A central signature destroyed in place.
  std::string damaged = build_zip(backup_with({}));
  const std::size_t central = damaged.find(std::string("\x50\x4b\x01\x02", 4));
  damaged[central + 3] = 9;
  EXPECT_EQ(check(damaged), "invalid ZIP entry");
  // Local headers may follow leading bytes; a header offset that misses
  // every header is refused.
  RawZip padded = backup_with({});
  padded.padding = std::string(40, 'p');
  EXPECT_EQ(check(padded), "");
  std::string shifted = build_zip(padded);
  shifted[40] = 'Q';  // the first local signature
  EXPECT_EQ(check(shifted), "ZIP local entry mismatch");
}

// What one reader takes differently from another: names, sizes, CRCs and
// directories that disagree between records, and members larger than
// their kind.
TEST_F(BackupZipReaderTest, RecordsThatOtherReadersReadOtherwiseAreRefused) {
  const auto entry = [](auto change) {
    RawEntry e{"recovery/IMG/a.png.crypt", "seventeen bytes!!"};
    e.crc = 0x1234;
    change(e);
    return backup_with({e});
  };
  std::string short_descriptor;  // without its signature
  put32(short_descriptor, 0x1234);
  put32(short_descriptor, 17);
  put32(short_descriptor, 17);
  std::string zip64_locator;
  put32(zip64_locator, 0x07064B50);
  zip64_locator += std::string(16, '\0');
  RawZip holder{{{"manifest.json"}, {"archive.crypt"}}};
  holder.entries[1].uncompressed = 64 * 1024 * 1024 + 4096;
  holder.entries[1].method = 8;
  struct Case {
    std::string what;
    RawZip zip;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"agreeing records", entry([](RawEntry&) {}), ""},
      {"local size differs", entry([](RawEntry& e) { e.local_uncompressed = 37137; }),
       "ZIP local entry mismatch"},
      {"local CRC differs", entry([](RawEntry& e) { e.local_crc = 1; }),
       "ZIP local entry mismatch"},
      {"stored sizes differ", entry([](RawEntry& e) { e.uncompressed = 18; }),
       "ZIP local entry mismatch"},
      {"descriptor", entry([](RawEntry& e) {
         e.flags = 8;
         e.zero_local_sizes = true;
       }),
       ""},
      {"descriptor without signature", entry([&](RawEntry& e) {
         e.flags = 8;
         e.descriptor = short_descriptor;
       }),
       ""},
      {"descriptor missing", entry([](RawEntry& e) {
         e.flags = 8;
         e.descriptor = "";
       }),
       "ZIP local entry mismatch"},
      {"descriptor differs", entry([&](RawEntry& e) {
         e.flags = 8;
         e.descriptor = short_descriptor;
         e.descriptor->at(4) = 18;
       }),
       "ZIP local entry mismatch"},
      {"Unicode path naming the header name",
       entry([](RawEntry& e) { e.central_extra = e.local_extra = unicode_path(e.name); }), ""},
      {"central Unicode path naming another",
       entry([](RawEntry& e) { e.central_extra = unicode_path("manifest.json"); }),
       "unsupported ZIP entry or link"},
      {"local Unicode path naming another",
       entry([](RawEntry& e) { e.local_extra = unicode_path("evil/identity.dat"); }),
       "ZIP local entry mismatch"},
      {"extra field overrunning",
       entry([](RawEntry& e) { e.central_extra = "\x75\x70\x09\x00ab"; }),
       "unsupported ZIP entry or link"},
      {"members sharing bytes",
       [] {
         RawEntry inner{"recovery/identity.dat.crypt", "x"};
         RawZip zip = backup_with({{"recovery/IMG/cover.crypt", local_record(inner)}});
         inner.local_offset = 0;  // replaced below
         zip.entries.push_back(inner);
         // The cover member's data starts after the two required members.
         std::uint32_t cover = 0;
         for (int i = 0; i < 2; ++i) cover += local_record(zip.entries[i]).size();
         zip.entries.back().local_offset =
             cover + 30 + static_cast<std::uint32_t>(zip.entries[2].name.size());
         return zip;
       }(),
       "ZIP local entry mismatch"},
      {"ZIP64 locator before the end record",
       [&] {
         RawZip zip = backup_with({});
         zip.entries[1].central_extra = zip64_locator;  // the last bytes of the directory
         return zip;
       }(),
       "unsupported ZIP directory"},
      {"database named in another case",
       RawZip{{{"manifest.json"}, {"Recovery/vedevez_recovery.sqlite.crypt"}}},
       "incomplete or ambiguous backup ZIP"},
      {"database as a folder",
       RawZip{{{"manifest.json"}, folder("recovery/vedevez_recovery.sqlite.crypt/")}},
       "incomplete or ambiguous backup ZIP"},
      {"manifest named in another case",
       RawZip{{{"MANIFEST.json"}, {"recovery/vedevez_recovery.sqlite.crypt"}}},
       "incomplete or ambiguous backup ZIP"},
      {"holder payload named in another case", RawZip{{{"manifest.json"}, {"Archive.crypt"}}},
       "incomplete or ambiguous backup ZIP"},
      {"manifest of 4096 bytes",
       RawZip{
           {{"manifest.json", std::string(4096, ' ')}, {"recovery/vedevez_recovery.sqlite.crypt"}}},
       ""},
      {"manifest of 4097 bytes",
       RawZip{
           {{"manifest.json", std::string(4097, ' ')}, {"recovery/vedevez_recovery.sqlite.crypt"}}},
       "ZIP extraction quota exceeded"},
      {"manifest stated as 255 MiB",
       [] {
         RawZip zip = backup_with({});
         zip.entries[0].method = 8;
         zip.entries[0].uncompressed = 255 * 1024 * 1024;
         return zip;
       }(),
       "ZIP extraction quota exceeded"},
      {"holder payload larger than any sealed backup", holder, "ZIP extraction quota exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.zip), c.expected);
  }
}

// The fuzz seed whose central record states 37,137 bytes for a member
// whose local header (and data) hold 17: refused by the check, while the
// seed it was made from passes.
TEST_F(BackupZipReaderTest, SeedWithCentralSizeOtherThanTheLocalOneIsRefused) {
  const char* source = std::getenv("KIV_SOURCE_DIR");
  const std::filesystem::path seeds = std::filesystem::path(source != nullptr ? source : ".") /
                                      "vedevez/backup/fuzz_corpus/backup_zip_fuzz";
  ASSERT_TRUE(std::filesystem::exists(seeds / "backup")) << "KIV_SOURCE_DIR: " << seeds;
  // A seed's first byte picks the fuzz target's mode.
  EXPECT_EQ(check(read_whole_file((seeds / "backup").string()).substr(1)), "");
  EXPECT_EQ(check(read_whole_file((seeds / "central_size_differs").string()).substr(1)),
            "ZIP local entry mismatch");
}

TEST_F(BackupZipReaderTest, SixtyFourMebibytesIsTheLargestArchive) {
  RawZip zip = backup_with({});
  const std::size_t bare = build_zip(zip).size();
  zip.padding = std::string(kLargestBackupZip - bare, '\0');
  const std::string exact = build_zip(zip);
  ASSERT_EQ(exact.size(), kLargestBackupZip);
  EXPECT_EQ(check(exact), "");
  zip.padding += '\0';
  EXPECT_EQ(check(zip), "backup ZIP exceeds 64 MiB");

  EXPECT_THROW(read_backup_zip(folder_.file("missing.zip"), ""), std::filesystem::filesystem_error);
}

TEST_F(BackupZipReaderTest, LogModeTakesOnlyTheNodesLogFiles) {
  const std::string node = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::vector<RawEntry> entries;
    std::string prefix;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{node + ".log"}, {node + ".debug.log"}, {"./"}}, node, ""},
      {{{node + ".LOG"}}, node, ""},
      {{{node + ".log"}, folder("sub/")}, node, "ZIP contains unexpected log files"},
      {{{"sub/" + node + ".log"}}, node, "ZIP contains unexpected log files"},
      {{{"fedcba9876543210fedcba9876543210.log"}}, node, "ZIP contains unexpected log files"},
      {{{node + ".txt"}}, node, "ZIP contains unexpected log files"},
      {{{node + "x.log"}}, node, "ZIP contains unexpected log files"},
      {{{"ABC.log"}}, "ABC", "ZIP contains unexpected log files"},
      {{{"./"}}, node, "Empty or invalid log ZIP"},
      {{{"x.log", "", 0, 8, 8, 0, 536870913}}, "x", "ZIP extraction quota exceeded"},
      {{{"x.log", "", 0, 8, 8, 0, 300000000}}, "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.front().name);
    EXPECT_EQ(check(RawZip{c.entries}, c.prefix), c.expected);
  }
}

}  // namespace
}  // namespace vedevez
