// flowlimit: reads datagrams as hexadecimal text, one a line, and prints the sub-messages flow
// inspection makes of each and what the reservoir limiter emits, and when, on a simulated clock
// that starts at 0 ms.
//
//   flowlimit [-type=auto|ipfix|netflow.v9|sflow|netflow.v5|zyflow|...] [-fps=N]
//             [-interval_ms=N] [-seed=N] < input
//
// Input lines: "<hex>" (a datagram at the current time), "@<ms> <hex>" (a datagram at that
// time), "@<ms>" (only moves the clock); blank lines and lines starting with '#' are skipped.
// Times must not go backwards. With -type=auto (the default) the first datagram's detected type
// chooses the processor. After the input the clock runs on until everything is emitted.
#include <cstdio>
#include <iostream>
#include <random>
#include <string>

#include "pkg/proxy/flow/bytes.h"
#include "pkg/proxy/flow/detect.h"
#include "pkg/proxy/flow/message.h"
#include "pkg/zyproxy/sender/limiter.h"

namespace {

namespace pf = proxy::flow;
namespace zs = zyproxy::sender;
using std::chrono::milliseconds;
using time_point = zs::Clock::time_point;

// One generator seeded from the options, so a run can be repeated with the same input and seed.
// Both 0 and `max` can be drawn.
class SeededRandom final : public zs::RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  uint64_t UniformInclusive(uint64_t max) override {
    return std::uniform_int_distribution<uint64_t>(0, max)(gen_);
  }

 private:
  std::mt19937_64 gen_;
};

// Drops any fraction of a millisecond, so events closer together than that can print the same
// time.
long long Ms(time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Pairs digits across blanks, so "4 1" and "41" both give the byte 0x41. Blank text succeeds with
// an empty `out`, which main takes as a line that only moves the clock.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    // A negative `high` means no first digit is waiting. With 4 waiting and 1 read, 4 << 4 | 1
    // gives 65.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit left without its partner makes the text invalid.
  return high < 0;
}

struct Options {
  std::string type = "auto";
  uint64_t fps = 100;
  long long interval_ms = 15000;
  uint64_t seed = 1;
};

// Accepts only arguments of the form -key=value, with any number of leading dashes, so "--fps=50"
// sets fps to 50. A repeated key keeps its last value.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("-", 0) != 0 || eq == std::string::npos) return false;
    std::string k = a.substr(a.find_first_not_of('-'), eq - a.find_first_not_of('-'));
    std::string v = a.substr(eq + 1);
    try {
      if (k == "type")
        o.type = v;
      else if (k == "fps")
        o.fps = std::stoull(v);
      else if (k == "interval_ms")
        o.interval_ms = std::stoll(v);
      else if (k == "seed")
        o.seed = std::stoull(v);
      else
        return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  // A zero interval would leave next_interval_ standing still and RunUntil looping for good.
  return o.interval_ms > 0;
}

// Drives the limiter on a clock that moves only through RunUntil. Sampler selections pass at each
// interval end to the smoother, whose ticks fill out_, and Print empties it. The processor and
// sampler do not exist until the first datagram, since its type may have to be detected.
class Simulation {
 public:
  Simulation(const Options& o, const kit::v1::logger::Logger& log)
      : o_(o),
        log_(log),
        interval_(milliseconds(o.interval_ms)),
        random_(o.seed),
        quotas_(interval_, zs::DefaultSamplingConfig, o.fps),
        out_(1 << 20, nullptr),
        smoother_(interval_, quotas_.MinQuota(), random_, out_, meters_),
        next_interval_(time_point{} + interval_) {}

  void Datagram(time_point t, std::vector<uint8_t> bytes) {
    // Events due at or before `t` come first, so with the default interval a datagram at 15000 ms
    // counts towards the interval starting there, not the one ending.
    RunUntil(t);
    // Has to read the bytes before they are moved into `d` below.
    if (!counter_) Choose(bytes);
    auto d = pf::SharedBytes::From(std::move(bytes));
    std::printf("%lld in len=%zu\n", Ms(now_), d.size());
    if (common::raw::IsRawPacket(d.view)) {
      std::printf("  raw frame: always sent\n");
    } else {
      pf::SubMessages subs;
      counter_->ProcessMessage(d, subs);
      for (const auto& s : subs) {
        std::printf("  sub flows=%llu rule=%s len=%zu data=%s\n",
                    static_cast<unsigned long long>(s.FlowCount),
                    std::string(pf::WhenToSendName(s.SendRule)).c_str(), s.Data.size(),
                    pf::HexBytes(s.Data.view).c_str());
      }
    }
    // Raw frames go to the sampler too; only the listing of sub-messages is skipped for them.
    sampler_->OnDatagram(zs::Msg(d));
  }

  // Runs until the selection of the interval in progress has been paced out.
  void Finish() {
    // Without a datagram there is no sampler and nothing to pace out.
    if (!sampler_) return;
    // The first interval end closes the current selection, and the interval after it paces that
    // out. With 15000 ms intervals and the clock at 20000, this runs to 45000.
    RunUntil(next_interval_ + interval_);
  }

  void MoveTo(time_point t) { RunUntil(t); }
  time_point now() const { return now_; }

