#include "node/core/seen_packets.h"

#include <algorithm>

#include "platform/crypto/crypto.h"

namespace node {

SeenPacketTable::Digest SeenPacketTable::digest_of(std::string_view id) {
  const platform::crypto::Bytes hash = platform::crypto::sha256(platform::crypto::as_bytes(id));
  Digest digest{};
  std::copy_n(hash.begin(), digest.size(), digest.begin());
  return digest;
}

bool SeenPacketTable::note(std::string_view id, Clock::time_point now) {
  const Digest digest = digest_of(id);
  if (!digests_.insert(digest).second) return false;
  order_.emplace_back(digest, now);
  longest_id_ = std::max(longest_id_, id.size());
  // Entries come in time order, so the oldest are at the front.
  while (!order_.empty()) {
    const auto& [oldest, when] = order_.front();
    const bool too_many = digests_.size() > kMaxSeenPackets;
    const bool too_old = when <= now && now - when > kSeenPacketAge;
    if (!too_many && !too_old) break;
    digests_.erase(oldest);
    order_.pop_front();
  }
  return true;
}

bool SeenPacketTable::contains(std::string_view id) const {
  return digests_.count(digest_of(id)) > 0;
}

void SeenPacketTable::clear() {
  digests_.clear();
  order_.clear();
  longest_id_ = 0;
}

}  // namespace node
