// The metric-family receiver: an HTTP endpoint "/expo" that takes Prometheus metric families
// (length-delimited MetricFamily messages or the text exposition format) and turns them into
// flow records on the client's record queue.
//
//   auto e = client::expo::NewHttpListen(addr, snmp_bvf, custom_cols, metrics, 1, log);
//   (*e)->Start();   // serves "/expo" and converts families, one at a time, in arrival order
//   ...
//   (*e)->Stop();    // ends the dispatcher (also one waiting on a full record queue), then the
//                    // server, within about a second
//
// When the client's own HTTP listener holds the address, NewHttpListenOnMux builds a receiver
// without a listener of its own; its Handler joins the client's routes, so "/hc" and "/expo"
// share one listener instead of two reuse-port sockets that would split connections between
// them at random.
//
// Families by name, compared in upper case: "UDR" gives flow-like records from the labels of
// untyped metrics; "SNMP" one interface-counter record per port from counter metrics; a key of
// SUBTYPE_CUSTOM_COL_MAPPING the "UDR" conversion with that subtype's label vocabulary; any
// other name generic records of app protocol 7. "GOOD" only says that the body was read; its
// families are queued, or dropped and counted when the queue holds its byte budget or its count
// (on the device's meters client_ExpoDrops^reason=over_budget / queue_full, and on a Prometheus
// page when a registerer is given).
// A request never waits for room in the queue.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "io/prometheus/client/metrics.pb.h"
#include "kit/v1/logger/logger.h"
#include "pkg/client/listen/http_listen.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"
#include "platform/chan/byte_budget.h"
#include "platform/chan/chan.h"
#include "platform/prometheus/registry.h"
#include "platform/result/result.h"
#include "platform/zlog/throttle.h"
#include "zyflow/zyflow.h"

namespace client::expo {

using MetricFamily = io::prometheus::client::MetricFamily;
// A queued family and the bytes it took from the queue's byte budget (0 without one), which the
// receiver gives back when it takes the family off.
struct QueuedFamily {
  MetricFamily family;
  size_t bytes = 0;
};
using FamilyQueue = platform::Chan<QueuedFamily>;
using RecordQueue = platform::Chan<zyflow::Record>;

inline constexpr size_t kMessagesLen = 10000;
// Memory held by the families queued at once, counted as decoded (the messages' own size, not
// their encoded one: a family of empty metrics decodes to some fifty times its bytes); a family
// past it is dropped and counted. Several bodies of the largest size the listener takes (4 MiB)
// of ordinary pages, while the count alone would let 10,000 large families pile up behind a
// slow record queue.
inline constexpr size_t kMessagesBytes = 32u << 20;
// Largest declared length of one delimited message; a longer one fails the read.
inline constexpr uint64_t kMaxDelimitedMessage = 16u << 20;
// Longest length prefix of a delimited message.
inline constexpr int kMaxVarintLen = 5;
inline constexpr std::chrono::seconds kShutdownTimeout{1};

inline constexpr char kDelimitedType[] = "application/vnd.google.protobuf";
inline constexpr char kMetricFamilyProto[] = "io.prometheus.client.MetricFamily";

// What one body brought to the queue.
struct Tally {
  size_t queued = 0;
  size_t overBudget = 0;  // dropped: their decoded size did not fit in the byte budget
  size_t queueFull = 0;   // dropped: the queue held as many families as it takes
};

// Reads a request's body into `out`: delimited MetricFamily messages when the Content-Type says
// so, else the text format. Never waits: a family that finds the queue full is dropped. With
// `budget`, each family takes its decoded size from it before it is queued, and one that does
// not fit is dropped (also counted by the budget); the receiver gives the bytes back. `tally`,
// when given, adds up what was queued and dropped (also on an error).
platform::Status ParseRequest(const client::listen::HttpRequest& request, FamilyQueue& out,
                              platform::ByteBudget* budget = nullptr, Tally* tally = nullptr);
// Text-format families into `out`; on a parse error nothing is queued.
platform::Status ParseReader(std::string_view body, FamilyQueue& out,
                             platform::ByteBudget* budget = nullptr, Tally* tally = nullptr);
// Delimited families into `out`, each as soon as it is decoded; on an error the ones before it
// stay queued. With `budget`, what decoding a family will at least take (its message objects and
// repeated numbers, read off the wire) comes from the budget before decoding: a family that
// cannot fit is dropped undecoded (and unchecked), so decoding never builds much more than the
// budget has room for.
platform::Status ReadDelimited(std::string_view body, FamilyQueue& out,
                               platform::ByteBudget* budget = nullptr, Tally* tally = nullptr);

// Value helpers of the conversions.
// A float as unsigned 64-bit: towards zero, negatives in two's complement, 2^63 and above
// through the unsigned range; NaN, infinities and values outside [-2^63, 2^64) give 0.
uint64_t FloatToUint64(double v);
// A decimal integer with optional sign; not a number gives 0, beyond the range the nearest limit.
int64_t ParseIntText(std::string_view text);
// The 17-byte address value: 4, the IPv4 bytes and twelve zeros; or 6 and the 16 IPv6 bytes
// (all zero when the text is no address).
std::array<uint8_t, 17> AddrValue(std::string_view text);

class HttpListen {
 public:
  ~HttpListen();
  HttpListen(const HttpListen&) = delete;
  HttpListen& operator=(const HttpListen&) = delete;

