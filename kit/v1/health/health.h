// The health checker: runs a list of named checks, each bounded by a common timeout, and turns
// their outcome into one Result (status, failures, details). The latest result is kept in a
// cache that ages out (older than the maximum age it reads as "old_result"); each change of
// status is logged. The checks can run periodically (Start/Stop), and the cached result is
// served as JSON (200 for "ok", else 503) and through the standard gRPC health service.
//
//   auto checker = health::Checks({health::WithInterval(5s),
//                                  health::CheckWithDetails("version", fn)});
//   health::Result r = checker->Run(ctx);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/v1/encoding/json/codec.h"
#include "kit/v1/logger/logger.h"
#include "platform/context/context.h"
#include "platform/result/result.h"

namespace grpc {
class ServerBuilder;
class Service;
}  // namespace grpc

namespace kit::v1::health {

using Context = platform::context::Context;
using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

using Status = std::string;
inline constexpr char kOk[] = "ok";
inline constexpr char kFailing[] = "failing";
inline constexpr char kTimeout[] = "timeout";
inline constexpr char kInitializing[] = "initializing";
inline constexpr char kOldResult[] = "old_result";

struct Result {
  Time timestamp{};  // the end of the run; Time{} stands for the zero time
  Status status;
  std::map<std::string, std::string> failures;    // check name, "timeout" or "cancel" to error text
  std::map<std::string, nlohmann::json> details;  // check name to the value it returned
};

// {"timestamp": RFC 3339 with fractional seconds, "status", "failures" and "details" (each left
// out when empty)}. The zero time is written "0001-01-01T00:00:00Z".
nlohmann::json ToJson(const Result& r);
// RFC 3339 in UTC with the fraction's trailing zeros dropped ("2024-05-01T10:00:00.5Z").
std::string FormatTime(Time t);

// What a check returns: a detail value (or none) and an error (or none).
struct CheckOutcome {
  std::optional<nlohmann::json> detail;
  std::optional<platform::Error> error;
};
using CheckFunc = std::function<CheckOutcome(const Context&)>;
using CheckSimpleFunc = std::function<std::optional<platform::Error>(const Context&)>;
using LevelFunc = std::function<logger::Level(const Status&)>;

// "ok" and "initializing": info; "old_result": warn; anything else: error.
logger::Level DefaultLogLevelFunc(const Status& s);

struct Options {
  Clock clock;                                   // default: the system clock
  const encoding::json::Codec* codec = nullptr;  // default: the kit's JSON codec
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  std::chrono::nanoseconds max_age{-1};  // not set: twice the interval
  std::optional<logger::Logger> logger;  // default: the process-wide logger
  LevelFunc level_fn;                    // default: DefaultLogLevelFunc
  std::vector<std::pair<std::string, CheckFunc>> checks;
  std::chrono::nanoseconds checks_timeout = std::chrono::seconds(10);
};
using Option = std::function<void(Options&)>;

Option WithClock(Clock clock);
Option WithCodec(const encoding::json::Codec* codec);
Option WithInterval(std::chrono::nanoseconds interval);
Option WithMaxAge(std::chrono::nanoseconds max_age);
Option WithLogger(logger::Logger logger);
Option WithLogLevelFunc(LevelFunc fn);
Option WithChecksTimeout(std::chrono::nanoseconds timeout);
Option CheckWithDetails(std::string name, CheckFunc fn);
Option Check(std::string name, CheckSimpleFunc fn);

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One result prepared for the endpoints.
struct ResultCache {
  Status status;
  int http_code = 0;
  std::string json;
  int grpc_status = 0;  // grpc.health.v1 serving status: 0 unknown, 1 serving, 2 not serving
  Time time{};
};

class Checker {
 public:
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // One run of the checks under the reader lock; the result is cached and returned.
  Result Run(const Context& ctx);
  Checker& AddCheck(std::string name, CheckSimpleFunc fn);
  Checker& AddCheckWithDetails(std::string name, CheckFunc fn);
  // Runs the checks at once and then every interval on a task of its own, until Stop or the end
  // of `ctx`. A checker whose loop ended with its context counts as started until Stop.
  Checker& Start(const Context& ctx);
  Checker& Stop();

  // The latest result, or the expired marker when there is none or it is older than the
  // maximum age. Lock-free.
  std::shared_ptr<const ResultCache> Latest() const;
  // Content type "application/json", the cached status code and JSON text.
  HttpReply Handle() const;
  std::function<HttpReply()> Handler() const;
  // Adds the grpc.health.v1.Health service, owned by the checker, to `builder`; the checker
  // must outlive the server.
  Checker& RegisterGRPC(::grpc::ServerBuilder& builder);
  // The same service, for callers that register it themselves.
  ::grpc::Service* GRPCService();

  std::chrono::nanoseconds max_age() const { return max_age_; }

 private:
  friend std::unique_ptr<Checker> Checks(std::vector<Option> options);
  explicit Checker(Options o);

  Result RunLocked(const Context& ctx);
  void Store(const Result& r);
  std::shared_ptr<const ResultCache> Prepare(const Result& r) const;
  void Reset();

  Clock clock_;
  const encoding::json::Codec* codec_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds max_age_;
  std::chrono::nanoseconds checks_timeout_;
  logger::Logger log_;
  LevelFunc level_fn_;
  std::vector<std::pair<std::string, CheckFunc>> checks_;
  std::atomic<std::shared_ptr<const ResultCache>> latest_;

  std::shared_mutex mu_;
  bool started_ = false;
  platform::context::CancelFunc stop_;
  std::jthread loop_;
  std::unique_ptr<::grpc::Service> grpc_service_;
};

// Builds a checker from the defaults and `options` (in order); not started.
std::unique_ptr<Checker> Checks(std::vector<Option> options = {});

// The marker that an aged-out or missing result reads as: status "old_result" at the zero time,
// HTTP 503, gRPC serving status 0.
std::shared_ptr<const ResultCache> ExpiredMarker();

}  // namespace kit::v1::health
