#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace platform::net {
namespace {

constexpr char kTimedOut[] = "timed out";
constexpr char kClosed[] = "closed";

// "<op> <what>: <strerror>", the one place errno becomes text.
std::string errno_text(std::string_view op, std::string_view what, int err) {
  std::string text(op);
  if (!what.empty()) {
    text += ' ';
    text += what;
  }
  text += ": ";
  text += std::strerror(err);
  return text;
}

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

IoResult io_error(IoStatus status, std::size_t size, std::string text) {
  return IoResult{status, size, std::move(text)};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::uint64_t next_stream_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

sockaddr_in make_address(std::uint32_t host_order, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host_order);
  address.sin_port = htons(port);
  return address;
}

std::string address_host(const sockaddr_in& address) {
  return format_ipv4(ntohl(address.sin_addr.s_addr));
}

std::uint16_t bound_port(int fd) {
  if (fd < 0) return 0;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// Milliseconds for poll(): -1 without a limit, else clamped to int.
int poll_millis(Millis timeout) {
  if (timeout == kNoTimeout) return -1;
  if (timeout.count() <= 0) return 0;
  return static_cast<int>(std::min<Millis::rep>(timeout.count(), 1 << 30));
}

Millis millis_until(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return kNoTimeout;
  auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
  return std::max(left, Millis(0));
}

enum class Ready { ready, timed_out, woken, failed };

// Waits until `fd` has `events` or `wake_fd` (when given) is signalled.
// Repeats on EINTR with the time that is left.
Ready wait_for(int fd, short events, int wake_fd, Millis timeout, int* err) {
  const bool bounded = timeout != kNoTimeout;
  const Clock::time_point until = bounded ? Clock::now() + timeout : kNoDeadline;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int count =
        ::poll(fds, wake_fd >= 0 ? 2 : 1, poll_millis(bounded ? millis_until(until) : timeout));
    if (count < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return Ready::failed;
    }
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Ready::woken;
    if (count == 0) return Ready::timed_out;
    // Errors and hang-ups are reported by the call that follows.
    return Ready::ready;
  }
}

bool is_signalled(int wake_fd) {
  if (wake_fd < 0) return true;
  pollfd fd{wake_fd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

void signal_wake(int wake_fd) {
  if (wake_fd < 0) return;
  std::uint64_t one = 1;
  // The counter is never read, so it stays readable from now on.
  [[maybe_unused]] ssize_t written = ::write(wake_fd, &one, sizeof one);
}

int make_socket(int type, std::string* error) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) set_error(error, errno_text("socket", "", errno));
  return fd;
}

int make_wake_fd(std::string* error) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) set_error(error, errno_text("eventfd", "", errno));
  return fd;
}

bool set_flag_option(int fd, int level, int option, const char* name, std::string* error) {
  int on = 1;
  if (::setsockopt(fd, level, option, &on, sizeof on) == 0) return true;
  set_error(error, errno_text("setsockopt", name, errno));
  return false;
}

// A frame goes out as a length and then its text; without this the text
// could wait for the peer's delayed acknowledgement of the length.
void set_no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool bind_to(int fd, std::string_view host, std::uint16_t port, std::string* error) {
  std::string where = format_endpoint(host, port);
  auto address = parse_ipv4(host);
  if (!address) {
    set_error(error, "bind " + where + ": not an IPv4 address");
    return false;
  }
  sockaddr_in sa = make_address(*address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    set_error(error, errno_text("bind", where, errno));
    return false;
  }
  return true;
}

}  // namespace

// ---- Addresses ----------------------------------------------------------

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::uint32_t part = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
      if (++digits > 3 || part > 255) return std::nullopt;
      ++i;
    }
    // A leading zero would read as octal to some parsers; refuse it.
    if (digits > 1 && text[i - digits] == '0') return std::nullopt;
    address = (address << 8) | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

std::string format_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
         std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

bool is_ipv4_literal(std::string_view text) { return parse_ipv4(text).has_value(); }

