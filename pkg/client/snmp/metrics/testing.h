// Test helpers of the counter poller: an agent's MIB held in memory behind the Session
// interface, an agent behind a real session that answers late and whose columns run on, and
// readers of the records and lines the poller makes.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mibwire/testing.h"
#include "pkg/client/snmp/metrics/session.h"
#include "pkg/common/customs/customs.h"
#include "platform/zlog/writer.h"

namespace client::snmp::metrics::testing {

// A MIB in memory: WalkOID and WalkAll return the variables of the subtree in OID order.
class FakeSession final : public Session {
 public:
  void Set(const std::string& oid, mibwire::Asn1BER type, mibwire::Value value) {
    std::lock_guard lock(mu_);
    mib_["." + oid] = {"." + oid, type, std::move(value)};
  }
  void Counter64(const std::string& oid, uint64_t v) { Set(oid, mibwire::Asn1BER::Counter64, v); }
  void Counter32(const std::string& oid, uint64_t v) {
    Set(oid, mibwire::Asn1BER::Counter32, mibwire::Uint{v});
  }
  void Integer(const std::string& oid, int64_t v) {
    Set(oid, mibwire::Asn1BER::Integer, mibwire::Int{v});
  }
  void Gauge(const std::string& oid, uint64_t v) {
    Set(oid, mibwire::Asn1BER::Gauge32, mibwire::Uint{v});
  }
  void Text(const std::string& oid, const std::string& s) {
    Set(oid, mibwire::Asn1BER::OctetString, mibwire::Bytes(s.begin(), s.end()));
  }
  void Oid(const std::string& oid, const std::string& v) {
    Set(oid, mibwire::Asn1BER::ObjectIdentifier, v);
  }
  void Fail(const std::string& oid,
            platform::Error error = platform::Error("request timeout (after 0 retries)")) {
    std::lock_guard lock(mu_);
    failing_.insert_or_assign(oid, std::move(error));
  }
  void Heal() {
    std::lock_guard lock(mu_);
    failing_.clear();
  }
  // Called with the OID at the start of every walk (on the walking task).
  std::function<void(const std::string&)> onWalk;

  std::vector<std::string> Walked() {
    std::lock_guard lock(mu_);
    return walked_;
  }
  void ClearWalked() {
    std::lock_guard lock(mu_);
    walked_.clear();
  }

  platform::Result<std::vector<mibwire::SnmpPDU>> WalkOID(const std::string& oid, const Logger&,
                                                          const std::string&) override {
    return Walk(oid);
  }
  platform::Result<std::vector<mibwire::SnmpPDU>> WalkAll(const std::string& oid) override {
    return Walk(oid);
  }
  std::string Target() const override { return "192.0.2.7"; }
  int64_t Port() const override { return 161; }
  void SetDeadline(std::optional<std::chrono::nanoseconds> within) override {
    std::lock_guard lock(mu_);
    deadlines_.push_back(within);
  }
  // Every deadline set, in order.
  std::vector<std::optional<std::chrono::nanoseconds>> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  platform::Result<std::vector<mibwire::SnmpPDU>> Walk(const std::string& oid) {
    if (onWalk) onWalk(oid);
    std::lock_guard lock(mu_);
    walked_.push_back(oid);
    if (auto it = failing_.find(oid); it != failing_.end()) return platform::Fail(it->second);
    std::vector<mibwire::SnmpPDU> out;
    const std::string exact = "." + oid, sub = exact + ".";
    for (const auto& [name, pdu] : mib_) {
      if (name == exact || name.starts_with(sub)) out.push_back(pdu);
    }
    return out;
  }

