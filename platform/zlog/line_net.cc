#include "platform/zlog/line_net.h"

#include <algorithm>
#include <chrono>

namespace platform::zlog {
namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

LineNet::LineNet(NowFunc now) : now_(now ? std::move(now) : NowFunc(&SteadyMs)) {
  epoch_ = now_();
  next_sweep_.store(kSweepMs, std::memory_order_relaxed);
}

LineNet::Slot& LineNet::SlotFor(const SourceLocation& site) {
  // The file name is a literal of the code, so its address names the file; a site in a header
  // may take one slot for each unit that uses it.
  uint64_t key = Mix(Mix(reinterpret_cast<uintptr_t>(site.file_name())) ^ site.line());
  if (key == 0) key = 1;
  for (size_t i = 0; i < kProbes; ++i) {
    Slot& s = slots_[(key + i) & (kSlots - 1)];
    uint64_t have = s.key.load(std::memory_order_acquire);
    if (have == key) return s;
    if (have == 0) {
      if (s.key.compare_exchange_strong(have, key, std::memory_order_acq_rel)) {
        s.file.store(site.file_name(), std::memory_order_relaxed);
        s.line.store(site.line(), std::memory_order_relaxed);
        return s;
      }
      if (have == key) return s;
    }
  }
  return shared_;
}

LineNet::Verdict LineNet::Admit(const SourceLocation& site) {
  static_assert((kSlots & (kSlots - 1)) == 0, "kSlots is a power of two");
  constexpr BackOff kBackOff{kIntervalMs, kMaxIntervalMs};
  const int64_t t = Now();
  Verdict v;
  int64_t sweep = next_sweep_.load(std::memory_order_relaxed);
  v.sweep = t >= sweep &&
            next_sweep_.compare_exchange_strong(sweep, t + kSweepMs, std::memory_order_relaxed);
  Slot& s = SlotFor(site);
  // One caller takes the end of a quiet spell: the one whose exchange finds it.
  const int64_t last_try = s.last_try.exchange(t, std::memory_order_relaxed);
  const bool quiet = t - last_try >= kQuietMs;
  int64_t bucket = s.bucket.load(std::memory_order_relaxed);
  for (;;) {
    // The site starts afresh, unless a line went out since the spell ended: one of a caller
    // racing this one, judged by the site's old bucket, which then stays.
    const bool fresh = quiet && OutOf(bucket) <= last_try;
    if (!Passes(bucket, t, fresh)) {
      s.held.fetch_add(1, std::memory_order_relaxed);
      held_total_.fetch_add(1, std::memory_order_relaxed);
      return v;
    }
    const int64_t count = fresh ? 0 : CountOf(bucket);
    const int64_t interval = fresh ? kIntervalMs : IntervalOf(bucket);
    // Past the burst every line that goes out tells of a fault going on.
    const int64_t next =
        count < kBurst
            ? Bucket(t, interval, count + 1)
            : Bucket(t, kBackOff.Next(interval, /*going_on=*/true, /*quiet=*/false), count);
    if (s.bucket.compare_exchange_weak(bucket, next, std::memory_order_relaxed)) break;
  }
  v.pass = true;
  v.held = s.held.exchange(0, std::memory_order_acq_rel);
  return v;
}

std::vector<LineNet::Held> LineNet::TakeHeld(bool all) {
  const int64_t t = Now();
  std::vector<Held> out;
  auto take = [&](Slot& s, const char* file, uint32_t line) {
    if (s.held.load(std::memory_order_relaxed) == 0) return;
    // A site whose next line would go out at once has not written for a while; one still
    // writing reports its count on its own next line.
    const bool quiet = t - s.last_try.load(std::memory_order_relaxed) >= kQuietMs;
    if (!all && !Passes(s.bucket.load(std::memory_order_relaxed), t, quiet)) return;
    if (uint64_t n = s.held.exchange(0, std::memory_order_acq_rel); n > 0) {
      out.push_back(Held{file, line, n});
    }
  };
  for (Slot& s : slots_) {
    if (s.key.load(std::memory_order_acquire) == 0) continue;
    take(s, s.file.load(std::memory_order_relaxed), s.line.load(std::memory_order_relaxed));
  }
  take(shared_, nullptr, 0);
  return out;
}

size_t LineNet::SitesKept() const {
  size_t n = 0;
  for (const Slot& s : slots_) n += s.key.load(std::memory_order_relaxed) != 0;
  return n;
}

const std::shared_ptr<LineNet>& LineNet::Default() {
  // Never destroyed: lines may still be written while the process's statics go.
  static const auto* net = new std::shared_ptr<LineNet>(std::make_shared<LineNet>());
  return *net;
}

}  // namespace platform::zlog
