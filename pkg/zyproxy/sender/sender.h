// The per-device sender of the proxy: it detects the device's flow type from its first
// datagrams, has the launcher start the device's client process, connects a UDP socket to the
// client and waits for the client's "/hc", then moves the device's datagrams through the
// device's rate limiter to the client. One per device; the forwarder creates it, feeds it with
// SendUDP and runs Forward on a task of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/common/dto/dto.h"
#include "pkg/common/metrics/proxy_device_prometheus.h"
#include "pkg/common/metrics/proxy_metrics.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/common/util/client_id.h"
#include "pkg/proxy/flow/bytes.h"
#include "pkg/util/destination.h"
#include "pkg/util/device_info.h"
#include "pkg/zyproxy/prommetrics/zymetrics/zymetrics.h"
#include "pkg/zyproxy/sender/output.h"
#include "pkg/zyproxy/sender/restarts.h"
#include "platform/result/result.h"
#include "platform/zlog/keyed_lines.h"

namespace zyproxy::sender {

using Logger = kit::v1::logger::Logger;
using common::proxyclient::ProxyFlowType;

inline constexpr platform::ErrorKind errSenderClosed{"sender closed"};
inline constexpr platform::ErrorKind errUDPNotConnected{"udp not connected"};

// Starts the client of a device for its detected flow type (the launcher's StartClient).
using ClientLauncherFunc = std::function<platform::Result<std::shared_ptr<util::Destination>>(
    const util::DeviceInfo&, const ProxyFlowType&)>;

struct Config {
  // The interval of devices that report none of their own (-sampleInterval).
  std::chrono::milliseconds SamplingInterval{15000};
  // Capacity of each of the sender's three queues.
  size_t BufferedChannelCapacity = 10000;
};

// How far ahead a due pacing tick may be for a sender to sleep until it, leaving the datagrams
// that arrive meanwhile in its forwarder queue of `queue_capacity`: at least its linger (20 ms,
// also when nothing arrived over the last second), longer for a slower stream, as long as the
// datagrams arriving at that rate fill at most a quarter of the queue, up to kLongestPacingGap.
std::chrono::nanoseconds SleepTowardTick(double arrivals_per_second, size_t queue_capacity);

// A value under a reader-writer lock.
template <typename T>
class Safe {
 public:
  T Get() const {
    std::shared_lock lock(mu_);
    return v_;
  }
  void Set(T v) {
    std::unique_lock lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::shared_mutex mu_;
  T v_{};
};

// A device's identity as the status shows it.
struct Device final : common::util::IDable {
  int64_t CompanyId = 0;
  int64_t DeviceId = 0;
  std::string Name;

  int64_t CompanyID() const override { return CompanyId; }
  int64_t DeviceID() const override { return DeviceId; }
  std::string DeviceName() const override { return Name; }
  static Device FromIDAble(const common::util::IDable& d);
};

struct Rates {
  double In1 = 0, Out1 = 0, In15 = 0, Out15 = 0;
};

struct Status {
  Device device;
  std::string FlowType;
  std::string Destination;
  Rates rates;
  std::vector<std::string> Sources;
  common::dto::JSONTime LastSeenTime;
  common::dto::JSONDuration LastSeenDuration;
  uint64_t ForwarderHighwater = 0;
  uint64_t LimiterInHighwater = 0;
  uint64_t LimiterOutHighwater = 0;
};

// "* <client id> -> <destination> (In1: %f, Out1: %f, In15: %f, Out15: %f). Last seen <time>
// (<duration> ago). Sources: <a, b>. Channel highwater: %d, %d, %d. Flow: <type>"
std::string statusToString(const Status& s);

// The writer to the client.
class typedSend {
 public:
  virtual ~typedSend() = default;
  virtual void closeSender() = 0;
  virtual platform::Status connect(std::stop_token stop, const std::string& address) = 0;
  virtual platform::Status send(const MsgOrDiscard& item) = 0;
  // Sends the items in order, as send would one by one, and counts in `sent` those sent whole;
  // the first failure ends it.
  virtual platform::Status sendMany(std::span<const MsgOrDiscard> items, size_t& sent) {
    sent = 0;
    for (const auto& item : items) {
      if (auto st = send(item); !st) return st;
      ++sent;
    }
    return platform::Ok();
  }
};

// A connected UDP socket (file descriptor) or an error.
using dialContext = std::function<platform::Result<int>(std::stop_token, const std::string&)>;
// Dials UDP to "host:port" ("[v6]:port" for IPv6).
platform::Result<int> DialUDP(std::stop_token stop, const std::string& address);

// Writes each datagram of an item with one write on a connected UDP socket.
class udpSend final : public typedSend {
 public:
  udpSend(Logger log, dialContext dial = DialUDP);
  ~udpSend() override;
  void closeSender() override;
  platform::Status connect(std::stop_token stop, const std::string& address) override;
  platform::Status send(const MsgOrDiscard& item) override;
  // One sendmmsg for up to a batch of datagrams.
  platform::Status sendMany(std::span<const MsgOrDiscard> items, size_t& sent) override;

