#include "pkg/zyproxy/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "kit/legacy/common/reuse/reuse.h"
#include "pkg/common/raw/raw.h"
#include "pkg/common/util/client_id.h"
#include "pkg/proxy/flow/detect.h"
#include "pkg/zyproxy/datagram_slabs.h"
#include "pkg/zyproxy/forwarder.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/quote.h"
#include "platform/net/read_pause.h"
#include "platform/net/socket_drops.h"

namespace zyproxy {
namespace {

using proxy::flow::SharedBytes;
namespace reuse = kit::legacy::common::reuse;

std::string SockaddrText(const sockaddr_storage& sa) {
  IpAddr ip = IpAddr::FromSockaddr(sa);
  uint16_t port = 0;
  if (sa.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  }
  return ip.Is4() ? fmt::format("{}:{}", ip.String(), port)
                  : fmt::format("[{}]:{}", ip.String(), port);
}

std::string ErrnoText(int e) { return std::strerror(e); }

// Splits "host:port" ("[v6]:port", ":port") for the HTTP listener.
std::optional<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = addr.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      port.size() > 5) {
    return std::nullopt;
  }
  return std::make_pair(host, std::stoi(port));
}

}  // namespace

struct ZyproxyListener::UdpSocket {
  int fd = -1;
  int wake = -1;  // an eventfd that wakes the reader's poll when the context ends
  std::string addr;
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

ZyproxyListener::ZyproxyListener(ZyproxyForwarder& fwdr, bool use_sflow_agent_address,
                                 kit::v1::logger::Logger l)
    : ZyproxyListener(
          Targets{[&fwdr](const IpAddr& a, SharedBytes d) { fwdr.Forward(a, std::move(d)); },
                  [&fwdr] { fwdr.CloseSenders(); },
                  [&fwdr](std::span<Datagram> batch) { fwdr.ForwardMany(batch); }},
          use_sflow_agent_address, std::move(l)) {}

ZyproxyListener::ZyproxyListener(Targets targets, bool use_sflow_agent_address,
                                 kit::v1::logger::Logger l, Options options)
    : l_(l),
      sink_(l),
      targets_(std::move(targets)),
      useSflowAgentAddress_(use_sflow_agent_address),
      options_(std::move(options)),
      stTcpLogs_(std::make_unique<StTcpLogs>(options_.log_now)),
      listenersDone_("listenersDone", sink_) {}

ZyproxyListener::~ZyproxyListener() {
  done_ = true;
  ctx_.request_stop();
  listenersDone_.Wait();
}

platform::Result<std::shared_ptr<ZyproxyListener::UdpSocket>> ZyproxyListener::OpenUdp(
    const std::string& addr, std::optional<int> recv_buf_size, const char* buf_message) {
  auto fd = reuse::ReusablePacketSocket("udp", addr);
  if (!fd) return platform::Fail(fd.error());
  auto sock = std::make_shared<UdpSocket>();
  sock->fd = *fd;
  sock->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sock->wake < 0) return platform::Fail("eventfd: " + ErrnoText(errno));
  if (recv_buf_size && *recv_buf_size > 0) {
    int size = *recv_buf_size;
    if (::setsockopt(sock->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      return platform::Fail("setsockopt SO_RCVBUF: " + ErrnoText(errno));
    }
    l_.Info().Msg(fmt::format(fmt::runtime(buf_message), size));
  }
  // Each datagram read then tells how many the kernel dropped before it (a full buffer).
  if (!platform::net::EnableDropCount(sock->fd)) {
    l_.Warn().Str("error", ErrnoText(errno)).Msg("UDP socket on " + addr + ": drops not counted");
  }
  sock->addr = reuse::SocketAddr(sock->fd);
  return sock;
}

platform::Status ZyproxyListener::Run(const std::string& listen_udp_addr,
                                      const std::optional<std::string>& listen_http_addr,
                                      std::optional<int> recv_buf_size,
                                      const std::string& st_tcp_bind,
                                      const std::string& st_udp_bind) {
  // The copies' memory is resident before the first datagram can arrive.
  auto slabs =
      std::make_unique<DatagramSlabs>(DatagramSlabs::kDefaultSlabSize, options_.flow_keep_slabs);
  auto udp = OpenUdp(listen_udp_addr, recv_buf_size, "zyproxy UDP rcv buffer set to {}");
  if (!udp) return platform::Fail(udp.error());
  DatagramSlabs* flow_slabs = slabs.get();
  {
    std::lock_guard lock(mu_);
    udp_addr_ = (*udp)->addr;
    flowSlabs_ = std::move(slabs);
  }
  l_.Info().Msg("zyproxy bound on " + listen_udp_addr);
  listenersDone_.Go([this, s = *udp, flow_slabs] {
    listenUDP(s, "regular flow", false, flowDrops_, flowReadPauses_, flow_slabs);
  });

  if (!st_tcp_bind.empty()) {
    if (auto st = StartSTTcp(st_tcp_bind); !st) return st;
  }

  if (!st_udp_bind.empty()) {
    auto su = OpenUdp(st_udp_bind, recv_buf_size, "Zyproxy ST udp rcv buffer set to {}");
    if (!su) return platform::Fail(su.error());
    {
      std::lock_guard lock(mu_);
      st_udp_addr_ = (*su)->addr;
    }
    l_.Info().Msg("Zyproxy ST udp socket bound on: " + (*su)->addr);
    listenersDone_.Go(
        [this, s = *su] { listenUDP(s, "ST data", true, stUdpDrops_, stUdpReadPauses_, nullptr); });
  }

  if (listen_http_addr && *listen_http_addr != "off") listenHttp(*listen_http_addr);
  return platform::Ok();
}

void ZyproxyListener::listenUDP(std::shared_ptr<UdpSocket> sock, std::string desc, bool wrap,
                                SocketDrops& drops, std::atomic<uint64_t>& pauses_taken,
                                DatagramSlabs* slabs) {
  l_.Info().Msg("ZyproxyListener.listenUDP (" + desc + ") running");
  std::stop_source read_ctx;
  std::stop_callback on_done(ctx_.get_token(), [&read_ctx, &sock] {
    read_ctx.request_stop();
    uint64_t one = 1;
    (void)!::write(sock->wake, &one, sizeof one);
  });
  auto stop = read_ctx.get_token();
  // Lines that what arrives can set off for every datagram go out at most once an interval.
  using platform::zlog::Throttle;
  Throttle read_error_log(Throttle::kDefaultInterval, options_.log_now),
      truncated_log(Throttle::kDefaultInterval, options_.log_now),
      agent_log(Throttle::kDefaultInterval, options_.log_now),
      ipfix_len_log(Throttle::kDefaultInterval, options_.log_now),
      drops_log(Throttle::kDefaultInterval, options_.log_now);
  using Level = kit::v1::logger::Level;
  // One read's buffers, allocated once; each datagram read is copied, at its own length, into
  // the slabs it is handed on in (resident memory, never a fresh page), and its buffer serves the
  // next read at once.
  std::vector<uint8_t> read_bufs(kReadBatch * kRecvBufferSize);
  std::array<sockaddr_storage, kReadBatch> srcs{};
  std::array<iovec, kReadBatch> iovs{};
  std::array<mmsghdr, kReadBatch> msgs{};
  std::array<platform::net::DropCountControl, kReadBatch> controls{};
  platform::net::DropCounter drop_counter;
  // Drops counted since the last drops line went out, and those that the kernel made while the
  // reader paused since then. While some are, the reader wakes by the time the line may go out
  // again, so that a burst that ended is told too, and the lines' counts add up to the meter.
  uint64_t drops_unlogged = 0, paused_unlogged = 0;
  const Throttle::Now log_now =
      options_.log_now ? options_.log_now : Throttle::Now(Throttle::Clock::now);
  int granted = 0;
  // The line, when `e` is one that may go out; `uncounted`: drops not yet on drops.count.
  auto drops_line = [&](std::optional<platform::zlog::Event> e, uint64_t uncounted) {
    if (!e || !e->Enabled()) return;
    e->Int("dropped", drops_unlogged)
        .Int("total", drops.count.load(std::memory_order_relaxed) + uncounted)
        .Int("during_pauses", paused_unlogged)
        .Int("pauses", pauses_taken.load(std::memory_order_relaxed))
        .Int("receive_buffer", granted)
        .Msg(fmt::format("UDP socket ({}) full: the kernel dropped datagrams (-rcvbuf_size sets "
                         "its receive buffer)",
                         desc));
    drops_unlogged = 0;
    paused_unlogged = 0;
  };
  // Once the socket has been quiet for kSlabsGiveBackQuiet since the last read that brought
  // datagrams (and again after each such spell while some were still held), the flow slabs give
  // back what a stream left beyond those they keep. Only a read's time is noted while datagrams
  // come; the give-back is looked at only where the reader is about to wait.
  Throttle::Clock::time_point give_back_at = log_now() + kSlabsGiveBackQuiet;
  bool give_back_due = false;  // datagrams copied since the last give-back, or some held then
  auto ms_until = [](Throttle::Clock::duration d) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
  };
  // The wait for the socket: none while drops are unlogged beyond the time their line may go
  // out, at most kUnloggedDropsCheck otherwise; until the slabs' give-back while one is due; and
  // unbounded otherwise.
  auto poll_timeout = [&]() -> int {
    int wait = -1;
    if (give_back_due) {
      wait = std::max(0, ms_until(give_back_at - log_now()));
    }
    if (drops_unlogged == 0) return wait;
    const auto due = drops_log.NextAllowed() - log_now();
    if (due <= Throttle::Clock::duration::zero()) return 0;
    const int drops_wait = ms_until(std::min<Throttle::Clock::duration>(due, kUnloggedDropsCheck));
    return wait < 0 ? drops_wait : std::min(wait, drops_wait);
  };
  std::vector<Datagram> out;
  out.reserve(kReadBatch);
  auto hand_on = [&] {
    if (out.empty()) return;
    if (targets_.forward_many) {
      targets_.forward_many(out);
    } else {
      for (auto& d : out) targets_.forward(d.addr, std::move(d.data));
    }
    out.clear();
  };
  // When the socket ran dry, the next datagrams gather in its buffer for a moment rather than
  // waking the reader once for each of them, where a steady stream brings them and half the
  // buffer holds what a burst at the fastest the socket can be sent to brings meanwhile, and what
  // the socket's recent bursts brought in as long (platform::net::ReadPauseGauge); otherwise, or
  // after a full read, the socket is read on at once.
  socklen_t granted_len = sizeof granted;
  ::getsockopt(sock->fd, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len);
  const std::chrono::milliseconds both_pauses[] = {kLongReadLinger, kReadLinger};
  platform::net::ReadPauseGauge gauge(
      options_.judged_receive_buffer > 0 ? options_.judged_receive_buffer : granted, both_pauses);
  // The drops a pause let happen, while it lasted and until the reader caught up with it, told
  // apart from those of a reader that could not keep up (the datagrams read bring both to the
  // count).
  platform::net::PauseDrops pause_drops(sock->fd, granted);
  auto caught_up = [&](uint64_t charged, bool dry) {
    if (const uint32_t paused = pause_drops.Read(charged, dry); paused > 0) {
      paused_unlogged += paused;
      drops.during_pauses.fetch_add(paused, std::memory_order_relaxed);
      gauge.Dropped(log_now());
    }
  };
  std::chrono::milliseconds linger{0};
  bool readable = false;  // the last read filled every buffer: read again before polling
  while (!stop.stop_requested()) {
    if (drops_unlogged > 0 && log_now() >= drops_log.NextAllowed()) {
      drops_line(drops_log.At(l_, Level::kError), 0);
    }
    if (linger.count() > 0) {
      // Only the stop ends the pause early.
      pause_drops.Pause(sock->wake, linger);
      linger = {};
      if (stop.stop_requested()) break;
      // A stream has sent more meanwhile: read at once rather than ask first (a read that finds
      // nothing leads to the wait below).
      readable = true;
    }
    if (!readable) {
      if (give_back_due) {
        if (const auto now = log_now(); now >= give_back_at) {
          give_back_due = slabs->GiveBack();
          give_back_at = now + kSlabsGiveBackQuiet;
        }
      }
      pollfd p[2] = {{sock->fd, POLLIN, 0}, {sock->wake, POLLIN, 0}};
      if (::poll(p, 2, poll_timeout()) == 0) continue;
      if (stop.stop_requested()) break;
    }
    const size_t want = kReadBatch;
    for (size_t i = 0; i < want; ++i) {
      iovs[i] = iovec{read_bufs.data() + i * kRecvBufferSize, kRecvBufferSize};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &srcs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof srcs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    const int got =
        ::recvmmsg(sock->fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    readable = got > 0 && static_cast<size_t>(got) == want;
    if (got < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) caught_up(0, true);
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      if (done_) break;
      if (auto w = read_error_log.At(l_, Level::kWarn)) {
        w->Msg(fmt::format("Err reading from UDP ({}): {}", desc, ErrnoText(e)));
      }
      continue;
    }
    uint64_t dropped = 0;
    for (int i = 0; i < got; ++i) dropped += drop_counter.Read(msgs[i].msg_hdr);
    const auto read_at = log_now();
    give_back_at = read_at + kSlabsGiveBackQuiet;
    give_back_due = slabs != nullptr;
    if (dropped > 0) gauge.Dropped(read_at);
    if (pause_drops.CatchingUp()) {
      uint64_t charged = 0;
      for (int i = 0; i < got; ++i) charged += platform::net::ChargedBytes(msgs[i].msg_len);
      caught_up(charged, !readable);
    }
    for (int i = 0; i < got; ++i) gauge.Add(msgs[i].msg_len);
    if (readable) {
      gauge.Read(read_at);
    } else {
      linger = gauge.Next(both_pauses, read_at);
      if (linger.count() > 0) pauses_taken.fetch_add(1, std::memory_order_relaxed);
    }
    if (dropped > 0) {
      drops.meter.Mark(static_cast<int64_t>(dropped));
      drops_unlogged += dropped;
      drops_line(drops_log.At(l_, Level::kError), dropped);
      // Counted after the line and the meter: whoever sees the count sees them too.
      drops.count.fetch_add(dropped, std::memory_order_release);
    }
    for (int i = 0; i < got; ++i) {
      const sockaddr_storage& src = srcs[i];
      const size_t len = msgs[i].msg_len;
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        if (auto w = truncated_log.At(l_, Level::kWarn)) {
          w->Str("remote_addr", SockaddrText(src))
              .Int("payload_length", kRecvBufferSize)
              .Int("max_packet_size", kRecvBufferSize)
              .Msg(platform::gotext::Quote(desc) + ": UDP packet exceeds payload length");
        }
        continue;
      }
      if (len < kMinDatagram) continue;
      std::span<const uint8_t> bytes(read_bufs.data() + i * kRecvBufferSize, len);
      IpAddr addr = IpAddr::FromSockaddr(src);
      if (useSflowAgentAddress_ && proxy::flow::IsSFlow(bytes)) {
        auto agent = proxy::flow::SflowAgentAddress(bytes);
        if (agent) {
          addr = IpAddr::FromBytes(*agent);
        } else if (auto w = agent_log.At(l_, Level::kWarn)) {
          w->Err(agent.error())
              .Msg("Err reading sflow agent addr from UDP (" + desc +
                   "). Using packet address instead");
        }
      }
      if (wrap) {
        out.push_back(Datagram{
            addr, SharedBytes::From(common::raw::MakeRawPacket(common::raw::TYPE_DATA, bytes))});
        continue;
      }
      // The check only speaks up when the header's length differs; the source's text is made
      // only then.
      if (len > 12 && bytes[0] == 0 && bytes[1] == 10 && proxy::flow::ReadU16(&bytes[2]) != len) {
        proxy::flow::QuickIpfixLenCheck(addr.String(), bytes, l_, "forwarder", &ipfix_len_log);
      }
      out.push_back(Datagram{addr, slabs->Copy(bytes)});
    }
    hand_on();
  }
  // A pause not yet caught up with is over at the stop. What no line has told yet is told at the
  // end, whatever the interval and the per-site net.
  caught_up(0, true);
  if (drops_unlogged > 0 || paused_unlogged > 0) drops_line(l_.Always().Error(), 0);
  l_.Info().Msg("ZyproxyListener.listenUDP (" + desc + ") finished");
}

