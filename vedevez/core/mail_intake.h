#pragma once
// Inbound finance mail: the scan of mail/inbox, the processing of one mail
// (open, parse, check, drop duplicates, record, dispatch, mark), the state
// of each mail in mail_inbox_state, and the MAIL_RECEIPT report in
// mail/processed_reports that tells the node a mail is done. The front ends
// call the scan and then process each listed mail in list order.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

class VedevezEngine;

struct InboxMail {
  std::string mail_id;
  std::string from;
  std::string to;
  std::string text;  // the envelope text carried in the body
};

// The words of mail_inbox_state.status.
inline constexpr std::string_view kMailWaiting = "waiting";
inline constexpr std::string_view kMailProcessed = "processed";
inline constexpr std::string_view kMailFailed = "failed";
// process_inbound_mail's answer when nothing was (or could yet be) done.
inline constexpr std::string_view kMailIgnored = "ignored";

inline constexpr std::size_t kMaxMailIdLength = 300;
inline constexpr std::size_t kMaxReportMailIdLength = 240;
// Finished files remembered by the scan before it starts over.
inline constexpr std::size_t kMaxSeenMailFiles = 50000;

// The finance mail of `node_directory`/mail/inbox that still needs work,
// sorted by mail id (bytes). With an engine, finished mail is left out and
// remembered by file and write time for the rest of the process, and mail
// that gave no decision (its envelope did not open) is left out until its
// wait is over: 1 s after the first try, doubling to at most 10 minutes,
// ended early by a change of the file or a key stored by any program on
// the directory (the key table is looked at once a scan). Without an engine
// nothing is filtered. Files that cannot be read or are no finance mail
// are skipped. Throws std::filesystem::filesystem_error only when the
// folder walk itself fails. Serialised across the process.
std::vector<InboxMail> scan_mail_inbox(const std::filesystem::path& node_directory,
                                       VedevezEngine* engine);

// Handles one listed mail and answers "ignored", "processed", "waiting" or
// "failed". Failures after the container is parsed are the mail's outcome;
// database errors before that, or while recording the outcome, throw.
std::string process_inbound_mail(VedevezEngine& engine, const std::string& mail_id,
                                 const std::string& sender, const std::string& envelope_text);

// Upserts the mail's state (from_node_id and first_seen_at stay) and, for
// "processed", writes its report. Throws `SqliteError`.
void set_mail_state(VedevezEngine& engine, std::string_view mail_id, std::string_view container_id,
                    std::string_view sender, std::string_view status, std::string_view reason);
// True for failed mail, and for processed mail once the node has its report
// (written here when missing). Throws `SqliteError`.
bool is_mail_finished(VedevezEngine& engine, std::string_view mail_id);
// True when the node knows the mail is processed: its report exists or is
// written now, or the node has finished the mail. False for ids the report
// cannot name, senders that are no 32-hex node id, and mail not processed.
// Never throws; a failure is a "Mail processing report warning: " line on
// standard error.
bool write_mail_receipt(VedevezEngine& engine, std::string_view mail_id) noexcept;

// Mail of the engine's directory that gave no decision is tried at the
// next scan (a key that may open it was stored).
void retry_undecided_mail(const VedevezEngine& engine);

// Mail that failed with "invalid marketplace result fields" waits again.
void retry_failed_marketplace_mail(VedevezEngine& engine);

}  // namespace vedevez
