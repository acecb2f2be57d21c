#pragma once
// The built-in self-tests of kiv_vedevez, one per command word. Each builds
// its test nodes under the root it is given (no node process, no network),
// runs its scenario, prints its result lines on `out` and returns; a failed
// check throws std::runtime_error with the test's reason, and any other
// failure leaves with its own exception. Nothing is removed afterwards.

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "vedevez/console/command_reference.h"

namespace vedevez::selftest {

// The tests built in this version by their command words.
SelfTestRunners self_test_runners();

// Tests of the form "WORD --root TEST_DIRECTORY": the root may exist; each
// run works in a fresh "<prefix>-<32 hex>" folder of it and prints that
// folder's absolute path after its result line.
void run_reconciliation_tests(const std::filesystem::path& root, std::ostream& out);
void run_backup_restore_selftest(const std::filesystem::path& root, std::ostream& out);
void run_information_exchange_tests(const std::filesystem::path& root, std::ostream& out);
void run_rate_dialogue_tests(const std::filesystem::path& root, std::ostream& out);

// Tests of the form "WORD --root NEW_TEST_DIRECTORY": the root must not
// exist ("WORD root must not exist"); the test nodes are its folders "A",
// "B" and "C", and the pass line is all that is printed.
void run_automation_selftest(const std::filesystem::path& root, std::ostream& out);
void run_exchange_selftest(const std::filesystem::path& root, std::ostream& out);
// The same with the nodes "A" to "D", and with "player", "arbiter",
// "mail-player" and "mail-arbiter".
void run_external_automation_selftest(const std::filesystem::path& root, std::ostream& out);
void run_chess_exchange_selftest(const std::filesystem::path& root, std::ostream& out);

// The demo ("demo [--root DIR]"): builds its nodes in `root` (made
// absolute), runs the scenario and every self-check, and prints its report
// ending with "SELF-CHECK: PASS" and the root. A failed check throws its
// text.
void run_demo(const std::filesystem::path& root, std::ostream& out);

// The file a demo leaves in its root, so that a later run may replace it.
inline constexpr std::string_view kDemoMarkerFile = ".kiv_vedevez_demo";
// Removes `root` when it is an empty folder or holds the marker file and
// answers true; answers false when there is no root. Anything else is
// refused with "demo root is not empty and was not made by the demo: " and
// the path, and left as it is. File-system failures throw.
bool prepare_demo_root(const std::filesystem::path& root);

// The number of words of `text`, runs of characters other than white space.
int count_words(std::string_view text);
// Every envelope of the activity log `log` has `owner` as node id and opens
// with `key` to a transaction row or a container, and there are at least
// `minimum` of them. Throws "TRANSACTION LOG IS INCOMPLETE", "TRANSACTION
// LOG OWNER MISMATCH" or "TRANSACTION LOG DECRYPTION FAILED", or the read's
// error.
void check_transaction_log(const std::filesystem::path& log, std::string_view owner,
                           std::string_view key, std::size_t minimum);

// Plays the node's half of a backup archive stream from `sender_directory`
// to `receiver_directory` for `transfer_id`, once the sender offers it, the
// receiver expects it and has no "stream.ready" yet, and a "stream.send" or
// "stream.get" marker asks for it: the archive is copied over, the
// receiver's "stream.ready" written with its SHA-256 hex and a line feed,
// and both markers removed. Otherwise nothing changes. Filesystem failures
// throw.
void simulate_backup_stream(const std::filesystem::path& sender_directory,
                            const std::filesystem::path& receiver_directory,
                            std::string_view transfer_id);

}  // namespace vedevez::selftest
