// The update side of the OpenConfig subscriber: the units of work the splitter makes from each
// streamed message, and the state the update task keeps from them (interface names, ifIndex
// values, counters, metadata and addresses), from which it builds the 60 s counter records and
// the interface upload. No gRPC or protobuf here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/client/api/interface.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"
#include "platform/bounded/bounded_map.h"
#include "platform/chan/chan.h"
#include "platform/ocpath/ocpath.h"
#include "platform/result/result.h"
#include "zyflow/zyflow.h"

namespace client::st::gnmi {

using Logger = kit::v1::logger::Logger;
using RecordQueue = platform::Chan<zyflow::Record>;
using Metrics = common::metrics::ClientDeviceMetrics;

inline constexpr uint32_t APP_PROTO_GNMIv1 = 6;
inline constexpr uint32_t kRecordProtocol = 30;

inline constexpr std::string_view ST_IfIndex = "ifindex";
inline constexpr std::string_view ST_Description = "description";
inline constexpr std::string_view ST_HighSpeed = "high-speed";
inline constexpr std::string_view ST_PrefixLength = "prefix-length";
inline constexpr std::string_view ST_ifConnectorPresent = "ifConnectorPresent";

struct AppCol {
  std::string_view counter;  // "in-octets"
  std::string_view column;   // "INT64_00"
  bool uint32;               // carried as the low 32 bits of the delta
};
inline constexpr int kNumCounters = 12;
// The counter leaves and the generic custom columns that carry them.
extern const std::array<AppCol, kNumCounters> ST_APP_COLS;

// One value of a streamed key-value pair, in the kind it was sent.
struct Value {
  enum Kind { kNone, kDouble, kInt, kUint, kSint, kBool, kString, kBytes };
  Kind kind = kNone;
  uint64_t u = 0;  // kUint
  int64_t i = 0;   // kInt, kSint
  double d = 0;    // kDouble
  bool b = false;  // kBool
  std::string s;   // kString, kBytes

  static Value Uint(uint64_t v) {
    Value x;
    x.kind = kUint;
    x.u = v;
    return x;
  }
  static Value Int(int64_t v) {
    Value x;
    x.kind = kInt;
    x.i = v;
    return x;
  }
  static Value String(std::string v) {
    Value x;
    x.kind = kString;
    x.s = std::move(v);
    return x;
  }
  // "uint:5", "string:\"x\"", "none".
  std::string ToString() const;
};

// One unit of work for the update task: either the system id of a message (no key) or one
// parsed path with its value.
struct SensorUpdate {
  std::string systemId;
  std::optional<platform::ocpath::Path> key;
  Value val;
  // "{systemId:\"r1\" key:/a/b val:uint:5}"
  std::string ToString() const;
};

// Path shapes, each for a leaf (or counter) name.
bool verifyShortStatePath(const platform::ocpath::Path& p, std::string_view leaf);
bool verifyLongStatePath(const platform::ocpath::Path& p, std::string_view leaf);
bool verifyStatePath(const platform::ocpath::Path& p, std::string_view leaf);
bool verifyCounter(const platform::ocpath::Path& p, std::string_view counter);
bool verifyLongCounter(const platform::ocpath::Path& p, std::string_view counter);
bool verifyIPPath(const platform::ocpath::Path& p, std::string_view leaf);

// The bounds of the tables that the router's interface names key. A large router has a few
// thousand interfaces and subinterfaces: 65,536 names hold them with room to spare. The counter
// rows (three values of each counter, about 400 bytes with the name) and the interface metadata
// (about 1 KiB) stop at 16 MiB each; the ifIndex of each name and the address lists at 4 MiB
// each. A router that sends ever new names costs at most 44 MiB, the least recently updated
// interfaces giving way. Names longer than 256 bytes are not kept.
inline constexpr platform::bounded::Limits kCounterTableLimits{
    .max_entries = 65536, .max_bytes = size_t{16} << 20, .max_key_bytes = 256};
inline constexpr platform::bounded::Limits kInterfaceTableLimits = kCounterTableLimits;
inline constexpr platform::bounded::Limits kSmallTableLimits{
    .max_entries = 65536, .max_bytes = size_t{4} << 20, .max_key_bytes = 256};

// What the update task knows; every member is guarded by `mux`, which sendAsBVF and
// TakeInterfaceData hold while they build.
class UpdateState {
 public:
  UpdateState(Logger log, std::shared_ptr<Metrics> metrics);

