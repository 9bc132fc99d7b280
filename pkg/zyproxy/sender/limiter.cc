/*
 * Limits a device's datagram stream by sampling it interval by interval and replaying each sample
 * spread over the following interval. Step is the driver: it reads the clock once, closes an
 * interval that has run out, feeds the waiting datagrams to the sampler, then lets the smoother
 * emit what is due. The reservoir is the hand-over between the halves: the sampler fills one while
 * the smoother empties the one before. Both halves hold references into the limiter, so they are
 * built after it. Once EndDriven has run, the output is closed and Step does nothing more.
 */
#include "pkg/zyproxy/sender/limiter.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/common/raw/raw.h"

namespace zyproxy::sender {
namespace {

using proxy::flow::WhenToSend;
using std::chrono::nanoseconds;

constexpr nanoseconds kInvalidCheckPeriod = std::chrono::seconds(60);
// Datagrams the sampler takes from its queue at once.
constexpr size_t kSampleBatch = 256;

class SteadyClockImpl final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool Steady() const override { return true; }
};

// The first tick of a period-`period` ticker due after `now`, given one that was due at `due`.
Clock::time_point After(Clock::time_point due, nanoseconds period, Clock::time_point now) {
  if (now < due) return due;
  // Ticks stay on the grid of `due`, and missed ones are skipped, not replayed: with due 100 s,
  // period 15 s and now 131 s, 31 / 15 + 1 = 3 periods give 145 s. The period must not be zero.
  return due + period * ((now - due) / period + 1);
}

}  // namespace

Clock& SteadyClock() {
  static SteadyClockImpl clock;
  return clock;
}

// ---- Sampler ----

Sampler::Sampler(Logger log, IntervalQuotaManager& quotas, proxy::flow::MessageProcessor& counter,
                 RandomSource& random, const LimiterMeters& meters)
    : log_(std::move(log)),
      quotas_(quotas),
      counter_(counter),
      random_(random),
      meters_(meters),
      r_(std::make_unique<Reservoir>(quotas.MinQuota(), random)) {}

void Sampler::Inbound(const Msg& d, uint64_t w) {
  flows_in_ += w;
  if (meters_.device) meters_.device->InFlows->Mark(static_cast<int64_t>(w), d);
  if (meters_.flows) meters_.flows->IncFlowsIn(w);
}

void Sampler::OnDatagram(const Msg& d) {
  if (common::raw::IsRawPacket(d.data.view)) {
    // Raw frames bypass flow inspection and weigh nothing, so they raise neither the flow counts
    // nor the device's sampled meter.
    r_->AddMust(d, 0);
    return;
  }
  counter_.ProcessMessage(d.data, subs_);
  for (const auto& s : subs_) {
    switch (s.SendRule) {
      case WhenToSend::INVALID:
        ++invalid_;
        if (meters_.device) meters_.device->InvalidMessages->Mark(1, d);
        // The warning with its hex dump is logged once per sampler, so a stream of invalid input
        // does not flood the log; the counters still see each one.
        if (!invalid_logged_) {
          invalid_logged_ = true;
          log_.Warn().Msg(fmt::format("Received an invalid message from 'client_id': [{}]",
                                      proxy::flow::HexBytes(d.data.view)));
        }
        break;
      case WhenToSend::IGNORE:
        r_->SetFallback(d);
        if (meters_.device) meters_.device->IgnoredMessages->Mark(1, d);
        break;
      case WhenToSend::AS_PERMITTED:
        // The reservoir gets the sub-message's own data, while the meters are marked with the
        // datagram it came in.
        r_->Add(Msg(s.Data), s.FlowCount);
        Inbound(d, s.FlowCount);
        break;
      case WhenToSend::ALWAYS:
        r_->AddMust(Msg(s.Data), s.FlowCount);
        Inbound(d, s.FlowCount);
        break;
    }
  }
  subs_.clear();  // let go of the datagram's bytes
  if (meters_.device) meters_.device->Sampled->Mark(1, d);
}

std::unique_ptr<Reservoir> Sampler::EndInterval() {
  // The weights are unsigned, so a reservoir above its target must report 0 unused rather than
  // wrap: target 1000 and current 700 give 300, current 1200 gives 0.
  const uint64_t unused =
      r_->targetWeight() > r_->currentWeight() ? r_->targetWeight() - r_->currentWeight() : 0;
  const UpdatedQuotas q = quotas_.GetUpdatedQuotas(unused);
  if (meters_.prometheus) {
    meters_.prometheus->SetSamplingMinQuota(static_cast<double>(q.min));
    meters_.prometheus->SetSamplingActualQuota(static_cast<double>(q.actual));
    meters_.prometheus->SetSamplingUnusedQuota(static_cast<double>(q.carried));
    meters_.prometheus->SetSamplingMaxUnusedQuota(static_cast<double>(q.limit));
  }
  // The finished reservoir's capacities presize the new one; after the swap `next` holds the
  // finished one.
  auto next = std::make_unique<Reservoir>(q.actual, random_, r_->musts().capacity(),
                                          r_->winners().capacity());
  std::swap(next, r_);
  return next;
}