bool is_ipv6_literal(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  in6_addr address;
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool is_loopback_ipv4(std::string_view text) {
  auto address = parse_ipv4(text);
  return address && (*address >> 24) == 127;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    if (!is_ipv6_literal(host)) return std::nullopt;
    port_text = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // unbracketed IPv6
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return Endpoint{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string format_endpoint(std::string_view host, std::uint16_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text = "[" + std::string(host) + "]";
  } else {
    text = std::string(host);
  }
  return text + ":" + std::to_string(port);
}

std::optional<std::string> host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::vector<std::string> resolve_ipv4(std::string_view name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(std::string(name).c_str(), nullptr, &hints, &results) != 0) return out;
  for (addrinfo* it = results; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET)
      out.push_back(address_host(*reinterpret_cast<const sockaddr_in*>(it->ai_addr)));
  }
  ::freeaddrinfo(results);
  return out;
}

std::vector<InterfaceAddress> ipv4_interfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.address = address_host(*reinterpret_cast<const sockaddr_in*>(it->ifa_addr));
    if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
      entry.netmask = address_host(*reinterpret_cast<const sockaddr_in*>(it->ifa_netmask));
    }
    if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
        it->ifa_broadaddr->sa_family == AF_INET) {
      entry.broadcast = address_host(*reinterpret_cast<const sockaddr_in*>(it->ifa_broadaddr));
    }
    entry.is_loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

// ---- TcpStream ----------------------------------------------------------

TcpStream::TcpStream(int fd, std::string peer_host, std::uint16_t peer_port)
    : fd_(fd), id_(next_stream_id()), peer_host_(std::move(peer_host)), peer_port_(peer_port) {}

TcpStream::~TcpStream() { close(); }

TcpStream::TcpStream(TcpStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      id_(std::exchange(other.id_, 0)),
      peer_host_(std::move(other.peer_host_)),
      peer_port_(std::exchange(other.peer_port_, 0)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    id_ = std::exchange(other.id_, 0);
    peer_host_ = std::move(other.peer_host_);
    peer_port_ = std::exchange(other.peer_port_, 0);
  }
  return *this;
}

std::optional<TcpStream> TcpStream::connect(std::string_view host, std::uint16_t port,
                                            Millis timeout, std::string* error,
                                            std::string_view source) {
  std::string where = format_endpoint(host, port);
  auto address = parse_ipv4(host);
  if (!address || port == 0) {
    set_error(error, "connect " + where + ": not an IPv4 address and port");
    return std::nullopt;
  }
  int fd = make_socket(SOCK_STREAM | SOCK_NONBLOCK, error);
  if (fd < 0) return std::nullopt;
  TcpStream stream(fd, format_ipv4(*address), port);
  if (!source.empty() && !bind_to(fd, source, 0, error)) return std::nullopt;
  sockaddr_in sa = make_address(*address, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      set_error(error, errno_text("connect", where, errno));
      return std::nullopt;
    }
    int err = 0;
    Ready ready = wait_for(fd, POLLOUT, -1, timeout, &err);
    if (ready == Ready::timed_out) {
      set_error(error, "connect " + where + ": " + kTimedOut);
      return std::nullopt;
    }
    if (ready == Ready::failed) {
      set_error(error, errno_text("connect", where, err));
      return std::nullopt;
    }
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    if (err != 0) {
      set_error(error, errno_text("connect", where, err));
      return std::nullopt;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    set_error(error, errno_text("fcntl", where, errno));
    return std::nullopt;
  }
  set_no_delay(fd);
  return stream;
}

std::string TcpStream::peer_address() const { return format_endpoint(peer_host_, peer_port_); }

std::uint16_t TcpStream::local_port() const { return bound_port(fd_); }

IoResult TcpStream::send_all(std::span<const std::uint8_t> data, Clock::time_point deadline) {
  if (fd_ < 0) return io_error(IoStatus::closed, 0, kClosed);
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (deadline != kNoDeadline) {
      Millis left = millis_until(deadline);
      if (left.count() <= 0) return io_error(IoStatus::timed_out, sent, kTimedOut);
      int err = 0;
      Ready ready = wait_for(fd_, POLLOUT, -1, left, &err);
      if (ready == Ready::timed_out) return io_error(IoStatus::timed_out, sent, kTimedOut);
      if (ready == Ready::failed)
        return io_error(IoStatus::failed, sent, errno_text("poll", "", err));
    }
    // Without a deadline the send blocks; with one, poll said there is room.
    int flags = MSG_NOSIGNAL | (deadline != kNoDeadline ? MSG_DONTWAIT : 0);
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, flags);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      IoStatus status =
          (errno == EPIPE || errno == ECONNRESET) ? IoStatus::closed : IoStatus::failed;
      return io_error(status, sent, errno_text("send", peer_address(), errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return IoResult{IoStatus::ok, sent, {}};
}

IoResult TcpStream::send_all(std::string_view data, Clock::time_point deadline) {
  return send_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                  deadline);
}

