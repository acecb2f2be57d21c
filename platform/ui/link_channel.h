#pragma once
// The hand-over between two starts of one window program: the running one
// listens on a local socket, a second start sends it one record and waits
// for its answer. Stands in for the copy-data message sent to another
// program's window. Linux: the socket lies in a folder of mode 0700 of the
// user's runtime folder ($XDG_RUNTIME_DIR, else /tmp), and the listener
// takes records only from processes of its own user (SO_PEERCRED).
//
// Record on the socket: tag (4 bytes, little endian), byte count (4 bytes,
// little endian), the bytes; the answer is one byte, 1 taken, 0 refused.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace platform::ui {

// Records larger than this are refused unread.
inline constexpr std::size_t kMaxLinkRecordBytes = 65536;
// "KIV1": with no bytes, a request that the listening window come to the
// front.
inline constexpr std::uint32_t kComeForwardTag = 0x4B495631;

// Answers one record: true when it was taken. Called on the event loop's
// thread.
using LinkHandler = std::function<bool(std::uint32_t tag, std::string_view data)>;

// A listener; it stops listening when destroyed.
class LinkChannel {
 public:
  virtual ~LinkChannel() = default;
};

// The socket of `name` (created folders aside, nothing is made here).
std::string link_channel_path(std::string_view name);
// The channel name of `program` working in the folder `directory`: the
// program's name, "-" and 16 hexadecimal digits of the SHA-256 of the
// folder's canonical path (the path as given when it cannot be resolved),
// so that every spelling of one folder gives one name.
std::string directory_channel_name(std::string_view program,
                                   const std::filesystem::path& directory);

enum class HandOver { taken, refused, no_listener };

// Sends one record to the listener of `name` and waits up to `timeout` for
// its answer; refused also when it does not answer in time.
HandOver send_link_record(std::string_view name, std::uint32_t tag, std::string_view data,
                          std::chrono::milliseconds timeout);

}  // namespace platform::ui
