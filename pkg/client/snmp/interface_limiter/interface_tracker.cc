/*
 * Turns raw octet counters into traffic per interface and picks the busiest interfaces from a
 * metadata map. A poll is filled privately through begin, consume and end, and ending it swaps it
 * in under the lock as the new baseline. Filtering takes a shared pointer to the published poll
 * and ranks without the lock, so a poll published meanwhile does not disturb it.
 */
#include "pkg/client/snmp/interface_limiter/interface_tracker.h"

#include <algorithm>
#include <mutex>

namespace client::snmp::interface_limiter {

namespace {

// Borrows the id and record from the caller's maps, which must outlive it; sorting then moves
// pointers, not strings.
struct Ranked {
  const std::string* id;
  uint64_t traffic;
  const api::InterfaceData* record = nullptr;
};

// Ids are unique map keys, so no two entries tie. Comparing length first puts "9" before "10" at
// equal traffic.
bool RanksBefore(const Ranked& a, const Ranked& b) {
  if (a.traffic != b.traffic) return a.traffic > b.traffic;
  if (a.id->size() != b.id->size()) return a.id->size() < b.id->size();
  return *a.id < *b.id;
}

}  // namespace

std::vector<std::string> sortInterfaces(const Traffic& traffic) {
  std::vector<Ranked> ranked;
  ranked.reserve(traffic.size());
  for (const auto& [id, t] : traffic) ranked.push_back({&id, t});
  std::sort(ranked.begin(), ranked.end(), RanksBefore);
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(*r.id);
  return out;
}

// Both polls start empty rather than null, so filtering before the first published poll works and
// ranks everything with 0.
InterfaceTracker::InterfaceTracker(int64_t recordsToKeep, kit::v1::logger::Logger log)
    : recordsToKeep_(recordsToKeep),
      log_(std::move(log)),
      previousState_(std::make_shared<Poll>()),
      newState_(std::make_shared<Poll>()) {}

// Drops whatever an unfinished poll left behind; the published poll stays as it was.
void InterfaceTracker::BeginCounterPoll() { newState_ = std::make_shared<Poll>(); }

void InterfaceTracker::ConsumeCounterData(const std::string& interfaceID, uint64_t bytesSeen) {
  Traffic& values = newState_->counterValues;
  auto it = values.find(interfaceID);
  if (it == values.end()) {
    // The bounds apply only to new ids: an interface already in a full poll still gets its later
    // counters.
    if (values.size() >= kMaxPollInterfaces || interfaceID.size() > kMaxInterfaceIdBytes) return;
    // Halving before adding keeps the sum of two counters within 64 bits. The first counter
    // records no traffic yet.
    values.emplace(interfaceID, bytesSeen / 2);
    return;
  }
  it->second += bytesSeen / 2;
  const uint64_t now = it->second;
  // Stays 0 for an interface absent from the published poll, so its whole half-sum counts: 300 and
  // 301 give 150 + 150 = 300.
  uint64_t prev = 0;
  {
    std::shared_lock lock(mux_);
    auto p = previousState_->counterValues.find(interfaceID);
    if (p != previousState_->counterValues.end()) prev = p->second;
  }
  // A half-sum below the published one means the counters began again: all of it is new.
  newState_->bytesSincePrevious[interfaceID] = now >= prev ? now - prev : now;
}

void InterfaceTracker::EndCounterPoll() {
  std::shared_ptr<const Poll> published = std::move(newState_);
  newState_ = std::make_shared<Poll>();
  std::unique_lock lock(mux_);
  previousState_ = std::move(published);
}

InterfaceTracker::Filtered InterfaceTracker::FilterInterfaceData(
    const api::InterfaceMap& metadata) const {
  Filtered out;
  std::shared_ptr<const Poll> prev;
  {
    std::shared_lock lock(mux_);
    prev = previousState_;
  }
  const Traffic& traffic = prev->bytesSincePrevious;
  std::vector<Ranked> ranked;
  ranked.reserve(metadata.size());
  // Metadata ids are unique, so this equals the traffic map's size exactly when every id with
  // traffic has metadata.
  size_t known = 0;
  for (const auto& [id, record] : metadata) {
    auto t = traffic.find(id);
    if (t != traffic.end()) ++known;
    ranked.push_back({&id, t == traffic.end() ? 0 : t->second, &record});
  }
  // Ids with traffic but no metadata; looked for only when some traffic went unmatched.
  if (known < traffic.size()) {
    for (const auto& [id, t] : traffic) {
      if (metadata.find(id) == metadata.end()) out.unknown.push_back(id);
    }
  }
  // Zero or less keeps nothing; testing the sign before the cast stops a negative limit from
  // becoming a huge size.
  const size_t keep =
      recordsToKeep_ <= 0 ? 0 : std::min(ranked.size(), static_cast<size_t>(recordsToKeep_));
  // Only which interfaces make the cut matters, and the rank order is total: a partition gives
  // the same set as a full sort.
  if (keep < ranked.size()) {
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(keep), ranked.end(),
                     RanksBefore);
  }
  // With room for one, traffic 600 and 400 keeps the first and counts the second in both discard
  // totals.
  for (size_t k = 0; k < ranked.size(); ++k) {
    if (k < keep) {
      out.filtered.emplace(*ranked[k].id, *ranked[k].record);
    } else {
      ++out.discarded;
      if (ranked[k].traffic != 0) ++out.discardedWithTraffic;
    }
  }
  return out;
}

}  // namespace client::snmp::interface_limiter
