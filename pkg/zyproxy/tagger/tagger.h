// Reverse-DNS names for the customer's own addresses seen in flow. The client hands every
// uploaded group's addresses to Set; the tagger keeps the distinct ones and, on each check tick
// (every 20 minutes, the first 5 to 20 minutes after start), resolves the new internal ones
// through the configured DNS server and posts the address-to-name pairs as populators of the
// source- and destination-hostname dimensions. Every 24 hours it forgets what it has seen. Only
// addresses it may resolve (internal ones) are kept, up to kMaxSeenAddresses.
//
//   auto t = zyproxy::tagger::NewTagger({.apiRoot = root, .email = e, .token = tok,
//                                        .customizedResolver = "internal:10.0.0.53:53", ...});
//   std::jthread task([&](std::stop_token s) { (*t)->ReadAndShip(s); });
//   (*t)->Set(records);   // never waits
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kit/legacy/metrics/meter.h"
#include "kit/legacy/tick/clock.h"
#include "kit/legacy/tick/tick.h"
#include "kit/v1/logger/logger.h"
#include "pellum/2019/pellum.h"
#include "pkg/client/netclass/rule/rule.h"
#include "pkg/zyproxy/lookup/resolver.h"
#include "platform/result/result.h"
#include "zyflow/zyflow.h"

namespace zyproxy::tagger {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds TAG_CHECK_TIME = 20min;
inline constexpr std::chrono::nanoseconds TAG_FORGET_TIME = 24h;
inline constexpr uint32_t CHECK_JITTER_WIN_START = 25;
inline constexpr uint32_t CHECK_JITTER_WIN_END = 100;
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = 1000ms;
inline constexpr size_t INIT_NEW_CAP = 1000;
inline constexpr size_t kQueueLen = 10000;
// Bound of one reverse lookup, retries included.
inline constexpr std::chrono::milliseconds kLookupLimit = 5000ms;
// Bound of one web API exchange of an upload (the uploads run beside the flow path and a close
// waits for them).
inline constexpr std::chrono::seconds kUploadTimeout = 30s;
// Most distinct addresses kept between two forget ticks: the internal hosts of a /16 network,
// some 6 MiB of address texts at most per client. An address beyond it is counted on
// "bvf.tagger.Dropped" and waits for the next forget.
inline constexpr size_t kMaxSeenAddresses = 65536;

// Dimension name -> display name, and dimension name -> direction.
extern const std::map<std::string, std::string> COL_DESC_HOSTS;
extern const std::map<std::string, std::string> COL_DIRECTIONS;

struct TaggerConfig {
  std::string apiRoot;  // scheme and host of the web API; also the uploads' User-Agent
  std::string email;
  std::string token;
  // "[internal:][dev_only:]address:port" of the DNS server.
  std::string customizedResolver;
  int64_t cid = 0;
  std::string deviceName;
  std::string myNetwork;  // comma-separated internal blocks
  kit::v1::logger::Logger log;
  // Tick timing; tests run it on a hand-driven clock.
  std::chrono::nanoseconds checkPeriod = TAG_CHECK_TIME;
  std::chrono::nanoseconds forgetPeriod = TAG_FORGET_TIME;
  kit::legacy::tick::Clock* clock = nullptr;  // null: the system clock
  kit::legacy::tick::RandomSource random;     // null: the process's random source
  // The resolver; null: one that sends every query to the configured server.
  std::shared_ptr<lookup::AddrResolver> resolver;
  size_t maxSeen = kMaxSeenAddresses;
};

class Tagger {
 public:
  ~Tagger();

  // Queues each record's source and destination address (IPv4 when not 0, else the IPv6
  // bytes); a full queue drops the address and counts it on "bvf.tagger.Dropped".
  void Set(std::span<const zyflow::BVF> records);
  // Collects addresses and ships names on each tick until `stop`; then waits for its uploads.
  void ReadAndShip(std::stop_token stop);

  bool deviceOnly() const { return device_only_; }
  // What the task has kept since the last forget, for tests.
  size_t SeenCount() const;
  // Upload tasks not yet joined, for tests. An upload is joined as soon as it ends.
  size_t UploadTasks() const;

  // One upload: resolves `ips` and posts the names found. Public for tests.
  void sendNewTags(std::stop_token stop, std::vector<std::string> ips);
  std::map<std::string, std::string> doLookups(std::stop_token stop,
                                               const std::vector<std::string>& ips) const;
  pellum::v2019::Req makePellumReq(const std::string& dimension,
                                   const std::map<std::string, std::string>& names) const;

 private:
  friend platform::Result<std::unique_ptr<Tagger>> NewTagger(TaggerConfig config);
  Tagger() = default;

  TaggerConfig cfg_;
  kit::v1::logger::Logger log_;
  std::unique_ptr<pellum::v2019::Client> pellum_;
  std::shared_ptr<lookup::AddrResolver> resolver_;
  std::unique_ptr<client::netclass::rule::RuleSet> ruleset_;
  std::shared_ptr<kit::legacy::metrics::Meter> dropped_, added_;
  bool device_only_ = false;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<uint32_t> ipv4_in_;
  std::deque<std::vector<uint8_t>> ipv6_in_;
  int check_ticks_ = 0, forget_ticks_ = 0;
  size_t seen_ = 0;
  struct Upload {
    std::jthread thread;
    bool ended = false;
  };
  std::list<Upload> uploads_;
  int uploads_ended_ = 0;  // ended uploads not yet joined
};

platform::Result<std::unique_ptr<Tagger>> NewTagger(TaggerConfig config);

// The web API root of a tag URL: its first three "/"-separated parts when it has more than
// four, else the whole text.
std::string ApiRootFromTagURL(const std::string& tag_url);

// Makes sure the two hostname dimensions exist; reports only by logging.
void EnsureDimensions(const std::string& tagURL, const std::string& email, const std::string& token,
                      const kit::v1::logger::Logger& log);

}  // namespace zyproxy::tagger
