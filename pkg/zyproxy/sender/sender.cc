/*
 * Takes one device's datagrams off a queue, finds out what kind of flow they carry, and passes
 * them through a limiter to a client started for that device. A datagram goes from forwardIn to
 * limiterIn, through the sampling limiter or a plain copying thread to limiterOut, and from there
 * over a connected UDP socket. Forward drives this path on its caller's thread; SendUDP, Close and
 * the status readers reach it through queues, atomics and locks. Detection comes first, then the
 * limiter, then one client after another, and last a shutdown that counts what was left unsent.
 */
#include "pkg/zyproxy/sender/sender.h"

#include <errno.h>
#include <fmt/format.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <thread>

#include "pkg/common/metrics/names.h"
#include "pkg/common/raw/raw.h"
#include "pkg/common/tx/http/http.h"
#include "pkg/proxy/flow/detect.h"
#include "pkg/proxy/flow/message.h"
#include "pkg/zyproxy/sender/limiter.h"

namespace zyproxy::sender {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr int kDetectionDatagrams = 10;
constexpr std::chrono::hours kDetectionTimeout{24};
constexpr std::chrono::seconds kTick{1};
constexpr std::chrono::seconds kShutdownWatchdog{10};
constexpr size_t kBatch = 64;
// The pause after a wake-up before the queues are looked at.
constexpr std::chrono::microseconds kLinger{20000};
// How long a send that failed waits for the client's exit to be noticed: a client that has ended
// refuses datagrams as soon as its socket is gone, a moment before its process is reaped.
constexpr std::chrono::seconds kExitNoticeWait{1};

inline constexpr platform::ErrorKind kContextCanceled{"context canceled"};
inline constexpr platform::ErrorKind kDeadlineExceeded{"context deadline exceeded"};

// Shown as the destination until connect_client has a client that answers, so it stays up after
// detection too while clients are started and waited for.
const std::string kPending = "pending flow detection";

// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(const std::string& host, uint32_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

common::dto::JSONTime LocalTime(system_clock::time_point t) {
  const time_t secs = system_clock::to_time_t(t);
  struct tm local {};
  std::chrono::seconds offset{0};
  if (localtime_r(&secs, &local) != nullptr) offset = std::chrono::seconds(local.tm_gmtoff);
  return common::dto::JSONTime{.time = std::chrono::time_point_cast<nanoseconds>(t),
                               .offset = offset};
}

class RealPauserImpl final : public Pauser {
 public:
  time_point Now() override { return steady_clock::now(); }
  // True when the whole of d has passed, false when stop was requested. The predicate is
  // constantly false, so a spurious wake-up goes back to waiting and the stop check alone tells
  // the two endings apart.
  bool Sleep(nanoseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

// Sleeps on a task of its own until released, then warns when not released within `after`.
class Watchdog {
 public:
  // The logger is captured by value, so the task does not depend on the caller's reference.
  // Destroying the object requests the stop and joins the thread, which wakes the wait early and
  // keeps the warning from being written.
  Watchdog(const Logger& log, nanoseconds after)
      : task_([log, after](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, stop, after, [] { return false; }) && !stop.stop_requested()) {
            log.Warn().Msg("Sender has not shut down after 10s");
          }
        }) {}

 private:
  std::jthread task_;
};

}  // namespace

// The time in which arrivals at this rate would fill a quarter of the queue, held between kLinger
// and kLongestPacingGap. With a capacity of 1000 and 5000 datagrams a second it is 250 / 5000 = 50
// ms, unless kLongestPacingGap is shorter.
nanoseconds SleepTowardTick(double arrivals_per_second, size_t queue_capacity) {
  // Written as a negation so that a NaN rate is caught along with zero and negative ones, before
  // it is divided by.
  if (!(arrivals_per_second > 0)) return kLinger;
  const double room = static_cast<double>(queue_capacity) / 4 / arrivals_per_second;
  if (room >= std::chrono::duration<double>(kLongestPacingGap).count()) return kLongestPacingGap;
  return std::max<nanoseconds>(
      kLinger, std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(room)));
}

// The table reads the same clock the restart pauses are slept on, so that both move together. The
// pauser is held as a plain pointer and has to outlive the table.
std::shared_ptr<RestartBackoff> NewRestartBackoff(const ConnectOptions& options) {
  RestartBackoff::NowFunc now;
  if (Pauser* pauser = options.pauser) now = [pauser] { return pauser->Now(); };
  return std::make_shared<RestartBackoff>(options.restart, std::move(now));
}

std::shared_ptr<platform::zlog::KeyedLines> NewQueueDropLines(
    Logger log, platform::zlog::KeyedLines::Now now,
    platform::zlog::KeyedLines::Clock::duration tick) {
  platform::zlog::KeyedLines::Options o;
  o.level = platform::zlog::Level::kError;
  o.message = "Sender queue full: datagrams of the device dropped";
  o.summary = "Sender queues full: datagrams of the devices named dropped";
  o.count_field = "dropped";
  o.total_field = "total";
  o.keys_field = "devices";
  o.key_interval = platform::zlog::Throttle::kDefaultInterval;
  o.tick = tick;
  o.now = std::move(now);
  return std::make_shared<platform::zlog::KeyedLines>(std::move(log), std::move(o));
}

std::shared_ptr<platform::zlog::KeyedLines> NewRestartLines(
    Logger log, platform::zlog::KeyedLines::Now now,
    platform::zlog::KeyedLines::Clock::duration tick) {
  platform::zlog::KeyedLines::Options o;
  o.level = platform::zlog::Level::kWarn;
  o.message = "Client restarts of the device since its last line";
  o.summary = "Clients of the devices named restarted";
  o.count_field = "restarts";
  o.total_field = "restarts_total";
  // The order matters: restart_line in Forward passes its values as the pause first and the time
  // served second.
  o.value_fields = {"pause_ms", "served_ms"};
  o.keys_field = "devices";
  o.tick = tick;
  o.now = std::move(now);
  return std::make_shared<platform::zlog::KeyedLines>(std::move(log), std::move(o));
}

