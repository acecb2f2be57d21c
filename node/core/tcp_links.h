#pragma once
// TCP links: long-lived connections that carry length-framed packet texts
// (a 4-byte big-endian length, then the text). TransportLinks owns the
// listening socket, the accept thread, the poll set of its links with the
// few reader threads that serve the links that have bytes waiting, the
// link tables and the send calls that write frames on them.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/core/activity_log.h"
#include "node/core/packet.h"
#include "node/core/packet_sender.h"
#include "node/core/peer.h"
#include "node/core/source_shares.h"
#include "platform/net/net.h"
#include "platform/sync/joined_threads.h"
#include "platform/sync/mutex.h"

namespace node {

class PeerDirectory;

using PacketHandler = std::function<void(const Packet&)>;

// What opening a received packet gave: the inner packet (or the packet
// unchanged when it was no envelope or did not open) and whether a strong
// envelope failed to open.
struct OpenedEnvelope {
  Packet packet;
  bool strong_failed = false;
};

// The crypto steps of the links. Every member may be empty; an empty one
// leaves packets as they are (no sealing, no opening, no replies).
struct LinkCrypto {
  // seal_packet, or seal_packet_weak when `weak`; nullopt when sealing
  // failed, and then nothing is written.
  std::function<std::optional<Packet>(const Packet& packet, bool weak)> seal;
  // open_crypto_envelope.
  std::function<OpenedEnvelope(const Packet& packet)> open;
  // build_ack_recovery_required: the reply to a strong envelope that failed.
  std::function<std::optional<Packet>(const Packet& received)> build_ack_recovery_required;
  // request_auto_strong_crypto: may send a crypto offer before a send.
  std::function<void(std::string_view peer_id, const Packet& packet, bool weak)>
      request_auto_strong_crypto;
};

// Serves one raw stream request ("KIV/1 STREAM" family, first byte "K") on
// the connection's thread; the stream is closed when it returns.
using StreamHandoff =
    std::function<void(platform::net::TcpStream& stream, const std::string& host, int port)>;

// Finished handshakes the kernel keeps for the accept loop (it caps the
// number at its own limit). A small queue turns a burst of connects into
// dropped handshakes that the clients repeat a second or more later, while
// the accept loop itself waits for nothing.
inline constexpr int kListenBacklog = 4096;

// Bounds on links and the bytes they hold; tests set smaller ones. What
// the links of ids not in use at their address hold is counted to that
// address: a bound makes room from the address past its share, else from
// the address holding the most (its oldest link first); links of peers in
// use are never closed for room.
struct LinkLimits {
  // Bytes of partly read frames over all links; the link whose frame would
  // pass it is closed. One frame of the largest size fits.
  std::size_t partial_frame_budget = kMaxReadFrameBytes + (std::size_t{1} << 20);
  // An inbound connection that has sent no packet from a node id by then
  // is closed.
  std::chrono::milliseconds unidentified_timeout{10000};
  // A link on which no frame was read or written for this long is closed.
  std::chrono::milliseconds idle_timeout{600000};
  // Inbound connections held at once; at the limit the address holding the
  // most connections of ids not in use gives way, and without one the new
  // connection is refused.
  std::size_t max_inbound_connections = 512;
  // An address's share of those connections: a new one past it closes the
  // address's oldest. A few genuine nodes behind one router fit.
  std::size_t max_connections_per_host = 16;
  // Outbound links this node dials to ids not in use at the address
  // dialed, in all and to one address; past either the oldest (of the
  // address holding the most) is closed.
  std::size_t max_dials = 256;
  std::size_t max_dials_per_host = 16;
  // Raw stream connections served at once (each on a thread of its own)
  // from addresses where no peer in use holds a link, in all and from one
  // address; more wait, holding their descriptor alone, the oldest served
  // first.
  std::size_t max_stranger_streams = 32;
  std::size_t max_stranger_streams_per_host = 16;
  // Threads that read links with bytes waiting (a link with nothing to
  // read holds no thread); links of peers in use are read first, then
  // those of ids that answered.
  std::size_t max_readers = 32;
};

// Any thread. The endpoint table, the link map, the outbound reader set,
// the link registry and the ready queue each have their own lock; no two
// are held at once and none is held across socket I/O. note_runtime_peer
// runs under the link lock (the peer directory's lock nests inside it). The
// filing lock is taken first, around the choice of the link a peer is
// filed under, and the others are taken inside it one at a time. Each link
// is read by one reader at a time, its frames handled in order.
class TransportLinks {
 public:
  // `node_dir` is where identity.dat lies (the misdirection test reads it).
  TransportLinks(std::filesystem::path node_dir, EventSink sink, PeerDirectory* peers = nullptr);
  // Runs stop_transport_links again.
  ~TransportLinks();
  TransportLinks(const TransportLinks&) = delete;
  TransportLinks& operator=(const TransportLinks&) = delete;

