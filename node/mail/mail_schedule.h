#pragma once
// The schedules that put mail on the road again from the mail folders:
// outbox retries under "mail-retry-<id>", held mail of a custodian offered
// to its receiver under "mail-relay-<id>", and the refresh requests that
// programs queue for one peer or for all of them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "node/mail/mail_record.h"
#include "platform/sync/mutex.h"

namespace node {

class Node;
class MailSender;

// Held mail scheduled in one pass of schedule_relay_mail, at most.
inline constexpr int kRelayMailsPerPass = 8;
// Outbox retries of one refresh: for one peer, and for all peers.
inline constexpr std::uint32_t kRefreshRetriesForPeer = 8;
inline constexpr std::uint32_t kRefreshRetriesForAll = 32;
inline constexpr std::size_t kMaxQueuedRefreshes = 64;
inline constexpr char kRelayRefreshNote[] = "mail-refresh";

// Queues one outbox mail again as a MAIL_SEND under "mail-retry-<id>"
// when it is not completed and its last attempt is 30 s old (or never, or
// in the future); the outbox copy counts the attempt. True when queued
// (MAIL_RETRY_SCHEDULED). Throws std::filesystem::filesystem_error when a
// mail or transaction folder cannot be made.
[[nodiscard]] bool schedule_mail_retry(Node& node, MailSender& sender, const MailMessage& mail);
// Outbox mails to `target` (every mail when empty), oldest attempt first,
// while the node runs and fewer than `limit` were queued. Returns the count.
std::uint32_t schedule_outbox_retries(Node& node, MailSender& sender, std::string_view target,
                                      std::uint32_t limit);

// One pass over the mail held in the relay folder for `target` (all when
// empty): at most 8 due mails go out again, as MAIL_SEND, or as
// MAIL_STATUS_QUERY once the receiver acknowledged them. Unforced passes
// skip mail with a queued send and space tries by mail_retry_delay;
// forced ones use 30 s. Any thread.
void schedule_relay_mail(Node& node, MailSender& sender, std::string_view target, bool forced);

// The refresh targets waiting for the maintenance thread, with the time
// each target was last queued. Members guarded by `mutex_`; any thread.
class MailRefreshQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Queues `target` unless the queue is full, the target is queued, or
  // it was queued less than 60 s before `now`; wakes the waiter. True when
  // queued.
  bool push(std::string_view target, TimePoint now);
  // The front target, when there is one.
  std::optional<std::string> pop();
  // Waits until a target is queued, `stop_waiting` says so (checked every
  // 100 ms) or `timeout` passed. True when the queue is not empty.
  bool wait_for_target(std::chrono::milliseconds timeout,
                       const std::function<bool()>& stop_waiting);
  void clear();

 private:
  platform::Mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::string> queue_ GUARDED_BY(mutex_);
  std::map<std::string, TimePoint, std::less<>> times_ GUARDED_BY(mutex_);
};

// While the node runs, queues a refresh of `target` (empty: all peers)
// and logs MAIL_REFRESH_SCHEDULED; nothing when the queue refuses it.
void schedule_mail_refresh(Node& node, MailRefreshQueue& queue, std::string_view target);

struct MailRefreshResult {
  std::int32_t outbox_started = 0;
  std::int32_t custodians_contacted = 0;
};
// Retries the outbox mail for `target` (8 mails, or 32 for all peers) and
// asks every custodian candidate (bootstrap.dat, then peers seen in the
// last 600 s) by a BOOTSTRAP_REQUEST to hand over what it holds for this
// node; logs MAIL_FORCE_REFRESH. Blocks up to 2 s per candidate. Throws
// what the stores throw.
MailRefreshResult force_mail_refresh(Node& node, MailSender& sender, std::string_view target);

}  // namespace node