  // Applies one keyed update. Updates of leaves the subscriber does not know are ignored, and
  // so are those of names too long to keep; a bad path shape, a missing key or empty path, an
  // unparsable address, a prefix length beyond the address family, or a value of the wrong kind
  // fail with the reason.
  platform::Status processSingleUpdate(const SensorUpdate& u);

  // The record tick: one counter record per interface with deltas in this window and a known
  // ifIndex, all stamped `now_nano`, sent with waiting sends (given up when `stop` is
  // requested); then the latest values become the delta basis. When the tables pushed out rows
  // to stay within their bounds since the last tick, one line says how many, table by table.
  void sendAsBVF(RecordQueue& queue, const customs::CustomColumn* cols, int64_t now_nano,
                 std::stop_token stop = {});

  // The upload tick: fills each collected interface's addresses, hands over the collected
  // interfaces under `manufacturer` and starts a new collection.
  std::shared_ptr<client::api::DeviceData> TakeInterfaceData(const std::string& manufacturer);

  size_t InterfaceCount() {
    std::lock_guard lock(mux);
    return interfaceData.size();
  }

  // The tables the router's names key, for tests.
  struct TableStats {
    platform::bounded::Stats counters, name2idx, interfaces, v4addresses, v6addresses;
  };
  TableStats tableStats();

 private:
  // Of one interface, for each counter (in the order of ST_APP_COLS): the value at the last
  // record tick (the basis), the latest value and the delta against the basis in this window.
  struct CounterRow {
    std::array<uint64_t, kNumCounters> basis{}, last{}, delta{};
    uint16_t hasBasis = 0, hasLast = 0, hasDelta = 0;  // bit i: counter i is set
  };
  using AddressTable = platform::bounded::BoundedMap<std::string, std::vector<client::api::IPAddr>>;

  // The tables keyed by interface names, in the order of TableStats.
  static constexpr size_t kTables = 5;
  std::array<uint64_t, kTables> evictions() const;
  // Rows pushed out between two readings of evictions().
  static uint64_t evictionsSince(const std::array<uint64_t, kTables>& now,
                                 const std::array<uint64_t, kTables>& before);
  // Marks the rows pushed out since the last call on STIntEvictions.
  void markEvictions();

  platform::Status applyLeaf(const std::string& name, const SensorUpdate& u,
                             client::api::InterfaceData& d);
  platform::Status AddAddress(const std::string& name, const std::string& ip_key, uint64_t len);
  void populateInterfaceIPs(client::api::InterfaceMap& interfaces);

  Logger log;
  std::shared_ptr<Metrics> metrics;
  std::mutex mux;
  // deltaBasis, lastVal and lastDelta in one row per interface name.
  platform::bounded::BoundedMap<std::string, CounterRow> counters{kCounterTableLimits};
  platform::bounded::BoundedMap<std::string, uint32_t> name2idx{kSmallTableLimits};
  int64_t updatedIfIdx = 0;
  // The tables' evictions as last marked on the meter, and as at the last record tick.
  std::array<uint64_t, kTables> evictionsMarked{}, evictionsAtTick{};
  platform::bounded::BoundedMap<std::string, client::api::InterfaceData> interfaceData{
      kInterfaceTableLimits, [](const client::api::InterfaceData& d) { return d.HeapBytes(); }};
  AddressTable v4addresses{kSmallTableLimits, AddressBytes},
      v6addresses{kSmallTableLimits, AddressBytes};
  static size_t AddressBytes(const std::vector<client::api::IPAddr>& list) {
    size_t n = 0;
    for (const client::api::IPAddr& a : list) {
      n += sizeof(a) + a.Address.size() + a.Netmask.size();
    }
    return n;
  }
};

}  // namespace client::st::gnmi
