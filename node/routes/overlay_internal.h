#pragma once
// Helpers of the overlay's tables, shared by its two source files only.

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace node::overlay_internal {

// Erases the entry with the smallest `time_of` until the map has room for one more.
template <class Map, class TimeOf>
void make_room(Map& map, std::size_t limit, TimeOf time_of) {
  while (!map.empty() && map.size() >= limit) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (time_of(it->second) < time_of(oldest->second)) oldest = it;
    }
    map.erase(oldest);
  }
}

// Erases the entries whose expires_at lies before `now`.
template <class Map>
void erase_expired(Map& map, std::int64_t now) {
  for (auto it = map.begin(); it != map.end();) {
    it = it->second.expires_at < now ? map.erase(it) : std::next(it);
  }
}

}  // namespace node::overlay_internal