struct ZyproxyListener::StTcpLogs {
  explicit StTcpLogs(const platform::zlog::Throttle::Now& now)
      : accepted(kInterval, now),
        no_addr(kInterval, now),
        no_message(kInterval, now),
        no_header(kInterval, now),
        no_whole_message(kInterval, now),
        evicted(kInterval, now),
        header_error(kInterval, now),
        too_long(kInterval, now),
        bad_flags(kInterval, now),
        eof(kInterval, now),
        read_error(kInterval, now) {}
  static constexpr auto kInterval = platform::zlog::Throttle::kDefaultInterval;
  platform::zlog::Throttle accepted, no_addr, no_message, no_header, no_whole_message, evicted,
      header_error, too_long, bad_flags, eof, read_error;
};

platform::Status ZyproxyListener::StartSTTcp(const std::string& bind) {
  auto tl = reuse::ReusableListener("tcp", bind);
  if (!tl) return platform::Fail(tl.error());
  std::shared_ptr<reuse::Listener> listener(std::move(*tl));
  // The server polls before it accepts: an accept never blocks, so a connection gone meanwhile
  // cannot hold the loop (or its stop) until the next one comes.
  const int lfd = listener->Fd();
  if (const int fl = ::fcntl(lfd, F_GETFL); fl < 0 || ::fcntl(lfd, F_SETFL, fl | O_NONBLOCK) != 0) {
    return platform::Fail("telemetry listener: fcntl: " + ErrnoText(errno));
  }
  const std::string addr = listener->Addr();
  using platform::serve::ThreadServer;
  ThreadServer::Options o;
  o.limits.max_connections = options_.st_tcp_max_connections;
  o.limits.per_source = options_.st_tcp_per_source;
  o.limits.idle_timeout = options_.st_tcp_idle_timeout;
  o.limits.request_timeout = options_.st_tcp_message_timeout;
  o.now = options_.log_now;
  o.accept_fault = [this, addr](const std::string& error, uint64_t suppressed) {
    auto e = l_.Error();
    e.Str("error", error);
    if (suppressed > 0) e.Int("suppressed", suppressed);
    e.Msg("Zyproxy TCP ST accept on " + addr + "; trying again");
  };
  o.refused = [this](const std::string& why, size_t open, uint64_t suppressed) {
    auto e = l_.Warn();
    e.Int("open", open);
    if (suppressed > 0) e.Int("suppressed", suppressed);
    e.Msg("Zyproxy refused a raw tcp connection: " + why);
  };
  auto server = std::make_unique<ThreadServer>(lfd, std::move(o),
                                               [this](ThreadServer::Conn& c) { handleSTTcp(c); });
  if (!server->Start()) return platform::Fail("telemetry listener on " + addr + ": cannot start");
  ThreadServer* raw = server.get();
  {
    std::lock_guard lock(mu_);
    st_tcp_addr_ = addr;
    stTcpListener_ = listener;
    stTcpServer_ = std::move(server);
  }
  l_.Info().Msg("Zyproxy ST tcp listener bound on: " + addr);
  l_.Info().Msg("ZyproxyListener.listenSTTcp running");
  // The port serves until the listener's context ends: then its connections are ended and
  // their threads joined.
  listenersDone_.Go([this, raw, listener] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, ctx_.get_token(), [] { return false; });
    raw->Stop();
    listener->Close();
    l_.Info().Msg("ZyproxyListener.listenSTTcp finished");
  });
  return platform::Ok();
}