IoResult TcpStream::recv_into(void* data, std::size_t size, Millis timeout, bool exact, int flags) {
  if (fd_ < 0) return io_error(IoStatus::closed, 0, kClosed);
  if (size == 0) return IoResult{IoStatus::ok, 0, {}};
  auto* bytes = static_cast<std::uint8_t*>(data);
  const bool bounded = timeout != kNoTimeout;
  const Clock::time_point until = bounded ? Clock::now() + timeout : kNoDeadline;
  std::size_t got = 0;
  while (got < size) {
    if (bounded) {
      int err = 0;
      Ready ready = wait_for(fd_, POLLIN, -1, millis_until(until), &err);
      if (ready == Ready::timed_out) return io_error(IoStatus::timed_out, got, kTimedOut);
      if (ready == Ready::failed)
        return io_error(IoStatus::failed, got, errno_text("poll", "", err));
    }
    ssize_t n = ::recv(fd_, bytes + got, size - got, flags | (bounded ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      IoStatus status = errno == ECONNRESET ? IoStatus::closed : IoStatus::failed;
      return io_error(status, got, errno_text("recv", peer_address(), errno));
    }
    if (n == 0) return io_error(IoStatus::closed, got, kClosed);
    got += static_cast<std::size_t>(n);
    if (!exact) break;
  }
  return IoResult{IoStatus::ok, got, {}};
}

IoResult TcpStream::recv_exact(std::span<std::uint8_t> buffer, Millis timeout) {
  return recv_into(buffer.data(), buffer.size(), timeout, true, 0);
}
IoResult TcpStream::recv_exact(std::span<char> buffer, Millis timeout) {
  return recv_into(buffer.data(), buffer.size(), timeout, true, 0);
}
IoResult TcpStream::recv_some(std::span<std::uint8_t> buffer, Millis timeout) {
  return recv_into(buffer.data(), buffer.size(), timeout, false, 0);
}
IoResult TcpStream::recv_some(std::span<char> buffer, Millis timeout) {
  return recv_into(buffer.data(), buffer.size(), timeout, false, 0);
}
IoResult TcpStream::peek(std::span<char> buffer, Millis timeout) {
  return recv_into(buffer.data(), buffer.size(), timeout, false, MSG_PEEK);
}

std::optional<char> TcpStream::peek_byte(Millis timeout) {
  char byte = 0;
  if (!peek(std::span(&byte, 1), timeout).ok()) return std::nullopt;
  return byte;
}

void TcpStream::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::shutdown_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpStream::close() { close_fd(fd_); }

// ---- TcpListener --------------------------------------------------------

TcpListener::~TcpListener() {
  close_fd(fd_);
  close_fd(wake_fd_);
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      port_(std::exchange(other.port_, 0)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    close_fd(wake_fd_);
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

std::optional<TcpListener> TcpListener::bind(std::string_view host, std::uint16_t port, int backlog,
                                             std::string* error) {
  TcpListener listener;
  listener.fd_ = make_socket(SOCK_STREAM, error);
  if (listener.fd_ < 0) return std::nullopt;
  listener.wake_fd_ = make_wake_fd(error);
  if (listener.wake_fd_ < 0) return std::nullopt;
  if (!set_flag_option(listener.fd_, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", error))
    return std::nullopt;
  if (!bind_to(listener.fd_, host, port, error)) return std::nullopt;
  if (::listen(listener.fd_, backlog) != 0) {
    set_error(error, errno_text("listen", format_endpoint(host, port), errno));
    return std::nullopt;
  }
  listener.port_ = bound_port(listener.fd_);
  return listener;
}

std::optional<TcpStream> TcpListener::accept(Millis timeout, std::string* error) {
  if (fd_ < 0 || is_signalled(wake_fd_)) {
    set_error(error, kClosed);
    return std::nullopt;
  }
  const bool bounded = timeout != kNoTimeout;
  const Clock::time_point until = bounded ? Clock::now() + timeout : kNoDeadline;
  for (;;) {
    int err = 0;
    switch (wait_for(fd_, POLLIN, wake_fd_, bounded ? millis_until(until) : timeout, &err)) {
      case Ready::woken:
        set_error(error, kClosed);
        return std::nullopt;
      case Ready::timed_out:
        set_error(error, kTimedOut);
        return std::nullopt;
      case Ready::failed:
        set_error(error, errno_text("poll", "", err));
        return std::nullopt;
      case Ready::ready:
        break;
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // Non-blocking so that a connection reset between poll and accept
    // cannot leave this thread stuck.
    int fd =
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
        continue;
      set_error(error,
                is_signalled(wake_fd_) ? std::string(kClosed) : errno_text("accept", "", errno));
      return std::nullopt;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    set_no_delay(fd);
    return TcpStream(fd, address_host(peer), ntohs(peer.sin_port));
  }
}

void TcpListener::close() {
  signal_wake(wake_fd_);
  // Refuses connections still queued or still arriving.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool TcpListener::is_closed() const { return fd_ < 0 || is_signalled(wake_fd_); }

TcpListener::Readiness TcpListener::wait_any(std::span<const TcpStream* const> streams,
                                             Millis timeout) const {
  Readiness ready;
  if (fd_ < 0) return ready;
  std::vector<pollfd> fds;
  fds.reserve(streams.size() + 2);
  fds.push_back({wake_fd_, POLLIN, 0});
  fds.push_back({fd_, POLLIN, 0});
  for (const TcpStream* stream : streams) fds.push_back({stream->fd_, POLLIN, 0});
  const bool bounded = timeout != kNoTimeout;
  const Clock::time_point until = bounded ? Clock::now() + timeout : kNoDeadline;
  for (;;) {
    const int count =
        ::poll(fds.data(), fds.size(), poll_millis(bounded ? millis_until(until) : timeout));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0 || (fds[0].revents & POLLIN) != 0) return ready;
    break;
  }
  ready.has_connection = (fds[1].revents & POLLIN) != 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (fds[i + 2].revents != 0) ready.readable.push_back(i);
  }
  return ready;
}

// ---- PollSet -------------------------------------------------------------

namespace {
// The token of the wake descriptor; stream tokens are anything else.
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};
}  // namespace

PollSet::~PollSet() {
  close_fd(fd_);
  close_fd(wake_fd_);
}

PollSet::PollSet(PollSet&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)) {}

PollSet& PollSet::operator=(PollSet&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    close_fd(wake_fd_);
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
  }
  return *this;
}

std::optional<PollSet> PollSet::create(std::string* error) {
  PollSet set;
  set.fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (set.fd_ < 0) {
    set_error(error, errno_text("epoll_create1", "", errno));
    return std::nullopt;
  }
  set.wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (set.wake_fd_ < 0) {
    set_error(error, errno_text("eventfd", "", errno));
    return std::nullopt;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (::epoll_ctl(set.fd_, EPOLL_CTL_ADD, set.wake_fd_, &event) != 0) {
    set_error(error, errno_text("epoll_ctl", "", errno));
    return std::nullopt;
  }
  return set;
}

bool PollSet::arm(const TcpStream& stream, std::uint64_t token, std::string* error) {
  if (fd_ < 0 || stream.fd_ < 0 || token == kWakeToken) {
    set_error(error, kClosed);
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = token;
  if (::epoll_ctl(fd_, EPOLL_CTL_MOD, stream.fd_, &event) == 0) return true;
  if (errno == ENOENT && ::epoll_ctl(fd_, EPOLL_CTL_ADD, stream.fd_, &event) == 0) return true;
  set_error(error, errno_text("epoll_ctl", stream.peer_address(), errno));
  return false;
}

void PollSet::remove(const TcpStream& stream) {
  if (fd_ >= 0 && stream.fd_ >= 0) (void)::epoll_ctl(fd_, EPOLL_CTL_DEL, stream.fd_, nullptr);
}

std::vector<std::uint64_t> PollSet::wait(Millis timeout, std::size_t max) {
  std::vector<std::uint64_t> tokens;
  if (fd_ < 0 || max == 0) return tokens;
  std::vector<epoll_event> events(std::min<std::size_t>(max, 1024));
  const int count =
      ::epoll_wait(fd_, events.data(), static_cast<int>(events.size()), poll_millis(timeout));
  for (int i = 0; i < count; ++i) {
    // Copied out: epoll_event is packed, its u64 unaligned for a reference.
    const std::uint64_t token = events[static_cast<std::size_t>(i)].data.u64;
    // The wake stays readable until rearmed: the caller sees it again.
    if (token == kWakeToken) continue;
    tokens.push_back(token);
  }
  return tokens;
}

void PollSet::wake() { signal_wake(wake_fd_); }

void PollSet::rearm_wake() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t got = ::read(wake_fd_, &count, sizeof count);
}

bool wake_tcp_listener(std::uint16_t port) {
  return TcpStream::connect(kLoopbackAddress, port, Millis(1000)).has_value();
}

// ---- UdpSocket ----------------------------------------------------------

UdpSocket::~UdpSocket() {
  close_fd(fd_);
  close_fd(wake_fd_);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    close_fd(wake_fd_);
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
  }
  return *this;
}

std::optional<UdpSocket> UdpSocket::open(UdpOptions options, std::string* error) {
  UdpSocket socket;
  socket.fd_ = make_socket(SOCK_DGRAM, error);
  if (socket.fd_ < 0) return std::nullopt;
  socket.wake_fd_ = make_wake_fd(error);
  if (socket.wake_fd_ < 0) return std::nullopt;
  if (options.broadcast && !socket.enable_broadcast(error)) return std::nullopt;
  if (options.reuse_address &&
      !set_flag_option(socket.fd_, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", error))
    return std::nullopt;
  if (options.receive_buffer_bytes > 0) {
    const int size = static_cast<int>(
        std::min<std::size_t>(options.receive_buffer_bytes, std::numeric_limits<int>::max()));
    if (::setsockopt(socket.fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      set_error(error, errno_text("setsockopt", "SO_RCVBUF", errno));
      return std::nullopt;
    }
  }
  return socket;
}

std::optional<UdpSocket> UdpSocket::bind(std::string_view host, std::uint16_t port,
                                         UdpOptions options, std::string* error) {
  auto socket = open(options, error);
  if (!socket || !bind_to(socket->fd_, host, port, error)) return std::nullopt;
  return socket;
}

std::uint16_t UdpSocket::local_port() const { return bound_port(fd_); }

std::size_t UdpSocket::receive_buffer_bytes() const {
  int size = 0;
  socklen_t length = sizeof size;
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size < 0) {
    return 0;
  }
  return static_cast<std::size_t>(size);
}

bool UdpSocket::enable_broadcast(std::string* error) {
  if (fd_ < 0) {
    set_error(error, kClosed);
    return false;
  }
  return set_flag_option(fd_, SOL_SOCKET, SO_BROADCAST, "SO_BROADCAST", error);
}

bool UdpSocket::send_to(std::string_view host, std::uint16_t port, std::string_view data,
                        Millis timeout, std::string* error) {
  std::string where = format_endpoint(host, port);
  if (fd_ < 0 || is_signalled(wake_fd_)) {
    set_error(error, "sendto " + where + ": " + kClosed);
    return false;
  }
  auto address = parse_ipv4(host);
  if (!address || port == 0) {
    set_error(error, "sendto " + where + ": not an IPv4 address and port");
    return false;
  }
  sockaddr_in sa = make_address(*address, port);
  const Clock::time_point until = timeout == kNoTimeout ? kNoDeadline : Clock::now() + timeout;
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) == data.size()) return true;
      set_error(error, "sendto " + where + ": short send");
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      set_error(error, errno_text("sendto", where, errno));
      return false;
    }
    int err = 0;
    Ready ready = wait_for(fd_, POLLOUT, wake_fd_, millis_until(until), &err);
    if (ready != Ready::ready) {
      set_error(error, "sendto " + where + ": " +
                           (ready == Ready::woken       ? std::string(kClosed)
                            : ready == Ready::timed_out ? std::string(kTimedOut)
                                                        : std::strerror(err)));
      return false;
    }
  }
}

