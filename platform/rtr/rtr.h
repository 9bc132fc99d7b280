// A cache server of the RPKI-to-Router protocol (versions 0 and 1): it holds a set of validated
// ROA payloads, answers reset and serial queries of connected routers with the whole set or the
// difference since a recent serial, and tells them when new data is there.
//
//   platform::rtr::Server server({});
//   server.Listen("127.0.0.1:8282");   // binds, then serves on the server's own task
//   server.SetData(vrps);              // new set: the serial moves on, differences are kept
//   server.Notify();                   // Serial Notify to every router that has spoken
//
// A router's session takes the version of its first query when that is not above the server's;
// a later query of another version ends the session with an error report, as does any malformed
// PDU. Incoming PDUs longer than kMaxPduLen end the session before anything is allocated.
//
// Bounds: every connection is admitted through a platform::serve::Gate (`limits`). A session
// that has not queried yet is the first to be ended to make room and has `limits.idle_timeout`
// to send its first PDU; once it has queried it may stay silent for `established_idle`, and is
// ended for another only when its host holds more sessions than the newcomer's would (the one
// silent the longest first: each answered query marks a session active). A PDU has
// `limits.request_timeout` to arrive whole once begun. An answer is encoded once per data serial
// and shared by every session that writes it, and a session reads no further PDU until its answer
// is written, so a router that does not read holds no more than one reference; one that takes no
// byte for `limits.write_timeout` is closed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"
#include "platform/serve/gate.h"

namespace platform::rtr {

// One validated ROA payload. IPv4 addresses use the first 4 bytes of `addr`.
struct Vrp {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};
  uint8_t length = 0;      // prefix length
  uint8_t max_length = 0;  // maximum length
  uint32_t asn = 0;

  auto operator<=>(const Vrp&) const = default;
  bool operator==(const Vrp&) const = default;
};

// PDU types.
inline constexpr uint8_t kSerialNotify = 0;
inline constexpr uint8_t kSerialQuery = 1;
inline constexpr uint8_t kResetQuery = 2;
inline constexpr uint8_t kCacheResponse = 3;
inline constexpr uint8_t kIPv4Prefix = 4;
inline constexpr uint8_t kIPv6Prefix = 6;
inline constexpr uint8_t kEndOfData = 7;
inline constexpr uint8_t kCacheReset = 8;
inline constexpr uint8_t kRouterKey = 9;
inline constexpr uint8_t kErrorReport = 10;

// Error report codes.
inline constexpr uint16_t kCorruptData = 0;
inline constexpr uint16_t kInternalError = 1;
inline constexpr uint16_t kNoDataAvailable = 2;
inline constexpr uint16_t kInvalidRequest = 3;
inline constexpr uint16_t kUnsupportedVersion = 4;
inline constexpr uint16_t kUnsupportedPduType = 5;
inline constexpr uint16_t kUnexpectedVersion = 8;

// The largest PDU a router may send (an error report quoting a PDU and a text).
inline constexpr size_t kMaxPduLen = 4096;

struct ServerOptions {
  uint8_t version = 1;    // highest protocol version spoken
  size_t keep_diffs = 3;  // serial differences kept for incremental answers
  // Timing parameters of the End of Data PDU of version 1, in seconds.
  uint32_t refresh = 3600;
  uint32_t retry = 600;
  uint32_t expire = 7200;
  // Sessions at once (1,024: far more routers than a cache serves), no share per address
  // (routers are the operator's own; at the cap a session that has not queried makes room),
  // 15 s for the first PDU (a router queries as soon as it connects), 10 s for a PDU once
  // begun, 60 s for a router to take any byte of an answer.
  platform::serve::Limits limits = DefaultLimits();
  // How long a session that has queried may stay silent. Routers query every refresh interval;
  // zero means twice the refresh, and at least the expire interval (7,200 s with the defaults):
  // one missed refresh does not cost the session, and a router silent that long has let its
  // data expire anyway.
  std::chrono::milliseconds established_idle{0};
  // The pause of the accept loop when descriptors or memory run out.
  std::chrono::milliseconds accept_pause{100};
  // Session id; a random one when absent.
  int32_t session_id = -1;
  // Receives one line per noteworthy event (connections, errors); may be empty.
  std::function<void(std::string_view)> log;

  static platform::serve::Limits DefaultLimits() {
    platform::serve::Limits l;
    l.max_connections = 1024;
    l.per_source = 0;
    l.idle_timeout = std::chrono::seconds(15);
    l.request_timeout = std::chrono::seconds(10);
    l.write_timeout = std::chrono::seconds(60);
    return l;
  }
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes every session and joins the server's task.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("[v6]:port", or ":port" for every address) and serves on the server's
  // task until Close. Fails when the address does not parse or cannot be bound, or when the
  // server listens already.
  Status Listen(const std::string& address);
  // The bound port (0 before Listen).
  uint16_t Port() const;

  // Takes `vrps` (duplicates are merged) as the new data set. When it differs from the current
  // one (or is the first), the serial moves on by one and the difference is kept.
  void SetData(std::vector<Vrp> vrps);
  // Sends Serial Notify to every router that has queried.
  void Notify();

  uint16_t SessionId() const;
  uint32_t Serial() const;
  // Routers connected now.
  size_t Connections() const;
  // The gate's counts (refused, ended to make room), and the accepts that failed for want of
  // descriptors or memory.
  platform::serve::Gate::Stats GateStats() const;
  uint64_t AcceptFaults() const;

  // Stops listening and ends every session; further calls do nothing.
  void Close();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

// Encodings of the PDUs the server sends, for tests and tools.
std::string EncodePrefix(uint8_t version, const Vrp& vrp, bool announce);
std::string EncodeEndOfData(uint8_t version, uint16_t session, uint32_t serial,
                            const ServerOptions& options);

}  // namespace platform::rtr
