#pragma once
// The `rerur` child process that carries a finance program's mail: started
// (or attached to, when one already serves the node directory) with the
// local credential as its first input line, awaited until it has written
// local_credential.json and identity.dat, and stopped by closing its input.
// Linux: rerur lies beside the running program and runs with the node
// directory as its working directory; a node that ignores the end of its
// input is killed (SIGKILL) rather than ended with exit code 3.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/node_directory_lock.h"
#include "platform/proc/proc.h"
#include "platform/sync/mutex.h"

namespace vedevez {

// What went wrong when rerur was started or awaited, for a text in another
// language than what() (the English text of each below). A node that ended
// is told by its exit code: 2, rerur's refusal of the credential, is
// stopped_during_startup (rejected once the identity files were there); a
// signal is one of the two stopped_from_outside kinds; any other code is
// ended_during_startup.
enum class TransportFailure {
  not_found,               // "rerur not found"
  cannot_start,            // "cannot start rerur"
  cannot_unlock,           // "cannot unlock rerur"
  stopped_during_startup,  // "rerur stopped during startup (credential may be wrong)"
  no_identity_in_time,     // "rerur did not create identity in time"
  rejected,                // "rerur rejected the local credential"
  given_up,                // "rerur start given up"
  // "rerur was stopped from outside during startup (signal 9)"
  stopped_from_outside,
  // "rerur was stopped from outside (signal 9) before this node's first
  // start finished; no credential was at fault, and the next start
  // finishes it"
  stopped_from_outside_in_first_start,
  ended_during_startup,  // "rerur ended during startup (exit code 1)"
};

class TransportError : public std::runtime_error {
 public:
  // `exit_code` as the process layer gives it (128 + the signal for a node
  // ended by a signal); nullopt where none is known or it does not matter.
  explicit TransportError(TransportFailure failure, std::string missing_file = {},
                          std::optional<int> exit_code = {});
  TransportFailure failure() const { return failure_; }
  // For no_identity_in_time: the file that was still missing at the last
  // look ("local_credential.json", looked for first, or "identity.dat").
  const std::string& missing_file() const { return missing_file_; }
  const std::optional<int>& exit_code() const { return exit_code_; }
  // The signal that ended the node, when its exit code tells one.
  std::optional<int> signal() const;

 private:
  TransportFailure failure_;
  std::string missing_file_;
  std::optional<int> exit_code_;
};

// Another process holds the node directory lock, so rerur cannot run there.
// what(): "rerur could not start: another node is running in this
// directory (peerdesk, process 4242)"; holder() for a text in another
// language.
class NodeDirectoryHeld : public std::runtime_error {
 public:
  explicit NodeDirectoryHeld(base::NodeDirectoryHolder holder);
  const base::NodeDirectoryHolder& holder() const { return holder_; }

 private:
  base::NodeDirectoryHolder holder_;
};

// Owned by one front end; `send_line` may be called from any thread, the
// other calls from the owning thread only.
class Transport {
 public:
  // Starts `program` (empty: "rerur" beside the running executable) in
  // `directory`, or attaches to a node from the same program file that
  // already runs there; a started node gets `credential` as its first line.
  // Quiet mode discards the node's output. Throws TransportError "rerur
  // not found", "cannot start rerur" (also when its input pipe cannot be
  // made) or "cannot unlock rerur"; and, starting nothing, the held-lock
  // message of wait_for_identity while another program's node holds the
  // directory.
  Transport(std::filesystem::path directory, std::string_view credential, bool quiet,
            std::filesystem::path program = {});
  ~Transport();  // stop()
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Writes `line` and CR LF to the node's input in one write. False without
  // a pipe (attached or stopped), when the write fails, and for a line that
  // holds a CR or LF of its own (it would split into two commands).
  [[nodiscard]] bool send_line(std::string_view line);
  // Spends one pause of wait_for_identity (about `pause`) in place of a
  // sleep, e.g. turning an event loop; false gives the wait up.
  using Pause = std::function<bool(std::chrono::milliseconds pause)>;

  // Returns once local_credential.json and then identity.dat exist and the
  // node still runs 500 ms later. Throws TransportError for a node that
  // ended (by its exit code, see TransportFailure), "rerur did not create
  // identity in time" (150 looks, 100 ms apart; the error names the file
  // still missing), or "rerur start given up" when `pause` said so; but
  // NodeDirectoryHeld while another process holds the node directory lock
  // (base/node_directory_lock.h), which the node needs. The constructor
  // tells a node that ended at once the same way. Without `pause` the
  // calling thread sleeps.
  void wait_for_identity(const Pause& pause = {});
  bool is_running();
  // Closes the input; a node this object started gets 1000 ms to end and is
  // then killed. An attached node is only let go. Safe to repeat.
  void stop();

  bool is_attached() const { return attached_pid_ > 0; }
  int pid() const;
  const std::filesystem::path& directory() const { return directory_; }

 private:
  // Records a node of `program` that already runs in the directory.
  bool find_running_node(const std::filesystem::path& program);
  // Why the started node ended: the node that holds the directory, else
  // what its exit code tells (TransportFailure), `refused` for code 2.
  [[noreturn]] void throw_ended(TransportFailure refused);
  // Throws the held-lock message while a process other than the node holds
  // the directory lock.
  void throw_if_another_holds_directory();

  std::filesystem::path directory_;
  platform::Mutex mutex_;  // serialises writes to the input pipe
  std::optional<platform::proc::ChildProcess> child_ GUARDED_BY(mutex_);
  int attached_pid_ = 0;
  // identity.dat or local_credential.json was missing when the node was
  // started: it makes the node's first start.
  bool is_first_start_ = false;
};

}  // namespace vedevez
