// The listening side of the hand-over: a local stream socket watched by
// the event loop. One record per connection, read within a second.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ui/link_channel.h"
#include "platform/ui/qt_internal.h"

namespace platform::ui {
namespace {

constexpr auto kReadTime = std::chrono::milliseconds(1000);

std::uint32_t get_le32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Reads exactly `size` bytes before `deadline`.
bool read_exactly(int fd, char* out, std::size_t size,
                  std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The folder of mode 0700 that holds the sockets; false when it is not ours.
bool make_private_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return false;
  }
  return (info.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

class SocketLinkChannel final : public LinkChannel {
 public:
  SocketLinkChannel(int fd, std::string path, LinkHandler handler)
      : fd_(fd), path_(std::move(path)), handler_(std::move(handler)),
        notifier_(fd, QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { serve_one(); });
  }
  ~SocketLinkChannel() override {
    notifier_.setEnabled(false);
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void serve_one() {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char answer = 0;
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool is_own_user =
        ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
        peer.uid == ::getuid();
    const auto deadline = std::chrono::steady_clock::now() + kReadTime;
    char header[8];
    if (is_own_user && read_exactly(client, header, sizeof header, deadline)) {
      const std::uint32_t tag = get_le32(header);
      const std::uint32_t count = get_le32(header + 4);
      if (count <= kMaxLinkRecordBytes) {
        std::string data(count, '\0');
        if (read_exactly(client, data.data(), count, deadline) && handler_ &&
            handler_(tag, data)) {
          answer = 1;
        }
      }
    }
    (void)::send(client, &answer, 1, MSG_NOSIGNAL);
    ::close(client);
  }

  int fd_;
  std::string path_;
  LinkHandler handler_;
  QSocketNotifier notifier_;
};

}  // namespace

std::unique_ptr<LinkChannel> listen_link_socket(const std::string& name, LinkHandler handler) {
  const std::string path = link_channel_path(name);
  if (!make_private_folder(path.substr(0, path.rfind('/')))) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  // The caller holds the program's instance lock: a socket left here is stale.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketLinkChannel>(fd, path, std::move(handler));
}

}  // namespace platform::ui
