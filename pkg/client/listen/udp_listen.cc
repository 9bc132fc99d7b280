#include "pkg/client/listen/udp_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "kit/legacy/common/reuse/reuse.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "platform/net/read_pause.h"
#include "platform/net/socket_drops.h"

namespace client::listen {
namespace {

using Clock = common::raw::Reassembler::Clock;

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  return "unknown";
}

// The IPv4 address of `ss` (also inside an IPv4-mapped IPv6 address), in host order.
std::optional<uint32_t> V4(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr);
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      uint32_t v;
      std::memcpy(&v, a.s6_addr + 12, 4);
      return ntohl(v);
    }
  }
  return std::nullopt;
}

bool IsLoopback(const sockaddr_storage& ss) {
  if (auto v4 = V4(ss)) return (*v4 >> 24) == 127;
  if (ss.ss_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
  }
  return false;
}

bool IsUnspecified(const sockaddr_storage& ss) {
  if (auto v4 = V4(ss)) return *v4 == 0;
  if (ss.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
  }
  return true;
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  auto a4 = V4(a), b4 = V4(b);
  if (a4 || b4) return a4 && b4 && *a4 == *b4;
  if (a.ss_family != AF_INET6 || b.ss_family != AF_INET6) return false;
  return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                            &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr);
}

}  // namespace

std::chrono::milliseconds LongestReadPause(int granted) {
  if (granted < kReadLingerMinReceiveBuffer) return {};
  const auto longest = kReadLinger * (granted / kReadLingerMinReceiveBuffer);
  return std::min(longest, kReadLingerLongest);
}

std::chrono::milliseconds ReadPause(size_t read, std::chrono::nanoseconds since_previous_wake,
                                    std::chrono::milliseconds longest) {
  if (read == 0 || longest < kReadLinger) return {};
  // The stream's rate over this wake-up, in datagrams a second.
  using Seconds = std::chrono::duration<double>;
  const double rate = static_cast<double>(read) /
                      Seconds(std::max(since_previous_wake, std::chrono::nanoseconds(1))).count();
  if (rate * Seconds(kReadLinger).count() > static_cast<double>(kReadLingerMaxExpected)) return {};
  if (read < kReadPauseMinRead) return kReadLinger;
  // Whole milliseconds, rounded down: the time kReadPauseGather datagrams take at that rate.
  const double gather_ms = static_cast<double>(kReadPauseGather) * 1000.0 / rate;
  if (gather_ms >= static_cast<double>(longest.count())) return longest;
  return std::max(kReadLinger, std::chrono::milliseconds(static_cast<int64_t>(gather_ms)));
}

DatagramSorter::DatagramSorter(const sockaddr_storage& local,
                               common::raw::Reassembler::Options options)
    : local_(local), reassembler_(options) {}

uint64_t DatagramSorter::FrameDrops() const {
  const auto& s = reassembler_.stats();
  return s.dropped_superseded + s.dropped_idle + s.dropped_broken + s.dropped_oversize +
         s.dropped_empty + s.dropped_pieces + short_frames_;
}

bool DatagramSorter::ControlSourceAllowed(const sockaddr_storage& source) const {
  if (IsLoopback(source)) return true;
  return !IsUnspecified(local_) && SameAddress(source, local_);
}

DatagramSorter::Outcome DatagramSorter::Sort(std::span<const uint8_t> datagram,
                                             const sockaddr_storage& source,
                                             Clock::time_point now) {
  // Too short to hold a frame header, yet it begins like one: neither a frame nor flow.
  if (datagram.size() < common::raw::HeaderLen && datagram.size() >= common::raw::HEADER.size() &&
      std::equal(common::raw::HEADER.begin(), common::raw::HEADER.end(), datagram.begin())) {
    ++short_frames_;
    return {Kind::kPending, 0, {}};
  }
  auto r = reassembler_.Push(datagram, now);
  switch (r.kind) {
    case common::raw::Reassembler::Kind::kPending:
      return {Kind::kPending, 0, {}};
    case common::raw::Reassembler::Kind::kFrame:
      return {Kind::kFrame, r.type, r.payload};
    case common::raw::Reassembler::Kind::kFlow:
      break;
  }
  if (!ControlSourceAllowed(source) && common::proxyclient::ParseControlMessage(datagram)) {
    return {Kind::kControlDenied, 0, {}};
  }
  return {Kind::kFlow, 0, datagram};
}

