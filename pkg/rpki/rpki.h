// The RPKI cache: a list of validated ROAs loaded from a URL (revalidated by ETag) or a local
// file, optionally kept in a local copy shared by several processes under a file lock, refreshed
// every 30 minutes, served to routers over RTR, and held in two prefix tables that answer
// origin-validation questions (CheckValid).
//
//   auto cache = rpki::NewCache(log, "https://host/rpki.json", "/var/cache/rpki.json",
//                               "0.0.0.0:8282");
//   rpki::Validation v = (*cache)->CheckValid(addr_bytes, origin_asn, prefix_length);
//
// Every entry of a list is parsed and checked before any of it reaches the RTR server or the
// tables: a prefix that does not parse fails the whole list; an entry whose ASN or maximum
// length is unusable is skipped and counted. Routers and lookups therefore always see the same
// list.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "kit/legacy/tick/tick.h"
#include "kit/v1/logger/logger.h"
#include "pkg/rpki/roa_table.h"
#include "platform/result/result.h"
#include "platform/rtr/rtr.h"

namespace rpki {

using namespace std::chrono_literals;

inline constexpr std::chrono::minutes NETCLASS_UPDATE_POLL_DURATION = 30min;
inline constexpr uint32_t CHECK_JITTER_WIN_START = 25;
inline constexpr uint32_t CHECK_JITTER_WIN_END = 100;

// Origin-validation states.
inline constexpr uint32_t RPKI_NOT_FOUND = 1;
inline constexpr uint32_t RPKI_EXPLICIT_INVALID = 2;
inline constexpr uint32_t RPKI_INVALID_PREFIX = 3;
inline constexpr uint32_t RPKI_INVALID = 4;
inline constexpr uint32_t RPKI_VALID = 5;

// The answer of CheckValid: the state, and for RPKI_INVALID the ASN of the deciding ROA (the AS
// that should have originated the route); 0 otherwise.
struct Validation {
  uint32_t state = RPKI_NOT_FOUND;
  uint32_t asn = 0;
  bool operator==(const Validation&) const = default;
};

// Errors that mean nothing new arrived; isIdenticalError finds them through wrapping.
extern const platform::ErrorKind HttpNotModified;
extern const platform::ErrorKind IdenticalEtag;
extern const platform::ErrorKind errIdenticalFileContent;
bool isIdenticalError(const platform::Error& err);

// A decoded list: the unique VRPs in order of first appearance, the number of entries, and the
// entries skipped for an unusable ASN or maximum length.
struct RoaList {
  std::vector<platform::rtr::Vrp> unique;
  size_t total = 0;
  size_t skipped = 0;
};

// Decodes and de-duplicates a list in the common JSON form ({"roas": [{"prefix", "maxLength",
// "asn"}, ...]}). Fails on text that is no such object and on a prefix that does not parse
// ("invalid prefix found ..."). An "asn" is a JSON number (its integer part) or a text of
// decimal digits after leading letters from a, A, s, S, up to 4294967295; a "maxLength" must lie
// between the prefix length and the address width. Entries that break either rule are skipped.
platform::Result<RoaList> ProcessData(std::string_view json);

// Reads "address/length" (IPv4 or IPv6); bits past the length are cleared.
platform::Result<platform::rtr::Vrp> ParsePrefix(std::string_view text);

struct CacheOptions {
  // Limit of one download, from connecting to the last byte.
  std::chrono::milliseconds download_timeout = 5min;
  // Clock of the refresh ticker and of the local copy's age; the system clock when null.
  kit::legacy::tick::Clock* clock = nullptr;
  // Random source of the ticker's first delay; the default one when empty.
  kit::legacy::tick::RandomSource random;
  // The RTR server's settings beyond version 1 and three kept differences.
  platform::rtr::ServerOptions rtr;
};

class Cache {
 public:
  // Ends the refresh task (waiting for a download in progress) and the RTR server.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // One refresh now, its outcome logged.
  void Update();
  // The validation state of a route: `ip` of 4 bytes, or 16 (IPv4-mapped ones taken as IPv4).
  Validation CheckValid(std::span<const uint8_t> ip, uint32_t as, uint8_t prefix) const;

  // Waits up to `limit` for the first load (run on the refresh task) to have been tried.
  bool WaitFirstLoad(std::chrono::milliseconds limit) const;
  // The RTR server's bound port; 0 without one.
  uint16_t RtrPort() const;

 private:
  friend platform::Result<std::unique_ptr<Cache>> NewCache(kit::v1::logger::Logger, std::string,
                                                           std::string, std::string, CacheOptions);
  Cache() = default;

  void Refresh(std::stop_token stop);
  platform::Status updateFile();
  platform::Result<std::string> fetchFile();
  platform::Result<std::string> fetchFileFromLocal();
  platform::Result<std::string> readRemoteFile(const std::string& url);

  kit::v1::logger::Logger l_;
  std::string lasthash_;  // refresh task only
  std::string cacheFile_;
  mutable std::shared_mutex mux_;
  std::shared_ptr<const RoaTableV4> tagTreeV4_;
  std::shared_ptr<const RoaTableV6> tagTreeV6_;
  std::unique_ptr<platform::rtr::Server> server_;
  std::map<std::string, std::string> etags_;  // refresh task only
  std::string localCache_;
  CacheOptions options_;
  std::mutex update_mu_;  // one refresh at a time

  mutable std::mutex load_mu_;
  mutable std::condition_variable load_cv_;
  bool first_load_done_ = false;

  std::jthread task_;  // last: stopped and joined before the rest goes
};

// Builds the cache, starts its RTR server when `rpkiBind` is not empty, and starts the refresh
// task, which loads the list at once and then on a jitter ticker of 30 minutes. Returns without
// waiting for the first load; the error is always empty.
platform::Result<std::unique_ptr<Cache>> NewCache(kit::v1::logger::Logger l, std::string cacheFile,
                                                  std::string localCache, std::string rpkiBind,
                                                  CacheOptions options = {});

// "HTTP 404 Not Found" style text of a status code.
std::string StatusText(long code);

}  // namespace rpki
