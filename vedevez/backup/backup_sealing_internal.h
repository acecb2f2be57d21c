#pragma once
// Inside vedevez/backup only: the key derivations of a backup's sealed
// members, which cost far more than sealing the bytes, spread over helper
// threads.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vedevez/core/sealed_file.h"

namespace vedevez {

// One buffer for the members a thread seals, one after the other,
// grown to the largest: fresh memory for each member of tens of MiB costs
// more than sealing it. One thread.
class MemberBuffer {
 public:
  // The whole file at `path` behind `room` bytes whose values are left as
  // they were. Throws std::runtime_error "cannot read <path>".
  std::span<char> read_after(std::size_t room, const std::string& path);

 private:
  std::span<char> take(std::size_t size);
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// Threads for `tasks` independent derivations: one per core, at most 8.
std::size_t helper_threads(std::size_t tasks);

// Derives the sealing keys of `count` members (each a fresh salt) on helper
// threads, lowest index first, while the callers seal and write the
// members. Any thread takes, each index once; destruction stops the helpers
// after the derivations they are in.
class SealingKeys {
 public:
  SealingKeys(std::string password, std::size_t count);
  ~SealingKeys();
  SealingKeys(const SealingKeys&) = delete;
  SealingKeys& operator=(const SealingKeys&) = delete;

  // The key of member `index`, once derived; throws what its derivation
  // threw. An index from `count` on is derived by the caller.
  SealingKey take(std::size_t index);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs work(i) for every i below `count` on helper threads (never on the
// caller's) and waits for all of them; what a call keeps thread_local goes
// with its helper. Gives, per index, what that call threw (empty when it
// returned), so the caller can report failures in index order.
std::vector<std::exception_ptr> run_side_by_side(std::size_t count,
                                                 const std::function<void(std::size_t)>& work);

}  // namespace vedevez