std::shared_ptr<DatagramQueue> UdpNoop::Start(size_t queue_len) {
  queue_ = std::make_shared<DatagramQueue>(queue_len);
  return queue_;
}

void UdpNoop::Stop() {
  if (queue_) queue_->Close();
}

platform::Result<std::unique_ptr<UdpListen>> UdpListen::New(
    const std::string& host, int port, std::shared_ptr<PayloadQueue> dialout,
    const std::string& tags, const kit::v1::logger::Logger& log, int receive_buffer_bytes,
    platform::zlog::Throttle::Now log_now, int judged_receive_buffer) {
  const std::string address = host + ":" + std::to_string(port);
  auto fd = kit::legacy::common::reuse::ReusablePacketSocket("udp", address);
  if (!fd) return platform::Wrap("failed to listen on " + address, fd.error());
  // Room for bursts while the reader is not scheduled: the default buffer holds a few dozen
  // milliseconds of a busy device. Best effort; the kernel caps it at net.core.rmem_max.
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  // Datagrams that find the buffer full are dropped by the kernel; with this option each read
  // datagram carries the socket's running count of them, so that the reader can count them too.
  platform::net::EnableDropCount(*fd);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(*fd);
    return platform::Fail("failed to listen on " + address + ": eventfd: " + std::strerror(err));
  }
  log.Info().Msgf("BVF Client bound on {}", address);
  std::unique_ptr<UdpListen> l(
      new UdpListen(*fd, wake, address, std::move(dialout), tags, log, log_now));
  // The kernel reports twice the size it accounts; what it grants may be capped (rmem_max).
  socklen_t granted_len = sizeof l->granted_;
  ::getsockopt(l->fd_, SOL_SOCKET, SO_RCVBUF, &l->granted_, &granted_len);
  if (judged_receive_buffer > 0) l->granted_ = judged_receive_buffer;
  return l;
}

UdpListen::UdpListen(int fd, int wake_fd, std::string address,
                     std::shared_ptr<PayloadQueue> dialout, const std::string& tags,
                     const kit::v1::logger::Logger& log,
                     const platform::zlog::Throttle::Now& log_now)
    : fd_(fd),
      wake_fd_(wake_fd),
      address_(std::move(address)),
      dialout_(std::move(dialout)),
      log_(log),
      drops_(common::metrics::NewLogOnceLogger("client_", "UDPDrops" + tags, log,
                                               kit::v1::logger::Level::kError)),
      control_drops_(common::metrics::NewLogOnceLogger("client_", "UDPControlDenied" + tags, log,
                                                       kit::v1::logger::Level::kWarn)),
      frame_drops_(common::metrics::NewLogOnceLogger("client_", "RawFrameDrops" + tags, log,
                                                     kit::v1::logger::Level::kWarn)),
      too_long_meter_("client_UDPTooLong" + tags),
      unknown_type_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
      st_full_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
      read_error_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
      socket_drops_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
      now_(log_now ? log_now : platform::zlog::Throttle::Now(Clock::now)) {}

UdpListen::~UdpListen() {
  Stop();
  ::close(fd_);
  ::close(wake_fd_);
}

std::string UdpListen::Addr() const { return kit::legacy::common::reuse::SocketAddr(fd_); }

UdpListen::Stats UdpListen::GetStats() const {
  const Counters& c = counters_;
  return {c.queued.load(),      c.dropped_full.load(),   c.dropped_socket.load(),
          c.too_long.load(),    c.control_denied.load(), c.frames.load(),
          c.frame_drops.load(), c.unknown_type.load(),   c.st_full.load(),
          c.read_errors.load(), c.read_pauses.load(),    c.dropped_during_pauses.load()};
}

UdpListener::ReadPauses UdpListen::Pauses() const {
  return {counters_.read_pauses.load(std::memory_order_relaxed),
          counters_.dropped_during_pauses.load(std::memory_order_relaxed)};
}

uint64_t UdpListen::Drops() const {
  return counters_.dropped_full.load(std::memory_order_relaxed) +
         counters_.dropped_socket.load(std::memory_order_relaxed);
}

std::shared_ptr<DatagramQueue> UdpListen::Start(size_t queue_len) {
  auto queue = std::make_shared<DatagramQueue>(queue_len);
  std::lock_guard lock(mu_);
  if (stopped_.load() || reader_.joinable()) {
    queue->Close();
    return queue;
  }
  reader_ = std::jthread([this, queue](std::stop_token stop) { Read(stop, queue, nullptr); });
  return queue;
}

