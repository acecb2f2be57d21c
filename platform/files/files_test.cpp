#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/file_size_limit_test_support.h"
#include "platform/files/tiny_disk_test_support.h"

namespace platform::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "files_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  static unsigned mode_of(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
  }
  std::string dir_;
};

TEST_F(FilesTest, WriteReadAppend) {
  std::string error;
  EXPECT_FALSE(read_file(at("identity.dat"), &error));
  EXPECT_EQ(error, "open " + at("identity.dat") + ": No such file or directory");

  std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(write_file(at("f"), binary, &error)) << error;
  EXPECT_EQ(read_file(at("f")), binary);
  ASSERT_TRUE(append_file(at("f"), "tail"));
  EXPECT_EQ(read_file(at("f")), binary + "tail");
  ASSERT_TRUE(write_file(at("f"), "short"));
  EXPECT_EQ(read_file(at("f")), "short");
  EXPECT_EQ(file_size(at("f")), 5u);
  ASSERT_TRUE(append_file(at("new.log"), "line\r\n"));
  EXPECT_EQ(read_file(at("new.log")), "line\r\n");

  EXPECT_FALSE(read_file(dir_, &error));
  EXPECT_FALSE(write_file(at("f/x"), "x", &error));
  EXPECT_EQ(error, "open " + at("f/x") + ": Not a directory");

  // In pieces, over what was there.
  std::optional<FileWriter> writer = FileWriter::create(at("f"), &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->write("one "));
  ASSERT_TRUE(writer->write(binary));
  ASSERT_TRUE(writer->close(&error)) << error;
  EXPECT_EQ(read_file(at("f")), "one " + binary);
  EXPECT_FALSE(writer->write("late", &error));
  EXPECT_FALSE(FileWriter::create(at("f/x"), &error));
  EXPECT_EQ(error, "open " + at("f/x") + ": Not a directory");
}

TEST_F(FilesTest, ModesApplyToCreatedFiles) {
  ::umask(022);
  ASSERT_TRUE(write_file(at("secret"), "k", nullptr, 0600));
  EXPECT_EQ(mode_of(at("secret")), 0600u);
  ASSERT_TRUE(durable_replace(at("verifier"), "v", nullptr, 0600));
  EXPECT_EQ(mode_of(at("verifier")), 0600u);
  ASSERT_TRUE(durable_replace(at("verifier"), "v2", nullptr, 0600));
  EXPECT_EQ(mode_of(at("verifier")), 0600u);
  ASSERT_TRUE(write_file(at("plain"), "p"));
  EXPECT_EQ(mode_of(at("plain")), 0644u);
  ASSERT_TRUE(FileWriter::create(at("pieces"), nullptr, 0600)->close());
  EXPECT_EQ(mode_of(at("pieces")), 0600u);
  ASSERT_TRUE(set_mode(at("plain"), 0600));
  EXPECT_EQ(mode_of(at("plain")), 0600u);
  EXPECT_FALSE(set_mode(at("none"), 0600));
}

TEST_F(FilesTest, NewFilesAreTheOwnersAloneOnceAsked) {
  keep_new_files_owner_only();
  ASSERT_TRUE(write_file(at("plain"), "p"));
  ASSERT_TRUE(make_directories(at("folder/inner")));
  EXPECT_EQ(mode_of(at("plain")), 0600u);
  EXPECT_EQ(mode_of(at("folder/inner")), 0700u);
  ::umask(022);
}

