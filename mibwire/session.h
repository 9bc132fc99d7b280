// One SNMP conversation with one agent: settings, the connected socket, request numbering, the
// requests with their retries and deadlines, and subtree walks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "mibwire/ber.h"
#include "mibwire/conn.h"
#include "mibwire/packet.h"
#include "mibwire/usm.h"

namespace mibwire {

inline constexpr int kMaxOids = 60;
inline constexpr uint8_t kDefaultMaxRepetitions = 50;
inline constexpr size_t kRxBufSize = 65535;
// Bounds of one walk. Rows: a device with tens of thousands of interfaces fills a column with that
// many rows, so 262,144 leaves room for the largest while an agent that never ends its table is
// stopped. Bytes: the names and values a walk has handed on (what a collecting walk holds), 64 MiB,
// several times the largest real table of long descriptions.
inline constexpr int64_t kMaxWalkRows = 262144;
inline constexpr int64_t kMaxWalkBytes = int64_t{64} << 20;
// The longest wait of one attempt that the doubling of the timeout reaches (a longer Timeout
// itself is kept, never doubled).
inline constexpr std::chrono::seconds kMaxAttemptTimeout{60};

// A walk stopped at one of its bounds; what it handed on before is not the whole table.
inline constexpr platform::ErrorKind kWalkTooLarge{"walk too large"};
// The session's deadline passed before (or while) a request was answered.
inline constexpr platform::ErrorKind kDeadlineExceeded{"context deadline exceeded"};

// Cancellation and an optional deadline; the default is the background context.
struct Context {
  std::stop_token stop;
  std::optional<Conn::Clock::time_point> deadline;
};

using WalkFunc = std::function<Status(const SnmpPDU&)>;

class MibSession {
 public:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<mibwire::Conn> Conn;
  std::string Target;
  uint16_t Port = 0;
  std::string Transport;
  std::string Community;
  SnmpVersion Version = SnmpVersion::Version1;
  mibwire::Context Context;
  std::chrono::nanoseconds Timeout{0};
  int Retries = 0;
  bool ExponentialTimeout = false;
  std::shared_ptr<mibwire::Logger> Logger;
  int MaxOids = 0;
  uint8_t MaxRepetitions = 0;
  int NonRepeaters = 0;
  // Bounds of each walk (0: kMaxWalkRows, kMaxWalkBytes). A walk that would pass one fails with
  // kWalkTooLarge after handing on the rows within it.
  int64_t MaxWalkRows = 0;
  int64_t MaxWalkBytes = 0;
  std::map<std::string, std::string> AppOpts;
  // v3: the security level (Reportable is added at Connect), the model (UserSecurityModel) and
  // the user (a UsmSecurityParameters with user name, protocols and pass phrases).
  SnmpV3MsgFlags MsgFlags = SnmpV3MsgFlags::NoAuthNoPriv;
  SnmpV3SecurityModel SecurityModel{};
  std::shared_ptr<SnmpV3SecurityParameters> SecurityParameters;
  std::string ContextEngineID;
  std::string ContextName;

  MibSession() = default;
  MibSession(const MibSession&) = delete;
  MibSession& operator=(const MibSession&) = delete;

  // Validates and completes the settings, dials `Transport` + `suffix` and seeds the numbering.
  Status Connect(std::string_view suffix = "");
  Status ConnectIPv4() { return Connect("4"); }
  Status ConnectIPv6() { return Connect("6"); }

  Result<SnmpPacket> Get(const std::vector<std::string>& oids);
  Result<SnmpPacket> GetNext(const std::vector<std::string>& oids);
  Result<SnmpPacket> GetBulk(const std::vector<std::string>& oids, uint8_t non_repeaters,
                             uint8_t max_repetitions);
  Result<SnmpPacket> Set(const std::vector<SnmpPDU>& pdus);