Datagram UdpSocket::recv_from(Millis timeout, std::size_t max_size) {
  Datagram datagram;
  if (fd_ < 0) {
    datagram.status = IoStatus::closed;
    datagram.error = kClosed;
    return datagram;
  }
  const bool bounded = timeout != kNoTimeout;
  const Clock::time_point until = bounded ? Clock::now() + timeout : kNoDeadline;
  for (;;) {
    int err = 0;
    Ready ready = wait_for(fd_, POLLIN, wake_fd_, bounded ? millis_until(until) : timeout, &err);
    if (ready == Ready::woken || ready == Ready::timed_out) {
      datagram.status = ready == Ready::woken ? IoStatus::closed : IoStatus::timed_out;
      datagram.error = ready == Ready::woken ? kClosed : kTimedOut;
      return datagram;
    }
    if (ready == Ready::failed) {
      datagram.error = errno_text("poll", "", err);
      return datagram;
    }
    // Read into the thread's own buffer and keep only what came: a flood
    // of small datagrams should not cost a cleared 64 KiB each.
    thread_local std::string scratch;
    if (scratch.size() < max_size) scratch.resize(max_size);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ssize_t n = ::recvfrom(fd_, scratch.data(), max_size, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&peer), &size);
    if (n < 0) {
      // ECONNREFUSED reports an ICMP answer to an earlier send; not fatal.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
        continue;
      datagram.error = errno_text("recvfrom", "", errno);
      return datagram;
    }
    datagram.data.assign(scratch.data(), static_cast<std::size_t>(n));
    datagram.host = address_host(peer);
    datagram.port = ntohs(peer.sin_port);
    datagram.status = IoStatus::ok;
    return datagram;
  }
}