TEST_F(FilesTest, NarrowingTakesOthersBitsAndLeavesLinksAlone) {
  ::umask(022);
  ASSERT_TRUE(make_directories(at("tree/inner")));
  ASSERT_TRUE(write_file(at("tree/inner/mail.json"), "m"));
  ASSERT_TRUE(write_file(at("outside"), "o"));
  ASSERT_EQ(::symlink(at("outside").c_str(), at("tree/link").c_str()), 0);
  ASSERT_TRUE(write_file(at("script"), "s", nullptr, 0755));
  ASSERT_TRUE(make_directories(at("elsewhere")));
  ASSERT_TRUE(write_file(at("elsewhere/file"), "e"));
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("linked_tree").c_str()), 0);
  narrow_tree_to_owner(at("tree"));
  narrow_tree_to_owner(at("linked_tree"));
  EXPECT_TRUE(narrow_to_owner(at("script")));
  EXPECT_TRUE(narrow_to_owner(at("missing")));
  struct Case {
    const char* name;
    unsigned mode;
  };
  for (const Case& c :
       {Case{"tree", 0700}, Case{"tree/inner", 0700}, Case{"tree/inner/mail.json", 0600},
        Case{"outside", 0644}, Case{"script", 0700}, Case{"elsewhere", 0755},
        Case{"elsewhere/file", 0644}}) {
    EXPECT_EQ(mode_of(at(c.name)), c.mode) << c.name;
  }
}

TEST_F(FilesTest, DurableReplaceWritesAndLeavesNoTemporary) {
  const std::string path = at("tx.dat");
  ASSERT_TRUE(durable_replace(path, "one"));
  ASSERT_TRUE(durable_replace(path, "two"));
  EXPECT_EQ(read_file(path), "two");
  EXPECT_FALSE(exists(path + ".tmp"));
  // A stale temporary file (or a link planted there) is replaced, not followed.
  ASSERT_TRUE(write_file(at("elsewhere"), "keep"));
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(durable_replace(path, "three"));
  EXPECT_EQ(read_file(path), "three");
  EXPECT_EQ(read_file(at("elsewhere")), "keep");
}

TEST_F(FilesTest, DurableReplaceViaLeavesTheOtherWritersTemporaryAlone) {
  const std::string path = at("peers.dat");
  ASSERT_TRUE(write_file(path + ".tmp", "another program's half-written file"));
  ASSERT_TRUE(durable_replace_via(path, path + ".node.tmp", "new"));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(read_file(path + ".tmp"), "another program's half-written file");
  EXPECT_FALSE(exists(path + ".node.tmp"));
}

TEST_F(FilesTest, DurableReplaceThroughUsesTheGivenTemporaryName) {
  const std::string path = at("mail.json");
  ASSERT_TRUE(write_file(at("elsewhere"), "keep"));
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), (path + ".writing").c_str()), 0);
  ASSERT_TRUE(durable_replace_via(path, path + ".writing", "{}"));
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_FALSE(exists(path + ".writing"));
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_EQ(read_file(at("elsewhere")), "keep");
  // A link at the target name is replaced, not written through.
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("linked.json").c_str()), 0);
  ASSERT_TRUE(durable_replace_via(at("linked.json"), at("linked.json.writing"), "new"));
  EXPECT_EQ(read_file(at("linked.json")), "new");
  EXPECT_EQ(read_file(at("elsewhere")), "keep");
}

