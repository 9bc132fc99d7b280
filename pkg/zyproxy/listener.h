// The proxy's network entry for flow: one UDP socket of flow datagrams, optional streaming-
// telemetry dial-out sockets (TCP and UDP) whose data is wrapped in raw frames, and an optional
// HTTP port answering a fixed text. Every accepted datagram goes with its source address to the
// forwarder.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/legacy/common/reuse/reuse.h"
#include "kit/v1/logger/logger.h"
#include "pkg/client/listen/http_listen.h"
#include "pkg/common/metrics/named.h"
#include "pkg/proxy/flow/bytes.h"
#include "pkg/util/logged_wg/logged_wg.h"
#include "pkg/util/zlog_sink.h"
#include "pkg/zyproxy/datagram.h"
#include "pkg/zyproxy/datagram_slabs.h"
#include "pkg/zyproxy/ipaddr.h"
#include "platform/result/result.h"
#include "platform/serve/thread_server.h"
#include "platform/zlog/throttle.h"

namespace zyproxy {

class ZyproxyForwarder;

// Largest datagram accepted: the size of each of a UDP socket's pre-allocated read buffers.
inline constexpr size_t kRecvBufferSize = 4096;
// Datagrams read with one system call at most, and the pauses after a read that emptied the
// socket: on a steady stream, the longest of them, each cut to what half the receive buffer holds
// at the fastest the socket can be sent to, in which the socket's largest burst of the last two
// hours brought at most half of its receive buffer (platform::net::ReadPauseGauge), or none, the
// reader then polling on the socket at once. With the system's default buffer the reader never
// pauses; with 8 MiB granted (-rcvbuf_size=4194304) it pauses 2 ms.
inline constexpr size_t kReadBatch = 64;
inline constexpr std::chrono::milliseconds kReadLinger{5};
inline constexpr std::chrono::milliseconds kLongReadLinger{20};
// While drops are counted that no line has told yet, the reader wakes at least this often to see
// whether the line may go out.
inline constexpr std::chrono::seconds kUnloggedDropsCheck{1};
// Once datagrams have come and the flow socket has then been quiet this long, its reader has the
// slabs give back what the stream left beyond what a steady stream needs (DatagramSlabs::GiveBack),
// and again after each such spell while some were still held.
inline constexpr std::chrono::seconds kSlabsGiveBackQuiet{1};
// Shortest datagram forwarded.
inline constexpr size_t kMinDatagram = 2;
// Grace of the HTTP listener's shutdown.
inline constexpr std::chrono::seconds kHttpShutdownGrace{29};
// Dial-out header: type, encap, header version, flags (16 bits each), length (32 bits).
inline constexpr size_t kDialoutHeaderLen = 12;
inline constexpr uint32_t kMaxDialoutPayload = 66560;
// A message's buffer starts with room for this much payload and doubles while more arrives, so
// that a header announcing a long message costs only what was sent after it.
inline constexpr size_t kDialoutFirstRead = 4096;
// The fixed answer of the HTTP listener.
inline constexpr std::string_view kHttpAnswer = "GOOD\ningest-proxy\n";

// Bounds of what arrives from the network; the defaults are the program's.
struct ListenerOptions {
  // Telemetry TCP connections (routers dial in) served at once. Each holds a thread and up to
  // one message's buffer (66,570 bytes): 128 keep the port within 128 threads and 9 MB whatever
  // dials in, and leave room for as many routers as one proxy serves. At the cap a new
  // connection takes the place of the oldest one that has not yet delivered a whole message; a
  // connection that has (a router's session) is ended only for a newcomer whose address holds
  // fewer (the one silent the longest first), so otherwise one beyond those is closed as soon as
  // it is accepted.
  size_t st_tcp_max_connections = 128;
  // Connections from one address at once: a router dials one connection for each of its
  // subscriptions, rarely more than a few; 16 leave room for that, and keep one address from
  // holding more than an eighth of the port.
  size_t st_tcp_per_source = 16;
  // The wait for a message's first byte: longer than any sample interval a router is set to,
  // so only a connection that went quiet is closed (its router dials again).
  std::chrono::milliseconds st_tcp_idle_timeout = std::chrono::minutes(5);
  // The time a message has, from its first byte, to arrive whole: 30 s carries the longest
  // message at 18 kbit/s.
  std::chrono::milliseconds st_tcp_message_timeout = std::chrono::seconds(30);
  // The clock of the lines that datagrams can set off (each kind at most once an interval) and
  // of the UDP readers' pause gauges; empty: the steady clock.
  platform::zlog::Throttle::Now log_now;
  // A test's, on a host whose net.core.rmem_max grants less: the receive buffer, as getsockopt
  // would report it, that the UDP readers' pauses are judged on in place of the one granted.
  int judged_receive_buffer = 0;
  // Slabs (in use or free) the flow socket's copies keep for a steady stream (DatagramSlabs).
  size_t flow_keep_slabs = DatagramSlabs::kDefaultKeepSlabs;
};

class ZyproxyListener {
 public:
  using ForwardFunc = std::function<void(const IpAddr&, proxy::flow::SharedBytes)>;
  // Several datagrams at once, in the order they were read; the elements are moved from.
  using ForwardManyFunc = std::function<void(std::span<Datagram>)>;

  struct Targets {
    ForwardFunc forward;
    std::function<void()> close_senders;
    // Optional; without it each datagram goes to `forward`.
    ForwardManyFunc forward_many;
  };

