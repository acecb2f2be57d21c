#pragma once
// Tests only: a write stopped part way, as a full disk stops it, by this
// process's file size limit.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <functional>

namespace platform::files::testing {

// Runs `write` while no thread of this process can write past `bytes` of a
// file (the write fails with EFBIG; SIGXFSZ is ignored meanwhile). The limit
// and the signal's handler are as they were before it returns. False, and
// `write` not run, when the limit cannot be set.
inline bool with_file_size_limit(std::uint64_t bytes, const std::function<void()>& write) {
  struct rlimit old_limit;
  if (::getrlimit(RLIMIT_FSIZE, &old_limit) != 0) return false;
  // Put back on every way out, a throw from `write` too.
  struct Restore {
    const struct rlimit limit;
    void (*const handler)(int);
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, handler);
    }
  } restore{old_limit, ::signal(SIGXFSZ, SIG_IGN)};
  struct rlimit small = old_limit;
  small.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return false;
  write();
  return true;
}

}  // namespace platform::files::testing