void ZyproxyListener::handleSTTcp(platform::serve::ThreadServer::Conn& c) {
  using Level = kit::v1::logger::Level;
  if (auto i = stTcpLogs_->accepted.At(l_, Level::kInfo)) {
    i->Msg("Zyproxy accepted a new raw tcp connection from " + c.peer());
  }
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  const IpAddr addr = ::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&peer), &plen) == 0
                          ? IpAddr::FromSockaddr(peer)
                          : IpAddr();
  if (!addr.IsValid()) {
    if (auto e = stTcpLogs_->no_addr.At(l_, Level::kError)) {
      e->Msg("Raw TCP: Cannot get remote addr: " + c.peer());
    }
    return;
  }
  ServeSTTcp(c, addr);
}

namespace {

// Bytes held by one message's buffer, kept in the listener's total while the message arrives.
class HeldBytes {
 public:
  explicit HeldBytes(std::atomic<uint64_t>& total) : total_(total) {}
  ~HeldBytes() { total_.fetch_sub(held_); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  void Set(size_t n) {
    total_.fetch_add(n - held_);
    held_ = n;
  }

 private:
  std::atomic<uint64_t>& total_;
  size_t held_ = 0;
};

}  // namespace

void ZyproxyListener::ServeSTTcp(platform::serve::ThreadServer::Conn& c, const IpAddr& addr) {
  using platform::serve::Gate;
  using platform::serve::Io;
  using Level = kit::v1::logger::Level;
  auto log = l_.With().Str("remote_addr", c.peer()).Logger();
  StTcpLogs& logs = *stTcpLogs_;
  const int fd = c.fd();
  const platform::serve::Limits& limits = c.limits();
  constexpr size_t kFrameHead = common::raw::HeaderLen + 1;
  auto timed_out = [&](platform::zlog::Throttle& t, std::chrono::milliseconds limit,
                       const char* what) {
    stTcpTimedOut_.fetch_add(1);
    if (auto i = t.At(log, Level::kInfo)) {
      i->Msg(fmt::format("Closing raw TCP connection: {} within {}", what,
                         platform::gotext::FormatDuration(limit)));
    }
  };
  // Ended by the gate: to make room for a newer connection, or as the port stops.
  auto ended = [&] {
    if (!c.slot().Ending()) return false;
    if (ctx_.stop_requested()) return true;
    if (auto i = logs.evicted.At(log, Level::kInfo)) {
      i->Msg("Closing raw TCP connection: ended to make room for a newer one");
    }
    return true;
  };
  // A connection is a router's session once it has delivered a whole message: from then on it
  // is ended to make room only for a newcomer whose address holds fewer places, the one silent
  // the longest first (its deadlines still hold); each message marks it active.
  bool established = false;
  for (;;) {
    uint8_t h[kDialoutHeaderLen];
    int err = 0;
    // A quiet connection waits for its next message up to the idle limit; from the message's
    // first byte on, the rest of it has the message limit.
    size_t first = 0;
    Io r = platform::serve::ReadSome(
        fd, h, sizeof h, std::chrono::steady_clock::now() + limits.idle_timeout, &first, &err);
    const platform::serve::Deadline message_deadline =
        std::chrono::steady_clock::now() + limits.request_timeout;
    if (r == Io::kOk) {
      if (!established) c.slot().Set(Gate::Phase::kReading);
      r = platform::serve::ReadFull(fd, h + first, sizeof h - first, message_deadline, &err);
    }
    if (r == Io::kTimeout) {
      if (first == 0) {
        timed_out(logs.no_message, limits.idle_timeout, "no message");
      } else {
        timed_out(logs.no_header, limits.request_timeout, "no whole header");
      }
      return;
    }
    if (r != Io::kOk) {
      if (ended()) return;
      if (auto w = logs.header_error.At(log, Level::kWarn)) {
        w->Str("error", r == Io::kEof ? "EOF" : ErrnoText(err)).Msg("Error reading raw TCP Header");
      }
      return;
    }
    const uint16_t flags = proxy::flow::ReadU16(h + 6);
    const uint32_t len = proxy::flow::ReadU32(h + 8);
    if (len > kMaxDialoutPayload) {
      if (auto i = logs.too_long.At(log, Level::kInfo)) {
        i->Msg(fmt::format("Error raw dialout packet too long {}", len));
      }
      return;
    }
    if (flags != 0) {
      if (auto i = logs.bad_flags.At(log, Level::kInfo)) {
        i->Msg(fmt::format("invalid dialout flags: {}", flags));
      }
      return;
    }
    // The frame is built in place: header, length + 1, type, then the payload read into it. Its
    // buffer grows with what arrives, to exactly the frame's size at the end.
    const size_t total = kFrameHead + len;
    std::vector<uint8_t> frame;
    HeldBytes held(stTcpBuffered_);
    auto grow = [&](size_t to) {
      frame.reserve(to);
      frame.resize(to);
      held.Set(frame.capacity());
    };
    grow(std::min(total, kFrameHead + kDialoutFirstRead));
    std::copy(common::raw::HEADER.begin(), common::raw::HEADER.end(), frame.begin());
    const uint32_t flen = len + 1;
    frame[5] = static_cast<uint8_t>(flen >> 24);
    frame[6] = static_cast<uint8_t>(flen >> 16);
    frame[7] = static_cast<uint8_t>(flen >> 8);
    frame[8] = static_cast<uint8_t>(flen);
    frame[9] = common::raw::TYPE_DATA;
    size_t have = kFrameHead;
    r = Io::kOk;
    while (have < total) {
      if (have == frame.size()) grow(std::min(total, 2 * frame.size()));
      size_t got = 0;
      r = platform::serve::ReadSome(fd, frame.data() + have, frame.size() - have, message_deadline,
                                    &got, &err);
      if (r != Io::kOk) break;
      have += got;
    }
    if (r == Io::kTimeout) {
      timed_out(logs.no_whole_message, limits.request_timeout, "no whole message");
      return;
    }
    if (r != Io::kOk && ended()) return;
    if (r == Io::kEof) {
      if (auto i = logs.eof.At(log, Level::kInfo)) i->Msg("EOF reading raw TCP");
      return;
    }
    if (r != Io::kOk) {
      if (auto w = logs.read_error.At(log, Level::kWarn)) {
        w->Str("error", ErrnoText(err)).Msg("Error reading raw TCP");
      }
      return;
    }
    if (!established) {
      c.slot().Set(Gate::Phase::kEstablished);
      established = true;
    } else {
      c.slot().Touch();
    }
    targets_.forward(addr, SharedBytes::From(std::move(frame)));
  }
}

void ZyproxyListener::listenHttp(std::string addr) {
  auto hp = SplitHostPort(addr);
  client::listen::HttpListen::Options options;
  options.shutdown_timeout = kHttpShutdownGrace;
  options.max_body_bytes = 64u << 10;  // the body is ignored: no need to take megabytes of it
  options.max_connections = 64;
  platform::Result<std::unique_ptr<client::listen::HttpListen>> server =
      hp ? client::listen::HttpListen::New(hp->first, hp->second, l_, options)
         : platform::Result<std::unique_ptr<client::listen::HttpListen>>(
               platform::Fail("address " + addr + ": missing port"));
  if (!server) {
    l_.Error().Err(server.error()).Msg("Error listening on " + addr);
    return;
  }
  client::listen::ServeMux mux;
  auto answer = [](const client::listen::HttpRequest&, client::listen::HttpResponse& resp) {
    resp.status = 200;
    resp.body = std::string(kHttpAnswer);
  };
  mux.Handle("/bvf", answer);
  mux.Handle("/hc", answer);
  client::listen::HttpListen* raw = server->get();
  {
    std::lock_guard lock(mu_);
    http_addr_ = raw->Addr();
    http_ = std::move(*server);
  }
  l_.Info().Msg("ZyproxyListener.listenHttp: Listening for HTTP on " + addr + "/bvf");
  if (auto st = raw->StartWithHandler(mux); !st) {
    l_.Error().Msg("Could not start HTTP listener: " + st.error().What());
    return;
  }
  listenersDone_.Go([this, raw] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, ctx_.get_token(), [] { return false; });
    raw->Stop();
    l_.Always().Info().Msg("ZyproxyListener.listenHttp: HTTP listener server shut down");
  });
}