  // Registers "/expo" on its own router (when it has a listener) and starts the dispatcher and
  // the server. Once.
  void Start();
  // Stops the dispatcher, shuts the server down (1 s for requests in progress) and waits for
  // both. Idempotent.
  void Stop();

  // The "/expo" handler, for a listener shared with other routes.
  client::listen::Handler Handler();
  // The bound address of its own listener ("" when it has none).
  std::string Addr() const { return listener_ ? listener_->Addr() : std::string(); }
  // Families queued and not yet converted.
  size_t Queued() const { return messages_.Size(); }
  // Families dropped because the queue held its byte budget.
  uint64_t DroppedOverBudget() const { return messagesBytes_.dropped(); }
  // Families dropped because the queue held as many families as it takes.
  uint64_t DroppedQueueFull() const { return droppedQueueFull_.load(std::memory_order_relaxed); }

  // The three conversions; each sends its records to the record queue.
  void processUDR(const MetricFamily& family, const std::map<std::string, std::string>* mapping);
  void processSNMP(const MetricFamily& family);
  void processDefault(const MetricFamily& family);
  // Picks the conversion of one family.
  void dispatch(const MetricFamily& family);

  struct Params {  // what the constructors take
    std::string address;
    std::shared_ptr<RecordQueue> bvfChan;
    std::shared_ptr<const customs::CustomColumn> customCols;
    std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics;
    uint64_t sampleRate = 1;
    kit::v1::logger::Logger log;
    size_t queueBytes = kMessagesBytes;
    size_t queueLen = kMessagesLen;
    // Where the drop counts (metrics->ExpoDrops) join a Prometheus page, as NewExpoDropsFamily;
    // none: they are not shown there.
    platform::prometheus::RegistererPtr registerer{};
    // The clock of the throttles of the lines that input sets off (the steady clock when empty).
    platform::zlog::Throttle::Now logClock{};
  };

  static platform::Result<std::unique_ptr<HttpListen>> Build(Params params, bool own_listener);

 private:
  explicit HttpListen(Params params);

  void expoToBVF(std::stop_token stop);
  void Handle(const client::listen::HttpRequest& request, client::listen::HttpResponse& response);
  void Send(zyflow::Record record);

  // One throttle per kind of line that a request or a family can set off, at any rate.
  struct Throttles {
    explicit Throttles(const platform::zlog::Throttle::Now& now);
    platform::zlog::Throttle overBudget, queueFull, parseError, noPort, snmpType, udrType;
    platform::zlog::Throttle debugFamily, debugLabel, debugValue;  // at the debug level
  };

  kit::v1::logger::Logger log_;
  std::unique_ptr<client::listen::HttpListen> listener_;  // none: served on another listener
  FamilyQueue messages_;
  platform::ByteBudget messagesBytes_;
  std::atomic<uint64_t> droppedQueueFull_{0};
  Throttles logs_;
  std::shared_ptr<RecordQueue> bvfChan_;
  uint32_t tidAppProto_ = 0;
  std::map<std::string, uint32_t, std::less<>> tids_;
  customs::ColumnMap customCols_;  // upper-cased names
  std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics_;
  platform::prometheus::RegistererPtr registerer_;
  platform::prometheus::CollectorPtr dropsFamily_;  // registered with registerer_
  uint64_t sampleRate_ = 1;
  std::string address_;

  std::mutex mu_;  // Start and Stop
  bool started_ = false, stopped_ = false;
  std::stop_token dispatch_stop_;
  std::jthread dispatcher_;
};

// Listens on `address` (host:port) with port reuse and prepares the tables; serves nothing
// until Start. Fails with the listen error, or "APP_PROTOCOL not set" when the custom columns
// lack that column. `customCols` is required.
platform::Result<std::unique_ptr<HttpListen>> NewHttpListen(
    const std::string& address, std::shared_ptr<RecordQueue> bvfChan,
    std::shared_ptr<const customs::CustomColumn> customCols,
    std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics, uint64_t sampleRate,
    const kit::v1::logger::Logger& log);
// The same without a listener: Handler() is served by the caller's listener at `address`.
platform::Result<std::unique_ptr<HttpListen>> NewHttpListenOnMux(
    const std::string& address, std::shared_ptr<RecordQueue> bvfChan,
    std::shared_ptr<const customs::CustomColumn> customCols,
    std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics, uint64_t sampleRate,
    const kit::v1::logger::Logger& log);

// Host and port of "host:port" / "[v6]:port"; an error for anything else.
platform::Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);

}  // namespace client::expo
