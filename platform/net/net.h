#pragma once
// TCP and UDP sockets over POSIX, IPv4 (stands in for Winsock). On Linux
// closing a descriptor does not wake a thread blocked on it, so close() here
// shuts the socket down and signals an internal wake-up instead; the
// descriptor itself is released by the destructor. SO_REUSEADDR on a Linux
// TCP listener only allows rebinding over TIME_WAIT (it never lets a second
// listener share the port, as SO_EXCLUSIVEADDRUSE guards against on
// Windows); UDP sockets never set it unless asked. Writes use MSG_NOSIGNAL,
// so a closed peer gives an error, never SIGPIPE.
//
// Failures come back as nullopt / false / a non-ok IoResult with an English
// reason: "connect 10.0.0.1:40127: Connection refused".
//
// Threads: one thread may send while another receives on the same socket,
// and shutdown() / close() may be called from any thread while another is
// blocked in a call on it. Moving and destroying need exclusive access.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Waits without limit.
inline constexpr Millis kNoTimeout = Millis::max();
// No deadline for send_all.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

inline constexpr char kAnyAddress[] = "0.0.0.0";
inline constexpr char kLoopbackAddress[] = "127.0.0.1";
inline constexpr char kBroadcastAddress[] = "255.255.255.255";

// ---- Addresses ----------------------------------------------------------

// Dotted IPv4 text ("10.0.0.1") to the address in host byte order; nullopt
// for anything else (no name lookup, no short forms such as "10.1").
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// Host byte order to dotted text.
std::string format_ipv4(std::uint32_t address);
bool is_ipv4_literal(std::string_view text);
bool is_ipv6_literal(std::string_view text);
bool is_loopback_ipv4(std::string_view text);  // 127.0.0.0/8

struct Endpoint {
  std::string host;  // IPv4 dotted text, an IPv6 literal or a name
  std::uint16_t port = 0;
};
// "host:port" ("[v6]:port" for IPv6) with a port of 1..65535.
std::optional<Endpoint> parse_endpoint(std::string_view text);
// "host:port"; IPv6 literals are bracketed.
std::string format_endpoint(std::string_view host, std::uint16_t port);

// The host's name (gethostname); nullopt when it cannot be read.
std::optional<std::string> host_name();
// The IPv4 addresses a name resolves to for stream sockets, in the
// resolver's order; empty when the lookup fails. The only call here that
// asks a resolver.
std::vector<std::string> resolve_ipv4(std::string_view name);

// One IPv4 address of a network interface that is up.
struct InterfaceAddress {
  std::string name;       // "eth0"
  std::string address;    // dotted text
  std::string netmask;    // dotted text
  std::string broadcast;  // the directed broadcast address; empty when none
  bool is_loopback = false;
};
// The IPv4 addresses of the interfaces that are up (getifaddrs), in the
// system's order; empty when they cannot be listed.
std::vector<InterfaceAddress> ipv4_interfaces();

// ---- Results ------------------------------------------------------------

enum class IoStatus {
  ok,
  timed_out,  // nothing (or not everything) arrived / went out in time
  closed,     // the peer closed the connection, or close() was called here
  failed,     // any other error; see `error`
};

struct IoResult {
  IoStatus status = IoStatus::failed;
  std::size_t size = 0;  // bytes moved, also when not ok
  std::string error;     // English reason when not ok
  bool ok() const { return status == IoStatus::ok; }
};

// ---- TCP ----------------------------------------------------------------

// A connected TCP socket with TCP_NODELAY set, so that small writes go out
// at once. See the thread rules at the top of the file.
class TcpStream {
 public:
  TcpStream() = default;  // not connected
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects to an IPv4 literal (no name lookup) within `timeout`, from the
  // local address `source` when it is not empty.
  static std::optional<TcpStream> connect(std::string_view host, std::uint16_t port, Millis timeout,
                                          std::string* error = nullptr,
                                          std::string_view source = {});

