// The OpenConfig telemetry subscriber of a client: it dials the router's Juniper telemetry
// service over gRPC (mutual TLS when the device's settings give the CA, the client certificate
// and its key), logs in when a user name and password are set, subscribes to the interface
// state and counter paths and turns what streams back into one interface counter record per
// interface every 60 s (app protocol 6, on the client's streaming-telemetry queue) and, when
// asked to, an interface upload every three hours.
//
//   gnmi::Settings s{.deviceId = "100:r1:110", .server = "10.0.0.1:32767", ...};
//   std::unique_ptr<gnmi::ST> st = gnmi::RunST(s, st_bvf, api_chan, cols, meters, log);
//   ...  // runs until it gives up for good, or until `st` is destroyed
//
// A dial that fails is retried after 60 s, after 300 s from the sixth failure in a row. A stream
// that ends (cleanly or with a status other than "Authorization failed") is redialled after a
// pause, with one throttled line saying why: 1 s, doubling while streams keep ending without
// data, at most 60 s, and 1 s again after a stream that delivered data. A stream on which none of
// the subscribed paths has come within its own sample interval and kIdleMargin (5 minutes of
// room for lateness) is cancelled and ends the same way: its pause follows the same rule (whether
// it delivered data), since the bound itself already keeps such streams at least 10 minutes
// apart. A streamed message that does not parse is dropped and counted alone; the stream goes on.
// The reader hands each message to the splitter through a queue of one: a message that comes
// while the splitter is still busy is dropped (the throttled line "Dropping streamed data" counts
// them), so reading never waits on the splitter. A refused login or an authorization failure
// ends the subscriber.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "kit/legacy/tick/clock.h"
#include "kit/legacy/tick/tick.h"
#include "kit/v1/logger/logger.h"
#include "pkg/client/api/writer.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"
#include "zyflow/zyflow.h"

namespace client::st::gnmi {

using Logger = kit::v1::logger::Logger;
using RecordQueue = platform::Chan<zyflow::Record>;
using Metrics = common::metrics::ClientDeviceMetrics;

inline constexpr std::chrono::hours INTERFACE_CHECK_DURATION{3};
inline constexpr uint32_t CHECK_JITTER_WIN_START = 6;
inline constexpr uint32_t CHECK_JITTER_WIN_END = 12;
inline constexpr std::chrono::seconds initialSleep{60};
// The first pause before redialling a stream that ended; it doubles up to initialSleep.
inline constexpr std::chrono::seconds kStreamEndPause{1};
inline constexpr std::chrono::seconds kRecordTick{60};
// A subscribed path is overdue once it has not come for its own sample interval and this margin,
// the room given to a router's lateness: the 30 s counters after 5m30s, the 5-minute interface
// metadata after 10 minutes. A stream on which every path is overdue is ended and dialled again;
// one on which a router keeps any path within its bound is never cut. A router that sends nothing
// is dialled again 10 minutes after the stream's start.
inline constexpr std::chrono::minutes kIdleMargin{5};
inline constexpr int kMaxReceiveMessageSize = 2147483647;

// What the device's streaming-telemetry settings give, and the client id.
struct Settings {
  std::string deviceId;  // the client id, sent as the login's client id
  std::string server;    // host:port of the router's telemetry service
  // Each a whole PEM block or only its base64 body. All three, or none: a partial set fails.
  std::string caCert, clientCert, clientKey;
  std::string username, password;  // a login only when both are set
  bool generateInterfaces = false;
};

// Test seams; the defaults are the real clocks.
struct Options {
  // The pause between failed dials and before redialling a stream that ended; false when `stop`
  // came first. Default: a wait on the steady clock that ends on `stop`.
  std::function<bool(std::chrono::nanoseconds, std::stop_token)> sleep;
  // Ticks of the record and upload tasks. Null: a 60 s ticker and a jitter ticker of
  // INTERFACE_CHECK_DURATION over the CHECK_JITTER window, on `clock` and `random` when set.
  std::shared_ptr<kit::legacy::tick::TickQueue> recordTicks, uploadTicks;
  // Also the clock of each stream's idle watch (default: the system clock).
  kit::legacy::tick::Clock* clock = nullptr;
  kit::legacy::tick::RandomSource random;
  // The time stamped on records; default the system clock in Unix nanoseconds.
  std::function<int64_t()> now_nano;
};

// The upload ticker as the update task makes it: first tick 648 s to 1,296 s after the start,
// then every three hours.
platform::Result<std::unique_ptr<kit::legacy::tick::JitterTicker>> NewUploadTicker(
    const Options& options);

// `text` as one PEM block of `type`: an optional begin line of that type (and one line feed)
// is dropped from the front, an optional line feed, end line and final line feed from the
// back, and the rest is wrapped in the type's begin and end lines, without a final line feed.
std::string mkPEM(std::string_view type, std::string_view text);

// Mutual TLS material checked with OpenSSL, re-encoded as PEM for the gRPC channel.
struct TLSMaterial {
  std::string roots;       // every certificate of the CA text
  std::string certChain;   // the client certificate(s)
  std::string privateKey;  // the client key
};
// Loads the three texts through mkPEM ("CERTIFICATE" for the CA and the certificate, "RSA
// PRIVATE KEY" for the key). A CA text without a certificate fails with "Could not append the
// caCert"; a certificate or key that does not load, or a key that does not match the
// certificate, fails with the parser's reason.
platform::Result<TLSMaterial> LoadTLS(const std::string& caCert, const std::string& clientCert,
                                      const std::string& clientKey);

class Subscriber;

// One running subscriber. Destroying it stops its tasks and waits for them.
class ST {
 public:
  ~ST();
  ST(const ST&) = delete;
  ST& operator=(const ST&) = delete;

  // Ends the subscriber: the stream is cancelled, the tasks end.
  void Stop();
  // Waits up to `timeout` for the subscribe loop to have ended by itself or by Stop.
  bool WaitDone(std::chrono::nanoseconds timeout);

 private:
  friend platform::Result<std::unique_ptr<ST>> OpenST(const Settings&, Logger,
                                                      std::shared_ptr<Metrics>, Options);
  friend std::unique_ptr<ST> RunST(const Settings&, std::shared_ptr<RecordQueue>,
                                   std::shared_ptr<client::api::APIQueue>,
                                   std::shared_ptr<const customs::CustomColumn>,
                                   std::shared_ptr<Metrics>, Logger, Options);
  explicit ST(std::unique_ptr<Subscriber> s);
  std::unique_ptr<Subscriber> s_;
};

// Builds the destination (TLS material when all three texts are set; a partial set fails
// instead of dialling in plaintext with the password), the queues and the subscription, and
// starts the subscribe and splitter tasks.
platform::Result<std::unique_ptr<ST>> OpenST(const Settings& settings, Logger log,
                                             std::shared_ptr<Metrics> metrics,
                                             Options options = {});

// OpenST, then the update task. On failure marks STErrors, logs "OpenST error: %v" and gives
// null.
std::unique_ptr<ST> RunST(const Settings& settings, std::shared_ptr<RecordQueue> records,
                          std::shared_ptr<client::api::APIQueue> uploads,
                          std::shared_ptr<const customs::CustomColumn> customCols,
                          std::shared_ptr<Metrics> metrics, Logger log, Options options = {});

}  // namespace client::st::gnmi