bool Sampler::OnlyInvalidSinceLastCheck() {
  // Progress is measured in flows, so messages with a flow count of zero do not prevent a true
  // result. The baselines move only on false, as the limiter ends on true.
  if (flows_in_ == last_valid_ && invalid_ > last_invalid_) {
    log_.Info().Msg("Sender receiving only invalid messages; retrying autodetect");
    if (meters_.device) meters_.device->FlowTypeFlaps->Mark(1);
    return true;
  }
  last_valid_ = flows_in_;
  last_invalid_ = invalid_;
  return false;
}

// ---- Smoother ----

Smoother::Smoother(nanoseconds interval, uint64_t min_quota, RandomSource& random,
                   TrackedChan<MsgOrDiscard>& out, const LimiterMeters& meters)
    : interval_(interval),
      out_(out),
      meters_(meters),
      p_reservoir_(std::make_unique<Reservoir>(min_quota, random)) {}

void Smoother::Outbound(const MsgOrDiscard& item) {
  if (const MsgWithFlags* m = item.msg()) {
    if (meters_.device) meters_.device->OutFlows->Mark(static_cast<int64_t>(m->weight), item);
    return;
  }
  const Discard& d = *item.discard();
  if (meters_.device) {
    meters_.device->DiscardPackets->Mark(static_cast<int64_t>(d.packets), item);
    meters_.device->OversizedPackets->Mark(static_cast<int64_t>(d.oversizedPackets), item);
    meters_.device->DiscardFlows->Mark(static_cast<int64_t>(d.discard), item);
    // The factor is total / kept in thousandths: 400 of 500 flows discarded gives 1000 * 500 / 100
    // = 5000. It stays 1000 when nothing was kept or counted, which avoids dividing by zero, and
    // the 128-bit product cannot overflow.
    uint64_t adjustment = 1000;
    if (d.discard < d.total) {
      adjustment = static_cast<uint64_t>(static_cast<unsigned __int128>(1000) * d.total /
                                         (d.total - d.discard));
    }
    meters_.device->SampleRateAdjustment->Update(static_cast<int64_t>(adjustment));
  }
  if (meters_.flows) meters_.flows->IncSampledDiscards(d.discard);
}

void Smoother::Emit(MsgOrDiscard item) {
  // The item's metrics are recorded whether or not the queue takes it.
  out_.add(item);
  Outbound(item);
}

void Smoother::Drain() {
  while (auto item = p_reservoir_->Next()) Emit(std::move(*item));
}

void Smoother::OnReservoir(std::unique_ptr<Reservoir> next, time_point now) {
  Drain();
  const size_t n = next->Size();
  p_reservoir_ = std::move(next);
  if (n > 0) {
    // Dividing by n + 1 keeps the last datagram clear of the interval's end: 15 s and n = 2 give
    // ticks at 5 s and 10 s. The floor of 1 ns protects the divisions by p_ in OnTick and After.
    p_ = std::max(nanoseconds(1), interval_ / static_cast<int64_t>(n + 1));
    w_ = now;
    ticking_ = true;
  } else {
    // No tick emits from an empty reservoir; whatever Next still yields leaves with the following
    // Drain.
    ticking_ = false;
  }
}

void Smoother::OnTick(time_point now) {
  if (!ticking_ || now < w_) return;
  // The due count runs from the start of pacing, not from the last tick, so a late tick catches
  // up: with a 5 s period, a tick at 11 s emits until current() reaches 2.
  const uint64_t due = static_cast<uint64_t>((now - w_) / p_);
  while (p_reservoir_->current() < due) {
    auto item = p_reservoir_->Next();
    if (!item) break;
    Emit(std::move(*item));
  }
}

std::optional<Smoother::time_point> Smoother::NextTick(time_point now) const {
  if (!ticking_ || p_reservoir_->current() >= p_reservoir_->Size()) return std::nullopt;
  return After(w_ + p_, p_, now);
}

std::chrono::nanoseconds PacingGap(nanoseconds period, nanoseconds linger) {
  // A linger above kLongestPacingGap raises the upper bound too, so the clamp's bounds stay in
  // order. With a linger of 20 ms, periods of 0.1 ms, 1 ms and 5 ms give gaps of 20 ms, 64 ms and
  // 100 ms.
  const nanoseconds longest = std::max<nanoseconds>(linger, kLongestPacingGap);
  // A period too long to multiply takes the longest gap.
  if (period >= longest / kPacingGather) return longest;
  return std::clamp<nanoseconds>(period * kPacingGather, linger, longest);
}

