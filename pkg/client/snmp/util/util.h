// What every SNMP poller of a device client needs around the SNMP engine:
//
//   auto s = util::InitSNMP(stop, log, false, community, v3, "192.0.2.1", 50, 5, 0);
//   auto pdus = util::WalkOID("1.3.6.1.2.1.31.1.1.1.18", **s, log, "Metadata");
//   std::string maker = util::GetDeviceManufacturer(walker, log);
//
// InitSNMP builds and connects one session (v2c, or v3 from the credentials JSON) with the
// environment overrides BVF_SNMP_TIMEOUT and BVF_SNMP_RETRY; WalkOID is the ladder every table
// read goes through (bulk walk, plain walk, plain walk after a pause), logging an operator
// command line for each failure without the community or the v3 credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "kit/v1/logger/logger.h"
#include "mibwire/session.h"
#include "platform/result/result.h"
#include "platform/trace/trace.h"
#include "platform/zlog/throttle.h"

namespace client::snmp::util {

using Logger = kit::v1::logger::Logger;

inline constexpr uint16_t SNMP_PORT = 161;
inline constexpr int MAX_CONNECT_TRY = 10;
inline constexpr std::chrono::seconds SNMP_POLL_SLEEP_TIME{60};
inline constexpr size_t MAX_SNMP_LEN = 128;
inline constexpr char SNMP_DEVICE_MANUFACTURER_OID[] = "1.3.6.1.2.1.1.1";
inline constexpr bool TRUNCATE = true;
inline constexpr bool NO_TRUNCATE = false;
inline constexpr int64_t DefaultTimeoutSeconds = 5;
inline constexpr int64_t DefaultRetries = 0;
// Bounds of the timeout and retry settings (flags and environment).
inline constexpr int64_t kMaxTimeoutSeconds = 3600;
inline constexpr int64_t kMaxRetries = 100;

// Test seams of InitSNMP and WalkOID: the clock of the pauses and the random part of the
// connect back-off (a number in [0, 1)).
struct Seams {
  kit::legacy::tick::Clock* clock = nullptr;  // null: the system clock
  std::function<double()> random{};           // null: a generator of its own
};

// A configured and connected session. `ctx` ends the connect back-off.
platform::Result<std::unique_ptr<mibwire::MibSession>> InitSNMP(
    std::stop_token ctx, const Logger& l, bool isDebugLogging, const std::string& community,
    const std::string& v3string, const std::string& serverIp, int64_t maxRepetitions,
    int64_t timeoutSeconds, int64_t retries, const Seams& seams = {});

// The user-based security settings of a v3 user, with the engine's protocol numbers (0 unset;
// authentication 1 none, 2 MD5, 3 SHA-1; privacy 1 none, 2 DES, 3 AES-128).
struct UsmConfig {
  std::string userName;
  uint8_t authenticationProtocol = 0;
  uint8_t privacyProtocol = 0;
  std::string authenticationPassphrase;
  std::string privacyPassphrase;
  std::string secretKey;   // a localised key given instead of a pass phrase
  std::string privacyKey;  // the same for privacy
};
inline constexpr uint8_t kAuthNone = 1, kAuthMD5 = 2, kAuthSHA = 3;
inline constexpr uint8_t kPrivNone = 1, kPrivDES = 2, kPrivAES = 3;
// Message flags: authentication and privacy, authentication only, neither.
inline constexpr uint8_t kAuthPriv = 3, kAuthNoPriv = 1, kNoAuthNoPriv = 0;
inline constexpr uint8_t kUserSecurityModel = 3;

// The v3 credentials text, read.
struct V3Settings {
  UsmConfig usm;
  uint8_t msgFlags = 0;
  std::string contextEngineID;
  std::string contextName;
};
// Never puts the text itself into an error: it holds pass phrases.
platform::Result<V3Settings> unmarshalV3Config(const std::string& v);
// The engine's user-based security parameters of a user (no keys derived yet).
std::shared_ptr<mibwire::SnmpV3SecurityParameters> NewUsm(const UsmConfig& c);
// Checks the session's user when it has user-based security parameters.
platform::Status validateV3Config(const mibwire::MibSession* session);
platform::Status validateUsmSecurityParameters(const UsmConfig* params, uint8_t msgFlags);

// The walk ladder over the subtree `oid`: a GETBULK walk, a GETNEXT walk, and a GETNEXT walk
// after SNMP_POLL_SLEEP_TIME. Every line carries "log_name". `stop` ends the pause, and a walk
// that fails once it is set ends the ladder without a line (either fails with "context
// canceled"). A walk that stops at its bound (mibwire::kWalkTooLarge) or at
// the session's deadline (mibwire::kDeadlineExceeded) ends the ladder at once, since asking again
// cannot help, and so does a pause that would pass the deadline. A walk stopped at its bound
// writes a line through `boundLog` when one is given (the caller reports the error otherwise).
platform::Result<std::vector<mibwire::SnmpPDU>> WalkOID(
    const std::string& oid, mibwire::MibSession& session, const Logger& l,
    const std::string& logName, std::stop_token stop = {}, const Seams& seams = {},
    platform::zlog::Throttle* boundLog = nullptr);

// `clock` as a log throttle reads the time, so that a poll's lines keep the time its test seams
// give. The clock must outlive the throttle.
platform::zlog::Throttle::Now ThrottleNow(kit::legacy::tick::Clock& clock);

// The net-snmp command line that repeats a walk, with "<community>" or "<creds>" in place of the
// secrets.
std::string GenerateSNMPWalkCommand(const std::string& walkCmd, const std::string& oid,
                                    const mibwire::MibSession& session);

// Plain GETNEXT walks of a subtree.
class SnmpWalker {
 public:
  virtual ~SnmpWalker() = default;
  virtual platform::Result<std::vector<mibwire::SnmpPDU>> WalkAll(const std::string& oid) = 0;
};
// The session's own walk.
class SessionWalker final : public SnmpWalker {
 public:
  explicit SessionWalker(mibwire::MibSession& s) : s_(s) {}
  platform::Result<std::vector<mibwire::SnmpPDU>> WalkAll(const std::string& oid) override;