  bool is_open() const { return fd_ >= 0; }
  // A number that names this connection for the life of the process; unlike
  // a descriptor it is never reused. 0 for a stream that is not connected.
  std::uint64_t id() const { return id_; }
  const std::string& peer_host() const { return peer_host_; }
  std::uint16_t peer_port() const { return peer_port_; }
  // "host:port" of the other end.
  std::string peer_address() const;
  std::uint16_t local_port() const;

  // Writes every byte before `deadline` (a steady-clock time point;
  // kNoDeadline waits as long as it takes). Short writes are continued; on
  // failure `size` tells how much went out.
  IoResult send_all(std::span<const std::uint8_t> data, Clock::time_point deadline = kNoDeadline);
  IoResult send_all(std::string_view data, Clock::time_point deadline = kNoDeadline);

  // Reads exactly buffer.size() bytes; `closed` when the peer ends first.
  IoResult recv_exact(std::span<std::uint8_t> buffer, Millis timeout = kNoTimeout);
  IoResult recv_exact(std::span<char> buffer, Millis timeout = kNoTimeout);
  // Reads what is there, at least one byte, at most buffer.size().
  IoResult recv_some(std::span<std::uint8_t> buffer, Millis timeout = kNoTimeout);
  IoResult recv_some(std::span<char> buffer, Millis timeout = kNoTimeout);
  // Like recv_some but leaves the bytes to be read again.
  IoResult peek(std::span<char> buffer, Millis timeout = kNoTimeout);
  // The next byte without consuming it; nullopt on close, error or time-out.
  std::optional<char> peek_byte(Millis timeout);

  // Shuts both directions down; wakes a thread blocked in recv or send on
  // this stream. The descriptor stays until destruction.
  void shutdown();
  // Ends the sending direction only: the peer reads the end of the stream,
  // and what it still sends can be read here.
  void shutdown_send();
  // Releases the descriptor now. Only when no other thread uses the stream.
  void close();

 private:
  friend class TcpListener;
  friend class PollSet;
  TcpStream(int fd, std::string peer_host, std::uint16_t peer_port);
  IoResult recv_into(void* data, std::size_t size, Millis timeout, bool exact, int flags);

  int fd_ = -1;
  std::uint64_t id_ = 0;
  std::string peer_host_;
  std::uint16_t peer_port_ = 0;
};

// A listening TCP socket with SO_REUSEADDR.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds `host` (an IPv4 literal, kAnyAddress for all) at `port` (0 picks
  // a free one) and listens. A port another socket holds gives nullopt with
  // "bind 0.0.0.0:40127: Address already in use".
  static std::optional<TcpListener> bind(std::string_view host, std::uint16_t port,
                                         int backlog = 10, std::string* error = nullptr);

  bool is_open() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

  // Waits up to `timeout` for a connection. nullopt on time-out ("timed
  // out"), after close() ("closed") or on an error; is_closed() tells.
  std::optional<TcpStream> accept(Millis timeout = kNoTimeout, std::string* error = nullptr);

  // Any thread: makes a blocked or later accept() return nullopt at once and
  // refuses new connections. The port is released by the destructor.
  void close();
  bool is_closed() const;

  // What wait_any found: the indexes of the streams that can be read (a
  // hang-up or an error counts: the read that follows reports it), and
  // whether a connection waits to be accepted.
  struct Readiness {
    std::vector<std::size_t> readable;
    bool has_connection = false;
  };
  // Waits up to `timeout` until a connection waits or one of `streams`
  // (none of them null) can be read, so that one thread can serve many
  // connections. After close() it returns at once with nothing ready.
  Readiness wait_any(std::span<const TcpStream* const> streams, Millis timeout) const;

 private:
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd signalled by close()
  std::uint16_t port_ = 0;
};