  struct ByArcs {
    bool operator()(const std::string& a, const std::string& b) const {
      return mibwire::CompareOids(a, b) < 0;
    }
  };
  std::mutex mu_;
  std::map<std::string, mibwire::SnmpPDU, ByArcs> mib_;
  std::map<std::string, platform::Error> failing_;
  std::vector<std::optional<std::chrono::nanoseconds>> deadlines_;
  std::vector<std::string> walked_;
};

// The custom columns every test device has unless a test says otherwise.
inline customs::ColumnMap AllColumns() {
  customs::ColumnMap m{{"APP_PROTOCOL", 1}, {"STR00", 30}, {"STR01", 31}};
  for (int i = 0; i < 10; ++i) {
    m[fmt::format("INT0{}", i)] = 10 + i;
    m[fmt::format("INT64_0{}", i)] = 20 + i;
  }
  return m;
}

// A record's custom entries by column name ("#<id>" for ids without a name; "" for entries
// never written), each value as "u32:5", "u64:7" or "str:text".
inline std::multimap<std::string, std::string> Entries(const zyflow::BVF& r,
                                                       const customs::ColumnMap& columns) {
  std::map<uint32_t, std::string> names;
  for (const auto& [n, id] : columns) names[id] = n;
  std::multimap<std::string, std::string> out;
  auto list = r.Custom();
  for (int i = 0; i < list.Len(); ++i) {
    auto c = list.At(i);
    auto v = c.Value();
    std::string text;
    switch (v.Which()) {
      case zyflow::CUSTOMVALUE_UINT32VAL:
        text = fmt::format("u32:{}", v.Uint32Val());
        break;
      case zyflow::CUSTOMVALUE_UINT64VAL:
        text = fmt::format("u64:{}", v.Uint64Val());
        break;
      case zyflow::CUSTOMVALUE_STRVAL:
        text = "str:" + std::string(v.StrVal());
        break;
      default:
        text = "other";
    }
    auto n = names.find(c.Id());
    out.emplace(c.Id() == 0 ? "" : n == names.end() ? fmt::format("#{}", c.Id()) : n->second, text);
  }
  return out;
}

// The value of one entry, or "-" when the record has none under that name.
inline std::string EntryOf(const zyflow::BVF& r, const std::string& name,
                           const customs::ColumnMap& columns = AllColumns()) {
  auto e = Entries(r, columns);
  auto it = e.find(name);
  return it == e.end() ? "-" : it->second;
}

// An agent whose every column runs on for `rows` rows (named "<column>.9999.<n>"; a request of
// any kind walks on from the name it asks for), each answer coming `late` after its request on the
// session's clock. An answer due after the read's deadline is not read: the read fails at the
// deadline, as a socket's would.
class LateAgentConn : public mibwire::testing::QueuedConn {
 public:
  using Clock = mibwire::MibSession::Clock;
  LateAgentConn(Clock::time_point* now, int rows, Clock::duration late)
      : QueuedConn(now), rows_(rows), late_(late) {}

  platform::Status Write(std::span<const uint8_t> data) override {
    auto p = mibwire::testing::DecodeRequest(data);
    if (!p) return platform::Fail(p.error());
    ++requests;
    mibwire::SnmpPacket r;
    r.Version = p->Version;
    r.Community = p->Community;
    r.PDUType = mibwire::PDUType::GetResponse;
    r.RequestID = p->RequestID;
    const std::string& asked = p->Variables[0].Name;
    const size_t mark = asked.find(".9999.");
    const std::string column = asked.substr(0, mark);
    int at = mark == std::string::npos ? 0 : std::stoi(asked.substr(mark + 6));
    const int n = p->PDUType == mibwire::PDUType::GetBulkRequest ? p->MaxRepetitions : 1;
    for (int i = 0; i < n; ++i) {
      if (++at > rows_) {
        r.Variables.push_back({asked, mibwire::Asn1BER::EndOfMibView, {}});
        break;
      }
      r.Variables.push_back({fmt::format("{}.9999.{}", column, at), mibwire::Asn1BER::OctetString,
                             mibwire::Bytes{'x'}});
    }
    Answer(*mibwire::MarshalMsg(r), late_);
    return platform::Ok();
  }

  int requests = 0;

 private:
  int rows_;
  Clock::duration late_;
};

// A v2c session ("public", ten rows a GETBULK) on a clock of its own, talking to a LateAgentConn.
struct LateAgent {
  LateAgentConn::Clock::time_point now{std::chrono::hours(1000)};
  mibwire::MibSession s;
  std::shared_ptr<LateAgentConn> conn;
  platform::Status connected;  // of the session's own socket, replaced by `conn`

  LateAgent(int rows, LateAgentConn::Clock::duration late, std::chrono::nanoseconds timeout)
      : conn(std::make_shared<LateAgentConn>(&now, rows, late)) {
    s.Target = "127.0.0.1";
    s.Port = 161;
    s.Version = mibwire::SnmpVersion::Version2c;
    s.Community = "public";
    s.Timeout = timeout;
    s.MaxRepetitions = 10;
    s.SetClock([this] { return now; });
    connected = s.Connect();  // a UDP socket sends nothing on connect
    s.Conn = conn;
  }
  LateAgent(const LateAgent&) = delete;
  LateAgent& operator=(const LateAgent&) = delete;
};

// How a counter poll that fails is written, for the code that ran it: its interface walk fails
// with a request timeout, which that code writes as `callersLine`, or at the poll's deadline,
// which the poll writes itself and that code does not.
struct PollFailure {
  std::string name;
  platform::Error error;  // of the interface walk
  std::string line;       // written once
  std::string absent;     // not written
};
inline std::vector<PollFailure> PollFailures(const std::string& callersLine) {
  return {{"a request timeout", platform::Error("request timeout (after 0 retries)"), callersLine,
           "SNMP counter poll stopped at its deadline"},
          {"the deadline", platform::Error(mibwire::kDeadlineExceeded),
           "SNMP counter poll stopped at its deadline of 5m0s", callersLine}};
}

// Captured log lines.
struct Log {
  std::shared_ptr<platform::zlog::StringWriter> w =
      std::make_shared<platform::zlog::StringWriter>();
  Logger l{w, platform::zlog::Level::kDebug};
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : w->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& line : w->Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

}  // namespace client::snmp::metrics::testing
