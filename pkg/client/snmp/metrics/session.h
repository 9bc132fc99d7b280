// What the counter poller needs of a device's SNMP session, and the small helpers its three
// parts share.
//
//   metrics::MibSessionAdaptor s(**session, stop);   // over a connected mibwire session
//   auto pdus = s.WalkOID("1.3.6.1.2.1.2.2.1.14", log, "Counter");
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "kit/v1/logger/logger.h"
#include "mibwire/session.h"
#include "pkg/client/snmp/util/util.h"
#include "platform/result/result.h"
#include "zyflow/zyflow.h"

namespace client::snmp::metrics {

using Logger = kit::v1::logger::Logger;
using Records = std::vector<zyflow::Record>;

// A device's SNMP session: table reads through the walk ladder, plain walks (sysDescr), and the
// address the tracing spans name.
class Session : public util::SnmpWalker {
 public:
  // A table read through the walk ladder; its lines carry `logName`.
  virtual platform::Result<std::vector<mibwire::SnmpPDU>> WalkOID(const std::string& oid,
                                                                  const Logger& l,
                                                                  const std::string& logName) = 0;
  virtual std::string Target() const = 0;
  virtual int64_t Port() const = 0;
  // Ends every request `within` from now, on the session's clock (none: no deadline); a request
  // after it fails with mibwire::kDeadlineExceeded.
  virtual void SetDeadline(std::optional<std::chrono::nanoseconds> within) = 0;
};

// Over a connected mibwire session. `stop` ends the ladder's pause between attempts.
class MibSessionAdaptor final : public Session {
 public:
  explicit MibSessionAdaptor(mibwire::MibSession& s, std::stop_token stop = {},
                             util::Seams seams = {})
      : s_(s), walker_(s), stop_(std::move(stop)), seams_(std::move(seams)) {}

  platform::Result<std::vector<mibwire::SnmpPDU>> WalkOID(const std::string& oid, const Logger& l,
                                                          const std::string& logName) override {
    return util::WalkOID(oid, s_, l, logName, stop_, seams_, &boundLog_);
  }
  platform::Result<std::vector<mibwire::SnmpPDU>> WalkAll(const std::string& oid) override {
    return walker_.WalkAll(oid);
  }
  std::string Target() const override { return s_.Target; }
  int64_t Port() const override { return s_.Port; }
  void SetDeadline(std::optional<std::chrono::nanoseconds> within) override {
    s_.Context.deadline.reset();
    if (within) s_.Context.deadline = s_.Now() + *within;
  }

 private:
  mibwire::MibSession& s_;
  util::SessionWalker walker_;
  std::stop_token stop_;
  util::Seams seams_;
  // The line of a table walk stopped at its bound, throttled per device.
  platform::zlog::Throttle boundLog_;
};

// A variable's value as a signed 64-bit number: any integer kind (an unsigned 64-bit one keeping
// its bit pattern); every other kind reads 0.
int64_t IntValue(const mibwire::Value& v);
// ToBigInt of the value cut to its low 64 bits.
uint64_t RawUint64(const mibwire::Value& v);

// Unix nanoseconds of a clock reading.
int64_t UnixNano(kit::legacy::tick::Clock::time_point t);
// A time as Go prints a UTC time: "2026-12-15 12:05:07.25 +0000 UTC" (the fraction without
// trailing zeros, none when whole).
std::string TimeText(kit::legacy::tick::Clock::time_point t);

}  // namespace client::snmp::metrics
