// The per-source shares of a bounded table.

#include "node/core/source_shares.h"

namespace node {

bool SourceShares::GivesWayFirst::operator()(const Rank& a, const Rank& b) const {
  if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
  if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
  return std::get<2>(a) < std::get<2>(b);
}

SourceShares::Rank SourceShares::rank_of(const std::string& source,
                                         const std::map<std::uint64_t, std::string>& held) const {
  return Rank{held.size(), held.begin()->first, source};
}

void SourceShares::add(std::string_view source, std::string_view entry) {
  (void)remove(entry);
  const std::uint64_t order = next_order_++;
  auto held = sources_.find(source);
  if (held == sources_.end()) {
    held = sources_.emplace(std::string(source), std::map<std::uint64_t, std::string>{}).first;
  } else {
    ranks_.erase(rank_of(held->first, held->second));
  }
  held->second.emplace(order, std::string(entry));
  ranks_.insert(rank_of(held->first, held->second));
  entries_.emplace(std::string(entry), Entry{held->first, order});
}

bool SourceShares::remove(std::string_view entry) {
  auto it = entries_.find(entry);
  if (it == entries_.end()) return false;
  auto held = sources_.find(it->second.source);
  ranks_.erase(rank_of(held->first, held->second));
  held->second.erase(it->second.order);
  if (held->second.empty()) {
    sources_.erase(held);
  } else {
    ranks_.insert(rank_of(held->first, held->second));
  }
  entries_.erase(it);
  return true;
}

bool SourceShares::contains(std::string_view entry) const {
  return entries_.find(entry) != entries_.end();
}

std::optional<std::string> SourceShares::next_to_give_way() const {
  if (ranks_.empty()) return std::nullopt;
  const auto held = sources_.find(std::get<2>(*ranks_.begin()));
  return held->second.begin()->second;
}

std::optional<std::string> SourceShares::oldest_of(std::string_view source) const {
  const auto held = sources_.find(source);
  if (held == sources_.end()) return std::nullopt;
  return held->second.begin()->second;
}

std::size_t SourceShares::held_by(std::string_view source) const {
  const auto held = sources_.find(source);
  return held == sources_.end() ? 0 : held->second.size();
}

std::string SourceShares::source_of(std::string_view entry) const {
  const auto it = entries_.find(entry);
  return it == entries_.end() ? std::string() : it->second.source;
}

void SourceShares::clear() {
  entries_.clear();
  sources_.clear();
  ranks_.clear();
}

}  // namespace node
