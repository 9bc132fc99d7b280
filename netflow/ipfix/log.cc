/*
 * Writes the package's lines through one process-wide state. WriteAlways counts an occurrence,
 * marks its meter and then either writes at once, when the writer is enabled, or lets the time of
 * the last written line of that kind decide between writing and holding back. The counters are
 * atomic and read without the lock, while the mutex guards the rate-limit fields and the meters,
 * which SetAlwaysLineMeters may swap meanwhile.
 */
#include "netflow/ipfix/log.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <optional>

namespace netflow::ipfix {
namespace {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct LineState {
  std::atomic<uint64_t> count{0};
  std::optional<std::chrono::steady_clock::time_point> last_written;
  uint64_t held_back = 0;  // since the last written line of this kind
};

struct LogState {
  debug::LineWriter* writer = nullptr;  // null: the standard-error writer
  SteadyClock clock;                    // empty: steady_clock::now
  // Over the rate-limit fields of `lines` and the meters: a client puts its meters in while
  // decode tasks of another may still write lines. A written line takes it once anyway.
  std::mutex mutex;
  // Indexed by the numeric value of AlwaysLine, as `meters` is, so both sizes must grow with the
  // enum.
  std::array<LineState, 4> lines;
  std::atomic<uint64_t> suppressed{0};
  std::array<std::shared_ptr<kit::legacy::metrics::Meter>, 4> meters;
  std::shared_ptr<kit::legacy::metrics::Meter> held_back_meter;
};

void Mark(const std::shared_ptr<kit::legacy::metrics::Meter>& meter) {
  if (meter) meter->Mark(1);
}

LogState& State() {
  static LogState state;
  return state;
}

debug::LineWriter& StandardError() {
  static debug::LineWriter writer("ipfix: ");
  return writer;
}

}  // namespace

debug::LineWriter& Log() {
  auto* w = State().writer;
  return w != nullptr ? *w : StandardError();
}

AlwaysLineCounts GetAlwaysLineCounts() {
  auto& s = State();
  auto get = [&](AlwaysLine l) {
    return s.lines[static_cast<size_t>(l)].count.load(std::memory_order_relaxed);
  };
  return {get(AlwaysLine::kEntry), get(AlwaysLine::kFound), get(AlwaysLine::kFailed),
          get(AlwaysLine::kReplaced), s.suppressed.load(std::memory_order_relaxed)};
}

void WriteAlways(AlwaysLine which, const std::function<std::string()>& make) {
  auto& s = State();
  auto& line = s.lines[static_cast<size_t>(which)];
  line.count.fetch_add(1, std::memory_order_relaxed);
  debug::LineWriter& writer = Log();
  if (writer.Enabled()) {
    {
      std::lock_guard lock(s.mutex);
      Mark(s.meters[static_cast<size_t>(which)]);
    }
    writer.Always(make());
    return;
  }
  uint64_t held_back = 0;
  {
    // The clock is read before the lock, so a thread can arrive with a time older than
    // last_written. The difference is then negative, counts as under the interval and holds the
    // line back.
    auto now = s.clock ? s.clock() : std::chrono::steady_clock::now();
    std::lock_guard lock(s.mutex);
    Mark(s.meters[static_cast<size_t>(which)]);
    // With a line written at 0 s, those at 10 s and 59 s are held back and the one at 60 s is
    // written, ending in "(2 similar lines held back)".
    if (line.last_written && now - *line.last_written < kAlwaysLineInterval) {
      ++line.held_back;
      s.suppressed.fetch_add(1, std::memory_order_relaxed);
      Mark(s.held_back_meter);
      return;
    }
    line.last_written = now;
    held_back = line.held_back;
    line.held_back = 0;
  }
  // Built and written after the lock is released, so other threads don't wait for the formatting
  // or the output.
  std::string text = make();
  if (held_back > 0) text += fmt::format(" ({} similar lines held back)", held_back);
  writer.Always(text);
}

void SetAlwaysLineMeters(AlwaysLineMeters meters) {
  auto& s = State();
  // The order must match AlwaysLine, since WriteAlways picks a meter by the enum's value.
  std::array<std::shared_ptr<kit::legacy::metrics::Meter>, 4> kinds = {
      std::move(meters.entries), std::move(meters.found), std::move(meters.failed),
      std::move(meters.replaced)};
  std::shared_ptr<kit::legacy::metrics::Meter> held_back = std::move(meters.held_back);
  {
    std::lock_guard lock(s.mutex);
    s.meters.swap(kinds);
    s.held_back_meter.swap(held_back);
  }
  // The meters put out are let go here, outside the lock.
}

void SetLogForTesting(debug::LineWriter* writer, SteadyClock clock) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.writer = writer;
  s.clock = std::move(clock);
  for (auto& l : s.lines) {
    l.count = 0;
    l.last_written.reset();
    l.held_back = 0;
  }
  s.suppressed = 0;
}

}  // namespace netflow::ipfix