// Each case makes one step of durable_replace fail; the old file must stay.
TEST_F(FilesTest, DurableReplaceKeepsOldFileWhenAStepFails) {
  const std::string path = at("tx.dat");
  std::string error;

  // Creating the temporary file fails: its name is taken by a folder.
  ASSERT_TRUE(write_file(path, "old"));
  ASSERT_TRUE(make_directories(path + ".tmp/inner"));
  EXPECT_FALSE(durable_replace(path, "new", &error));
  EXPECT_EQ(error, "open " + path + ".tmp: File exists");
  EXPECT_EQ(read_file(path), "old");
  std::filesystem::remove_all(path + ".tmp");

  // Writing fails: the file size limit stops the write part way.
  {
    bool ok = true;
    ASSERT_TRUE(testing::with_file_size_limit(
        4096, [&] { ok = durable_replace(path, std::string(100000, 'n'), &error); }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "write " + path + ".tmp: File too large");
  }
  EXPECT_EQ(read_file(path), "old");
  EXPECT_FALSE(exists(path + ".tmp"));

  // Renaming fails: the target is a folder that holds a file.
  const std::string folder_target = at("held");
  ASSERT_TRUE(make_directories(folder_target));
  ASSERT_TRUE(write_file(folder_target + "/inside", "old"));
  EXPECT_FALSE(durable_replace(folder_target, "new", &error));
  EXPECT_EQ(error.rfind("rename " + folder_target + ": ", 0), 0u) << error;
  EXPECT_EQ(read_file(folder_target + "/inside"), "old");
  EXPECT_FALSE(exists(folder_target + ".tmp"));

  // The folder cannot be reached: its parent is a regular file.
  EXPECT_FALSE(durable_replace(path + "/sub", "new", &error));
  EXPECT_EQ(error, "open " + path + "/sub.tmp: Not a directory");
  EXPECT_EQ(read_file(path), "old");
}

TEST_F(FilesTest, OwnTemporaryNameIsNeverTakenOver) {
  const std::string path = at("peers.dat");
  ASSERT_TRUE(write_file(path, "old"));
  // Another writer's temporary file is in use: this writer's name is its
  // own.
  ASSERT_TRUE(write_file(path + ".tmp", "the node's half-written text"));
  ASSERT_TRUE(durable_replace_via(path, path + ".mine.tmp", "new", nullptr, 0600));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path + ".tmp"), "the node's half-written text");
  EXPECT_FALSE(exists(path + ".mine.tmp"));
  // A writer's own stale name, left by a crash, is taken again.
  ASSERT_TRUE(write_file(path + ".mine.tmp", "stale"));
  ASSERT_TRUE(durable_replace_via(path, path + ".mine.tmp", "newer"));
  EXPECT_EQ(read_file(path), "newer");
  EXPECT_FALSE(exists(path + ".mine.tmp"));
}

TEST_F(FilesTest, WriterInPiecesCommitsOrLeavesTheOldFile) {
  const std::string path = at("log");
  ASSERT_TRUE(write_file(path, "old"));
  // Its temporary name must be free: a taken one is refused, not removed.
  ASSERT_TRUE(write_file(path + ".taken", "another writer's"));
  std::string error;
  EXPECT_FALSE(DurableWriter::create(path, path + ".taken", &error));
  EXPECT_EQ(error, "open " + path + ".taken: File exists");
  EXPECT_EQ(read_file(path + ".taken"), "another writer's");
  {
    std::optional<DurableWriter> writer = DurableWriter::create(path, path + ".w1");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("half"));
    EXPECT_EQ(read_file(path), "old");
  }  // dropped uncommitted
  EXPECT_EQ(read_file(path), "old");
  EXPECT_FALSE(exists(path + ".w1"));
  std::optional<DurableWriter> writer = DurableWriter::create(path, path + ".w2");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write("one "));
  ASSERT_TRUE(writer->write("two"));
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(read_file(path), "one two");
  EXPECT_FALSE(exists(path + ".w2"));
}

// Files of many MiB are flushed behind the writes on a thread of the
// writer's own; the commit still gives exactly the bytes written, and a
// writer that fails or is dropped half-way leaves only the old file.
TEST_F(FilesTest, LargeWriterFlushedBehindCommitsWholeOrNothing) {
  const std::size_t mib = std::size_t{1} << 20;
  std::string piece(mib + 3, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
  const std::string path = at("archive");
  ASSERT_TRUE(write_file(path, "old"));
  {
    std::optional<DurableWriter> writer = DurableWriter::create(path, path + ".dropped");
    ASSERT_TRUE(writer);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(writer->write(piece));
  }  // dropped uncommitted while its data is being flushed
  EXPECT_EQ(read_file(path), "old");
  EXPECT_FALSE(exists(path + ".dropped"));

  std::string error;
  {
    bool written = true;
    bool committed = true;
    ASSERT_TRUE(testing::with_file_size_limit(7 * mib, [&] {
      std::optional<DurableWriter> writer = DurableWriter::create(path, path + ".failed");
      written = writer.has_value();
      for (int i = 0; i < 9 && written; ++i) written = writer->write(piece, &error);
      committed = writer && writer->commit();
    }));
    EXPECT_FALSE(written);
    EXPECT_FALSE(committed);
  }
  EXPECT_EQ(error, "write " + path + ".failed: File too large");
  EXPECT_EQ(read_file(path), "old");
  EXPECT_FALSE(exists(path + ".failed"));

  std::optional<DurableWriter> writer = DurableWriter::create(path, path + ".new");
  ASSERT_TRUE(writer);
  std::string expected;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(writer->write(piece));
    expected += piece;
  }
  ASSERT_TRUE(writer->commit(&error)) << error;
  EXPECT_EQ(read_file(path), expected);
  EXPECT_FALSE(exists(path + ".new"));
}

