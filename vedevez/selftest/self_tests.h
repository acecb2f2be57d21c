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
