// The sending side of the hand-over and the socket's place.

#include "platform/ui/link_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/crypto/crypto.h"
#include "platform/proc/proc.h"

namespace platform::ui {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string link_channel_path(std::string_view name) {
  std::string readable;
  for (const char c : name.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    readable += plain ? c : '_';
  }
  return platform::proc::runtime_folder() + "/kiv-links-" + std::to_string(::getuid()) + "/" + readable;
}

std::string directory_channel_name(std::string_view program,
                                   const std::filesystem::path& directory) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(directory, ec);
  const std::string folder = (ec ? directory : canonical).string();
  const platform::crypto::Bytes digest =
      platform::crypto::sha256(platform::crypto::as_bytes(folder));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(program);
  name += '-';
  for (std::size_t i = 0; i < 8 && i < digest.size(); ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0x0F];
  }
  return name;
}

HandOver send_link_record(std::string_view name, std::uint32_t tag, std::string_view data,
                          std::chrono::milliseconds timeout) {
  const std::string path = link_channel_path(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return HandOver::no_listener;
  std::memcpy(address.sun_path, path.data(), path.size());
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return HandOver::no_listener;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return HandOver::no_listener;
  }
  std::string record;
  put_le32(record, tag);
  put_le32(record, static_cast<std::uint32_t>(data.size()));
  record.append(data);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto remaining_ms = [&deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  std::size_t sent = 0;
  while (sent < record.size()) {
    pollfd writable{socket.get(), POLLOUT, 0};
    if (::poll(&writable, 1, remaining_ms()) <= 0) return HandOver::refused;
    const ssize_t wrote =
        ::send(socket.get(), record.data() + sent, record.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A listener that refused a large record unread may close early;
      // its answer may still be waiting.
      break;
    }
    sent += static_cast<std::size_t>(wrote);
  }
  for (;;) {
    pollfd readable{socket.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return HandOver::refused;
    char answer = 0;
    const ssize_t got = ::recv(socket.get(), &answer, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 && answer == 1 ? HandOver::taken : HandOver::refused;
  }
}

}  // namespace platform::ui