void ZyproxyListener::Close() {
  done_ = true;
  ctx_.request_stop();
  common::util::LogStartStop(
      "ZyproxyListener.Close Wait", [this] { listenersDone_.Wait(); }, l_);
  {
    // The reader has stopped: the store's refill task ends with it.
    std::lock_guard lock(mu_);
    if (flowSlabs_) flowBlocksMapped_ = flowSlabs_->GetStats().blocks_mapped_by_copier;
    flowSlabs_.reset();
  }
  if (targets_.close_senders) targets_.close_senders();
}

std::string ZyproxyListener::UdpAddr() const {
  std::lock_guard lock(mu_);
  return udp_addr_;
}
std::string ZyproxyListener::StTcpAddr() const {
  std::lock_guard lock(mu_);
  return st_tcp_addr_;
}
std::string ZyproxyListener::StUdpAddr() const {
  std::lock_guard lock(mu_);
  return st_udp_addr_;
}

DatagramSlabs::Stats ZyproxyListener::FlowSlabStats() const {
  std::lock_guard lock(mu_);
  return flowSlabs_ ? flowSlabs_->GetStats() : DatagramSlabs::Stats{};
}

ZyproxyListener::UdpDrops ZyproxyListener::GetUdpDrops() const {
  uint64_t mapped = 0;
  {
    std::lock_guard lock(mu_);
    mapped = flowSlabs_ ? flowSlabs_->GetStats().blocks_mapped_by_copier : flowBlocksMapped_;
  }
  return {flowDrops_.count.load(std::memory_order_acquire),
          stUdpDrops_.count.load(std::memory_order_acquire),
          flowReadPauses_.load(std::memory_order_relaxed),
          flowDrops_.during_pauses.load(std::memory_order_relaxed), mapped};
}

ZyproxyListener::StTcpStats ZyproxyListener::GetStTcpStats() const {
  StTcpStats s;
  {
    std::lock_guard lock(mu_);
    if (stTcpServer_) {
      const auto g = stTcpServer_->GetStats();
      s.open = g.open;
      s.refused = g.refused;
      s.evicted = g.evicted;
      s.accept_faults = stTcpServer_->AcceptFaults();
    }
  }
  s.timed_out = stTcpTimedOut_.load();
  s.buffered_bytes = stTcpBuffered_.load();
  return s;
}

std::string ZyproxyListener::HttpAddr() const {
  std::lock_guard lock(mu_);
  return http_addr_;
}

}  // namespace zyproxy
