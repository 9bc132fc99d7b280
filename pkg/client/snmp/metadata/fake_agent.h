// Test helpers of the metadata walk and poller: rows of an agent's MIB and an agent in the
// test that answers a real session through the engine's own encoding, one table of rows per
// community, so walks, GETs and the session's community changes run as they do against a device.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "mibwire/testing.h"
#include "pkg/client/snmp/metadata/metadata.h"
#include "platform/zlog/writer.h"

namespace client::snmp::metadata::fake {

using namespace std::chrono_literals;
using mibwire::Asn1BER;
using mibwire::Bytes;
using mibwire::PDUType;
using mibwire::SnmpPacket;
using mibwire::SnmpPDU;
using mibwire::SnmpVersion;

// ---- rows ----

inline SnmpPDU S(const std::string& oid, const std::string& text) {
  return {"." + oid, Asn1BER::OctetString, Bytes(text.begin(), text.end())};
}
inline SnmpPDU X(const std::string& oid, Bytes bytes) {
  return {"." + oid, Asn1BER::OctetString, std::move(bytes)};
}
inline SnmpPDU I(const std::string& oid, int64_t v) {
  return {"." + oid, Asn1BER::Integer, mibwire::Int{v}};
}
inline SnmpPDU G(const std::string& oid, uint32_t v) { return {"." + oid, Asn1BER::Gauge32, v}; }
inline SnmpPDU C64(const std::string& oid, uint64_t v) {
  return {"." + oid, Asn1BER::Counter64, v};
}
inline SnmpPDU T(const std::string& oid, uint32_t v) { return {"." + oid, Asn1BER::TimeTicks, v}; }
inline SnmpPDU A(const std::string& oid, const std::string& ip) {
  return {"." + oid, Asn1BER::IPAddress, ip};
}
inline SnmpPDU O(const std::string& oid, const std::string& value) {
  return {"." + oid, Asn1BER::ObjectIdentifier, value};
}

inline std::vector<int64_t> Arcs(const std::string& oid) {
  std::vector<int64_t> out;
  size_t i = oid[0] == '.' ? 1 : 0;
  while (i < oid.size()) {
    size_t j = oid.find('.', i);
    if (j == std::string::npos) j = oid.size();
    out.push_back(std::stoll(oid.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

using Mib = std::map<std::vector<int64_t>, SnmpPDU>;
inline Mib MakeMib(const std::vector<SnmpPDU>& rows) {
  Mib m;
  for (const auto& r : rows) m[Arcs(r.Name)] = r;
  return m;
}

// ---- the agent ----

// Answers GET, GETNEXT and GETBULK from the table of the request's community; a request under
// any other community goes unanswered, and a read without an answer waits out its deadline on
// the session's clock.
class AgentConn : public mibwire::testing::QueuedConn {
 public:
  using QueuedConn::QueuedConn;

  platform::Status Write(std::span<const uint8_t> data) override {
    auto decoded = mibwire::testing::DecodeRequest(data);
    if (!decoded) return platform::Fail(decoded.error());
    const SnmpPacket& p = *decoded;
    communities.push_back(p.Community);
    requests.emplace_back(p.PDUType, p.Variables[0].Name);
    auto mib = mibs.find(p.Community);
    if (mib == mibs.end()) return platform::Ok();
    for (const auto& prefix : silent) {
      if (p.Variables[0].Name.starts_with(prefix)) return platform::Ok();
    }
    SnmpPacket r;
    r.Version = SnmpVersion::Version2c;
    r.Community = p.Community;
    r.PDUType = PDUType::GetResponse;
    r.RequestID = p.RequestID;
    const auto asked = Arcs(p.Variables[0].Name);
    const Mib& m = mib->second;
    if (p.PDUType == PDUType::GetRequest) {
      for (const SnmpPDU& v : p.Variables) {
        auto it = m.find(Arcs(v.Name));
        r.Variables.push_back(it != m.end() ? it->second
                                            : SnmpPDU{v.Name, Asn1BER::NoSuchObject, {}});
      }
    } else {
      const size_t n = p.PDUType == PDUType::GetBulkRequest ? p.MaxRepetitions : 1;
      auto it = m.upper_bound(asked);
      for (size_t i = 0; i < n; ++i, ++it) {
        if (it == m.end()) {
          r.Variables.push_back(
              {i == 0 ? p.Variables[0].Name : r.Variables.back().Name, Asn1BER::EndOfMibView, {}});
          break;
        }
        r.Variables.push_back(it->second);
      }
    }
    // Read at once, however long it took: the time passes at the agent.
    Answer(*mibwire::MarshalMsg(r));
    *now_ += answerCost;
    return platform::Ok();
  }

  std::map<std::string, Mib> mibs;
  std::vector<std::string> silent;       // requests for names below these go unanswered
  std::vector<std::string> communities;  // of every request, in order
  std::vector<std::pair<PDUType, std::string>> requests;  // kind and first name, in order
  Clock::duration answerCost{0};                          // the session's time each answer takes
};

struct Log {
  std::shared_ptr<platform::zlog::StringWriter> w =
      std::make_shared<platform::zlog::StringWriter>();
  Logger l{w, platform::zlog::Level::kInfo};
  // Messages of the level ("warn", "info", ...), or of all levels.
  std::vector<std::string> Messages(const std::string& level = "") const {
    std::vector<std::string> out;
    for (const auto& line : w->Lines()) {
      auto j = nlohmann::json::parse(line);
      if (level.empty() || j.value("l", "") == level) out.push_back(j.value("m", ""));
    }
    return out;
  }
  bool HasPrefix(const std::string& m, const std::string& level = "") const {
    for (const auto& x : Messages(level)) {
      if (x.starts_with(m)) return true;
    }
    return false;
  }
  bool Has(const std::string& m, const std::string& level = "") const {
    for (const auto& x : Messages(level)) {
      if (x == m) return true;
    }
    return false;
  }
};

struct Device {
  Log log;
  kit::legacy::tick::JumpClock clock;
  mibwire::MibSession::Clock::time_point now{std::chrono::hours(1000)};
  mibwire::MibSession s;
  std::shared_ptr<AgentConn> conn = std::make_shared<AgentConn>(&now);

  explicit Device(const std::vector<SnmpPDU>& rows) {
    s.Target = "127.0.0.1";
    s.Port = 161;
    s.Version = SnmpVersion::Version2c;
    s.Community = "public";
    s.Timeout = 1s;
    s.MaxRepetitions = 10;
    s.MaxOids = 60;
    s.SetClock([this] { return now; });
    EXPECT_TRUE(s.Connect());
    s.Conn = conn;
    conn->mibs["public"] = MakeMib(rows);
  }
  InterfaceMetadata Walker(int64_t company = 100, bool copyLogical = false,
                           std::shared_ptr<L2SapTaggerHook> tagger = nullptr) {
    InterfaceMetadata m(log.l, company, copyLogical, false, std::move(tagger));
    m.SetSeams({&clock, nullptr});
    return m;
  }
};

}  // namespace client::snmp::metadata::fake
