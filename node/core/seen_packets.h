#pragma once
// The dispatcher's seen-packet table: the packet ids handled, each kept as
// 16 bytes of its SHA-256 with the time it was first seen, at most
// kMaxSeenPackets and none older than kSeenPacketAge, the oldest going
// first. A digest in place of the id keeps an entry at a few dozen bytes
// however long the ids a flood makes up.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace node {

inline constexpr std::size_t kMaxSeenPackets = 100000;
inline constexpr std::chrono::seconds kSeenPacketAge{3600};

// One thread at a time: the owner's lock guards it.
class SeenPacketTable {
 public:
  using Clock = std::chrono::steady_clock;

  // True, and `id` recorded at `now`, when it was not in the table; then
  // entries past the count or the age are forgotten, the oldest first.
  bool note(std::string_view id, Clock::time_point now);
  bool contains(std::string_view id) const;
  std::size_t size() const { return digests_.size(); }
  bool empty() const { return digests_.empty(); }
  // The longest id noted since the last clear (a check of the id rule).
  std::size_t longest_id() const { return longest_id_; }
  void clear();

 private:
  using Digest = std::array<std::uint8_t, 16>;
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const {
      std::size_t value = 0;
      std::memcpy(&value, digest.data(), sizeof value);
      return value;
    }
  };
  static Digest digest_of(std::string_view id);

  std::unordered_set<Digest, DigestHash> digests_;
  std::deque<std::pair<Digest, Clock::time_point>> order_;
  std::size_t longest_id_ = 0;
};

}  // namespace node