  // Set before listen_tcp.
  void set_tcp_port(int port) { tcp_port_ = port; }
  int tcp_port() const { return tcp_port_; }
  // "0.0.0.0" unless changed (tests bind 127.0.0.x addresses).
  void set_bind_address(std::string address);
  void set_crypto(LinkCrypto crypto);
  void set_stream_handoff(StreamHandoff handoff);
  void set_stream_spool_path(std::filesystem::path path);
  std::filesystem::path stream_spool_path() const;
  // Set before listen_tcp.
  void set_link_limits(const LinkLimits& limits);

  // Binds the TCP port and starts the accept thread; `handler` receives
  // every packet the links read, on the reader's thread. False (nothing
  // started) when the port cannot be had.
  [[nodiscard]] bool listen_tcp(PacketHandler handler);
  bool is_listening() const { return listening_; }

  // Closes the listener, shuts every link down, joins the accept thread and
  // waits until every reader and stream thread has ended. Safe to repeat.
  void stop_transport_links();

  // An outbound connection to an IPv4 literal within the thread's deadline
  // (at most 3000 ms), or the link already open to that endpoint; -1 when
  // none. Logs CONNECTION_OPEN for a new one (`is_new` set); the caller
  // starts its reader. Callers that dial one endpoint at once share one
  // connection: the later ones wait for the first one's result. `peer_id`
  // names the node dialed (empty when unknown): a new link to an id that
  // never answered there counts against LinkLimits::max_stranger_dials.
  LinkSocketId open_link(std::string_view host, int port, bool* is_new = nullptr,
                         std::string_view peer_id = {});
  void start_outbound_reader(LinkSocketId socket);
  // Removes a link from every table (the peer directory's included).
  void forget_link_socket(LinkSocketId socket);
  // Shuts a link down; its reader then ends and forgets it.
  void close_link(LinkSocketId socket);
  // One round of the connection time-outs at `now`; the accept loop runs it
  // about once a second.
  void sweep_links(std::chrono::steady_clock::time_point now);

  // ---- Sending (all honour the thread's ScopedDeadline) ----
  // Seals, frames and writes one packet. False with the skipped flag set
  // when nothing was written (deadline, busy link, frame too large); false
  // with it clear when the write failed (the link is then shut down).
  [[nodiscard]] bool send_packet_on_channel(LinkSocketId socket, const Packet& packet, bool weak);
  // Over an existing link of the peer only.
  [[nodiscard]] bool send_packet_on_peer_link(std::string_view peer_id, const Packet& packet,
                                              bool weak);
  // Over a link of the peer, else to its known endpoint, else on the link
  // the request came in on (which is then filed under the peer's id).
  [[nodiscard]] bool send_packet_to_peer(std::string_view peer_id, const Packet& packet, bool weak);
  // To an address, reusing or opening a link; "from" becomes `sender_id`.
  [[nodiscard]] bool send_packet_to_endpoint(std::string_view host, int port,
                                             std::string_view sender_id, const Packet& packet,
                                             bool weak);
  bool has_link_to_peer(std::string_view peer_id) const;

  // ---- Views ----
  // Node ids under which links are filed.
  std::vector<std::string> connected_peer_ids() const;
  // Every key of the link map (node ids and endpoint keys).
  std::vector<std::string> link_keys() const;
  std::size_t link_count() const;
  // Returns once every reader and connection thread started has ended and
  // is joined; for callers that know no link is left to read.
  void wait_for_threads();

  // Reads a blank-line-terminated header from a raw stream connection.
  // True with `buffer` holding the header up to and including the first
  // "\n\n" and `rest` the bytes after it; false on close, error or 65,536
  // bytes without a blank line. `timeout` bounds each wait for more bytes.
  static bool read_stream_header(platform::net::TcpStream& stream, std::string& buffer,
                                 std::string& rest,
                                 platform::net::Millis timeout = platform::net::kNoTimeout);

 private:
  struct Link;
  using LinkPtr = std::shared_ptr<Link>;
  enum class ReadStep { frame, wait, ended };

