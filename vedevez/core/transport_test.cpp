#include "vedevez/core/transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/proc.h"
#include "tests/support/rerur_process.h"
#include "tests/support/time_scale.h"
#include "vedevez/core/temp_folder_internal.h"

namespace vedevez {
namespace {

namespace fs = std::filesystem;

constexpr char kStandInVariable[] = "VEDEVEZ_TEST_STAND_IN";

// When this test program is started as the transport's node (the variable
// names a mode), it plays a small node in its working directory instead of
// running the tests: it records its arguments and its input, and writes the
// identity files the transport waits for.
void write_identity_files() {
  std::ofstream("local_credential.json") << "{\"node_id\":\"stand-in\"}";
  std::ofstream("identity.dat") << "stand-in\n";
}

[[noreturn]] void run_stand_in(const std::string& mode) {
  {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::ostringstream raw;
    raw << cmdline.rdbuf();
    std::string args = raw.str();
    for (char& c : args) c = c == '\0' ? '\n' : c;
    std::ofstream("args.txt", std::ios::binary) << args;
  }
  if (mode == "deaf") {
    write_identity_files();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "vanish") std::_Exit(1);  // before reading anything
  std::string first;
  std::getline(std::cin, first);
  std::ofstream("first_line.bin", std::ios::binary) << first << (std::cin ? "\n" : "");
  if (mode == "exit") std::_Exit(1);
  if (mode == "refuse") std::_Exit(2);  // rerur's exit code for a refused credential
  if (mode == "killed") ::raise(SIGKILL);
  if (mode == "reject") {
    write_identity_files();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::_Exit(2);
  }
  if (mode == "node") write_identity_files();
  if (mode == "record") std::ofstream("local_credential.json") << "{\"node_id\":\"stand-in\"}";
  // "silent": runs without ever writing the identity files; "record":
  // writes the credential record alone.
  std::ofstream later("later.txt", std::ios::binary);
  std::string line;
  while (std::getline(std::cin, line)) later << line << "\n" << std::flush;
  std::_Exit(0);
}

const bool kIsStandIn = [] {
  if (const char* mode = std::getenv(kStandInVariable)) run_stand_in(mode);
  return false;
}();

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<Transport> start(const std::string& mode, const fs::path& directory,
                                   const std::string& credential = "secret") {
    setenv(kStandInVariable, mode.c_str(), 1);
    auto transport = std::make_unique<Transport>(directory, credential, true, program_);
    unsetenv(kStandInVariable);
    return transport;
  }
  // Waits until the stand-in has written `name` (it runs on its own).
  static bool appears(const fs::path& path) {
    for (int i = 0; i < 100 && !fs::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(path);
  }

  TempFolder folder_;
  fs::path program_ = *platform::proc::executable_path();
};

TEST_F(TransportTest, StartsNodeWithCommandLineAndCredentialLine) {
  auto transport = start("node", folder_.path());
  transport->wait_for_identity();
  EXPECT_TRUE(transport->is_running());
  EXPECT_FALSE(transport->is_attached());
  const std::string expected = program_.string() + "\n--local-credential-stdin\n--program-bus\n" +
                               (folder_.path() / "program_bus.sqlite").string() +
                               "\n--lifetime-parent\n" +
                               std::to_string(platform::proc::current_pid()) + "\n";
  EXPECT_EQ(read_text(folder_.path() / "args.txt"), expected);
  EXPECT_EQ(read_text(folder_.path() / "first_line.bin"), "secret\r\n");

  EXPECT_TRUE(transport->send_line("mail refresh"));
  EXPECT_FALSE(transport->send_line("bootstrap 1\r\nquit"));
  EXPECT_FALSE(transport->send_line("quit\n"));
  EXPECT_TRUE(transport->send_line("bootstrap 1"));
  const auto begin = std::chrono::steady_clock::now();
  transport->stop();
  // The node ends by itself when its input closes; nothing is killed.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
  EXPECT_FALSE(transport->is_running());
  EXPECT_EQ(read_text(folder_.path() / "later.txt"), "mail refresh\r\nbootstrap 1\r\n");
  EXPECT_FALSE(transport->send_line("late"));
  transport->stop();  // a second stop does nothing
}

TEST_F(TransportTest, MasterFlagAddsBootstrapAndEmptyCredentialIsBareLineEnd) {
  std::ofstream(folder_.path() / "vedevez_master.flag") << "";
  auto transport = start("node", folder_.path(), "");
  transport->wait_for_identity();
  const std::string args = read_text(folder_.path() / "args.txt");
  EXPECT_EQ(args.substr(args.size() - 13), "\n--bootstrap\n");
  EXPECT_EQ(read_text(folder_.path() / "first_line.bin"), "\r\n");
}

TEST_F(TransportTest, AttachesToNodeRunningForTheDirectory) {
  auto first = start("node", folder_.path());
  first->wait_for_identity();
  auto second = start("node", folder_.path());
  EXPECT_TRUE(second->is_attached());
  EXPECT_EQ(second->pid(), first->pid());
  EXPECT_TRUE(second->is_running());
  EXPECT_FALSE(second->send_line("mail refresh"));
  second->wait_for_identity();
  second->stop();
  EXPECT_TRUE(first->is_running());

  // A node of another directory is not this directory's node.
  const fs::path other = folder_.path() / "other";
  fs::create_directory(other);
  auto third = start("node", other);
  EXPECT_FALSE(third->is_attached());
  EXPECT_NE(third->pid(), first->pid());
}

TEST_F(TransportTest, StartupFailures) {
  struct Case {
    std::string mode;
    std::string message;
    TransportFailure failure;
    std::string missing_file;
  };
  const Case cases[] = {
      // A node that ended is told by how it ended.
      {"refuse", "rerur stopped during startup (credential may be wrong)",
       TransportFailure::stopped_during_startup, ""},
      {"exit", "rerur ended during startup (exit code 1)", TransportFailure::ended_during_startup,
       ""},
      {"killed",
       "rerur was stopped from outside (signal 9) before this node's first start finished; no "
       "credential was at fault, and the next start finishes it",
       TransportFailure::stopped_from_outside_in_first_start, ""},
      {"reject", "rerur rejected the local credential", TransportFailure::rejected, ""},
      // The 150 looks run out: the error names the file still missing.
      {"silent", "rerur did not create identity in time", TransportFailure::no_identity_in_time,
       "local_credential.json"},
      {"record", "rerur did not create identity in time", TransportFailure::no_identity_in_time,
       "identity.dat"},
  };
  for (const Case& c : cases) {
    const fs::path directory = folder_.path() / c.mode;
    fs::create_directory(directory);
    auto transport = start(c.mode, directory);
    if (c.mode == "record") {
      ASSERT_TRUE(appears(directory / "local_credential.json"));
    }
    // Looks without their pauses, so a wait that runs out costs no 15 s.
    const Transport::Pause quick = [](std::chrono::milliseconds pause) {
      if (pause > std::chrono::milliseconds(100)) std::this_thread::sleep_for(pause);
      return true;
    };
    try {
      if (c.failure == TransportFailure::no_identity_in_time) {
        transport->wait_for_identity(quick);
      } else {
        transport->wait_for_identity();
      }
      ADD_FAILURE() << c.mode;
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.mode;
      EXPECT_EQ(e.failure(), c.failure) << c.mode;
      EXPECT_EQ(e.missing_file(), c.missing_file) << c.mode;
    }
  }
}

TEST_F(TransportTest, ANodeKilledFromOutsideBesideItsIdentityIsToldAsThat) {
  // The identity files were there before: no first start, and still no
  // credential at fault.
  std::ofstream(folder_.path() / "local_credential.json") << "{\"node_id\":\"stand-in\"}";
  std::ofstream(folder_.path() / "identity.dat") << "stand-in\n";
  auto transport = start("killed", folder_.path());
  try {
    transport->wait_for_identity();
    ADD_FAILURE() << "started";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "rerur was stopped from outside during startup (signal 9)");
    EXPECT_EQ(e.failure(), TransportFailure::stopped_from_outside);
    EXPECT_EQ(e.exit_code(), 137);
    EXPECT_EQ(e.signal(), 9);
  }
}

TEST_F(TransportTest, TheOwnersPausesStandInForTheSleepsAndMayGiveTheWaitUp) {
  std::vector<std::chrono::milliseconds> pauses;
  auto transport = start("node", folder_.path());
  transport->wait_for_identity([&pauses](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    std::this_thread::sleep_for(pause);
    return true;
  });
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.back(), std::chrono::milliseconds(500));  // the settle time
  for (std::size_t i = 0; i + 1 < pauses.size(); ++i) {
    EXPECT_EQ(pauses[i], std::chrono::milliseconds(100));  // a look
  }

