// Client bootstrap: the proxy starts the clients of listed devices before any flow arrives by
// handing the forwarder, every minute, a small keep-alive datagram that flow-type detection reads
// as "internal" flow from the device's first sending address. Optionally a reverse proxy on the
// proxy's flow address passes requests to the metric-family endpoint "/expo" of one device's
// client, chosen by the query key "id" or "name".
//
//   auto b = zyproxy::bootstrap::Bootstrap("42,43", devices, forward, host_port, "0.0.0.0:9995",
//                                          log);
//   // keep-alives and the metric proxy run until b is destroyed
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/zyproxy/lookup/device.h"

namespace zyproxy::bootstrap {

inline constexpr size_t kKeepAliveLen = 100;
// Threads of the metric proxy's listener beyond its forwards: however many forwards wait on slow
// clients, this many threads are free to answer every other request (and the 503 of a forward
// that finds no place).
inline constexpr size_t kMetricAnswerThreads = 2;
// Largest request body the metric proxy forwards: as much as a client's "/expo" takes. A larger
// one is answered 413 "request body too large" and the connection closed.
inline constexpr size_t kMaxForwardBody = 4u << 20;
inline constexpr uint8_t kKeepAliveType = 0x15;  // read as "internal" by flow-type detection

// Hands a datagram from the address (canonical text) to the forwarder; never blocks.
using ForwardFunc = std::function<void(const std::string& ip, std::vector<uint8_t> datagram)>;
// The "host:port" of a device's client; empty when it has no sender or no launched client.
using HostPortFunc = std::function<std::string(int64_t device_id)>;
// Waits `d`; false when `stop` was requested first.
using WaitFunc = std::function<bool(std::chrono::milliseconds d, std::stop_token stop)>;

struct Options {
  std::chrono::milliseconds start_delay{3000};
  std::chrono::milliseconds interval{60000};
  WaitFunc wait;  // a real clock when empty
  // Of one request to a client's "/expo"; also how long a request may take to arrive once its
  // first byte has, and its answer to be taken by a peer (one that does not read is reset).
  std::chrono::milliseconds forward_timeout{30000};
  // Requests forwarded at once. A request that finds them all taken is answered 503 at once;
  // the listener has threads beyond these, so its other requests are answered however long the
  // clients take.
  size_t metric_workers = 4;
  // Connections the metric proxy holds at once, and from one address. At the bound the oldest
  // waiting for a request (then the oldest whose request is arriving) is closed for a new one.
  size_t metric_connections = 256;
  size_t metric_per_source = 64;
  // How long a connection to the metric proxy may wait for the first byte of a request.
  std::chrono::milliseconds metric_idle_timeout{30000};
};

// The selection of devices to bootstrap: device id to its first sending address, and device
// name to id.
struct Selection {
  std::map<int64_t, std::string> addresses;
  std::map<std::string, int64_t> ids_by_name;
};

// Reads the comma-separated list (ids, or 0 for every device with a sending address) against
// the company's device records, logging elements that are no number and ids without a device.
Selection Select(std::string_view ids_basic, const std::vector<lookup::DeviceRecord>& devices,
                 const kit::v1::logger::Logger& log);

// A new keep-alive datagram: 100 bytes, 0x00 0x15, then zeros.
std::vector<uint8_t> KeepAlive();

class MetricProxy;

// Owns the keep-alive task and the metric proxy; destroying it ends both.
class Bootstrapper {
 public:
  ~Bootstrapper();
  Bootstrapper(const Bootstrapper&) = delete;
  Bootstrapper& operator=(const Bootstrapper&) = delete;

  // The metric proxy's bound port; 0 without one (or before it listens).
  uint16_t MetricProxyPort() const;
  // Connections the metric proxy holds now.
  size_t MetricProxyConnections() const;
  // Waits up to `limit` for the metric proxy to have tried to listen.
  bool WaitMetricProxy(std::chrono::milliseconds limit) const;

 private:
  friend std::unique_ptr<Bootstrapper> Bootstrap(std::string_view,
                                                 const std::vector<lookup::DeviceRecord>&,
                                                 ForwardFunc, HostPortFunc, const std::string&,
                                                 const kit::v1::logger::Logger&, Options);
  Bootstrapper() = default;
  void Run(std::stop_token stop);

  kit::v1::logger::Logger log_;
  Selection selection_;
  ForwardFunc forward_;
  HostPortFunc host_port_;
  std::string listen_;
  Options options_;
  std::shared_ptr<MetricProxy> metric_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool metric_tried_ = false;
  std::jthread task_;
};

// Selects the devices at once, then, on a task of its own: waits start_delay, starts the
// keep-alives (one for every selected device every interval) and, with a non-empty `listen`,
// the metric proxy.
std::unique_ptr<Bootstrapper> Bootstrap(std::string_view ids_basic,
                                        const std::vector<lookup::DeviceRecord>& devices,
                                        ForwardFunc forward, HostPortFunc host_port,
                                        const std::string& listen,
                                        const kit::v1::logger::Logger& log, Options options = {});

}  // namespace zyproxy::bootstrap