void UdpListen::StartDirect(DatagramSink sink) {
  std::lock_guard lock(mu_);
  if (stopped_.load() || reader_.joinable() || !sink) return;
  reader_ = std::jthread(
      [this, sink = std::move(sink)](std::stop_token stop) { Read(stop, nullptr, sink); });
}

void UdpListen::Stop() {
  if (!stopped_.exchange(true)) {
    log_.Info().Msg("BVF Client stopping UDP listener");
    common::metrics::Unregister(drops_, control_drops_, frame_drops_, too_long_meter_);
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
      log_.Error().Str("error", std::strerror(errno)).Msg("Error closing UDP listener");
    }
  }
  std::lock_guard lock(mu_);
  if (reader_.joinable()) reader_.join();
}

void UdpListen::HandleFrame(uint8_t type, std::span<const uint8_t> payload) {
  if (type != common::raw::TYPE_DATA) {
    if (auto e = unknown_type_log_.At(log_, kit::v1::logger::Level::kWarn)) {
      e->Msgf("Unknown raw packet type: {}", type);
    }
    counters_.unknown_type.fetch_add(1, std::memory_order_release);
    return;
  }
  if (!dialout_) return;
  if (dialout_->TrySend(std::vector<uint8_t>(payload.begin(), payload.end())) !=
      platform::SendStatus::kOk) {
    if (auto e = st_full_log_.At(log_, kit::v1::logger::Level::kWarn)) e->Msg("ST chan full");
    counters_.st_full.fetch_add(1, std::memory_order_release);
    return;
  }
  counters_.frames.fetch_add(1, std::memory_order_release);
}

void UdpListen::NoteSocketDrops(uint64_t n) {
  // Counted on the same meter as the drops on a full queue, and told in a line at most once an
  // interval, with the count since the line before: what such a line could not tell waits for the
  // next one, which the reader writes once the interval is up (or at the stop), so that the lines'
  // counts add up to the count.
  drops_->GetDeferredMeter().Mark(static_cast<int64_t>(n));
  socket_drops_unlogged_ += n;
  SocketDropsLine(socket_drops_log_.At(log_, kit::v1::logger::Level::kError), n);
  counters_.dropped_socket.fetch_add(n, std::memory_order_release);
}

void UdpListen::SocketDropsLine(std::optional<platform::zlog::Event> e, uint64_t uncounted) {
  if (!e || !e->Enabled()) return;
  e->Int("dropped", socket_drops_unlogged_)
      .Int("total", counters_.dropped_socket.load(std::memory_order_relaxed) + uncounted)
      .Msg("Dropped UDP messages, socket receive buffer full");
  socket_drops_unlogged_ = 0;
}

int UdpListen::PollTimeout(int bound) const {
  if (socket_drops_unlogged_ == 0) return bound;
  using Clock = platform::zlog::Throttle::Clock;
  const auto due = socket_drops_log_.NextAllowed() - now_();
  if (due <= Clock::duration::zero()) return 0;
  const int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                        std::min<Clock::duration>(due, kUnloggedDropsCheck))
                                        .count());
  return bound < 0 ? wait : std::min(bound, wait);
}

void UdpListen::NoteTooLong(const sockaddr_storage& source) {
  too_long_meter_.Mark(1);
  // Logged once: the port is open to anyone on the host's networks.
  if (!too_long_logged_.exchange(true)) {
    log_.Error()
        .Str("error", fmt::format("{}: packet from {} exceeds payload length {}",
                                  errMessageTooLong.name, FormatSockaddr(source), kMaxPacketSize))
        .Int("max_packet_size", static_cast<int64_t>(kMaxPacketSize))
        .Msg("Error reading from UDP: message too long");
  }
  counters_.too_long.fetch_add(1, std::memory_order_release);
}

