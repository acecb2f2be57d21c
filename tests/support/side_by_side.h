#pragma once
// The finance programs side by side: node A's finance side runs only
// one-shot kiv_vedevez commands (bus engines, so every container leaves as
// a program_to_node row), while B runs a finance program of its own (the
// interactive console, or the window). A offers B exchange terms, lists a
// currency lot in its shop "Exchange" (published to B before) and uploads
// its backup to B, a backup holder; the checks read B's files.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tests {

// One run of the built kiv_vedevez.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};
ProgramRun run_kiv_vedevez(const std::vector<std::string>& args, const std::string& input = {});

class OneShotSender {
 public:
  // `dir` is A's node directory (its node has run, so its credential is
  // there); `peer` B's node id.
  OneShotSender(std::filesystem::path dir, std::string peer);

  // What A did before: an internal key for its backups, a holding of the
  // lot's currency, and its shop "Exchange" published to B once. Gives
  // false with the reason in `error`.
  bool prepare(std::string* error);
  // rate-set, exchange-lot and backup-upload, each a run of its own.
  bool send(std::string* error);
  // A's one-shot pass over its inbox, where the holder's answers arrive.
  void take_mail();

  // The currency of the lot: a third issuer's units.
  static constexpr const char* kCurrency = "c0ffee00c0ffee00c0ffee00c0ffee00";
  static constexpr const char* kLot = "lot-side";

 private:
  std::filesystem::path dir_;
  std::string peer_;
};

// After `a.send`: waits until B (`dir`) holds A's terms and lot within
// 10 s, and A's backup with no finance row left pending on B's bus within
// 30 s (both times the time scale): the archive also waits for the sender
// node's stream spool pass, one every 5 s, which alone leaves little of
// 10 s on a loaded machine.
// `tick` is one turn of B's program (empty for one that runs by itself); A
// takes its mail between looks. Gives "" or what was missing; the times
// go to standard error.
std::string await_receiver(const std::filesystem::path& dir, const std::string& sender,
                           OneShotSender& a, const std::function<void()>& tick);

}  // namespace tests