Pauser& RealPauser() {
  static RealPauserImpl p;
  return p;
}

// ---- Status ----

Device Device::FromIDAble(const common::util::IDable& d) {
  Device out;
  out.CompanyId = d.CompanyID();
  out.DeviceId = d.DeviceID();
  out.Name = d.DeviceName();
  return out;
}

std::string statusToString(const Status& s) {
  std::string sources;
  for (size_t i = 0; i < s.Sources.size(); ++i) {
    if (i > 0) sources += ", ";
    sources += s.Sources[i];
  }
  return fmt::format(
      "* {} -> {} (In1: {:f}, Out1: {:f}, In15: {:f}, Out15: {:f}). Last seen {} ({} ago). "
      "Sources: {}. Channel highwater: {}, {}, {}. Flow: {}",
      common::util::GetClientIDExternal(s.device), s.Destination, s.rates.In1, s.rates.Out1,
      s.rates.In15, s.rates.Out15, s.LastSeenTime.String(), s.LastSeenDuration.String(), sources,
      s.ForwarderHighwater, s.LimiterInHighwater, s.LimiterOutHighwater, s.FlowType);
}

// ---- UDP writer ----

platform::Result<int> DialUDP(std::stop_token /*stop*/, const std::string& address) {
  // The last colon splits off the port, so the colons of a bracketed IPv6 host stay in the host:
  // "[::1]:2055" gives "[::1]" and "2055", and the brackets come off below, before the lookup.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return platform::Fail(fmt::format("dial udp {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return platform::Fail(fmt::format("dial udp {}: {}", address, gai_strerror(rc)));
  int err = 0;
  int fd = -1;
  // Tries the resolved addresses in order and keeps the first socket that connects. Connecting a
  // UDP socket only sets its peer and sends nothing, so success here does not show that anyone
  // listens; checkAvailability asks that over HTTP.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    // Saved before close, which may set errno itself.
    err = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return platform::Fail(fmt::format("dial udp {}: {}", address, strerror(err)));
  return fd;
}

udpSend::udpSend(Logger log, dialContext dial) : l_(std::move(log)), dialFcn_(std::move(dial)) {}

udpSend::~udpSend() {
  if (sink_ >= 0) close(sink_);
}

// Dials before taking the lock, so that a slow name lookup does not hold up sends and a failed
// dial leaves the present socket in use. The exclusive lock then waits for running sends, whose
// descriptor number could otherwise be closed and reused under them.
platform::Status udpSend::connect(std::stop_token stop, const std::string& address) {
  auto fd = dialFcn_(stop, address);
  if (!fd) return platform::Fail(fd.error());
  std::unique_lock lock(mu_);
  if (sink_ >= 0 && close(sink_) != 0) {
    l_.Error().Str("error", strerror(errno)).Msg("Error closing existing udpConn");
  }
  sink_ = *fd;
  l_.Info().Str("remote_addr", address).Msg("Made new udpConn for device");
  return platform::Ok();
}

// Holds the lock shared, so sends may run side by side but not while the socket is changed or
// closed. After a failed piece the rest of a long frame is skipped; the pieces before it are
// already out.
platform::Status udpSend::send(const MsgOrDiscard& item) {
  std::shared_lock lock(mu_);
  if (sink_ < 0) return platform::Fail(errUDPNotConnected);
  int err = 0;
  item.ToUdp([&](std::span<const uint8_t> d) {
    if (err != 0) return;
    if (::send(sink_, d.data(), d.size(), MSG_NOSIGNAL) < 0) err = errno;
  });
  if (err != 0) return platform::Fail(fmt::format("write udp: {}", strerror(err)));
  return platform::Ok();
}