  void run_accept_loop();
  // Queues the links the poll set reports for the readers.
  void run_poll_loop();
  // A reader thread's body: serves ready links until none came for a while.
  void run_reader();
  // Reads what `link` has now: handles every whole frame (a few at a
  // time), then arms it again, queues it again, or ends it.
  void serve_ready(const LinkPtr& link);
  // The first byte of an inbound connection: a raw stream goes to its
  // thread, a link is registered. False when the connection ended or gave
  // nothing yet (then it was armed again).
  bool greet_inbound(const LinkPtr& link);
  ReadStep read_step(Link& link, std::string& frame);
  void deliver_frame(Link& link, const std::string& local_id, std::string_view frame);
  // Puts the link into the poll set for its next bytes; ends it when that fails.
  void arm(const LinkPtr& link);
  void queue_ready(const LinkPtr& link);
  // Forgets the link everywhere and shuts it down.
  void end_link(const LinkPtr& link);
  void register_incoming_link(const LinkPtr& link);
  // `strong`: the packet came in an envelope that opened with the sender's
  // strong key, which may take a peer's filing from another live link.
  void file_link_under_sender(Link& link, const Packet& packet, bool strong);
  void bind_link_to_sender(Link& link, const Packet& packet, bool strong);
  void file_link_locked(Link& link, const Packet& packet, bool strong) REQUIRES(filing_mutex_);
  // The link filed under `peer_id` went: a live link this node dialed to
  // the peer's endpoint takes its place at once.
  void file_dialed_survivor(const std::string& peer_id);
  // The connect of open_link for the one caller that dials `key`.
  LinkSocketId connect_endpoint(std::string_view host, int port, const std::string& key,
                                std::int64_t timeout_millis, std::string_view peer_id);
  // An outbound link this node dialed to the peer's own endpoint, left
  // beside the peer's live link when two nodes connect to each other at once:
  // the peer answers on it, so it is a route of that peer too.
  void note_dialed_peer(const Link& link, const std::string& peer_id);
  std::string dialed_peer_of(LinkSocketId socket) const;
  bool is_live_link(LinkSocketId socket) const;

  // ---- What links hold, counted to their addresses ----
  // The best standing at the link's address of the ids at its other end
  // (the one it is filed under, dialed for or dialed beside). Once one is
  // in use the link leaves its address's count for good.
  Standing standing_of(Link& link);
  bool check_in_use(Link& link);
  // Takes a link out of what its address holds and of the inbound count.
  void uncount_locked(Link& link) REQUIRES(registry_mutex_);
  // A link found in use leaves its table's shares; an inbound one still
  // holds its place, charged apart.
  void hold_in_use_locked(Link& link) REQUIRES(registry_mutex_);
  // Makes room for one more inbound connection from `host`: the oldest of
  // that address past its share, then, at the inbound limit, the oldest of
  // the address holding the most; false when none could give way there.
  bool make_room_for_connection(std::string_view host);
  // Makes room for one more outbound link to an id not in use at `host`.
  void make_room_for_dial(std::string_view host);
  // Closes the link `shares` names next (of `host` when it is not empty),
  // passing over links found in use meanwhile; false when none is left.
  bool give_way_from(SourceShares& shares, std::string_view host, std::string_view bound);
  // Closes a link for a bound or a time-out; a stream that waits for its
  // thread is forgotten at once.
  void give_way(const LinkPtr& link);
  LinkLimits link_limits() const;
  // Raw streams: each holds a thread; those of addresses without a link of
  // a peer in use hold one of the strangers' places.
  void start_stream(const LinkPtr& link);
  bool may_take_stream_place_locked(const Link& link, const LinkLimits& limits) const
      REQUIRES(registry_mutex_);
  bool claim_stream_place_locked(Link& link, const LinkLimits& limits) REQUIRES(registry_mutex_);
  void release_stream_place_locked(Link& link) REQUIRES(registry_mutex_);
  // Serves `link`, then the oldest waiting streams its place goes to.
  void serve_streams(LinkPtr link);
  void serve_stream(const LinkPtr& link);
  bool host_has_link_in_use(std::string_view host) const;
  bool start_thread(std::function<void()> body, const LinkPtr& link);

  LinkPtr find_link(LinkSocketId socket) const;
  // The node id the link tables file a link under; empty when none.
  std::string filed_peer_of(LinkSocketId socket) const;
  void request_strong_crypto(std::string_view peer_id, const Packet& packet, bool weak);
  std::optional<LinkSocketId> link_of_peer(std::string_view peer_id) const;
  void log(std::string_view kind, std::string_view text) const;

  const std::filesystem::path node_dir_;
  const EventSink sink_;
  PeerDirectory& peers_;
  std::atomic<int> tcp_port_{0};
  std::atomic<bool> running_{true};
  std::atomic<bool> listening_{false};
  std::atomic<bool> destroying_{false};