// Many TCP streams waited for at once (epoll), so that a few threads serve
// any number of connections. A stream is armed for one wake at a time: the
// thread that takes its token reads it alone until it arms it again. A
// hang-up or an error wakes it too; the read that follows reports it.
// Any thread may arm, remove, wait or wake.
class PollSet {
 public:
  PollSet() = default;
  ~PollSet();
  PollSet(PollSet&& other) noexcept;
  PollSet& operator=(PollSet&& other) noexcept;
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  static std::optional<PollSet> create(std::string* error = nullptr);
  // Arms `stream` (added if new) for one wake that carries `token`. False
  // when the stream is not open or the system refuses it.
  [[nodiscard]] bool arm(const TcpStream& stream, std::uint64_t token,
                         std::string* error = nullptr);
  // Takes the stream out; its tokens already taken stay valid.
  void remove(const TcpStream& stream);
  // The tokens of streams that woke within `timeout`, at most `max`; it
  // returns at once (with what else woke) while a wake() stands.
  std::vector<std::uint64_t> wait(Millis timeout, std::size_t max = 256);
  // Makes a blocked or later wait() return at once, until rearm_wake().
  void wake();
  void rearm_wake();

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
};

// Connects to 127.0.0.1 at `port` and closes at once: wakes a thread that
// blocks in a plain accept on that port. False when nothing listens.
bool wake_tcp_listener(std::uint16_t port);

// ---- UDP ----------------------------------------------------------------

struct Datagram {
  IoStatus status = IoStatus::failed;
  std::string data;
  std::string host;  // sender, IPv4 dotted text
  std::uint16_t port = 0;
  std::string error;
  bool ok() const { return status == IoStatus::ok; }
};

struct UdpOptions {
  bool broadcast = false;      // SO_BROADCAST
  bool reuse_address = false;  // SO_REUSEADDR; lets other sockets share the port
  // SO_RCVBUF asked for; 0 keeps the system's default. The system caps it
  // (net.core.rmem_max) and counts its own overhead in it.
  std::size_t receive_buffer_bytes = 0;
};

// An IPv4 UDP socket. See the thread rules at the top of the file.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A socket for sending only (the system picks its port at the first send).
  static std::optional<UdpSocket> open(UdpOptions options = {}, std::string* error = nullptr);
  // Binds `host` (kAnyAddress for all) at `port` (0 picks a free one).
  static std::optional<UdpSocket> bind(std::string_view host, std::uint16_t port,
                                       UdpOptions options = {}, std::string* error = nullptr);

  bool is_open() const { return fd_ >= 0; }
  std::uint16_t local_port() const;
  // The receive buffer the system granted (SO_RCVBUF); 0 when unknown.
  std::size_t receive_buffer_bytes() const;
  [[nodiscard]] bool enable_broadcast(std::string* error = nullptr);

  // One datagram to an IPv4 literal; true only when all of `data` went out
  // in one send within `timeout`.
  [[nodiscard]] bool send_to(std::string_view host, std::uint16_t port, std::string_view data,
                             Millis timeout = Millis(1000), std::string* error = nullptr);
  // One datagram of at most `max_size` bytes (longer ones are cut).
  Datagram recv_from(Millis timeout = kNoTimeout, std::size_t max_size = 65536);
  // As recv_from, but every datagram waiting then, `into.size()` at most
  // (64 at most), in the order they came, in one call; their strings' room
  // is used again. The count filled; 0 with `status` telling why.
  std::size_t recv_many(std::span<Datagram> into, IoStatus& status, Millis timeout = kNoTimeout,
                        std::size_t max_size = 65536);

  // Any thread: makes a blocked or later recv_from return `closed` at once.
  void close();
  bool is_closed() const;

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
};

// Sends `text` to 127.0.0.1 at `port` from a fresh socket: wakes a thread
// blocked in a plain receive there.
bool send_loopback_datagram(std::uint16_t port, std::string_view text);

}  // namespace platform::net
