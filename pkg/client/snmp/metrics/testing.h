// Test helpers of the counter poller: an agent's MIB held in memory behind the Session
// interface, and readers of the records the poller makes.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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