TEST_F(FilesTest, DurableCopyIsWholeOrNothing) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(write_file(at("from"), big));
  ASSERT_TRUE(durable_copy_via(at("from"), at("copy"), at("copy.tmp-1"), nullptr, 0600));
  EXPECT_EQ(read_file(at("copy")), big);
  EXPECT_EQ(mode_of(at("copy")), 0600u);
  EXPECT_FALSE(exists(at("copy.tmp-1")));
  // A copy that cannot finish leaves no target and no temporary file.
  std::string error;
  {
    bool ok = true;
    ASSERT_TRUE(testing::with_file_size_limit(
        65536, [&] { ok = durable_copy_via(at("from"), at("second"), at("second.tmp"), &error); }));
    EXPECT_FALSE(ok);
  }
  EXPECT_EQ(error, "write " + at("second.tmp") + ": File too large");
  EXPECT_FALSE(exists(at("second")));
  EXPECT_FALSE(exists(at("second.tmp")));
  EXPECT_FALSE(durable_copy_via(at("missing"), at("third"), at("third.tmp"), &error));
  EXPECT_EQ(error, "open " + at("missing") + ": No such file or directory");
  EXPECT_FALSE(exists(at("third.tmp")));
}

TEST_F(FilesTest, CreateIfMissingKeepsWhatIsThere) {
  ::umask(022);
  ASSERT_TRUE(create_file_if_missing(at("db"), 0600));
  EXPECT_EQ(mode_of(at("db")), 0600u);
  EXPECT_EQ(file_size(at("db")), 0u);
  ASSERT_TRUE(write_file(at("kept"), "data"));
  ASSERT_TRUE(create_file_if_missing(at("kept"), 0600));
  EXPECT_EQ(read_file(at("kept")), "data");
  EXPECT_EQ(mode_of(at("kept")), 0644u);
  std::string error;
  EXPECT_FALSE(create_file_if_missing(at("kept/x"), 0600, &error));
  EXPECT_EQ(error, "open " + at("kept/x") + ": Not a directory");
  ASSERT_TRUE(append_file(at("owner.log"), "x", nullptr, 0600));
  EXPECT_EQ(mode_of(at("owner.log")), 0600u);
}

TEST_F(FilesTest, MovesReplaceOrRefuse) {
  std::string error;
  ASSERT_TRUE(write_file(at("a"), "A"));
  ASSERT_TRUE(write_file(at("b"), "B"));
  EXPECT_FALSE(move_no_replace(at("a"), at("b"), &error));
  EXPECT_EQ(error, "exists");
  EXPECT_EQ(read_file(at("a")), "A");
  EXPECT_EQ(read_file(at("b")), "B");

  ASSERT_TRUE(make_directories(at("sub")));
  ASSERT_TRUE(move_no_replace(at("a"), at("sub/a"), &error)) << error;
  EXPECT_FALSE(exists(at("a")));
  EXPECT_EQ(read_file(at("sub/a")), "A");
  EXPECT_FALSE(move_no_replace(at("missing"), at("c"), &error));
  EXPECT_EQ(error, "rename " + at("c") + ": No such file or directory");

  EXPECT_TRUE(sync_file(at("sub/a"), &error)) << error;
  EXPECT_FALSE(sync_file(at("missing"), &error));
  EXPECT_EQ(error, "open " + at("missing") + ": No such file or directory");
  ASSERT_TRUE(move_replace(at("sub/a"), at("b"), &error)) << error;
  EXPECT_EQ(read_file(at("b")), "A");
  EXPECT_FALSE(move_replace(at("sub/a"), at("b"), &error));
}