 private:
  // Runs once, so the first datagram settles the type for the whole run. Failed detection is
  // printed and falls back to kUnknown, and the run goes on.
  void Choose(const std::vector<uint8_t>& first) {
    common::proxyclient::ProxyFlowType type(o_.type);
    if (o_.type == "auto") {
      auto t = pf::GetFlowType(log_, first, false);
      if (!t) {
        std::printf("detect: %s\n", t.error().What().c_str());
        type = pf::kUnknown;
      } else {
        type = *t;
      }
    }
    std::printf("type %s, %llu fps, interval %lld ms, quota %llu\n", type.String().c_str(),
                static_cast<unsigned long long>(o_.fps), o_.interval_ms,
                static_cast<unsigned long long>(quotas_.MinQuota()));
    counter_ = pf::NewMessageProcessor(type, log_, "^tool");
    // Built after counter_ because it is given the processor itself.
    sampler_ = std::make_unique<zs::Sampler>(log_, quotas_, *counter_, random_, meters_);
  }

  // Moves the clock to `t`, running interval ends and pacing ticks in time order.
  void RunUntil(time_point t) {
    for (;;) {
      // Asked again on every pass, since a tick or a new reservoir may change when the next one is
      // due.
      std::optional<time_point> tick = smoother_.NextTick(now_);
      time_point next = next_interval_;
      if (tick && *tick < next) next = *tick;
      if (next > t) break;
      now_ = next;
      // When a tick and an interval end coincide, the tick runs and is printed first, and only
      // then does the smoother get the new reservoir.
      if (tick && *tick == now_) smoother_.OnTick(now_);
      Print();
      if (now_ == next_interval_) {
        // Advances even before there is a sampler, so interval ends stay at multiples of the
        // interval from 0 ms however late the first datagram comes.
        next_interval_ += interval_;
        if (sampler_) {
          auto r = sampler_->EndInterval();
          std::printf(
              "%lld interval end: musts=%zu winners=%zu held_flows=%llu discarded_flows=%llu "
              "next_quota=%llu\n",
              Ms(now_), r->musts().size(), r->winners().size(),
              static_cast<unsigned long long>(r->currentWeight()),
              static_cast<unsigned long long>(r->discardFlows()),
              static_cast<unsigned long long>(sampler_->current().targetWeight()));
          // Hands the reservoir over, so its counts have to be printed before this.
          smoother_.OnReservoir(std::move(r), now_);
          Print();
        }
      }
    }
    // The last event may lie before `t`, so the clock is set to it explicitly. Callers must not
    // pass a time earlier than now_.
    now_ = t;
  }

  // Empties the channel without waiting. Lines are stamped with now_, so this must run before the
  // clock moves on.
  void Print() {
    while (auto item = out_.c.TryReceive()) {
      if (const zs::Discard* d = item->discard()) {
        std::printf("%lld out control discarded=%llu total=%llu bytes=%s\n", Ms(now_),
                    static_cast<unsigned long long>(d->discard),
                    static_cast<unsigned long long>(d->total), pf::HexBytes(d->Encode()).c_str());
        continue;
      }
      const uint64_t weight = item->msg()->weight;
      item->ToUdp([&](std::span<const uint8_t> bytes) {
        std::printf("%lld out datagram weight=%llu len=%zu\n", Ms(now_),
                    static_cast<unsigned long long>(weight), bytes.size());
      });
    }
  }

  // References to main's objects, which are declared before the simulation and so outlive it.
  const Options& o_;
  const kit::v1::logger::Logger& log_;
  std::chrono::nanoseconds interval_;
  // Shared by the smoother and the sampler, so their draws come from one sequence, and an extra
  // draw in either changes what the other gets. Members are initialized in declaration order:
  // interval_, random_, quotas_, meters_ and out_ must stay above smoother_, which is constructed
  // from them.
  SeededRandom random_;
  zs::IntervalQuotaManager quotas_;
  zs::LimiterMeters meters_;
  zs::TrackedChan<zs::MsgOrDiscard> out_;
  zs::Smoother smoother_;
  std::unique_ptr<pf::MessageProcessor> counter_;
  std::unique_ptr<zs::Sampler> sampler_;
  time_point now_{};
  time_point next_interval_;
};

}  // namespace

// Returns 2 for bad arguments and 1 at the first bad input line, by which time the output of
// earlier lines has been printed.
int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: flowlimit [-type=auto|<flow type>] [-fps=N] [-interval_ms=N] [-seed=N] "
                 "< hex datagrams\n");
    return 2;
  }
  const kit::v1::logger::Logger log;  // inspection's own log lines are not shown
  Simulation sim(o, log);
  std::string line;
  int line_no = 0;
  std::vector<uint8_t> bytes;
  while (std::getline(std::cin, line)) {
    ++line_no;
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    time_point at = sim.now();
    if (line[0] == '@') {
      size_t end = line.find_first_of(" \t", 1);
      try {
        // For "@250 0a0b" `end` is 4, so three characters are taken, "250". With no blank after
        // the time, the rest of the line is the number.
        at = time_point{} +
             milliseconds(std::stoll(line.substr(1, end == std::string::npos ? end : end - 1)));
      } catch (const std::exception&) {
        std::fprintf(stderr, "line %d: bad time\n", line_no);
        return 1;
      }
      // An equal time is allowed, so several datagrams can share one instant.
      if (at < sim.now()) {
        std::fprintf(stderr, "line %d: time goes backwards\n", line_no);
        return 1;
      }
      line = end == std::string::npos ? "" : line.substr(end);
    }
    if (!ParseHex(line, bytes)) {
      std::fprintf(stderr, "line %d: not hexadecimal\n", line_no);
      return 1;
    }
    if (bytes.empty()) {
      sim.MoveTo(at);
      continue;
    }
    // ParseHex clears the vector before filling it, so it can be reused after the move.
    sim.Datagram(at, std::move(bytes));
  }
  sim.Finish();
  return 0;
}