  const fs::path silent = folder_.path() / "silent";
  fs::create_directory(silent);
  auto waiting = start("silent", silent);
  int looks = 0;
  try {
    waiting->wait_for_identity([&looks](std::chrono::milliseconds) { return ++looks < 3; });
    ADD_FAILURE() << "the wait went on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "rerur start given up");
  }
  EXPECT_EQ(looks, 3);
  EXPECT_TRUE(waiting->is_running());  // the owner stops it
  waiting->stop();
}

TEST_F(TransportTest, AnotherNodeHoldingTheDirectoryIsTheReasonWhateverTheNodeDid) {
  // This process holds the lock, as peerdesk's running node does.
  const std::string held = "rerur could not start: another node is running in this directory (" +
                           program_.filename().string() + ", process " +
                           std::to_string(platform::proc::current_pid()) + ")";
  enum class Lock { before_start, after_start, left_behind };
  struct Case {
    std::string mode;
    Lock lock;
    std::string message;
  };
  const Case cases[] = {
      {"node", Lock::before_start, held},
      {"exit", Lock::after_start, held},
      {"reject", Lock::after_start, held},
      {"node", Lock::after_start, held},
      // A lock file left behind by an ended node is no reason.
      {"reject", Lock::left_behind, "rerur rejected the local credential"},
  };
  int number = 0;
  for (const Case& c : cases) {
    const fs::path directory = folder_.path() / (c.mode + std::to_string(++number));
    fs::create_directory(directory);
    const std::string lock_path = (directory / "node.lock").string();
    std::optional<platform::proc::LockFile> lock;
    if (c.lock != Lock::after_start) lock = platform::proc::LockFile::try_lock(lock_path);
    if (c.lock == Lock::left_behind) lock.reset();
    try {
      auto transport = start(c.mode, directory);
      if (c.lock == Lock::after_start) lock = platform::proc::LockFile::try_lock(lock_path);
      ASSERT_TRUE(lock || c.lock == Lock::left_behind);
      transport->wait_for_identity();
      ADD_FAILURE() << c.mode << " " << number;
    } catch (const NodeDirectoryHeld& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.mode << " " << number;
      EXPECT_EQ(e.holder().pid, platform::proc::current_pid());
      EXPECT_EQ(e.holder().program, program_.filename().string());
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.mode << " " << number;
      EXPECT_EQ(c.lock, Lock::left_behind) << "not a held directory: " << c.mode;
    }
    // Refused before the start: nothing was started.
    if (c.lock == Lock::before_start) {
      EXPECT_FALSE(fs::exists(directory / "args.txt"));
    }
  }
}