 private:
  mibwire::MibSession& s_;
};

// sysDescr as one printable ASCII line of at most MAX_SNMP_LEN characters; empty when it cannot
// be read. A sysDescr in base64 is decoded when what it holds is text.
std::string GetDeviceManufacturer(SnmpWalker& walker, const Logger& l);
// The steps after the walk: base64, line breaks, trimming, the length cut and the escaping.
std::string ManufacturerText(std::string_view sysDescr);

// An OctetString's bytes without leading and trailing NULs, cut to MAX_SNMP_LEN bytes with
// `truncate`; (empty, false) for any other type.
std::pair<std::string, bool> ReadOctetString(const mibwire::SnmpPDU& pdu, bool truncate);

// Index text -> value text.
using SSMap = std::map<std::string, std::string>;
// Sets one entry per PDU under the part of its name behind "." + oid + "."; stops at the first
// PDU outside the column or without a text (entries set before stay).
platform::Status Fill(SSMap& m, const std::vector<mibwire::SnmpPDU>& pdus, const std::string& oid,
                      bool truncate);

std::string TrimOidPrefix(const std::string& oid, const std::string& prefix);
bool ContainsAny(std::string_view s, const std::vector<std::string>& subs);

// With an error: records it on the span and marks the span failed. Then ends the span.
void EndSpan(platform::trace::Span& span, const platform::Error* err);

// The engine's debug lines as debug lines of `l`, behind "MibSession: ".
class logWrapper final : public mibwire::Logger {
 public:
  explicit logWrapper(util::Logger l) : l_(std::move(l)) {}
  void Print(std::string_view line) override;

 private:
  util::Logger l_;
};

}  // namespace client::snmp::util
