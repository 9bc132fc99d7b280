// The proxy's network entry for flow: one UDP socket of flow datagrams, optional streaming-
// telemetry dial-out sockets (TCP and UDP) whose data is wrapped in raw frames, and an optional
// HTTP port answering a fixed text. Every accepted datagram goes with its source address to the
// forwarder.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/client/listen/http_listen.h"
#include "pkg/proxy/flow/bytes.h"
#include "pkg/util/logged_wg/logged_wg.h"
#include "pkg/util/zlog_sink.h"
#include "pkg/zyproxy/datagram.h"
#include "pkg/zyproxy/ipaddr.h"
#include "platform/result/result.h"

namespace zyproxy {

class ZyproxyForwarder;

// Largest datagram accepted: the size of each of a UDP socket's pre-allocated read buffers.
inline constexpr size_t kRecvBufferSize = 4096;
// Datagrams read with one system call at most, and the pause after a read that emptied the
// socket. The pause is the longer one when the socket's receive buffer (-rcvbuf_size) is at
// least kLongLingerMinReceiveBuffer and the stream, at the rate it came in since the last pause,
// would fill at most a quarter of the buffer meanwhile with datagrams of the largest size.
inline constexpr size_t kReadBatch = 64;
inline constexpr std::chrono::milliseconds kReadLinger{5};
inline constexpr std::chrono::milliseconds kLongReadLinger{20};
inline constexpr int kLongLingerMinReceiveBuffer = 4 << 20;
// Shortest datagram forwarded.
inline constexpr size_t kMinDatagram = 2;
// Grace of the HTTP listener's shutdown.
inline constexpr std::chrono::seconds kHttpShutdownGrace{29};
// Dial-out header: type, encap, header version, flags (16 bits each), length (32 bits).
inline constexpr size_t kDialoutHeaderLen = 12;
inline constexpr uint32_t kMaxDialoutPayload = 66560;

// The fixed answer of the HTTP listener.
inline constexpr std::string_view kHttpAnswer = "GOOD\ningest-proxy\n";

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

  ZyproxyListener(ZyproxyForwarder& fwdr, bool use_sflow_agent_address, kit::v1::logger::Logger l);
  ZyproxyListener(Targets targets, bool use_sflow_agent_address, kit::v1::logger::Logger l);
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

 private:
  struct UdpSocket;
  void listenUDP(std::shared_ptr<UdpSocket> sock, std::string desc, bool wrap);
  void listenSTTcp(std::shared_ptr<void> listener);
  void handleSTTcp(int fd);
  void ServeSTTcp(int fd, const IpAddr& addr, const std::string& peer_text);
  void listenHttp(std::string addr);
  platform::Result<std::shared_ptr<UdpSocket>> OpenUdp(const std::string& addr,
                                                       std::optional<int> recv_buf_size,
                                                       const char* buf_message);

  kit::v1::logger::Logger l_;
  util::ZlogSink sink_;
  Targets targets_;
  bool useSflowAgentAddress_;
  std::atomic<bool> done_{false};
  std::stop_source ctx_;  // the listener's own context; only Close ends it
  util::logged_wg::WaitGroup listenersDone_;

  mutable std::mutex mu_;  // guards the bound addresses and the HTTP server
  std::string udp_addr_, st_tcp_addr_, st_udp_addr_, http_addr_;
  std::unique_ptr<client::listen::HttpListen> http_;
};

}  // namespace zyproxy
