#pragma once
// The calling thread's send deadline and send-skipped flag. A caller bounds
// the whole of a send, connecting included, by opening a ScopedDeadline;
// the link send calls (TransportLinks, tcp_links.h) honour it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace node {

// Saves the thread's deadline and sets it to the earlier of that deadline
// and now + `milliseconds`; the destructor restores the saved value. Scopes
// nest and an inner scope can only shorten. One thread (the one it lives on).
class ScopedDeadline {
 public:
  explicit ScopedDeadline(std::int64_t milliseconds);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  std::chrono::steady_clock::time_point saved_;
};

// The thread's deadline; time_point::max() when none is set.
std::chrono::steady_clock::time_point thread_send_deadline();
bool has_thread_deadline();

// True when the thread's deadline is not later than now.
bool has_deadline_passed();

// `milliseconds` unchanged without a deadline; 0 when it has passed;
// otherwise the smaller of `milliseconds` and the whole milliseconds left,
// but at least 1.
std::int64_t deadline_clamped_timeout(std::int64_t milliseconds);
// The same against an explicit remaining time, for tests and the clamps.
std::int64_t clamp_timeout_to_remaining(std::int64_t milliseconds,
                                        std::chrono::nanoseconds remaining);

// Set when the last send_packet_on_channel of this thread did not attempt
// a write (deadline passed, link busy, frame too large).
bool was_send_skipped();
void set_send_skipped(bool skipped);

// Packets that go out once (greetings, answers, circuit data a relay passes
// on, an attempt of a stored transaction) meet a link whose writer is busy
// with another frame only as a delay: `send` is tried again after 10, 20,
// 40 ms and so on, `retries` times (through `sleep`, empty: a plain
// sleep), while it reports a skipped write and the thread's deadline
// lasts. True once it sent.
inline constexpr int kBusyWriterRetries = 3;
// Greetings run on threads of their own and may wait longer (630 ms in all):
// a writer that a busy machine stopped in the middle of a frame holds the
// link that long.
inline constexpr int kGreetingBusyWriterRetries = 6;
bool send_waiting_out_a_busy_writer(const std::function<bool()>& send,
                                    const std::function<void(std::chrono::milliseconds)>& sleep,
                                    int retries = kBusyWriterRetries);

// Frame limits of one packet text.
inline constexpr std::size_t kMaxFrameBytes = 67108864;        // 64 MiB
inline constexpr std::size_t kMaxStoreFrameBytes = 134217728;  // 128 MiB, category STORE
inline constexpr std::size_t kMaxReadFrameBytes = 134217728;   // what a reader accepts
inline constexpr std::int64_t kSendScopeMillis = 5000;
inline constexpr std::int64_t kStoreSendScopeMillis = 60000;

}  // namespace node
