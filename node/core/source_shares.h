#pragma once
// Who holds the entries of a bounded table that strangers can fill: each
// entry is charged to the source that made it, and when the table is full
// the source holding the most gives way first, its oldest entry first (a
// tie goes to the source whose oldest entry is older). A flood from a few
// sources so uses up only their own share, and a source with one entry
// keeps it until every other source is down to one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace node {

// One thread at a time: the owner's lock guards it.
class SourceShares {
 public:
  // Charges `entry` (new, or moved to the newest place) to `source`.
  void add(std::string_view source, std::string_view entry);
  // False when the entry was not held.
  bool remove(std::string_view entry);
  bool contains(std::string_view entry) const;
  // The entry that gives way first; nullopt when none is held.
  std::optional<std::string> next_to_give_way() const;
  // The oldest entry `source` holds; nullopt when none.
  std::optional<std::string> oldest_of(std::string_view source) const;

  std::size_t size() const { return entries_.size(); }
  std::size_t held_by(std::string_view source) const;
  // The source an entry is charged to; empty when not held.
  std::string source_of(std::string_view entry) const;
  void clear();

 private:
  struct Entry {
    std::string source;
    std::uint64_t order = 0;
  };
  // Most held first, then the older oldest entry, then the name.
  using Rank = std::tuple<std::size_t, std::uint64_t, std::string>;
  struct GivesWayFirst {
    bool operator()(const Rank& a, const Rank& b) const;
  };
  Rank rank_of(const std::string& source, const std::map<std::uint64_t, std::string>& held) const;

  std::uint64_t next_order_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
  // Per source: its entries by age.
  std::map<std::string, std::map<std::uint64_t, std::string>, std::less<>> sources_;
  std::set<Rank, GivesWayFirst> ranks_;
};

}  // namespace node