std::size_t UdpSocket::recv_many(std::span<Datagram> into, IoStatus& status, Millis timeout,
                                 std::size_t max_size) {
  constexpr std::size_t kMostAtOnce = 64;
  const std::size_t room = std::min(into.size(), kMostAtOnce);
  status = IoStatus::failed;
  if (fd_ < 0) {
    status = IoStatus::closed;
    return 0;
  }
  if (room == 0 || max_size == 0) return 0;
  const bool bounded = timeout != kNoTimeout;
  const Clock::time_point until = bounded ? Clock::now() + timeout : kNoDeadline;
  // The thread's own buffers: pages a datagram never reached are never
  // touched.
  thread_local std::unique_ptr<char[]> scratch;
  thread_local std::size_t scratch_size = 0;
  if (scratch_size < room * max_size) {
    scratch = std::make_unique_for_overwrite<char[]>(room * max_size);
    scratch_size = room * max_size;
  }
  std::array<iovec, kMostAtOnce> parts{};
  std::array<sockaddr_in, kMostAtOnce> peers{};
  std::array<mmsghdr, kMostAtOnce> messages{};
  for (;;) {
    int err = 0;
    Ready ready = wait_for(fd_, POLLIN, wake_fd_, bounded ? millis_until(until) : timeout, &err);
    if (ready == Ready::woken || ready == Ready::timed_out) {
      status = ready == Ready::woken ? IoStatus::closed : IoStatus::timed_out;
      return 0;
    }
    if (ready == Ready::failed) return 0;
    for (std::size_t i = 0; i < room; ++i) {
      parts[i] = iovec{scratch.get() + i * max_size, max_size};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &peers[i];
      messages[i].msg_hdr.msg_namelen = sizeof peers[i];
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n =
        ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // ECONNREFUSED reports an ICMP answer to an earlier send; not fatal.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
        continue;
      return 0;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      Datagram& d = into[i];
      d.data.assign(scratch.get() + i * max_size, messages[i].msg_len);
      d.host = address_host(peers[i]);
      d.port = ntohs(peers[i].sin_port);
      d.error.clear();
      d.status = IoStatus::ok;
    }
    if (n == 0) continue;
    status = IoStatus::ok;
    return static_cast<std::size_t>(n);
  }
}

void UdpSocket::close() { signal_wake(wake_fd_); }

bool UdpSocket::is_closed() const { return fd_ < 0 || is_signalled(wake_fd_); }

bool send_loopback_datagram(std::uint16_t port, std::string_view text) {
  auto socket = UdpSocket::open();
  return socket && socket->send_to(kLoopbackAddress, port, text);
}

}  // namespace platform::net