TEST_F(TransportTest, NodeThatEndsAtOnceIsAFailedStartEveryTime) {
  // A credential longer than the pipe holds keeps the write going until the
  // node has ended, so the write always fails; short ones race the end.
  for (const std::string& credential : {std::string(200000, 'x'), std::string("secret")}) {
    for (int i = 0; i < 3; ++i) {
      const fs::path directory =
          folder_.path() / ("vanish" + std::to_string(credential.size()) + "-" + std::to_string(i));
      fs::create_directory(directory);
      try {
        auto transport = start("vanish", directory, credential);
        transport->wait_for_identity();
        ADD_FAILURE() << "started";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "rerur ended during startup (exit code 1)");
      }
    }
  }
}

TEST_F(TransportTest, MissingProgram) {
  // Named, and by default the one beside this test program (there is none).
  for (const fs::path& program : {folder_.path() / "rerur", fs::path()}) {
    try {
      Transport transport(folder_.path(), "secret", true, program);
      ADD_FAILURE() << program;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "rerur not found");
    }
  }
}

TEST_F(TransportTest, CredentialWithLineBreakIsNotSent) {
  try {
    start("node", folder_.path(), "secret\nmail refresh");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot unlock rerur");
  }
  // The node read nothing before its input closed.
  EXPECT_EQ(read_text(folder_.path() / "first_line.bin"), "");
}

TEST_F(TransportTest, NodeThatIgnoresEndOfInputIsKilled) {
  auto transport = start("deaf", folder_.path());
  ASSERT_TRUE(appears(folder_.path() / "identity.dat"));
  const int pid = transport->pid();
  const auto begin = std::chrono::steady_clock::now();
  transport->stop();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
  EXPECT_FALSE(platform::proc::is_process_running(pid));
}

// The real console node, when it has been built beside the tests.
TEST(TransportWithRerur, UnlocksAndRefusesWrongCredential) {
  const char* bin = std::getenv("KIV_BIN_DIR");
  if (bin == nullptr || !fs::exists(fs::path(bin) / "rerur")) GTEST_SKIP() << "no rerur";
  const fs::path program = fs::path(bin) / "rerur";
  TempFolder folder;
  // The node's first start, which makes its credential record, may take a
  // loaded sanitizer build longer than the transport's 15 s for the
  // identity: it runs first, on the same credential.
  ::tests::make_identity(folder.path(), "first secret");
  {
    Transport transport(folder.path(), "first secret", true, program);
    transport.wait_for_identity();
    EXPECT_TRUE(fs::exists(folder.path() / "identity.dat"));
    EXPECT_TRUE(fs::exists(folder.path() / "local_credential.json"));
    EXPECT_TRUE(transport.send_line("mail refresh"));
    transport.stop();
    EXPECT_FALSE(transport.is_running());
  }
  {
    // A directory another node holds: that is the reason given.
    std::optional<platform::proc::LockFile> lock =
        platform::proc::LockFile::try_lock((folder.path() / "node.lock").string());
    ASSERT_TRUE(lock);
    try {
      Transport refused(folder.path(), "first secret", true, program);
      refused.wait_for_identity();
      ADD_FAILURE() << "started beside another node";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "rerur could not start: another node is running in this directory (", 0),
                0u)
          << e.what();
    }
  }
  Transport wrong(folder.path(), "wrong secret", true, program);
  try {
    // The identity files are there from the first run, so a node still busy
    // checking the credential after 500 ms passes this wait.
    wrong.wait_for_identity();
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message == "rerur rejected the local credential" ||
                message == "rerur stopped during startup (credential may be wrong)")
        << message;
  }
  // A loaded sanitizer build may need a while to check the credential.
  const auto until = std::chrono::steady_clock::now() + ::tests::scaled(std::chrono::seconds(60));
  while (wrong.is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(wrong.is_running()) << "wrong credential accepted";
}

}  // namespace
}  // namespace vedevez