  using Options = ListenerOptions;
  struct StTcpStats {
    uint64_t open = 0;            // connections being served
    uint64_t refused = 0;         // closed at once: too many open, or from their address
    uint64_t evicted = 0;         // ended to make room for a newer one
    uint64_t timed_out = 0;       // closed for a deadline
    uint64_t buffered_bytes = 0;  // held by messages still arriving
    uint64_t accept_faults = 0;   // accepts that found no descriptor or memory free
  };
  // Datagrams the kernel dropped at the UDP sockets (their receive buffers full, mostly), as
  // far as the datagrams read since have told: each carries its socket's running count.
  struct UdpDrops {
    uint64_t flow = 0;       // the flow socket; also on the meter proxy_UDPDrops
    uint64_t telemetry = 0;  // the telemetry UDP socket; also on proxy_STUDPDrops
    // The pauses the flow socket's reader took after reads that left the socket dry, and the
    // datagrams the kernel dropped at the flow socket during them (as the socket counts them at
    // each pause's start and end; the datagrams read next bring them to `flow`).
    uint64_t flow_pauses = 0;
    uint64_t flow_during_pauses = 0;
    // Blocks of memory the flow socket's reader had to map (and wait for the kernel to clear)
    // itself, a flood having used up the reserve its copies are made in (DatagramSlabs).
    uint64_t flow_blocks_mapped = 0;
  };

  ZyproxyListener(ZyproxyForwarder& fwdr, bool use_sflow_agent_address, kit::v1::logger::Logger l);
  ZyproxyListener(Targets targets, bool use_sflow_agent_address, kit::v1::logger::Logger l,
                  Options options = {});
  ~ZyproxyListener();
  ZyproxyListener(const ZyproxyListener&) = delete;
  ZyproxyListener& operator=(const ZyproxyListener&) = delete;

  // Opens the sockets and starts the tasks; returns the first error, leaving tasks already
  // started running. `listen_http_addr` "off" or none: no HTTP port. `recv_buf_size` above 0
  // sets the UDP receive buffers.
  platform::Status Run(const std::string& listen_udp_addr,
                       const std::optional<std::string>& listen_http_addr,
                       std::optional<int> recv_buf_size, const std::string& st_tcp_bind,
                       const std::string& st_udp_bind);

  // Stops every task of the listener, then closes the forwarder's senders.
  void Close();

  // Bound addresses as host:port (empty when not open); for tests and logs.
  std::string UdpAddr() const;
  std::string StTcpAddr() const;
  std::string StUdpAddr() const;
  std::string HttpAddr() const;
  StTcpStats GetStTcpStats() const;
  UdpDrops GetUdpDrops() const;
  // The figures of the store the flow socket's datagrams are copied into; none before Run and
  // after Close.
  DatagramSlabs::Stats FlowSlabStats() const;
  // Pauses the flow socket's reader has taken after reads that left the socket dry.
  uint64_t FlowReadPauses() const { return flowReadPauses_.load(std::memory_order_relaxed); }

 private:
  struct UdpSocket;
  // A UDP socket's kernel drops: the count and its meter.
  struct SocketDrops {
    explicit SocketDrops(std::string meter_name) : meter(std::move(meter_name)) {}
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> during_pauses{0};  // dropped while the reader paused
    common::metrics::DeferredMeter meter;
  };
  // Flow datagrams are copied into `slabs` (null when `wrap`: they are wrapped in raw frames).
  void listenUDP(std::shared_ptr<UdpSocket> sock, std::string desc, bool wrap, SocketDrops& drops,
                 std::atomic<uint64_t>& pauses, DatagramSlabs* slabs);
  platform::Status StartSTTcp(const std::string& bind);
  void handleSTTcp(platform::serve::ThreadServer::Conn& c);
  void ServeSTTcp(platform::serve::ThreadServer::Conn& c, const IpAddr& addr);
  void listenHttp(std::string addr);
  platform::Result<std::shared_ptr<UdpSocket>> OpenUdp(const std::string& addr,
                                                       std::optional<int> recv_buf_size,
                                                       const char* buf_message);

  kit::v1::logger::Logger l_;
  util::ZlogSink sink_;
  Targets targets_;
  bool useSflowAgentAddress_;
  const Options options_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> stTcpTimedOut_{0}, stTcpBuffered_{0};
  SocketDrops flowDrops_{"proxy_UDPDrops"}, stUdpDrops_{"proxy_STUDPDrops"};
  std::atomic<uint64_t> flowReadPauses_{0}, stUdpReadPauses_{0};
  // The telemetry port's lines that a connection sets off: each kind at most once an interval.
  struct StTcpLogs;
  std::unique_ptr<StTcpLogs> stTcpLogs_;
  std::stop_source ctx_;  // the listener's own context; only Close ends it
  util::logged_wg::WaitGroup listenersDone_;

  mutable std::mutex mu_;  // guards the bound addresses, the HTTP server and flowSlabs_
  // Where the flow socket's reader copies each datagram to: made, its reserve resident, before
  // the socket opens, and ended (its refill task with it) once the reader has stopped.
  std::unique_ptr<DatagramSlabs> flowSlabs_;
  uint64_t flowBlocksMapped_ = 0;  // of flowSlabs_ once it is gone
  std::string udp_addr_, st_tcp_addr_, st_udp_addr_, http_addr_;
  std::unique_ptr<client::listen::HttpListen> http_;
  // The telemetry TCP port: its listening socket and the server on it (set once by Run, under
  // mu_); the server goes first, as its connections use the members above.
  std::shared_ptr<kit::legacy::common::reuse::Listener> stTcpListener_;
  std::unique_ptr<platform::serve::ThreadServer> stTcpServer_;
};

}  // namespace zyproxy
