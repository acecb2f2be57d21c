#pragma once
// The mail maintenance thread: processed receipts every 30 s, the cleanup
// of old completed mail at start (and every hour on a bootstrap node), and
// the mail refresh requests in between; and the cleanup pass itself, which
// writes a plan per mail before it deletes anything, so a pass that stops
// half-way is finished by a later one with the same list of files.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "node/mail/mail_store.h"

namespace node {

class Node;
class MailSender;
class MailRefreshQueue;

// A completion record this old (seconds) is folded into completed.sqlite.
inline constexpr std::int64_t kCleanupAgeSeconds = 259200;
inline constexpr std::uint32_t kMaxCleanupCandidates = 100;
inline constexpr char kCleanupPlanType[] = "MAIL_CLEANUP_PLAN";

struct MailCleanupCounts {
  std::uint32_t containers = 0;  // mails folded into the index
  std::uint32_t files = 0;       // files deleted
  std::uint64_t bytes = 0;       // their sizes before deletion
};

// One cleanup pass at Unix second `now` over at most min(limit, 100)
// completion records, oldest first, under the store's lock. Deletes only
// regular files directly in the mail folders (attachments only directly in
// mail/files, resolved to canonical paths; links never). Throws
// std::filesystem::filesystem_error and the index's std::runtime_error;
// what was deleted stays deleted and the plans carry the rest.
MailCleanupCounts run_mail_cleanup_plan(MailStore& store, std::int64_t now, std::uint32_t limit);

// Deletes the id's completion record, processed mark, cleaned marker,
// cleanup plan and processed report; every result is ignored.
void remove_completion_files(MailStore& store, std::string_view mail_id);

// The two timed steps of the thread, on the steady clock. One thread.
class MailMaintenance {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Both steps are due at `start`; the cleanup repeats hourly only when
  // `cleanup_repeats` (the node was in bootstrap mode at the start).
  MailMaintenance(bool cleanup_repeats, TimePoint start);

  // Runs the steps due at `now`; a step that throws is logged as
  // MAIL_MAINTENANCE_ERROR and stays due.
  void run_due_steps(Node& node, MailSender& sender, TimePoint now);

 private:
  const bool cleanup_repeats_;
  TimePoint next_receipts_at_;
  TimePoint next_cleanup_at_;
};

// The thread body: returns once the node stops. Serves the refresh queue
// (and the console's "mail refresh", as a refresh of all peers).
void run_mail_maintenance(Node& node, MailSender& sender, MailRefreshQueue& queue);

}  // namespace node
