#pragma once
// Tests only: runs a check in a child process that sees a tiny tmpfs over
// one folder, in a mount namespace of its own, so no other process ever
// sees the full disk.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace platform::files::testing {

// The child's answer to `check`, run with a `kib` KiB tmpfs mounted at
// `folder`; nullopt when this machine gives no private mount namespace
// (not root, or a sandbox without it).
inline std::optional<bool> run_on_tiny_disk(const std::string& folder, std::size_t kib,
                                            const std::function<bool()>& check) {
  constexpr int kNoNamespace = 77;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const std::string options = "size=" + std::to_string(kib) + "k";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(kNoNamespace);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kNoNamespace) {
    return WIFEXITED(status) ? std::nullopt : std::optional<bool>(false);
  }
  return WEXITSTATUS(status) == 0;
}

}  // namespace platform::files::testing
