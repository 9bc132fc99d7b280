/*
 * Checks streamed updates against the path shapes they may have, keeps what they say in tables
 * keyed by interface name, and turns those tables into counter records and an interface upload.
 * processSingleUpdate chooses the check by the last path element, derives the name and lets
 * applyLeaf write the value. Counter values become deltas against a basis that moves only in
 * sendAsBVF, which also needs the ifIndex of the name to have arrived. TakeInterfaceData hands
 * over the collected metadata, joined with addresses kept in tables of their own. The tables are
 * shared by the update path and both ticks, so one mutex covers them.
 */
#include "pkg/client/st/gnmi/update.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/gotext/quote.h"

namespace client::st::gnmi {

namespace ocpath = platform::ocpath;

// The position is the counter's identity: row i here is slot i of the arrays in CounterRow and bit
// i of its masks. The masks have 16 bits, so more than 16 counters need a wider type there.
const std::array<AppCol, kNumCounters> ST_APP_COLS = {{
    {"in-octets", "INT64_00", false},
    {"in-unicast-pkts", "INT64_01", false},
    {"out-octets", "INT64_02", false},
    {"out-unicast-pkts", "INT64_03", false},
    {"in-errors", "INT00", true},
    {"out-errors", "INT01", true},
    {"in-discards", "INT64_04", false},
    {"out-discards", "INT64_05", false},
    {"out-multicast-pkts", "INT64_06", false},
    {"out-broadcast-pkts", "INT64_07", false},
    {"in-multicast-pkts", "INT64_08", false},
    {"in-broadcast-pkts", "INT64_09", false},
}};

namespace {

// The result points into ST_APP_COLS itself, not to a copy, because applyLeaf subtracts the start
// of the array from it to get the counter's index. Null means that the leaf is not a counter.
const AppCol* FindCounter(std::string_view name) {
  for (const AppCol& c : ST_APP_COLS) {
    if (c.counter == name) return &c;
  }
  return nullptr;
}

// A key that is present with empty text counts as missing.
bool HasKey(const ocpath::PathElem& e, const char* key) {
  auto it = e.key.find(key);
  return it != e.key.end() && !it->second.empty();
}

// Element i is `name`, and carries a non-empty `key` when one is given.
bool Is(const ocpath::Path& p, size_t i, std::string_view name, const char* key = nullptr) {
  // The index is not checked against the path's length, so the callers compare p.size() first and
  // rely on && to stop there.
  return p[i].name == name && (key == nullptr || HasKey(p[i], key));
}

bool Subinterface(const ocpath::Path& p) {
  return Is(p, 0, "interfaces") && Is(p, 1, "interface", "name") && Is(p, 2, "subinterfaces") &&
         Is(p, 3, "subinterface", "index");
}

// Removes every single quote at either end, not just one pair, so 'ae0' and ae0 name the same
// table row.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

std::string KeyValue(const ocpath::PathElem& e, const char* key) {
  auto it = e.key.find(key);
  return it == e.key.end() ? std::string() : it->second;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An update as an error text shows it: the start of its text, quoted, and its length.
std::string Excerpt(const SensorUpdate& u) { return platform::gotext::QuoteExcerpt(u.ToString()); }

platform::Error WrongKind(std::string_view leaf, std::string_view want, const SensorUpdate& u) {
  return platform::Error("'" + std::string(leaf) + "' needs a " + std::string(want) +
                         " value; update: " + Excerpt(u));
}

// The kind of value each leaf takes; an update of another kind is refused whether or not its
// interface is kept.
platform::Status CheckKind(std::string_view leaf, const SensorUpdate& u) {
  // The default covers ifindex, prefix-length and all the counters; only the two leaves below
  // differ.
  Value::Kind want = Value::kUint;
  std::string_view name = "uint";
  if (leaf == ST_HighSpeed) {
    want = Value::kInt, name = "int";
  } else if (leaf == ST_Description) {
    want = Value::kString, name = "string";
  }
  if (u.val.kind != want) return tl::unexpected(WrongKind(leaf, name, u));
  return platform::Ok();
}

}  // namespace

std::string Value::ToString() const {
  switch (kind) {
    case kNone:
      return "none";
    case kDouble:
      return "double:" + std::to_string(d);
    case kInt:
      return "int:" + std::to_string(i);
    case kUint:
      return "uint:" + std::to_string(u);
    case kSint:
      return "sint:" + std::to_string(i);
    case kBool:
      return b ? "bool:true" : "bool:false";
    case kString:
      return "string:" + Quoted(s);
    case kBytes:
      // Only the length is shown, as the content may not be printable.
      return "bytes:" + std::to_string(s.size());
  }
  // Reached only by a kind outside the enum's values.
  return "none";
}

std::string SensorUpdate::ToString() const {
  return "{systemId:" + Quoted(systemId) + " key:" + (key ? ocpath::ToString(*key) : "<nil>") +
         " val:" + val.ToString() + "}";
}

// Matches /interfaces/interface[name]/state/leaf. The exact length also refuses a longer path that
// merely starts this way.
bool verifyShortStatePath(const ocpath::Path& p, std::string_view leaf) {
  return p.size() == 4 && Is(p, 0, "interfaces") && Is(p, 1, "interface", "name") &&
         Is(p, 2, "state") && Is(p, 3, leaf);
}

// The same leaf one level down:
// /interfaces/interface[name]/subinterfaces/subinterface[index]/state/leaf, six elements.
bool verifyLongStatePath(const ocpath::Path& p, std::string_view leaf) {
  return p.size() == 6 && Subinterface(p) && Is(p, 4, "state") && Is(p, 5, leaf);
}

bool verifyStatePath(const ocpath::Path& p, std::string_view leaf) {
  return verifyShortStatePath(p, leaf) || verifyLongStatePath(p, leaf);
}

bool verifyLongCounter(const ocpath::Path& p, std::string_view counter) {
  return p.size() == 7 && Subinterface(p) && Is(p, 4, "state") && Is(p, 5, "counters") &&
         Is(p, 6, counter);
}

// Accepts the five-element path of an interface and the seven-element one of a subinterface. No
// other accepted shape has these lengths, which lets processSingleUpdate tell from the length
// alone whether there is an index to read.
bool verifyCounter(const ocpath::Path& p, std::string_view counter) {
  const bool short_path = p.size() == 5 && Is(p, 0, "interfaces") &&
                          Is(p, 1, "interface", "name") && Is(p, 2, "state") &&
                          Is(p, 3, "counters") && Is(p, 4, counter);
  return short_path || verifyLongCounter(p, counter);
}

// The nine elements include a non-empty `ip` key at position 6, where applyLeaf reads it. Whether
// the path says ipv4 or ipv6 does not matter later: AddAddress goes by the address itself.
bool verifyIPPath(const ocpath::Path& p, std::string_view leaf) {
  return p.size() == 9 && Subinterface(p) && (Is(p, 4, "ipv4") || Is(p, 4, "ipv6")) &&
         Is(p, 5, "addresses") && Is(p, 6, "address", "ip") && Is(p, 7, "state") && Is(p, 8, leaf);
}

UpdateState::UpdateState(Logger log, std::shared_ptr<Metrics> metrics)
    : log(std::move(log)), metrics(std::move(metrics)) {}

UpdateState::TableStats UpdateState::tableStats() {
  std::lock_guard lock(mux);
  return {counters.stats(), name2idx.stats(), interfaceData.stats(), v4addresses.stats(),
          v6addresses.stats()};
}

// The order must match kNames in sendAsBVF, which labels the counts by position. No lock is taken
// here, so the caller must hold `mux`.
std::array<uint64_t, UpdateState::kTables> UpdateState::evictions() const {
  return {counters.evictions(), name2idx.evictions(), interfaceData.evictions(),
          v4addresses.evictions(), v6addresses.evictions()};
}

// `before` must be the earlier reading, because the subtraction is unsigned and would wrap the
// other way round.
uint64_t UpdateState::evictionsSince(const std::array<uint64_t, kTables>& now,
                                     const std::array<uint64_t, kTables>& before) {
  uint64_t n = 0;
  for (size_t i = 0; i < kTables; ++i) n += now[i] - before[i];
  return n;
}

// Keeps its own mark, apart from evictionsAtTick, because it runs after every applied update while
// the warning in sendAsBVF covers a whole tick. With one shared mark, the warning would miss what
// had already been metered. The caller must hold `mux`.
void UpdateState::markEvictions() {
  const std::array<uint64_t, kTables> now = evictions();
  const uint64_t n = evictionsSince(now, evictionsMarked);
  evictionsMarked = now;
  if (n > 0 && metrics && metrics->STIntEvictions) {
    metrics->STIntEvictions->Mark(static_cast<int64_t>(n));
  }
}

// The path shape is checked before any element is read by position, and the value's kind before
// the lock is taken, so an update refused by either leaves the tables alone. The address text and
// prefix length are checked later, in AddAddress. An update that carries only a system id has no
// key and fails here.
platform::Status UpdateState::processSingleUpdate(const SensorUpdate& u) {
  if (!u.key) return platform::Fail("nil key received: " + Excerpt(u));
  const ocpath::Path& p = *u.key;
  if (p.empty()) return platform::Fail("0-length path received: " + Excerpt(u));
  const std::string& leaf = p.back().name;
  const AppCol* counter = FindCounter(leaf);
  if (leaf == ST_IfIndex || leaf == ST_Description) {
    if (!verifyStatePath(p, leaf)) {
      return platform::Fail("'" + leaf +
                            "' recieved; verifyStatePath failed; update: " + Excerpt(u));
    }
  } else if (leaf == ST_HighSpeed) {
    if (!verifyShortStatePath(p, leaf)) {
      return platform::Fail("'" + leaf +
                            "' recieved; verifyShortStatePath failed; update: " + Excerpt(u));
    }
  } else if (counter != nullptr) {
    if (!verifyCounter(p, leaf)) {
      return platform::Fail("Known counter recieved; verifyCounter failed; update: " + Excerpt(u));
    }
  } else if (leaf == ST_PrefixLength) {
    if (!verifyIPPath(p, leaf)) {
      return platform::Fail("'" + leaf + "' recieved; verifyIPPath failed; update: " + Excerpt(u));
    }
  } else {
    // A leaf not known here is accepted without a look at its path or value.
    return platform::Ok();
  }

  // Every accepted shape starts with interfaces/interface[name]; 6, 7 and 9 elements go
  // through a subinterface.
  std::string name = TrimQuotes(KeyValue(p[1], "name"));
  // Interface ae0 with index 100 becomes "ae0.100", which keeps its rows apart from those of ae0.
  // Paths of 4 and 5 elements use the interface name alone.
  if (p.size() == 6 || p.size() == 7 || p.size() == 9) {
    name += "." + TrimQuotes(KeyValue(p[3], "index"));
  }

  if (platform::Status kind = CheckKind(p.back().name, u); !kind) return kind;
  std::lock_guard lock(mux);
  // Stays Ok when the table refuses the name, because applyLeaf then does not run.
  platform::Status result = platform::Ok();
  // A name too long to keep is counted as refused by the table, and its update left out.
  interfaceData.Upsert(name, [&](client::api::InterfaceData& d) {
    // An unset ExtraInfo marks a row new to this collection, and setting it keeps later updates
    // from coming back here. Description holds the interface's own name; the description the
    // router sends goes to Alias.
    if (!d.ExtraInfo) {  // new
      d.Description = name;
      d.ExtraInfo.emplace();
    }
    result = applyLeaf(name, u, d);
  });
  markEvictions();
  return result;
}

// Relies on the checks of processSingleUpdate: p[6] exists for a prefix length, and a leaf that
// reaches the last branch is a counter, so `counter` is not null there. It runs inside
// interfaceData's Upsert with `mux` held, so it must change that table only through `d` and must
// not lock again.
platform::Status UpdateState::applyLeaf(const std::string& name, const SensorUpdate& u,
                                        client::api::InterfaceData& d) {
  const ocpath::Path& p = *u.key;
  const std::string& leaf = p.back().name;
  const AppCol* counter = FindCounter(leaf);
  if (leaf == ST_IfIndex) {
    const uint32_t idx = static_cast<uint32_t>(u.val.u);
    const uint32_t* have = name2idx.Peek(name);
    // Counts first sightings and changes, not repeats: 501, 501, 502 for one name adds 2. The old
    // value has to be read before Put replaces it.
    if (have == nullptr || *have != idx) ++updatedIfIdx;
    name2idx.Put(name, idx);
    d.Index = std::to_string(u.val.u);
  } else if (leaf == ST_HighSpeed) {
    (*d.ExtraInfo)[std::string(ST_ifConnectorPresent)] = "physical";
    d.Speed = static_cast<uint64_t>(u.val.i);
  } else if (leaf == ST_Description) {
    d.Alias = u.val.s;
  } else if (leaf == ST_PrefixLength) {
    (*d.ExtraInfo)[std::string(ST_ifConnectorPresent)] = "logical";
    // These paths always go through a subinterface, hence "logical"; high-speed is accepted only
    // on the interface itself, hence "physical".
    return AddAddress(name, KeyValue(p[6], "ip"), u.val.u);
  } else {
    if (log.Enabled(kit::v1::logger::Level::kDebug)) {
      const uint32_t* idx = name2idx.Peek(name);
      log.Debug().Msg("Interface " + platform::gotext::Quote(name) + "(" +
                      std::to_string(idx == nullptr ? 0 : *idx) + "): counter " + leaf +
                      ": value: " + std::to_string(u.val.u));
    }
    // The pointer's distance from the start of the array is the counter's index: in-errors gives c
    // = 4 and bit = 16.
    const size_t c = static_cast<size_t>(counter - ST_APP_COLS.data());
    const uint16_t bit = static_cast<uint16_t>(1u << c);
    counters.Upsert(name, [&](CounterRow& row) {
      uint64_t delta = 0;
      // With a basis of 1000, a value of 1500 gives 500, and 1700 later in the same window gives
      // 700, which replaces the 500 and is not added to it. Without a basis, or when the counter
      // has gone below it, as after a reset, the delta is 0 but still marked as present, so the
      // interface gets a record.
      if ((row.hasBasis & bit) && u.val.u >= row.basis[c]) delta = u.val.u - row.basis[c];
      row.delta[c] = delta;
      row.hasDelta |= bit;
      row.last[c] = u.val.u;
      row.hasLast |= bit;
    });
  }
  return platform::Ok();
}

platform::Status UpdateState::AddAddress(const std::string& name, const std::string& ip_key,
                                         uint64_t len) {
  const std::string ip = TrimQuotes(ip_key);
  unsigned char v4[4], v6[16];
  bool is_v4 = inet_pton(AF_INET, ip.c_str(), v4) == 1;
  if (!is_v4) {
    if (inet_pton(AF_INET6, ip.c_str(), v6) != 1) {
      return platform::Fail("Unparsable IP address: " + platform::gotext::QuoteExcerpt(ip_key));
    }
    // An IPv6 text of the form ::ffff: followed by an IPv4 address is taken as IPv4: its last four
    // bytes are kept, the length limit becomes 32 and it goes to the IPv4 table.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) == 0) {
      std::memcpy(v4, v6 + 12, 4);
      is_v4 = true;
    }
  }
  // A prefix length beyond the family has no mask: refuse it rather than upload "<nil>".
  const uint64_t bits = is_v4 ? 32 : 128;
  if (len > bits) {
    return platform::Fail("Prefix length " + std::to_string(len) + " out of range for " + ip);
  }
  unsigned char mask[16] = {};
  // Sets the leading `len` bits from the highest bit of each byte: 20 gives ff ff f0 00, and 0
  // leaves the mask all zero. The range check above keeps b / 8 within the 16 bytes.
  for (uint64_t b = 0; b < len; ++b) mask[b / 8] |= static_cast<unsigned char>(0x80 >> (b % 8));
  char text[INET6_ADDRSTRLEN];
  client::api::IPAddr a;
  if (is_v4) {
    a.Address = inet_ntop(AF_INET, v4, text, sizeof(text));
    a.Netmask = inet_ntop(AF_INET, mask, text, sizeof(text));
  } else {
    // The text is written anew from the parsed bytes, so two spellings of one address come out
    // equal in the comparison below.
    a.Address = inet_ntop(AF_INET6, v6, text, sizeof(text));
    a.Netmask = inet_ntop(AF_INET6, mask, text, sizeof(text));
  }
  (is_v4 ? v4addresses : v6addresses).Upsert(name, [&](std::vector<client::api::IPAddr>& list) {
    // The router repeats its addresses with each sample, so an entry already in the list is not
    // added again. The list keeps the order of arrival, and populateInterfaceIPs makes the first
    // entry the main address.
    for (const client::api::IPAddr& have : list) {
      if (have == a) return;
    }
    list.push_back(std::move(a));
  });
  return platform::Ok();
}

// Holds `mux` from the first read to the move of the basis, the waiting sends included. An update
// let in between would have its delta cleared at the end without being sent. In return, updates
// wait while the queue is full.
void UpdateState::sendAsBVF(RecordQueue& queue, const customs::CustomColumn* cols, int64_t now_nano,
                            std::stop_token stop) {
  std::lock_guard lock(mux);
  // Columns are looked up once a tick, not once a record. A counter whose column is not found is
  // left out of the records, and with null `cols` the records carry no custom values.
  const std::optional<uint32_t> app = cols ? cols->LookupColumn("APP_PROTOCOL") : std::nullopt;
  std::array<std::optional<uint32_t>, kNumCounters> ids{};
  for (int i = 0; i < kNumCounters; ++i) {
    if (cols) ids[i] = cols->LookupColumn(ST_APP_COLS[i].column);
  }
  if (metrics) {
    if (metrics->STIntTotal) {
      int64_t with_basis = 0;
      // Counts the interfaces that had a counter value before an earlier tick; those first seen in
      // this window have no basis yet.
      for (const auto& [name, row] : counters) with_basis += row.hasBasis != 0;
      metrics->STIntTotal->Update(with_basis);
    }
    if (metrics->STIntChanged) metrics->STIntChanged->Update(updatedIfIdx);
  }
  updatedIfIdx = 0;
  {
    // Rows pushed out since the last tick: the records of those interfaces are lost, which the
    // meter alone would leave unsaid until someone reads it.
    const std::array<uint64_t, kTables> now = evictions();
    if (const uint64_t total = evictionsSince(now, evictionsAtTick); total > 0) {
      static constexpr const char* kNames[kTables] = {"counters", "ifindex", "interfaces",
                                                      "v4addresses", "v6addresses"};
      auto w = log.Warn();
      for (size_t i = 0; i < kTables; ++i) {
        if (now[i] > evictionsAtTick[i]) {
          w.Int(kNames[i], static_cast<int64_t>(now[i] - evictionsAtTick[i]));
        }
      }
      w.Msg(std::to_string(total) +
            " interface table rows pushed out since the last record tick to stay within the "
            "tables' bounds");
    }
    evictionsAtTick = now;
  }
  // The per-record debug line costs more than the record; build it only when it is written.
  const bool debug = log.Enabled(kit::v1::logger::Level::kDebug);

  // Interfaces without an index are named in one line a tick, however many the router sends.
  std::string unknown;
  size_t unknown_more = 0;
  for (const auto& [name, row] : counters) {
    if (stop.stop_requested()) break;
    // Skips interfaces that sent no counter in this window. One that sent an unchanged value has
    // its bit set and gets a record with a delta of 0.
    if (row.hasDelta == 0) continue;
    const uint32_t* idx = name2idx.Peek(name);
    // The first such name is kept for the warning and the others are only counted. Their basis
    // still moves below, so the deltas of this window are not sent later.
    if (idx == nullptr) {
      if (unknown.empty()) {
        unknown = name;
      } else {
        ++unknown_more;
      }
      continue;
    }
    zyflow::Record record = zyflow::NewBVF();
    zyflow::BVF& r = *record;
    r.SetTimestampNano(now_nano);
    // Both ports name the same interface, since its in and out counters travel in one record.
    r.SetInputPort(*idx);
    r.SetOutputPort(*idx);
    r.SetSampleRate(1);
    r.SetSampleAdj(true);
    r.SetProtocol(kRecordProtocol);
    r.SetAppProtocol(APP_PROTO_GNMIv1);

    struct Entry {
      uint32_t id;
      uint64_t value;
      bool uint32;
    };
    // Collected first because InitCustom needs the final number of entries.
    std::vector<Entry> entries;
    std::string shown;
    if (app) entries.push_back({*app, APP_PROTO_GNMIv1, true});
    for (int i = 0; i < kNumCounters; ++i) {
      // Shifting binds tighter than &, so this tests bit i of the mask.
      if (!(row.hasDelta >> i & 1) || !ids[i]) continue;
      entries.push_back({*ids[i], row.delta[i], ST_APP_COLS[i].uint32});
    }
    zyflow::Custom_List list = r.InitCustom(static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      zyflow::Custom c = list.At(static_cast<int>(i));
      c.SetId(entries[i].id);
      // Columns marked uint32 keep the low 32 bits, so a delta of 4294967297 is sent as 1.
      const uint64_t v =
          entries[i].uint32 ? static_cast<uint32_t>(entries[i].value) : entries[i].value;
      if (entries[i].uint32) {
        c.Value().SetUint32Val(static_cast<uint32_t>(v));
      } else {
        c.Value().SetUint64Val(v);
      }
      if (debug) shown += " " + std::to_string(entries[i].id) + ":" + std::to_string(v);
    }
    // Each entry was added with a space before it, and substr drops the first one. With no entries
    // it must start at 0, as starting at 1 in an empty string throws.
    if (debug)
      log.Debug().Msg("Sending ST flow: " + platform::gotext::Quote(name) + ": map[" +
                      shown.substr(shown.empty() ? 0 : 1) + "]");
    // A failed send ends the loop but not the method: the basis still moves, so records not sent
    // are not tried again.
    if (!queue.Send(std::move(record), stop)) break;
  }
  if (!unknown.empty()) {
    auto w = log.Warn();
    if (unknown_more > 0) w.Int("more", static_cast<int64_t>(unknown_more));
    w.Msg("unknown ifindex for " + platform::gotext::Quote(unknown) +
          (unknown_more > 0 ? " and " + std::to_string(unknown_more) + " more" : ""));
  }

  // Starts the next window for every row, sent or not. With a basis of 1000 and a last value of
  // 1700 the basis becomes 1700, so 1900 next gives 200. A counter that was silent in this window
  // keeps its older basis, and its next delta covers the whole gap.
  counters.UpdateEach([](const std::string&, CounterRow& row) {
    for (int i = 0; i < kNumCounters; ++i) {
      if (row.hasLast >> i & 1) row.basis[i] = row.last[i];
    }
    // Must come before hasLast is cleared. A basis bit, once set, stays set as long as the row
    // does.
    row.hasBasis |= row.hasLast;
    row.hasLast = row.hasDelta = 0;
    return true;
  });
  markEvictions();
}

// The first IPv4 address becomes the main one, then come the other IPv4 and all IPv6 addresses as
// aliases: IPv4 A and B with IPv6 C give main A and aliases B, C. Without IPv4 the first IPv6
// address is the main one. The caller must hold `mux`.
void UpdateState::populateInterfaceIPs(client::api::InterfaceMap& interfaces) {
  for (auto& [name, d] : interfaces) {
    const std::vector<client::api::IPAddr>* v4 = v4addresses.Peek(name);
    const std::vector<client::api::IPAddr>* v6 = v6addresses.Peek(name);
    const bool has4 = v4 != nullptr && !v4->empty();
    const bool has6 = v6 != nullptr && !v6->empty();
    if (!has4 && !has6) continue;
    // An interface with one address keeps no alias list (null, not []).
    auto alias = [&d = d](auto first, auto last) {
      if (first == last) return;
      if (!d.AliasAddr) d.AliasAddr.emplace();
      d.AliasAddr->insert(d.AliasAddr->end(), first, last);
    };
    if (has4) {
      // Assigning through the base class sets only the address part of `d` and leaves its other
      // metadata as collected.
      static_cast<client::api::IPAddr&>(d) = v4->front();
      alias(v4->begin() + 1, v4->end());
      if (has6) alias(v6->begin(), v6->end());
    } else {
      static_cast<client::api::IPAddr&>(d) = v6->front();
      alias(v6->begin() + 1, v6->end());
    }
  }
}

// Copying and clearing under one lock means that no update falls between two uploads. The address
// and ifIndex tables are not cleared, so an interface that reports again gets its known addresses
// in the next upload even if they are not resent; one that stays silent is left out.
std::shared_ptr<client::api::DeviceData> UpdateState::TakeInterfaceData(
    const std::string& manufacturer) {
  auto doc = std::make_shared<client::api::DeviceData>();
  std::lock_guard lock(mux);
  client::api::InterfaceMap interfaces(interfaceData.begin(), interfaceData.end());
  interfaceData.Clear();
  populateInterfaceIPs(interfaces);
  doc->Manufacturer = manufacturer;
  doc->InterfaceData = std::move(interfaces);
  return doc;
}

}  // namespace client::st::gnmi