  Status Walk(std::string_view root, const WalkFunc& fn) {
    return WalkBy(PDUType::GetNextRequest, root, fn);
  }
  Status BulkWalk(std::string_view root, const WalkFunc& fn) {
    return WalkBy(PDUType::GetBulkRequest, root, fn);
  }
  struct Collected {
    std::vector<SnmpPDU> pdus;  // what was collected, also before an error
    std::optional<platform::Error> error;
  };
  Collected WalkAll(std::string_view root) { return WalkAllBy(PDUType::GetNextRequest, root); }
  Collected BulkWalkAll(std::string_view root) { return WalkAllBy(PDUType::GetBulkRequest, root); }
  Status WalkBy(PDUType type, std::string_view root, const WalkFunc& fn);
  Collected WalkAllBy(PDUType type, std::string_view root);

  // Builds and encodes one message without sending it.
  Result<Bytes> SnmpEncodePacket(PDUType type, const std::vector<SnmpPDU>& pdus,
                                 uint8_t non_repeaters, uint8_t max_repetitions);
  Result<SnmpPacket> SnmpDecodePacket(ByteSpan message);

  void SetRequestID(uint32_t id) { request_id_.store(id); }
  void SetMsgID(uint32_t id) { msg_id_.store(id & 0x7FFFFFFF); }

  // Test seams: the source of the id seeds (drawn at the first Connect) and the clock of the
  // attempts' deadlines.
  void SetRandomSource(std::function<uint64_t()> random) { random_ = std::move(random); }
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // The session's clock, the one Context.deadline is read on.
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  // Sends `packet` with retries; without `wait` it returns an empty packet once written.
  Result<SnmpPacket> Send(SnmpPacket packet, bool wait);

 private:
  friend std::optional<SnmpPacket> UnmarshalTrap(MibSession& session, ByteSpan datagram);

  Status ValidateParameters();
  // SNMPv3 steps (session_v3.cc).
  Status ValidateParametersV3();
  Status NegotiateInitialSecurityParameters(SnmpPacket& packet);
  Status StoreSecurityParameters(const SnmpPacket& answer);
  Status UpdatePktSecurityParameters(SnmpPacket& packet);
  Status InitPacket(SnmpPacket& packet);
  Status TestAuthentication(ByteSpan message, const SnmpPacket& answer);
  Result<ScopedPDU> DecryptPacket(ByteSpan message, size_t cursor, SnmpPacket& answer);
  Status NetConnect();
  SnmpPacket BuildPacket(PDUType type, std::vector<SnmpPDU> pdus, uint8_t non_repeaters,
                         uint8_t max_repetitions) const;
  Result<SnmpPacket> Request(PDUType type, const std::vector<std::string>& oids,
                             uint8_t non_repeaters, uint8_t max_repetitions);
  Result<SnmpPacket> SendOneRequest(SnmpPacket& packet, bool wait);
  Result<Bytes> Receive();
  mibwire::Logger* DebugLogger() const { return logging_enabled_ ? Logger.get() : nullptr; }
  template <typename... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) {
    if (logging_enabled_) Logger->Printf(format, std::forward<A>(args)...);
  }

  bool logging_enabled_ = false;
  std::atomic<uint32_t> request_id_{0};
  std::atomic<uint32_t> msg_id_{0};
  std::function<uint64_t()> random_;
  std::function<Clock::time_point()> now_;
  Bytes rx_buf_;
};

// The value as a 128-bit integer, wide enough for every kind: none, octet strings, floats and
// unparsable texts give 0; a platform-width unsigned integer is read as signed 64-bit.
__int128 ToBigInt(const Value& value);

// Sends one trap (v1 Trap PDU, or SNMPv2Trap for v2c) without waiting for an answer.
Result<SnmpPacket> SendTrap(MibSession& session, const SnmpTrap& trap);
// Decodes one received trap datagram; nothing when any step fails.
std::optional<SnmpPacket> UnmarshalTrap(MibSession& session, ByteSpan datagram);

}  // namespace mibwire