TEST_F(FilesTest, FolderAndExistenceQueries) {
  std::string error;
  ASSERT_TRUE(make_directories(at("x/y//z/"), &error)) << error;
  EXPECT_TRUE(is_directory(at("x/y/z")));
  EXPECT_TRUE(make_directories(at("x/y")));
  ASSERT_TRUE(write_file(at("x/file"), ""));
  EXPECT_FALSE(make_directories(at("x/file/deeper"), &error));
  EXPECT_EQ(error, "mkdir " + at("x/file/deeper") + ": Not a directory");
  EXPECT_FALSE(make_directories(at("x/file"), &error));

  EXPECT_TRUE(exists(at("x")));
  EXPECT_TRUE(is_regular_file(at("x/file")));
  EXPECT_FALSE(is_regular_file(at("x")));
  EXPECT_FALSE(is_directory(at("x/file")));
  EXPECT_EQ(file_size(at("x/file")), 0u);
  EXPECT_FALSE(file_size(at("x")));
  EXPECT_TRUE(remove_file(at("x/file")));
  EXPECT_FALSE(exists(at("x/file")));
  EXPECT_TRUE(remove_file(at("x/file")));
  EXPECT_FALSE(remove_file(at("x")));
}

TEST_F(FilesTest, ReadBeneathTakesOnlyRegularFilesWithinTheLimitAndNoLinks) {
  ASSERT_TRUE(make_directories(at("IMG/deep")));
  ASSERT_TRUE(write_file(at("IMG/exact"), "12345678"));
  ASSERT_TRUE(write_file(at("IMG/over"), "123456789"));
  ASSERT_TRUE(write_file(at("IMG/deep/small"), "ab"));
  ASSERT_TRUE(write_file(at("outside"), "secret"));
  ASSERT_EQ(::symlink(at("outside").c_str(), at("IMG/link").c_str()), 0);
  ASSERT_EQ(::symlink(at("IMG/deep").c_str(), at("IMG/linked").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("IMG/fifo").c_str(), 0644), 0);
  struct Case {
    const char* relative;
    bool is_read;
    const char* bytes;
  };
  const Case cases[] = {
      {"IMG/exact", true, "12345678"},
      {"IMG//./deep/small", true, "ab"},
      {"IMG/over", false, ""},
      {"IMG/link", false, ""},
      {"IMG/linked/small", false, ""},
      {"IMG/deep/../exact", false, ""},
      {"../outside", false, ""},
      {"IMG/deep", false, ""},
      {"IMG/fifo", false, ""},
      {"IMG/missing", false, ""},
      {"IMG/exact/x", false, ""},
      {"/IMG/exact", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    BeneathFile file = read_file_beneath(dir_, c.relative, 8, &error);
    EXPECT_EQ(file.outcome, c.is_read ? BeneathRead::ok : BeneathRead::refused) << c.relative;
    EXPECT_EQ(file.bytes, c.bytes) << c.relative;
    EXPECT_EQ(error, "") << c.relative;
  }
}

TEST_F(FilesTest, ReadBeneathReportsAFileItCannotOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  ASSERT_TRUE(write_file(at("locked"), "x"));
  ASSERT_TRUE(set_mode(at("locked"), 0));
  std::string error;
  BeneathFile file = read_file_beneath(dir_, "locked", 8, &error);
  EXPECT_EQ(file.outcome, BeneathRead::failed);
  EXPECT_EQ(error, "open " + dir_ + "/locked: Permission denied");
}

// Stands in for what a hostile or careless path may name: a FIFO, a device
// node (made in the test's folder, so no system device is at stake) and a
// file of another user. None of them changes mode.
TEST_F(FilesTest, NarrowingLeavesDevicesFifosAndOtherUsersFilesAlone) {
  ::umask(0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
  std::vector<std::pair<std::string, unsigned>> cases = {{"fifo", 0666}};
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod(at("zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
    ASSERT_TRUE(write_file(at("theirs"), "t", nullptr, 0644));
    ASSERT_EQ(::chown(at("theirs").c_str(), 4242, 4242), 0);
    ASSERT_TRUE(make_directories(at("their_folder")));
    ASSERT_TRUE(set_mode(at("their_folder"), 0755));
    ASSERT_TRUE(write_file(at("their_folder/mine"), "m", nullptr, 0644));
    ASSERT_EQ(::chown(at("their_folder").c_str(), 4242, 4242), 0);
    cases.insert(cases.end(), {{"zero", 0666}, {"theirs", 0644}, {"their_folder", 0755}});
  }
  ::umask(022);
  // A tree whose top is another user's folder is not walked.
  narrow_tree_to_owner(at("their_folder"));
  if (::geteuid() == 0) {
    EXPECT_EQ(mode_of(at("their_folder/mine")), 0644u);
  }
  for (const auto& [name, mode] : cases) {
    EXPECT_TRUE(narrow_to_owner(at(name))) << name;
    EXPECT_EQ(mode_of(at(name)), mode) << name;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "device and other users' files need root";
}

TEST_F(FilesTest, ReadRegularFileRefusesFifosDevicesAndOversizeAtOnce) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  ASSERT_TRUE(write_file(at("limit"), std::string(16, 'a')));
  ASSERT_TRUE(write_file(at("over"), std::string(17, 'a')));
  ASSERT_EQ(::symlink(at("limit").c_str(), at("link").c_str()), 0);
  struct Case {
    std::string path;
    BeneathRead outcome;
  };
  for (const Case& c : {Case{at("fifo"), BeneathRead::refused},
                        Case{"/dev/zero", BeneathRead::refused}, Case{dir_, BeneathRead::refused},
                        Case{at("over"), BeneathRead::refused}, Case{at("limit"), BeneathRead::ok},
                        Case{at("link"), BeneathRead::ok}, Case{at("none"), BeneathRead::failed}}) {
    std::string error;
    const BeneathFile file = read_regular_file(c.path, 16, &error);
    EXPECT_EQ(file.outcome, c.outcome) << c.path;
    EXPECT_EQ(file.bytes, c.outcome == BeneathRead::ok ? std::string(16, 'a') : "") << c.path;
  }
  std::string error;
  EXPECT_EQ(read_regular_file(at("none"), 16, &error).outcome, BeneathRead::failed);
  EXPECT_EQ(error, "open " + at("none") + ": No such file or directory");
}

TEST_F(FilesTest, AFullDiskSaysSoWithThePath) {
  const std::string disk = at("disk");
  ASSERT_TRUE(make_directories(disk));
  const std::optional<bool> passed = testing::run_on_tiny_disk(disk, 64, [&disk] {
    std::string error;
    const std::string path = disk + "/big.dat";
    const bool written = write_file(path, std::string(256 * 1024, 'x'), &error);
    const std::string expected = "write " + path + ": disk full (No space left on device)";
    std::string replace_error;
    const bool replaced =
        durable_replace(disk + "/tx.dat", std::string(256 * 1024, 'y'), &replace_error);
    if (written || error != expected || replaced || !is_disk_full_error(replace_error) ||
        is_disk_full_error("open x: No such file or directory")) {
      std::fprintf(stderr, "got \"%s\" and \"%s\"\n", error.c_str(), replace_error.c_str());
      return false;
    }
    return true;
  });
  if (!passed) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(*passed);
}

}  // namespace
}  // namespace platform::files