// Gathers the datagrams of many items into sendmmsg calls of up to 256. On failure too, `sent` is
// the number of items from the front whose every datagram went out, so the caller can drop just
// those; an item sent in part is not counted.
platform::Status udpSend::sendMany(std::span<const MsgOrDiscard> items, size_t& sent) {
  sent = 0;
  std::shared_lock lock(mu_);
  if (sink_ < 0) return platform::Fail(errUDPNotConnected);
  // Each item's datagrams (a long raw frame makes several), and the datagram count after each
  // item, so that a short write tells the items sent whole.
  constexpr size_t kMaxDatagrams = 256;
  std::array<iovec, kMaxDatagrams> iovs;
  std::array<mmsghdr, kMaxDatagrams> msgs;
  std::array<uint8_t, common::proxyclient::kControlMessageLen> notices[kMaxDatagrams];
  size_t ends[kMaxDatagrams];
  size_t next_item = 0;
  while (next_item < items.size()) {
    size_t n = 0;
    size_t first_item = next_item;
    size_t notice = 0;
    while (next_item < items.size()) {
      const MsgOrDiscard& item = items[next_item];
      // Must not come out lower than the number of pieces ToUdp makes, or iovs would be written
      // past its end. A raw frame of 10000 bytes at 4096 a datagram needs (10000 + 4095) / 4096 =
      // 3.
      size_t need = 1;
      if (const MsgWithFlags* m = item.msg()) {
        const size_t len = m->msg.data.view.size();
        if (len > common::raw::kMaxDatagram && common::raw::IsRawPacket(m->msg.data.view)) {
          need = (len + common::raw::kMaxDatagram - 1) / common::raw::kMaxDatagram;
        }
      }
      if (n + need > kMaxDatagrams) {
        if (n > 0) break;
        // A frame of more pieces than one call takes goes out on its own.
        lock.unlock();
        // send takes the shared lock itself, and locking mu_ again on the thread that holds it is
        // undefined, so it is let go first. n is 0 here, so nothing already packed is overtaken.
        if (auto st = send(item); !st) return st;
        lock.lock();
        ++sent;
        ++next_item;
        first_item = next_item;
        continue;
      }
      if (const Discard* d = item.discard()) {
        notices[notice] = d->Encode();
        iovs[n] = iovec{notices[notice].data(), notices[notice].size()};
        ++notice;
        ++n;
      } else {
        item.ToUdp([&](std::span<const uint8_t> piece) {
          iovs[n] = iovec{const_cast<uint8_t*>(piece.data()), piece.size()};
          ++n;
        });
      }
      ends[next_item - first_item] = n;
      ++next_item;
    }
    for (size_t i = 0; i < n; ++i) {
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    // sendmmsg may send fewer than asked and reports an error only when the first of its messages
    // fails, so the loop goes on from `done` until the rest is out or the error shows.
    while (done < n) {
      const int r =
          ::sendmmsg(sink_, msgs.data() + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
      if (r < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        // Items of 1, 3 and 1 datagrams have the totals 1, 4 and 5 in `ends`; with three datagrams
        // done only the first item counts, as the second still lacks a piece.
        for (size_t i = first_item; i < next_item && ends[i - first_item] <= done; ++i) ++sent;
        return platform::Fail(fmt::format("write udp: {}", strerror(err)));
      }
      done += static_cast<size_t>(r);
    }
    sent += next_item - first_item;
  }
  return platform::Ok();
}

// With sink_ at -1 later sends fail with errUDPNotConnected, and neither a second call nor the
// destructor closes the descriptor again.
void udpSend::closeSender() {
  std::unique_lock lock(mu_);
  if (sink_ >= 0 && close(sink_) != 0) {
    l_.Error().Str("error", strerror(errno)).Msg("Error closing udpConn");
  }
  sink_ = -1;
}

// ---- Connecting ----

platform::Status checkAvailability(std::stop_token stop, const std::string& address,
                                   const ConnectOptions& options) {
  Pauser& pauser = options.pauser ? *options.pauser : RealPauser();
  common::tx::http::TransportOptions t;
  t.dial_timeout = options.hcTimeout;
  t.total_timeout = options.hcTimeout;
  common::tx::http::RoundTripper rt(t);
  common::tx::http::Request req;
  req.url = "http://" + address + "/hc";
  const std::string base = "http://" + address;
  platform::Error last("no try made");
  // The first try plus hcRetries more, with a pause before each but the first: hcRetries of 2
  // allows three requests. A status other than 200 counts as a failed try, and the error returned
  // is that of the last one.
  for (int attempt = 0; attempt <= options.hcRetries; ++attempt) {
    if (attempt > 0 && !pauser.Sleep(options.hcPause, stop)) break;
    // A client that ends meanwhile ends the request, not only the tries after it.
    auto resp = rt.RoundTrip(req, {.stop = stop});
    if (resp && resp->status == 200) return platform::Ok();
    last = resp ? platform::Error(fmt::format("got status {}", resp->status)) : resp.error();
    if (stop.stop_requested()) break;
  }
  return platform::Wrap("failed to connect to HTTP " + base, last);
}

// The connector keeps a copy of the options, so it does not depend on the caller's. UDP and the
// HTTP check use the same host and port, and each retry connects the UDP side anew.
connector connectNetwork(const ConnectOptions& options) {
  return [options](std::stop_token stop, typedSend& send,
                   util::Destination& client) -> platform::Status {
    const util::ClientAddress ep = client.Endpoint();
    const std::string address = JoinHostPort(ep.host, ep.port);
    if (auto st = send.connect(stop, address); !st) {
      return platform::Wrap("failed to connect to UDP " + address, st.error());
    }
    return checkAvailability(stop, address, options);
  };
}

// Runs attempt at once, then again after pauses that grow by backoffMultiplier up to
// backoffMaxInterval, and returns the last attempt's status. The stop is looked at after an
// attempt, so one is made even if it was requested beforehand.
platform::Status connectWithRetries(std::stop_token stop, const ConnectOptions& options,
                                    const std::function<platform::Status()>& attempt) {
  Pauser& pauser = options.pauser ? *options.pauser : RealPauser();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const auto start = pauser.Now();
  double interval = std::chrono::duration<double>(options.backoffInitial).count();
  const double max_interval = std::chrono::duration<double>(options.backoffMaxInterval).count();
  for (;;) {
    platform::Status st = attempt();
    if (st || stop.stop_requested()) return st;
    // Spreads the pause evenly around the interval: 1 s with a randomization of 0.5 gives 0.5 s to
    // 1.5 s. The growth below works on the plain interval, not on the drawn pause.
    const double delta = options.backoffRandomization * interval;
    const double low = interval - delta;
    const double wait = low + uniform(rng) * (2 * delta);
    const auto pause = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(wait));
    // The pause to come counts as well: a retry that would start after backoffMaxElapsed is given
    // up now instead of after one more sleep.
    if (pauser.Now() - start + pause > options.backoffMaxElapsed) return st;
    if (!pauser.Sleep(pause, stop)) return st;
    interval = std::min(interval * options.backoffMultiplier, max_interval);
  }
}

// ---- Sender ----

struct Sender::Impl {
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::shared_ptr<TrackedChan<Msg>> forwardIn;
  std::shared_ptr<TrackedChan<Msg>> limiterIn;
  std::shared_ptr<TrackedChan<MsgOrDiscard>> limiterOut;
  // The one-slot shutdown signal.
  std::atomic<bool> shutdownCh{false};
  // Requested by Close: ends a restart pause at once.
  std::stop_source closing;
  // Forward sets up one of the two once the flow type is known: the limiter for flows, the thread
  // for raw packets. Code that uses either has to check, as the other stays empty.
  std::unique_ptr<ReservoirLimiter> limiter;
  std::jthread passthrough;
  bool forwardCalled = false;
};

platform::Result<std::shared_ptr<Sender>> Sender::NewZyproxySender(
    Config config, std::string src, std::shared_ptr<const util::DeviceInfo> device,
    ClientLauncherFunc launcher, std::shared_ptr<common::metrics::ProxyDeviceMetrics> metrics,
    std::shared_ptr<common::metrics::ProxyDevicePrometheus> prom_metrics, Logger log,
    ClientFlowCounters flow_counters, SenderOptions options) {
  return std::shared_ptr<Sender>(
      new Sender(config, std::move(src), std::move(device), std::move(launcher), std::move(metrics),
                 std::move(prom_metrics), std::move(log), flow_counters, std::move(options)));
}

// Members are initialised in the order the class declares them: l_ reads *device and so has to
// come before device_, which moves the pointer away, while clientId_ reads *device_ and has to
// come after it. The default udpSend likewise needs l_ finished.
Sender::Sender(Config config, std::string src, std::shared_ptr<const util::DeviceInfo> device,
               ClientLauncherFunc launcher,
               std::shared_ptr<common::metrics::ProxyDeviceMetrics> metrics,
               std::shared_ptr<common::metrics::ProxyDevicePrometheus> prom_metrics, Logger log,
               ClientFlowCounters flow_counters, SenderOptions options)
    : l_(common::util::DecorateWithDeviceInfo(*device, log)),
      device_(std::move(device)),
      defaultSamplingInterval_(config.SamplingInterval),
      metrics_(std::move(metrics)),
      promMetrics_(std::move(prom_metrics)),
      flowCounters_(flow_counters),
      launchClientFcn_(std::move(launcher)),
      connectOptions_(options.connect),
      connectFcn_(options.connectFcn ? std::move(options.connectFcn)
                                     : connectNetwork(options.connect)),
      directSend_(options.directSend ? std::move(options.directSend)
                                     : std::make_shared<udpSend>(l_)),
      restarts_(options.restarts ? std::move(options.restarts)
                                 : NewRestartBackoff(options.connect)),
      clientId_(common::util::GetClientIDExternal(*device_)),
      dropLines_(std::move(options.dropLines)),
      restartLines_(std::move(options.restartLines)),
      ipAddresses_{std::move(src)},
      logDest_(kPending),
      impl_(std::make_unique<Impl>()) {
  platform::zlog::KeyedLines::Now now;
  if (Pauser* pauser = connectOptions_.pauser) now = [pauser] { return pauser->Now(); };
  if (!dropLines_) {
    dropLines_ = NewQueueDropLines(l_, now, {});
    // Marks a book made here as the sender's own, which Forward closes at its end; a book handed
    // in through the options is left open for its other users.
    ownDropLines_ = true;
  }
  if (!restartLines_) {
    restartLines_ = NewRestartLines(l_, now, {});
    ownRestartLines_ = true;
  }
  drops_ = dropLines_->Counter(device_->DeviceID(), clientId_, l_);
  auto dropped = metrics_ ? metrics_->DroppedMessages : nullptr;
  const size_t cap = config.BufferedChannelCapacity;
  impl_->forwardIn = std::make_shared<TrackedChan<Msg>>(cap, dropped, drops_);
  impl_->limiterIn = std::make_shared<TrackedChan<Msg>>(cap, dropped, drops_);
  impl_->limiterOut = std::make_shared<TrackedChan<MsgOrDiscard>>(cap, dropped, drops_);
  // The limiter runs on the sender's own task and fills limiterOut there; only a pass-through
  // task (raw frames) has limiterOut wake the sender as well.
  impl_->forwardIn->SetWaker(impl_->waker);
}

Sender::~Sender() = default;

void Sender::SendUDP(proxy::flow::SharedBytes datagram) {
  impl_->forwardIn->add(Msg(std::move(datagram)));
}

void Sender::SendUDPMany(std::span<proxy::flow::SharedBytes> datagrams) {
  // The caller is the forwarder's one routing task; the scratch keeps its room between calls.
  thread_local std::vector<Msg> msgs;
  msgs.clear();
  for (auto& d : datagrams) msgs.emplace_back(std::move(d));
  impl_->forwardIn->addMany(msgs);
  msgs.clear();
}

void Sender::NewSource(const std::string& address) {
  {
    std::unique_lock lock(ipMu_);
    if (std::find(ipAddresses_.begin(), ipAddresses_.end(), address) == ipAddresses_.end()) {
      ipAddresses_.push_back(address);
    }
  }
  l_.Info().Msg(fmt::format("New sender src {}", address));
}

// Empty until a client has answered. Forward sets dest_ under destMu_, so both the null check and
// the use stay under the shared lock.
std::string Sender::HostPort() const {
  std::shared_lock lock(destMu_);
  if (!dest_) return {};
  const util::ClientAddress ep = dest_->Endpoint();
  return JoinHostPort(ep.host, ep.port);
}

std::string Sender::LogDest() const {
  std::shared_lock lock(destMu_);
  return logDest_;
}

std::vector<std::string> Sender::Addresses() const {
  std::shared_lock lock(ipMu_);
  return ipAddresses_;
}

system_clock::time_point Sender::LastSeen() const {
  // The number counts system_clock ticks, as set_last_seen in Forward stores them; both sides have
  // to keep to that unit.
  return system_clock::time_point(
      system_clock::duration(lastSeenNs_.load(std::memory_order_acquire)));
}

Status Sender::GetStatus() const {
  Status s;
  s.device = Device::FromIDAble(*device_);
  s.FlowType = flowType_.Get();
  s.Destination = LogDest();
  if (metrics_) {
    s.rates.In1 = metrics_->InPackets->Rate1();
    s.rates.In15 = metrics_->InPackets->Rate15();
    s.rates.Out1 = metrics_->OutPackets->Rate1();
    s.rates.Out15 = metrics_->OutPackets->Rate15();
  }
  s.Sources = Addresses();
  const auto last = LastSeen();
  s.LastSeenTime = LocalTime(last);
  const auto ago = system_clock::now() - last;
  s.LastSeenDuration.d = std::chrono::round<milliseconds>(ago);
  s.ForwarderHighwater = impl_->forwardIn->highwater();
  s.LimiterInHighwater = impl_->limiterIn->highwater();
  s.LimiterOutHighwater = impl_->limiterOut->highwater();
  return s;
}

std::string Sender::GetClientInfo() const { return statusToString(GetStatus()); }

// Asks Forward to end and returns without waiting for it. While a client is served, limiterIn is
// closed and what the limiter still emits is sent. During a restart pause there is no client to
// send to, so the pause ends and the datagrams held are counted as lost.
void Sender::Close() {
  const size_t a = impl_->forwardIn->c.Size();
  const size_t b = impl_->limiterIn->c.Size();
  const size_t c = impl_->limiterOut->c.Size();
  const std::string dest = LogDest();
  if (a > 0 || b > 0 || c > 0) {
    l_.Info()
        .Str("destination_address", dest)
        .Msg(fmt::format("Sender.Close; queue lengths: {}, {}, {}", a, b, c));
  }
  closeRequested_.store(true, std::memory_order_release);
  impl_->closing.request_stop();
  // An earlier signal that Forward has not taken yet stands for this one too. Once it is taken, a
  // further Close sets it anew, which serve ignores when it is already shutting down.
  if (impl_->shutdownCh.exchange(true, std::memory_order_acq_rel)) {
    l_.Warn().Str("destination_address", dest).Msg("Sender.Close full shutdown channel");
    return;
  }
  impl_->waker->Alert();
}

// Runs on the caller's thread until the sender ends. The result is true only when detection was
// stopped or used up its datagrams without finding a type; a Close, the detection's time limit and
// every end after detection give false.
bool Sender::Forward(std::stop_token stop) {
  Impl& s = *impl_;
  l_.Info().Str("destination_address", LogDest()).Msg("New Sender online");

  // Stopped on every way out, after the other steps.
  std::jthread metrics_task([this](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, st, std::chrono::seconds(1), [] { return false; }) &&
           !st.stop_requested()) {
      if (!promMetrics_) continue;
      promMetrics_->SetForwarderBacklog(static_cast<double>(impl_->forwardIn->c.Size()));
      promMetrics_->SetLimiterInBacklog(static_cast<double>(impl_->limiterIn->c.Size()));
      promMetrics_->SetLimiterOutBacklog(static_cast<double>(impl_->limiterOut->c.Size()));
    }
  });
  std::stop_callback wake_on_stop(stop, [w = s.waker] { w->Alert(); });

  auto in_count = [this] { return metrics_ ? metrics_->InPackets->Count() : 0; };
  auto set_last_seen = [this] {
    lastSeenNs_.store(system_clock::now().time_since_epoch().count(), std::memory_order_release);
  };
  int64_t noted = in_count();
  set_last_seen();
  auto next_tick = steady_clock::now() + kTick;

  struct Exit {
    const Logger& l;
    ~Exit() { l.Info().Msg("Sender exited"); }
  };

  // ---- Flow-type detection ----
  std::vector<Msg> detection;
  auto detect = [&]() -> platform::Result<ProxyFlowType> {
    l_.Info().Msg("No flow type provided; starting flow type detection");
    const auto deadline = steady_clock::now() + kDetectionTimeout;
    int raw = 0;
    while (detection.size() < kDetectionDatagrams) {
      // Read before the signal, the stop and the queue are looked at: a datagram added just after
      // the look has moved the generation on, so WaitUntil does not sleep through it.
      const uint64_t gen = s.waker->Generation();
      if (s.shutdownCh.exchange(false, std::memory_order_acq_rel)) {
        l_.Warn().Msg("Sender shut down during autodetection loop for device");
        return platform::Fail(errSenderClosed);
      }
      if (stop.stop_requested()) return platform::Fail(kContextCanceled);
      if (steady_clock::now() >= deadline) return platform::Fail(kDeadlineExceeded);
      auto m = s.forwardIn->c.TryReceive();
      if (!m) {
        s.waker->WaitUntil(gen, deadline);
        continue;
      }
      detection.push_back(*m);
      const auto bytes = m->data.view;
      // A raw packet does not settle the flow type, so it is only counted. Nine raw packets
      // followed by a datagram of a known type give that type; nine and one that cannot be told
      // give a failure.
      if (common::raw::IsRawPacket(bytes)) {
        l_.Info().Msg("Got a raw tcp packet");
        if (++raw == kDetectionDatagrams) {
          l_.Info().Msg(fmt::format("Got {} raw tcp packets; creating a passthrough limiter", raw));
          return common::proxyclient::kProxyInternal;
        }
        continue;
      }
      auto ft = proxy::flow::GetFlowType(l_, bytes, false);
      if (ft) {
        l_.Info().Msg(fmt::format("Got flowtype {} from bytes", ft->String()));
        return *ft;
      }
      l_.Warn().Err(ft.error()).Msg("Failed flow auto-detection for device");
    }
    return platform::Fail(
        fmt::format("failed flow auto-detection for device {} times", kDetectionDatagrams));
  };

  auto detected = detect();
  if (!detected) {
    Exit exit{l_};
    if (detected.error().Is(errSenderClosed)) return false;
    l_.Error().Err(detected.error()).Msg("Failed to detect flow type for device");
    return !detected.error().Is(kDeadlineExceeded);
  }
  const ProxyFlowType flow_type = *detected;

  // ---- Limiter ----
  if (flow_type == common::proxyclient::kProxyInternal) {
    l_.Info().Msg("Got only raw tcp packets; creating a passthrough limiter");
    s.limiterOut->SetWaker(s.waker);
    // Receive gives nothing once limiterIn is closed and empty, or on a stop; closing limiterOut
    // then tells serve that no more will come. The thread shares ownership of both queues.
    s.passthrough = std::jthread([in = s.limiterIn, out = s.limiterOut](std::stop_token st) {
      while (auto m = in->c.Receive(st)) out->add(MsgOrDiscard(MsgWithFlags{std::move(*m), 0}));
      out->Close();
    });
  } else {
    LimiterOptions o;
    // An aliasing pointer: it points at the plain channel inside limiterIn but shares ownership of
    // the whole TrackedChan, which thus lives as long as the limiter holds it.
    o.in = std::shared_ptr<platform::Chan<Msg>>(s.limiterIn, &s.limiterIn->c);
    o.out = s.limiterOut;
    // A negative limit would turn into a huge one in the unsigned cast, so it becomes 0 like an
    // unset one.
    o.rate = device_->MaxFps() > 0 ? static_cast<uint64_t>(device_->MaxFps()) : 0;
    const int64_t own = device_->SamplingInterval();
    o.interval = own > 0 ? nanoseconds(milliseconds(own)) : nanoseconds(defaultSamplingInterval_);
    o.counter = proxy::flow::NewMessageProcessor(
        flow_type, l_, common::metrics::MkCidDidTags(device_->CompanyID(), device_->DeviceID()));
    o.autodetect = flow_type != common::proxyclient::kProxyZyflow;
    o.log = l_;
    o.meters.device = metrics_;
    o.meters.prometheus = promMetrics_;
    o.meters.flows = flowCounters_.flows;
    s.limiter = ReservoirLimiter::New(std::move(o));
  }
  flowType_.Set(flow_type.String());

  // ---- From here every way out goes through the shutdown ----
  std::shared_ptr<util::Destination> dest;
  std::optional<steady_clock::time_point> shutdown_at;
  uint64_t dropped = 0;
  bool limiter_out_drained = false;
  bool shutting_down = false;

  auto handle_packet = [&](Msg m) {
    if (metrics_) metrics_->InPackets->Mark(0, 1, m);
    s.limiterIn->add(std::move(m));
  };

  // Datagrams taken from the forwarder's queue over the last tick, and their rate: how long
  // the sender may leave that queue alone.
  size_t arrived = 0;
  auto arrivals_since = steady_clock::now();
  double arrival_rate = 0;
  auto last_arrival = steady_clock::now();  // the detection's datagrams have just arrived
  std::vector<MsgOrDiscard> out_batch;
  std::vector<Msg> in_batch;
  out_batch.reserve(kBatch);
  in_batch.reserve(kBatch);
  const int64_t device_id = device_->DeviceID();
  // The restart pauses end at once with the proxy's stop and with Close.
  std::stop_source pausing;
  // Two stops are merged into one source because Sleep takes a single token. A callback runs at
  // once when its stop was requested already, so a pause begun late ends too.
  std::stop_callback pause_on_stop(stop, [&pausing] { pausing.request_stop(); });
  std::stop_callback pause_on_close(s.closing.get_token(), [&pausing] { pausing.request_stop(); });
  // When the client in use was started, on the restart table's clock; none before the first.
  std::optional<steady_clock::time_point> client_started;
  // A restart step's line: the device's own when the restart lines let it out now (counting a
  // client that ended when there is a `step`); none otherwise, and the book tells the step later.
  auto restart_line = [&](platform::zlog::Level level,
                          const std::optional<RestartBackoff::Step>& step) {
    auto ms = [](nanoseconds d) {
      return static_cast<int64_t>(std::chrono::duration_cast<milliseconds>(d).count());
    };
    const int64_t values[] = {step ? ms(step->pause) : 0, step ? ms(step->served) : 0};
    return restartLines_->At(device_id, clientId_, l_, level, step ? 1 : 0,
                             step ? std::span<const int64_t>(values) : std::span<const int64_t>());
  };
  using platform::zlog::Level;
  // Starts a client and waits until it answers, starting another when one ends first; false when
  // none could be had. Each start waits what is left of the device's restart pause first.
  auto connect_client = [&](Pauser& pauser) -> bool {
    for (int start = 1;; ++start) {
      if (const nanoseconds wait = restarts_->Remaining(device_id); wait > nanoseconds(0)) {
        // After a client of this sender, the line of its end told the pause already.
        if (!client_started) {
          if (auto e = restart_line(Level::kInfo, std::nullopt)) {
            e->Dur("pause_ms", wait).Msg("Waiting out the device's restart pause");
          }
        }
        if (!pauser.Sleep(wait, pausing.get_token()) || Closing()) return false;
      }
      // Taken before the launch, so that the time served includes the launch itself and a launch
      // that fails at once counts as a quick end.
      client_started = restarts_->Now();
      auto launched = launchClientFcn_(*device_, flow_type);
      if (!launched) {
        std::optional<RestartBackoff::Step> step;
        // An end that comes from the proxy's stop or from Close says nothing about the client and
        // must not lengthen the device's pause.
        if (!Closing() && !stop.stop_requested()) {
          step = restarts_->Ended(device_id, *client_started);
        }
        if (auto e = restart_line(Level::kError, step)) {
          e->Err(launched.error());
          if (step) e->Dur("pause_ms", step->pause);
          e->Msg("Failed to start a client for device");
        }
        return false;
      }
      dest = *launched;
      // Wakes serve when the client ends, which would otherwise be seen only at its next deadline.
      // The callback owns a reference to the waker, so it does not need the sender.
      dest->Exited().OnReady([w = s.waker] { w->Alert(); });

      // The wait for the client ends with the proxy's stop and as soon as the client has ended:
      // a client that cannot take its port would otherwise hold the device for the whole wait.
      std::stop_source connecting;
      std::stop_callback end_on_stop(stop, [&connecting] { connecting.request_stop(); });
      // Captured by value: copies of a stop_source share their state, so the callback may still
      // run after this round's `connecting` is gone.
      dest->Exited().OnReady([connecting]() mutable { connecting.request_stop(); });
      const std::stop_token until = connecting.get_token();
      // Close does not cut this wait short. When the client answers, serve still forwards the
      // detection's datagrams and takes the shutdown signal from there.
      auto connected = connectWithRetries(until, connectOptions_,
                                          [&] { return connectFcn_(until, *directSend_, *dest); });
      if (connected) break;
      const bool exited = dest->Exited().Ready();
      const bool ending = stop.stop_requested() || Closing();
      // A client that ended, or never answered and is given up, makes the next start wait.
      std::optional<RestartBackoff::Step> step;
      if (!ending) step = restarts_->Ended(device_id, *client_started);
      // Another start follows only for a client that ended by itself with starts left: with
      // clientStarts at 3, the third failure gives up. A client that runs but does not answer is
      // not replaced; the shutdown terminates it through dest.
      if (!exited || ending || start >= connectOptions_.clientStarts) {
        if (auto e = restart_line(Level::kError, step)) {
          e->Err(connected.error()).Bool("client_exited", exited);
          if (step) e->Dur("pause_ms", step->pause);
          e->Msg("Connect failed");
        }
        return false;
      }
      // step has a value from here on, because `ending` is false.
      if (auto e = restart_line(Level::kWarn, step)) {
        e->Err(connected.error())
            .Int("start", start)
            .Dur("served_ms", step->served)
            .Dur("pause_ms", step->pause)
            .Msg("Client exited before it answered; starting another");
      }
    }
    {
      std::unique_lock lock(destMu_);
      dest_ = dest;
      logDest_ = dest->Description();
    }
    l_.Info().Msg("New sender connected");
    return true;
  };
  // Forwards to the connected client `dest` until the sender ends (false) or the client ends
  // while the sender goes on (true).
  auto serve = [&]() -> bool {
    for (;;) {
      // Both are read before anything else in the round, so that whatever arrives while the round
      // runs ends the wait at its bottom.
      const uint64_t gen = s.waker->Generation();
      const uint64_t alerts = s.waker->Alerts();
      bool busy = false;
      // A client that ended is replaced only while its device is still being heard; for a quiet
      // one the sender ends. Checked before sending, so that the batch in hand is kept for the
      // next client.
      if (dest->Exited().Ready()) {
        if (!shutting_down && !stop.stop_requested() && !Closing() &&
            steady_clock::now() - last_arrival < connectOptions_.replaceWhileHeardWithin) {
          return true;
        }
        l_.Info().Msg("Sender exiting; client exited");
        return false;
      }
      const auto now = steady_clock::now();
      // The limiter samples what was handed to it and emits what its pacing has due.
      std::optional<steady_clock::time_point> limiter_due;
      if (s.limiter) limiter_due = s.limiter->Step();
      if (now >= next_tick) {
        next_tick = now + kTick;
        // Divided by the time that really passed, as a round can run past the tick: 3000 datagrams
        // in 1.5 s give 2000 a second.
        arrival_rate = static_cast<double>(arrived) /
                       std::chrono::duration<double>(now - arrivals_since).count();
        arrived = 0;
        arrivals_since = now;
        const int64_t count = in_count();
        if (count > noted) {
          set_last_seen();
          noted = count;
        }
      }
      // A batch left over from a client that ended goes to the next one first.
      if (out_batch.empty() && !s.limiterOut->c.TryReceiveSome(out_batch, kBatch) &&
          s.limiterOut->c.Closed() && !s.limiterOut->c.TryReceiveSome(out_batch, kBatch)) {
        // The second read after Closed() matters: an item may have been added between the first
        // empty read and the close. Only closed and then empty means that nothing more will come.
        l_.Info().Msg("Sender drained");
        limiter_out_drained = true;
        return false;
      }
      if (!out_batch.empty()) {
        busy = true;
        size_t sent = 0;
        const platform::Status st = directSend_->sendMany(out_batch, sent);
        if (metrics_) {
          for (size_t i = 0; i < sent; ++i) metrics_->OutPackets->Mark(1, out_batch[i]);
        }
        if (!st) {
          // A client that has ended refuses what follows; its exit is noticed a moment later.
          out_batch.erase(out_batch.begin(), out_batch.begin() + static_cast<ptrdiff_t>(sent));
          // Of a batch of 64 with 40 sent, 24 are left. If the client's exit shows in time, the
          // next round decides on a replacement, which gets them first; otherwise the sender ends
          // and they are counted as lost.
          if (dest->Exited().WaitUntil(steady_clock::now() + kExitNoticeWait, stop)) continue;
          l_.Error().Err(st.error()).Msg("Sender.Forward send error");
          return false;
        }
        out_batch.clear();
      }
      if (s.forwardIn->c.TryReceiveSome(in_batch, kBatch)) {
        busy = true;
        arrived += in_batch.size();
        last_arrival = now;
        // limiterIn is closed by now, so late datagrams are counted here and let go.
        if (shutting_down) {
          for (auto& m : in_batch) {
            if (metrics_) metrics_->ShutdownMessages->Mark(1, m);
            ++dropped;
          }
        } else {
          if (metrics_) {
            for (auto& m : in_batch) metrics_->InPackets->Mark(0, 1, m);
          }
          s.limiterIn->addMany(in_batch);
        }
        in_batch.clear();
      }
      if (s.shutdownCh.exchange(false, std::memory_order_acq_rel)) {
        busy = true;
        if (!shutting_down) {
          shutting_down = true;
          shutdown_at = steady_clock::now();
          l_.Info().Msg(fmt::format("Sender starting shutdown; queue lengths: {}, {}, {}",
                                    s.forwardIn->c.Size(), s.limiterIn->c.Size(),
                                    s.limiterOut->c.Size()));
          // The end follows from this: the limiter or the pass-through thread works off what
          // limiterIn still holds and closes limiterOut, and serve returns once that is empty.
          // Until then the loop goes on sending.
          s.limiterIn->Close();
        }
      }
      if (!busy) {
        const nanoseconds sleep_toward_tick =
            SleepTowardTick(arrival_rate, s.forwardIn->c.Capacity());
        const auto wake_at = limiter_due ? std::min(next_tick, *limiter_due) : next_tick;
        if (wake_at - steady_clock::now() <= sleep_toward_tick) {
          // Something is due soon anyway (a stream being paced): what arrives meanwhile waits
          // for it, so that a steady stream wakes the sender once per pacing tick rather than by
          // a notice and then again after a linger. A close ends the wait at once.
          s.waker->WaitAlertUntil(alerts, wake_at);
        } else {
          s.waker->WaitUntil(gen, wake_at);
          // Woken by a datagram or a notice: let what follows it gather for a moment, so that
          // a steady stream is handled in groups rather than one wake-up per datagram.
          if (s.waker->Generation() != gen) std::this_thread::sleep_for(kLinger);
        }
      }
    }
  };
  // One client after another: a client that ends while it serves a device that is sending is
  // replaced as one that ends before it answers is, and what the sender holds waits for the next
  // one.
  auto run = [&]() {
    Pauser& pauser = connectOptions_.pauser ? *connectOptions_.pauser : RealPauser();
    for (bool first = true;; first = false) {
      if (!connect_client(pauser)) return;
      if (first) {
        l_.Info().Msg(fmt::format("Accumulated {} items during autodetect", s.forwardIn->c.Size()));
        l_.Info().Msg(
            fmt::format("Processing {} messages used in autodetection", detection.size()));
        // Replayed only now, so that they count as lost in the shutdown when no client ever
        // answers. serve has not read forwardIn yet, so they stay ahead of what came in later.
        for (auto& m : detection) handle_packet(std::move(m));
        detection.clear();
      }
      const bool replace = serve();
      if (stop.stop_requested() || Closing()) return;
      // The client ended (or refused a write) by itself: the next start waits the pause.
      const RestartBackoff::Step step = restarts_->Ended(device_id, *client_started);
      if (!replace) {
        if (step.quick) {
          if (auto e = restart_line(Level::kWarn, step)) {
            e->Dur("served_ms", step.served)
                .Dur("pause_ms", step.pause)
                .Msg("Client ended soon after its start; the device's next client waits");
          }
        }
        return;
      }
      if (auto e = restart_line(Level::kWarn, step)) {
        e->Dur("served_ms", step.served)
            .Dur("pause_ms", step.pause)
            .Msg("Client exited while serving the device; starting another");
      }
    }
  };
  run();

  // ---- Shutdown ----
  Exit exit{l_};
  {
    std::optional<Watchdog> watchdog;
    watchdog.emplace(l_, kShutdownWatchdog);
    // No datagram goes out from here on. The steps below follow the path of the datagrams from
    // queue to queue and count what is left.
    directSend_->closeSender();
    if (const size_t n = s.forwardIn->c.Size(); n > 0) {
      l_.Error().Msg(fmt::format("Final drain of forwardIn channel with {} items", n));
    }
    // What no client took is counted as lost to the shutdown: the detection's datagrams when no
    // client answered, what waited in the queues and a batch an ended client refused.
    auto lost = [&](const common::metrics::Markable& m) {
      if (metrics_) metrics_->ShutdownMessages->Mark(1, m);
      ++dropped;
    };
    for (const Msg& m : detection) lost(m);
    detection.clear();
    while (auto m = s.forwardIn->c.TryReceive()) lost(*m);
    // serve has closed it already when it took the shutdown signal; the other ways out arrive with
    // it open, and neither the limiter nor the pass-through thread would finish then.
    s.limiterIn->Close();
    if (s.limiter) s.limiter->Step();  // takes the rest, emits everything and closes limiterOut
    // Receive waits until limiterOut is closed, so the pass-through thread can hand over its last
    // datagrams. When serve saw the queue drained there is nothing left to read.
    if (!limiter_out_drained) {
      while (auto m = s.limiterOut->c.Receive()) {
        if (m->msg()) lost(*m);
      }
    }
    for (const MsgOrDiscard& m : out_batch) {
      if (m.msg()) lost(m);
    }
    out_batch.clear();
    s.limiter.reset();
    // Ends by itself, as limiterIn is closed; a stop requested earlier could leave datagrams in
    // the queue uncounted.
    if (s.passthrough.joinable()) s.passthrough.join();
    if (dropped > 0) {
      l_.Error().Int("count", dropped).Msg("Sender dropped messages during shutdown");
    }
    watchdog.reset();
    // The last client launched, also one that never answered or has ended already; null when no
    // launch succeeded.
    if (dest) dest->Terminate();
    if (shutdown_at) {
      l_.Info()
          .Dur("elapsed_ms", steady_clock::now() - *shutdown_at)
          .Msg("Sender shutdown complete");
    }
    metrics_task.request_stop();
  }
  // A book of the sender's own tells what it holds now; a shared one on its own task.
  if (ownDropLines_) dropLines_->Close();
  if (ownRestartLines_) restartLines_->Close();
  return false;
}

}  // namespace zyproxy::sender