  mutable platform::Mutex config_mutex_;
  std::string bind_address_ GUARDED_BY(config_mutex_) = platform::net::kAnyAddress;
  LinkCrypto crypto_ GUARDED_BY(config_mutex_);
  StreamHandoff stream_handoff_ GUARDED_BY(config_mutex_);
  std::filesystem::path spool_path_ GUARDED_BY(config_mutex_) = "Backup/network";
  PacketHandler handler_ GUARDED_BY(config_mutex_);
  LinkLimits limits_ GUARDED_BY(config_mutex_);

  // Bytes held by partly read frames over all links.
  std::atomic<std::size_t> partial_frame_bytes_{0};

  std::unique_ptr<platform::net::TcpListener> listener_;
  std::thread accept_thread_;

  // The registry of open links (the send locks live in the links), and
  // what the links of ids not in use hold, by address: inbound
  // connections, outbound links and streams served.
  mutable platform::Mutex registry_mutex_;
  std::map<LinkSocketId, LinkPtr> registry_ GUARDED_BY(registry_mutex_);
  std::size_t inbound_count_ GUARDED_BY(registry_mutex_) = 0;
  SourceShares inbound_shares_ GUARDED_BY(registry_mutex_);
  // Inbound links in use, by address: they give way only when every place
  // is one of them, and only to an address that holds fewer.
  SourceShares inbound_in_use_ GUARDED_BY(registry_mutex_);
  SourceShares dial_shares_ GUARDED_BY(registry_mutex_);
  std::size_t stranger_streams_ GUARDED_BY(registry_mutex_) = 0;
  std::map<std::string, std::size_t, std::less<>> stranger_streams_by_host_
      GUARDED_BY(registry_mutex_);
  // Streams that wait for a place.
  std::map<LinkSocketId, LinkPtr> waiting_streams_ GUARDED_BY(registry_mutex_);

  // Links with bytes waiting, those of peers in use first, then those of
  // ids that answered, and the readers that serve them. An idle reader lingers a moment before it
  // ends, so a burst reuses threads.
  std::unique_ptr<platform::net::PollSet> poll_;
  std::thread poll_thread_;
  platform::Mutex ready_mutex_;
  // By standing: strangers, answered ids, peers in use.
  std::array<std::deque<LinkPtr>, 3> ready_ GUARDED_BY(ready_mutex_);
  std::size_t ready_count_ GUARDED_BY(ready_mutex_) = 0;
  std::size_t readers_ GUARDED_BY(ready_mutex_) = 0;
  std::size_t idle_readers_ GUARDED_BY(ready_mutex_) = 0;
  std::size_t thread_waits_ GUARDED_BY(ready_mutex_) = 0;
  std::condition_variable ready_wake_;

  platform::Mutex filing_mutex_;

  // One connect under way to an endpoint, which later callers wait for.
  struct Dial;
  mutable platform::Mutex endpoint_mutex_;
  std::map<std::string, LinkSocketId, std::less<>> endpoints_ GUARDED_BY(endpoint_mutex_);
  std::map<std::string, std::shared_ptr<Dial>, std::less<>> dials_ GUARDED_BY(endpoint_mutex_);

  mutable platform::Mutex link_mutex_;
  std::map<std::string, LinkSocketId, std::less<>> link_map_ GUARDED_BY(link_mutex_);
  std::map<LinkSocketId, std::string> reverse_map_ GUARDED_BY(link_mutex_);
  std::map<LinkSocketId, std::string> dialed_peers_ GUARDED_BY(link_mutex_);

  mutable platform::Mutex outbound_mutex_;
  std::set<LinkSocketId> outbound_readers_ GUARDED_BY(outbound_mutex_);

  // Reader and connection threads; the mutex makes the start of one and
  // the stop's check of running_ one step.
  platform::Mutex threads_mutex_;
  platform::JoinedThreads threads_;
};

// "host:port", the endpoint key of the link tables.
std::string endpoint_key(std::string_view host, int port);

// The record of how mail comes in, written by every receive path (link,
// punched route, relay circuit) for each MAIL_SEND addressed to
// `local_id`: MAIL_ARRIVAL "id=<packet id> from=<from> path=<path>
// hops=<hops>". Each line names its packet, so the debug log keeps all of
// them but a true repeat.
void note_mail_arrival(const EventSink& sink, const Packet& packet, std::string_view path,
                       std::string_view local_id);

// Writes every byte before the thread's deadline. Zero bytes succeed.
[[nodiscard]] bool send_all_before_deadline(platform::net::TcpStream& stream,
                                            std::string_view bytes);

}  // namespace node