 private:
  Logger l_;
  dialContext dialFcn_;
  int sink_ = -1;
  mutable std::shared_mutex mu_;
};

// Where the sender sleeps and reads the time while it connects; tests replace it to record each
// pause without waiting.
class Pauser {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Pauser() = default;
  virtual time_point Now() = 0;
  // Sleeps for `d`; false when `stop` ended the sleep early.
  virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};
Pauser& RealPauser();

// How the sender reaches its client; the defaults are the product's.
struct ConnectOptions {
  // Health-check tries after the first one, and the pause between tries.
  int hcRetries = 30;
  std::chrono::milliseconds hcPause{1000};
  // Limit of one "/hc" exchange, so that a client that takes the connection and never answers
  // cannot hold the sender.
  std::chrono::milliseconds hcTimeout{2000};
  // Back-off of whole connection attempts.
  std::chrono::milliseconds backoffInitial{1000};
  double backoffMultiplier = 1.5;
  double backoffRandomization = 0.5;
  std::chrono::milliseconds backoffMaxInterval{60000};
  std::chrono::milliseconds backoffMaxElapsed{30000};
  // A client that ends before its "/hc" answers (its port taken, say) ends the wait for it at
  // once, and another client is started after the device's restart pause (see RestartPolicy),
  // keeping what the sender queued; `clientStarts` clients at most, the first included. A client
  // that ends after it answered is replaced the same way while the device has sent within
  // `replaceWhileHeardWithin`, and the count starts again. The client of a device gone quiet (a
  // client ends by itself after 20 minutes without traffic) is not: the sender ends, and the
  // device's next datagram brings a new one. A sender that ends leaves its device's pause in the
  // restart table, and the first start of the device's next sender waits out what is left.
  int clientStarts = 3;
  std::chrono::milliseconds replaceWhileHeardWithin{60000};
  // The pauses of the sender's own restart table, made when SenderOptions gives none.
  RestartPolicy restart;
  Pauser* pauser = nullptr;  // default: RealPauser()
};

// A restart table with the options' pauses, on the clock of their pauser (the steady clock when
// none is given).
std::shared_ptr<RestartBackoff> NewRestartBackoff(const ConnectOptions& options);

// The senders' lines about their devices, one book of each kind for all the senders of a proxy
// (see platform::zlog::KeyedLines): a device's own lines, 20 of all devices' a window of 10 s at
// most, and past that one line a window naming the devices that wait, with what each has to
// tell, the window doubling up to 5 min while that goes on. `log` writes the lines naming
// devices; `tick`: how often the book's task writes what is due (none: only as steps come, and
// everything at its Close).
//
// Datagrams lost at a full queue of a sender (its three queues, also while its device waits out
// a restart pause): "dropped" since the device's last line and "total" while the device is
// remembered, in an error line at most every 10 s a device (backing off to 5 min while drops go
// on), told once it may go out though nothing more comes.
std::shared_ptr<platform::zlog::KeyedLines> NewQueueDropLines(
    Logger log, platform::zlog::KeyedLines::Now now = {},
    platform::zlog::KeyedLines::Clock::duration tick = std::chrono::seconds(1));
// Each restart step of a device (a client that ended or could not be had, the next start's
// pause, a new sender's wait): the step's own line, with "restarts" (clients ended since the
// device's last line, this one included) and "restarts_total"; a step held back is told with its
// latest "pause_ms" and "served_ms".
std::shared_ptr<platform::zlog::KeyedLines> NewRestartLines(
    Logger log, platform::zlog::KeyedLines::Now now = {},
    platform::zlog::KeyedLines::Clock::duration tick = std::chrono::seconds(1));

// GET "/hc" at `address` ("host:port") until it answers 200: the first try and up to
// `hcRetries` more, `hcPause` apart, until `stop`. The last failure, e.g. "got status 500".
platform::Status checkAvailability(std::stop_token stop, const std::string& address,
                                   const ConnectOptions& options);

// Connects `send` to the client and waits until its "/hc" answers; the sender ends the wait
// through the stop token once the client has ended.
using connector = std::function<platform::Status(std::stop_token, typedSend&, util::Destination&)>;
connector connectNetwork(const ConnectOptions& options);

// Runs `attempt` under exponential back-off (see ConnectOptions) and gives its last result.
platform::Status connectWithRetries(std::stop_token stop, const ConnectOptions& options,
                                    const std::function<platform::Status()>& attempt);

// The device's flow counts for the agent, kept beside the legacy meters; may be null.
struct ClientFlowCounters {
  std::shared_ptr<prommetrics::zymetrics::ZyproxyClientFlowMetrics> flows;
};

// What tests change; the defaults are the product's.
struct SenderOptions {
  ConnectOptions connect;
  // Replaces connectNetwork.
  connector connectFcn;
  // Replaces the UDP writer.
  std::shared_ptr<typedSend> directSend;
  // The restart table shared by the senders of a proxy; none: one of the sender's own, on the
  // pauser's clock.
  std::shared_ptr<RestartBackoff> restarts;
  // The books of the lines about the device's drops and restarts, shared by the senders of a
  // proxy; none: one of the sender's own, on the pauser's clock and without a task, which tells
  // what it holds when the sender ends.
  std::shared_ptr<platform::zlog::KeyedLines> dropLines;
  std::shared_ptr<platform::zlog::KeyedLines> restartLines;
};

class Sender {
 public:
  // Never fails.
  static platform::Result<std::shared_ptr<Sender>> NewZyproxySender(
      Config config, std::string src, std::shared_ptr<const util::DeviceInfo> device,
      ClientLauncherFunc launcher, std::shared_ptr<common::metrics::ProxyDeviceMetrics> metrics,
      std::shared_ptr<common::metrics::ProxyDevicePrometheus> prom_metrics, Logger log,
      ClientFlowCounters flow_counters, SenderOptions options = {});
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues one datagram of the device without waiting; a full queue loses it and counts it (on
  // the device's meter and in its drop lines).
  void SendUDP(proxy::flow::SharedBytes datagram);
  // SendUDP for each datagram in order, under one lock; the elements are moved from.
  void SendUDPMany(std::span<proxy::flow::SharedBytes> datagrams);
  // The sender's whole life; called once, on a task of its own. True asks the forwarder to
  // remember the device's sources as failed (flow-type detection failed).
  bool Forward(std::stop_token stop);
  // Adds a source address of the device.
  void NewSource(const std::string& address);
  // "host:port" of the client; empty while not connected.
  std::string HostPort() const;
  Status GetStatus() const;
  std::string GetClientInfo() const;
  // Asks the sender to stop; never waits.
  void Close();

  // The detected flow type; empty until detection ends.
  std::string FlowType() const { return flowType_.Get(); }
  // When the device was last seen sending (the zero time before Forward started).
  std::chrono::system_clock::time_point LastSeen() const;
  // The device's source addresses.
  std::vector<std::string> Addresses() const;
  // "pending flow detection" until connected, then the client's description.
  std::string LogDest() const;
  // True once a shutdown was asked for.
  bool Closing() const { return closeRequested_.load(std::memory_order_acquire); }
  const util::DeviceInfo& device() const { return *device_; }
  const std::shared_ptr<common::metrics::ProxyDeviceMetrics>& metrics() const { return metrics_; }

 private:
  struct Impl;
  Sender(Config config, std::string src, std::shared_ptr<const util::DeviceInfo> device,
         ClientLauncherFunc launcher, std::shared_ptr<common::metrics::ProxyDeviceMetrics> metrics,
         std::shared_ptr<common::metrics::ProxyDevicePrometheus> prom_metrics, Logger log,
         ClientFlowCounters flow_counters, SenderOptions options);

  Logger l_;
  std::shared_ptr<const util::DeviceInfo> device_;
  Safe<std::string> flowType_;
  std::chrono::milliseconds defaultSamplingInterval_;
  std::shared_ptr<common::metrics::ProxyDeviceMetrics> metrics_;
  std::shared_ptr<common::metrics::ProxyDevicePrometheus> promMetrics_;
  ClientFlowCounters flowCounters_;
  ClientLauncherFunc launchClientFcn_;
  ConnectOptions connectOptions_;
  connector connectFcn_;
  std::shared_ptr<typedSend> directSend_;
  std::shared_ptr<RestartBackoff> restarts_;
  std::string clientId_;
  // Told by their own books when given none (ownLines_): at the end of Forward.
  std::shared_ptr<platform::zlog::KeyedLines> dropLines_;
  std::shared_ptr<platform::zlog::KeyedLines> restartLines_;
  bool ownDropLines_ = false, ownRestartLines_ = false;
  // What the device's queues refused, read by dropLines_.
  std::shared_ptr<std::atomic<uint64_t>> drops_;

  mutable std::shared_mutex ipMu_;
  std::vector<std::string> ipAddresses_;
  mutable std::shared_mutex destMu_;
  std::shared_ptr<util::Destination> dest_;
  std::string logDest_;
  std::atomic<int64_t> lastSeenNs_{0};
  std::atomic<bool> closeRequested_{false};

  std::unique_ptr<Impl> impl_;
};

}  // namespace zyproxy::sender