void UdpListen::Read(std::stop_token stop, std::shared_ptr<DatagramQueue> queue,
                     DatagramSink sink) {
  log_.Info().Msg("BVF Client UDP listener polling");
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
  DatagramSorter sorter(local);
  uint64_t frame_drops_seen = 0;
  auto note_frame_drops = [&] {
    const uint64_t drops = sorter.FrameDrops();
    for (; frame_drops_seen < drops; ++frame_drops_seen) {
      frame_drops_->LogOnceAndUpdateMetric("Dropped incomplete or malformed raw frame");
      counters_.frame_drops.fetch_add(1, std::memory_order_release);
    }
  };

  const int granted = granted_;
  const std::chrono::milliseconds longest_pause = LongestReadPause(granted);
  // Whether the stream is steady and half the buffer holds what a pause gathers, judged on the
  // socket's recent bursts: a slow stream, or one that brought more, is read on at once.
  const std::chrono::milliseconds pause_lengths[] = {kReadLinger, longest_pause};
  platform::net::ReadPauseGauge gauge(granted, pause_lengths);
  // One buffer per slot of a read. Queued, a slot's datagram goes on with its buffer and the slot
  // gets one from the pool (or a new one) before the next read; delivered directly, the slots
  // keep their buffers at full length, so a read touches no allocator.
  std::vector<Datagram> slots(kReadBatch);
  std::vector<Datagram> refill;
  refill.reserve(kReadBatch);
  std::vector<sockaddr_storage> sources(kReadBatch);
  std::vector<iovec> iovs(kReadBatch);
  std::vector<mmsghdr> msgs(kReadBatch);
  // Room for the drop count each datagram carries, and the count last seen.
  std::vector<platform::net::DropCountControl> controls(kReadBatch);
  platform::net::DropCounter socket_drops;
  auto note_socket_drops = [&](msghdr& h) {
    if (const uint32_t grown = socket_drops.Read(h)) {
      NoteSocketDrops(grown);
      gauge.Dropped(now_());
    }
  };
  std::vector<std::span<const uint8_t>> flows;
  flows.reserve(kReadBatch);
  // Reads one batch without waiting: the count read, 0 when there is none, -1 on an error that
  // ends the reader.
  auto read_batch = [&]() -> int {
    for (size_t i = 0; i < kReadBatch; ++i) {
      if (slots[i].capacity() == 0) {
        refill.clear();
        buffers_->GetMany(refill, 1);
        if (!refill.empty()) slots[i] = std::move(refill.front());
      }
      // One byte beyond the limit: a datagram that fills it is too long.
      if (slots[i].size() != kMaxPacketSize + 1) slots[i].resize(kMaxPacketSize + 1);
      iovs[i] = {slots[i].data(), slots[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &sources[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    const int got =
        ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(kReadBatch), MSG_DONTWAIT, nullptr);
    if (got >= 0) return got;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    if (stopped_.load()) return -1;
    const int err = errno;
    if (auto e = read_error_log_.At(log_, kit::v1::logger::Level::kError)) {
      e->Str("error", std::strerror(err)).Msg("Error reading from UDP");
    }
    counters_.read_errors.fetch_add(1, std::memory_order_release);
    return 0;
  };
  auto handle_batch = [&](int got) {
    const auto now = Clock::now();
    flows.clear();
    for (int i = 0; i < got; ++i) {
      const sockaddr_storage& source = sources[i];
      const size_t len = msgs[i].msg_len;
      gauge.Add(len);
      note_socket_drops(msgs[i].msg_hdr);
      if (len > kMaxPacketSize || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        NoteTooLong(source);
        continue;
      }
      const std::span<const uint8_t> datagram(slots[i].data(), len);
      const auto out = sorter.Sort(datagram, source, now);
      note_frame_drops();
      switch (out.kind) {
        case DatagramSorter::Kind::kPending:
          break;
        case DatagramSorter::Kind::kFrame:
          HandleFrame(out.type, out.payload);
          break;
        case DatagramSorter::Kind::kControlDenied:
          control_drops_->LogOnceAndUpdateMetric(
              "Dropped control message from {}: only the proxy on this host may send them",
              FormatSockaddr(source));
          counters_.control_denied.fetch_add(1, std::memory_order_release);
          break;
        case DatagramSorter::Kind::kFlow: {
          if (!queue) {
            flows.push_back(datagram);
            break;
          }
          Datagram& d = slots[i];
          d.resize(len);
          if (queue->TrySend(std::move(d)) == platform::SendStatus::kOk) {
            counters_.queued.fetch_add(1, std::memory_order_release);
            d = Datagram();  // the queue has the buffer; the slot gets another one
          } else {
            drops_->LogOnceAndUpdateMetric("Dropped UDP message, buffer full");
            counters_.dropped_full.fetch_add(1, std::memory_order_release);
          }
          break;
        }
      }
    }
    gauge.Read(now_());
    if (!flows.empty()) {
      sink(flows);
      // Counted once handed on: a reader who sees the count sees the datagrams delivered.
      counters_.queued.fetch_add(flows.size(), std::memory_order_release);
    }
  };

  // What the kernel dropped during a pause and until the reader caught up with it is told apart
  // from the drops of a reader that fell behind.
  platform::net::PauseDrops pause_drops(fd_, granted);
  auto caught_up = [&](int got) {
    if (!pause_drops.CatchingUp()) return;
    uint64_t charged = 0;
    for (int i = 0; i < got; ++i) charged += platform::net::ChargedBytes(msgs[i].msg_len);
    if (const uint32_t paused = pause_drops.Read(charged, got < static_cast<int>(kReadBatch));
        paused > 0) {
      counters_.dropped_during_pauses.fetch_add(paused, std::memory_order_relaxed);
      gauge.Dropped(now_());
    }
  };
  std::chrono::milliseconds pause{};
  auto previous_wake = Clock::now();
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopped_.load() && !stop.stop_requested()) {
    if (socket_drops_unlogged_ > 0 && now_() >= socket_drops_log_.NextAllowed()) {
      SocketDropsLine(socket_drops_log_.At(log_, kit::v1::logger::Level::kError), 0);
    }
    if (pause.count() > 0) {
      // A pause that only the stop's wake-up ends early.
      pause_drops.Pause(wake_fd_, pause);
      pause = {};
      if (stopped_.load()) break;
    }
    // An open frame is given up after a quiet spell; the reassembler needs a wake-up for that.
    // Drops not yet told have it wake by the time their line may go out.
    const int n = ::poll(fds, 2, PollTimeout(sorter.InFrame() ? 500 : -1));
    if (stopped_.load()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      log_.Error().Str("error", std::strerror(errno)).Msg("Error reading from UDP");
      counters_.read_errors.fetch_add(1, std::memory_order_release);
      break;
    }
    if (n == 0 || (fds[0].revents & POLLIN) == 0) {
      sorter.Expire(Clock::now());
      note_frame_drops();
      continue;
    }
    // Delivered directly, reading goes on while the socket has more: a burst costs one wake-up.
    const auto woke = Clock::now();
    const auto since_previous_wake = woke - previous_wake;
    previous_wake = woke;
    size_t read_now = 0;
    for (;;) {
      const int got = read_batch();
      if (got < 0) break;
      caught_up(got);
      if (got > 0) {
        handle_batch(got);
      } else if (!queue && read_now > 0) {
        // The reads before filled every slot and the socket is dry now: said with an empty batch,
        // so that a sink can tell a backlog from a stream that filled one read a wake-up.
        sink({});
      }
      read_now += static_cast<size_t>(got);
      if (queue || got < static_cast<int>(kReadBatch) || stopped_.load()) {
        // The socket is dry: let the next datagrams gather, unless they come too fast to wait.
        if (!sorter.InFrame()) {
          // The pause the stream's rate asks for, else the shortest, as far as the buffer holds
          // either.
          const auto wanted = ReadPause(read_now, since_previous_wake, longest_pause);
          const std::chrono::milliseconds pauses[] = {wanted, kReadLinger};
          const size_t n = wanted > kReadLinger ? 2 : wanted.count() > 0 ? 1 : 0;
          pause = gauge.Next(std::span(pauses, n), now_());
          if (pause.count() > 0) counters_.read_pauses.fetch_add(1, std::memory_order_relaxed);
        }
        break;
      }
    }
  }
  caught_up(0);  // a pause not yet caught up with is over at the stop
  if (queue) {
    queue->Close();
  } else {
    // The socket's receive buffer stands where a queue would: what it holds at the stop goes on,
    // as much as a queue would have held.
    for (size_t drained = 0; drained < kDrainOnStop;) {
      const int got = read_batch();
      if (got <= 0) break;
      handle_batch(got);
      drained += static_cast<size_t>(got);
    }
  }
  // What no drops line has told yet is told at the end, whatever the interval and the per-site
  // net.
  if (socket_drops_unlogged_ > 0) SocketDropsLine(log_.Always().Error(), 0);
  log_.Info().Msg("BVF Client UDP listener exiting");
}

}  // namespace client::listen