// ---- ReservoirLimiter ----

struct ReservoirLimiter::Driven {
  Driven(ReservoirLimiter& l, Clock::time_point start)
      : sampler(l.o_.log, l.quotas_, *l.o_.counter, l.random_, l.o_.meters),
        smoother(l.o_.interval, l.quotas_.MinQuota(), l.random_, *l.o_.out, l.o_.meters),
        next_interval(start + l.o_.interval),
        next_check(start + kInvalidCheckPeriod) {
    batch.reserve(kSampleBatch);
  }
  Sampler sampler;
  Smoother smoother;
  Clock::time_point next_interval;
  Clock::time_point next_check;
  std::vector<Msg> batch;
  bool ended = false;
};

std::unique_ptr<ReservoirLimiter> ReservoirLimiter::New(LimiterOptions options) {
  std::unique_ptr<ReservoirLimiter> l(new ReservoirLimiter(std::move(options)));
  l->o_.log.Info()
      .Dur("sampling_interval", l->o_.interval)
      .Msg(fmt::format("Limiting flow via reservoir sampling to {} fps", l->o_.rate));
  // Driven dereferences `out` and the counter and keeps references into the limiter, so it has to
  // wait until the constructor has filled in the defaults.
  l->driven_ = std::make_unique<Driven>(*l, l->clock_.Now());
  return l;
}

// The interval's end and the minute check come before the datagrams waiting, which thus count
// in the new interval.
std::optional<Clock::time_point> ReservoirLimiter::Step() {
  if (driven_->ended) return std::nullopt;
  Driven& d = *driven_;
  const Clock::time_point now = clock_.Now();
  if (now >= d.next_interval) {
    // However many intervals have passed since the last call, one reservoir is handed over and the
    // next end lies after `now`.
    d.next_interval = After(d.next_interval, o_.interval, now);
    d.smoother.OnReservoir(d.sampler.EndInterval(), now);
    paced_.fetch_add(1, std::memory_order_release);
  }
  if (now >= d.next_check) {
    d.next_check = After(d.next_check, kInvalidCheckPeriod, now);
    if (o_.autodetect && d.sampler.OnlyInvalidSinceLastCheck()) {
      // Ending here leaves datagrams still queued in `in` untaken, unlike the end on closing
      // below.
      EndDriven(now);
      return std::nullopt;
    }
  }
  const bool closed = o_.in->Closed();  // read first: what was queued before closing is taken
  while (o_.in->TryReceiveSome(d.batch, kSampleBatch)) {
    for (const Msg& m : d.batch) d.sampler.OnDatagram(m);
    sampled_.fetch_add(d.batch.size(), std::memory_order_release);
    d.batch.clear();
  }
  if (closed) {
    EndDriven(now);
    return std::nullopt;
  }
  d.smoother.OnTick(now);
  seen_.store(now.time_since_epoch().count(), std::memory_order_release);
  Clock::time_point next = std::min(d.next_interval, d.next_check);
  if (auto tick = d.smoother.NextTick(now)) {
    // Due datagrams go out together, not one wake-up each.
    if (clock_.Steady()) tick = std::max(*tick, now + PacingGap(d.smoother.period(), o_.linger));
    next = std::min(next, *tick);
  }
  return next;
}

void ReservoirLimiter::EndDriven(Clock::time_point now) {
  Driven& d = *driven_;
  // OnReservoir first flushes the previous reservoir, then Drain empties the unfinished one
  // without pacing; closing `out` must come last. Finish leaves the sampler without a reservoir,
  // so `ended` has to keep Step from using it again.
  d.smoother.OnReservoir(d.sampler.Finish(), now);
  d.smoother.Drain();
  o_.out->Close();
  d.ended = true;
  seen_.store(now.time_since_epoch().count(), std::memory_order_release);
}

ReservoirLimiter::ReservoirLimiter(LimiterOptions options)
    : o_(std::move(options)),
      clock_(o_.clock ? *o_.clock : SteadyClock()),
      random_(o_.random ? *o_.random : DefaultRandom()),
      quotas_(o_.interval, DefaultSamplingConfig, o_.rate) {
  // After divides by the interval, so it must not be zero.
  if (o_.interval <= nanoseconds::zero()) o_.interval = nanoseconds(1);
  if (!o_.counter) o_.counter = std::make_unique<proxy::flow::NullMessageProcessor>();
}

// Defined here because destroying driven_ needs the complete Driven type.
ReservoirLimiter::~ReservoirLimiter() = default;

}  // namespace zyproxy::sender
