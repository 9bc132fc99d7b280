// The standard metadata walk: OID tables, Poll, the row rules, the address table, the copies
// between physical and logical interfaces and the index filter.
#include "pkg/client/snmp/metadata/metadata.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/client/snmp/metadata/records.h"
#include "pkg/client/snmp/metadata/text.h"
#include "pkg/common/bgp/attrs/extcomm.h"
#include "platform/gotext/quote.h"
#include "platform/gotext/strconv.h"

namespace client::snmp::metadata {

using mibwire::Asn1BER;
using mibwire::MibSession;
using mibwire::SnmpPDU;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// Beyond the order described in the header, ipAdEntIfIndex must precede ipAdEntNetMask, whose rows
// find their interface through the address map it fills. The VRF RD and RT columns must precede
// mplsL3VpnIfVpnClassification, which copies the finished VRF onto the interface.
const OidTable SNMP_Interface_OIDS = {
    {"1.3.6.1.2.1.2.2.1.2", "ifDescr"},
    {"1.3.6.1.2.1.31.1.1.1.18", "ifAlias"},
    {"1.3.6.1.2.1.31.1.1.1.15", "ifSpeed"},
    {"1.3.6.1.2.1.4.20.1.2", "ipAdEntIfIndex"},
    {"1.3.6.1.2.1.4.20.1.3", "ipAdEntNetMask"},
    {"1.3.6.1.2.1.55.1.8.1.2", "ipv6AddrPrefix"},
    {"1.3.6.1.2.1.10.166.11.1.2.2.1.3", "mplsL3VpnVrfDescription"},
    {"1.3.6.1.2.1.10.166.11.1.2.2.1.4", "mplsL3VpnVrfRD"},
    {"1.3.6.1.2.1.10.166.11.1.2.3.1.4", "mplsL3VpnVrfRT"},
    {"1.3.6.1.2.1.10.166.11.1.2.1.1.2", "mplsL3VpnIfVpnClassification"},
    {"1.3.6.1.2.1.31.1.1.1.17", "ifConnectorPresent"},
    {"1.3.6.1.2.1.2.2.1.3", "ifType"},
    {"1.3.6.1.2.1.2.2.1.4", "ifMtu"},
    {"1.3.6.1.2.1.2.2.1.6", "ifPhysAddress"},
    {"1.3.6.1.2.1.2.2.1.7", "ifAdminStatus"},
    {"1.3.6.1.2.1.2.2.1.8", "ifOperStatus"},
    {"1.3.6.1.2.1.2.2.1.9", "ifLastChange"},
    {"1.3.6.1.2.1.31.1.2.1.3", "ifStackStatus"},
    {"1.0.8802.1.1.2.1.4.1.1.6", "lldpRemPortIdSubtype"},
    {"1.0.8802.1.1.2.1.4.1.1.7", "lldpRemPortId"},
    {"1.0.8802.1.1.2.1.4.1.1.8", "lldpRemPortDesc"},
    {"1.0.8802.1.1.2.1.4.1.1.9", "lldpRemSysName"},
};

// The index column comes first because a prefix row sets a mask on an address the record already
// holds and does not add the address itself.
const OidTable SNMP_IPAddressTable_OIDS = {
    {"1.3.6.1.2.1.4.34.1.3", "ipAddressIfIndex"},
    {"1.3.6.1.2.1.4.34.1.5", "ipAddressPrefix"},
};

// These OIDs end in the .0 instance, so they name single scalars to GET rather than columns to
// walk. Unlike the two tables above, they carry a leading dot.
const OidTable SNMP_device_metadata_oids = {
    {".1.3.6.1.2.1.1.1.0", SNMP_sysDescr},    {".1.3.6.1.2.1.1.2.0", SNMP_sysObjectID},
    {".1.3.6.1.2.1.1.4.0", SNMP_sysContact},  {".1.3.6.1.2.1.1.5.0", SNMP_sysName},
    {".1.3.6.1.2.1.1.6.0", SNMP_sysLocation}, {".1.3.6.1.2.1.1.7.0", SNMP_sysServices},
};

// The values of cdByDirection are the keys of displayNameByCD, so a dimension renamed in one map
// must be renamed in the other.
const StringMap cdByDirection = {{"src", "tv_src_sap"}, {"dst", "tv_dst_sap"}};
const StringMap displayNameByCD = {{"tv_src_sap", "Source SAP Description"},
                                   {"tv_dst_sap", "Destination SAP Description"}};

// ---- small helpers ----

std::optional<std::string> RawBytes(const mibwire::Value& v) {
  // Octets may arrive as a byte vector or as a string, and both are copied byte for byte. nullopt
  // means the value is neither, which callers can tell apart from an empty text.
  if (const auto* b = std::get_if<mibwire::Bytes>(&v)) return std::string(b->begin(), b->end());
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// Two lowercase digits per byte, leading zeros kept: the bytes 0, 27, 33 give "0x001b21". An empty
// input gives a bare "0x".
std::string HexText(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// An arbitrary-precision integer taken as unsigned 64 bits: the low bits of its magnitude.
uint64_t U64(const mibwire::Value& v) {
  // The sign is dropped, not wrapped: -5 gives 5. A magnitude of 2^64 + 3 gives 3.
  const __int128 n = mibwire::ToBigInt(v);
  return static_cast<uint64_t>(n < 0 ? -n : n);
}

std::string IntegerText(const mibwire::Value& v) {
  const __int128 n = mibwire::ToBigInt(v);
  // The sign is written by hand because std::to_string has no overload for __int128. Unlike
  // DecimalText, this keeps it: -5 gives "-5", so a negative ifIndex cannot match the record of
  // interface 5.
  if (n < 0) return "-" + std::to_string(static_cast<uint64_t>(-n));
  return std::to_string(static_cast<uint64_t>(n));
}

std::string DecimalText(const mibwire::Value& v) { return std::to_string(U64(v)); }

Record NewRecord(const std::string& index) {
  auto r = std::make_shared<api::InterfaceData>();
  r->Index = index;
  r->ExtraInfo.emplace();
  // The stack lists must exist from the start: the ifStackStatus rule pushes into AboveIfs and
  // BelowIfs without testing them.
  r->AboveIfs.emplace();
  r->BelowIfs.emplace();
  return r;
}

// Looks up without inserting, so a miss leaves no null record in the map. The returned pointer
// shares the record, and a write through it changes what the map holds.
Record Find(const ifDataMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

std::map<std::string, std::string>& Extra(api::InterfaceData& r) {
  if (!r.ExtraInfo) r.ExtraInfo.emplace();
  return *r.ExtraInfo;
}

// A code outside the three known ones is passed through as it came, so it still shows in the
// result.
std::string RTTypeName(const std::string& t) {
  if (t == "1") return "import";
  if (t == "2") return "export";
  if (t == "3") return "both";
  return t;
}

namespace {

// The view as uint8_t matters: with a signed char, a byte of 0x80 or more would turn negative and
// index outside the digit table in HexText.
std::string HexOfText(const std::string& s) {
  return HexText(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::vector<api::IPAddr>& AliasAddrOf(api::InterfaceData& r) {
  if (!r.AliasAddr) r.AliasAddr.emplace();
  return *r.AliasAddr;
}

// Text that ParseInt rejects becomes 0, so a route target with an unusable index is still listed
// rather than dropped.
int32_t Int32OrZero(const std::string& s) {
  auto v = platform::gotext::ParseInt(s, 32);
  return v ? static_cast<int32_t>(*v) : 0;
}

// Puts `netmask` on the record's own address when it is `address`, else on the first alias
// address that is.
void SetNetmaskOf(api::InterfaceData& r, const std::string& address, const std::string& netmask) {
  // Addresses are compared as text, so both sides must be written in the same form. When the
  // record does not hold the address, nothing changes.
  if (r.Address == address) {
    r.Netmask = netmask;
    return;
  }
  if (!r.AliasAddr) return;
  for (auto& a : *r.AliasAddr) {
    if (a.Address == address) {
      a.Netmask = netmask;
      return;
    }
  }
}

}  // namespace

// ---- the walker ----

InterfaceMetadata::InterfaceMetadata(Logger log, int64_t companyId,
                                     bool isCopyInterfaceMetadataFromLogical,
                                     bool isForceHuawei16BitFix,
                                     std::shared_ptr<L2SapTaggerHook> l2SapTagger)
    : log_(std::move(log)),
      companyId_(companyId),
      isCopyInterfaceMetadataFromLogical_(isCopyInterfaceMetadataFromLogical),
      isForceHuawei16BitFix_(isForceHuawei16BitFix),
      l2SapTagger_(std::move(l2SapTagger)) {}

InterfaceMetadata NewInterfaceMetadata(Logger log, int64_t companyId,
                                       bool isCopyInterfaceMetadataFromLogical,
                                       bool isForceHuawei16BitFix,
                                       std::shared_ptr<L2SapTaggerHook> l2SapTagger) {
  return InterfaceMetadata(std::move(log), companyId, isCopyInterfaceMetadataFromLogical,
                           isForceHuawei16BitFix, std::move(l2SapTagger));
}

// The walk is counted before it runs, so a failed one counts too. stop_ is whatever the current
// Poll stored, and boundLog_ is not reset between polls, which lets its throttling span them.
Result<std::vector<SnmpPDU>> InterfaceMetadata::Walk(MibSession& session, const std::string& oid,
                                                     const std::string& label) {
  ++stats_.walks;
  return util::WalkOID(oid, session, log_, label, stop_, seams_, boundLog_.get());
}

// Walks the standard columns into shared records, drops records with unusable indexes, then adds
// the address table and one vendor branch to what is left. Stack lists are then flattened to text,
// aliases and addresses are copied between related interfaces, and the alias and description
// counts are checked. A failed standard walk or vendor branch ends the poll with an error; a
// failed address table is just logged.
Result<InterfaceMetadata::PollResult> InterfaceMetadata::Poll(MibSession& session,
                                                              std::stop_token stop) {
  stop_ = stop;
  // Reset here rather than at the end, so LastPollStats also describes a poll that failed halfway.
  stats_ = {};
  ifDataMap ifIndexToInterface, ifDescrToInterface;
  StringMap ifIpAddressToIfIndex;
  StringSet ifIndexToHasIfAlias, ifIndexToHasIfDescr;
  id2vrf vrfs;

  for (const auto& [oid, name] : SNMP_Interface_OIDS) {
    auto rows = Walk(session, oid, "Interface");
    // One failing column gives up the whole poll, so a caller does not receive records that
    // silently lack a column.
    if (!rows) {
      return platform::Wrap(
          fmt::format("failed polling interface metadata for {} (stopping all other polls)", name),
          rows.error());
    }
    processInterfaceMetadata(oid, name, *rows, ifIndexToInterface, ifDescrToInterface,
                             ifIpAddressToIfIndex, ifIndexToHasIfAlias, ifIndexToHasIfDescr, vrfs);
  }

  // Filtering waits until all standard columns are in. The new map shares its records with the old
  // one, and ifDescrToInterface still refers to the omitted ones.
  ifDataMap result = omitInvalidSnmpId(ifIndexToInterface);
  if (result.empty()) {
    log_.Warn().Msgf("failed polling interface metadata: {}", "zero interfaces found");
    return Fail("zero interfaces found");
  }

  util::SessionWalker walker(session);
  const std::string manufacturer = util::GetDeviceManufacturer(walker, log_);
  std::string lower = manufacturer;
  // The lowercased copy serves the vendor matching; the result returns the text with its case
  // unchanged. The cast to unsigned char is needed because std::tolower is undefined for other
  // negative values than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Runs on the filtered map, so addresses attach to kept interfaces. On failure the poll goes on
  // with the addresses the ipAdEnt and ipv6AddrPrefix columns gave.
  if (auto st = pollIPAddressTableOids(session, result, vrfs, ifIpAddressToIfIndex); !st) {
    log_.Warn().Msgf("ipAddressTable attempt failed: {}", st.error().What());
  }
  log_.Info().Msgf("manufacturer: {}", lower);

  Status branch = Ok();
  // At most one branch runs, and the first match wins. A device whose manufacturer text is empty
  // is also asked for the Nokia tables.
  if (lower.empty() || util::ContainsAny(lower, {"timos", "nokia"})) {
    branch = pollNokiaInterfaceOids(session, result, ifDescrToInterface, ifIndexToHasIfAlias,
                                    ifIndexToHasIfDescr, vrfs);
  } else if (lower.find("versa") != std::string::npos) {
    branch = pollVersaIfIPData(session, result, ifDescrToInterface);
  } else if (lower.find("arista") != std::string::npos) {
    branch = pollAristaInterfaceOids(session, result);
  }
  if (!branch) return Fail(branch.error());

  // The lists are joined after the vendor branch, so the text shows them as they stand at that
  // point. An empty list writes no key, so a missing isAbove means no recorded layer below.
  auto join = [](const std::vector<std::string>& v) { return Join(v, 0, v.size(), ","); };
  for (auto& [index, r] : result) {
    if (r->AboveIfs && !r->AboveIfs->empty()) Extra(*r)["isAbove"] = join(*r->AboveIfs);
    if (r->BelowIfs && !r->BelowIfs->empty()) Extra(*r)["isBelow"] = join(*r->BelowIfs);
  }

  // Copied aliases do not enter ifIndexToHasIfAlias, so the count check below still measures what
  // the device itself answered.
  copyInterfaceMetadata(result, ifDescrToInterface, lower);

  // The sets hold the indexes whose ifAlias or ifDescr text could be read. With 10 interfaces, 10
  // aliases and 9 descriptions the poll succeeds with a warning; with 0 descriptions it fails. The
  // sets may also hold indexes that omitInvalidSnmpId removed, so a count can exceed n.
  const size_t n = result.size(), a = ifIndexToHasIfAlias.size(), d = ifIndexToHasIfDescr.size();
  if (a == 0 || d == 0) {
    log_.Error().Msgf(
        "counts analysis - Failed polling interface metadata. found interface metadata for {} "
        "interfaces but found {} ifAlias and {} ifDescr values",
        n, a, d);
    return Fail("entirely missing ifAlias or ifDescr");
  }
  if (a < n || d < n) {
    log_.Warn().Msgf(
        "counts analysis - found interface metadata for {} interfaces but only found {} ifAlias "
        "and {} ifDescr values",
        n, a, d);
  }
  PollResult out;
  out.manufacturer = manufacturer;
  // The records are copied out by value, so the caller does not get the pointers shared between
  // the poll's maps.
  for (auto& [index, r] : result) out.interfaces.emplace(index, *r);
  return out;
}

// Applies one column's rows to the poll state, choosing the rule by oidName. What one column
// leaves for another travels in the caller's maps, so the same maps must be passed for the whole
// walk. A row that cannot be used is skipped and the loop goes on; there is no error to return.
void InterfaceMetadata::processInterfaceMetadata(
    const std::string& oidVal, const std::string& oidName, const std::vector<SnmpPDU>& results,
    ifDataMap& ifIndexToInterface, ifDataMap& ifDescrToInterface, StringMap& ifIpAddressToIfIndex,
    StringSet& ifIndexToHasIfAlias, StringSet& ifIndexToHasIfDescr, id2vrf& vrfs) {
  const bool debug = log_.Enabled(platform::zlog::Level::kDebug);
  StringSet lldpSeen;  // column_port_timemark of the LLDP rows stored by this call
  const bool address = oidName == "ipAdEntIfIndex" || oidName == "ipAdEntNetMask" ||
                       oidName == "ipAddressIfIndex" || oidName == "ipAddressPrefix";
  const bool lldp = oidName == "lldpRemPortIdSubtype" || oidName == "lldpRemPortId" ||
                    oidName == "lldpRemPortDesc" || oidName == "lldpRemSysName";
  // The index of these columns is not a bare ifIndex. A new column of that kind must be listed
  // here, or each of its rows would create an interface named by the whole compound index.
  const bool notIfIndexed = oidName == "ipv6AddrPrefix" || oidName == "mplsL3VpnVrfDescription" ||
                            oidName == "mplsL3VpnVrfRD" || oidName == "mplsL3VpnVrfRT" ||
                            oidName == "mplsL3VpnIfVpnClassification";

  for (const SnmpPDU& pdu : results) {
    ++stats_.rows;
    if (debug) log_.Debug().Msgf("SNMP {}:{}", pdu.Name, mibwire::Plain(pdu.Value));
    // For the column 1.3.6.1.2.1.2.2.1.2, a row named .1.3.6.1.2.1.2.2.1.2.5 has the index "5".
    auto idx = parseOIDIndexFromResultName(pdu.Name, oidVal);
    if (!idx) {
      log_.Warn().Msgf("error parsing oidIndex: {}", idx.error().What());
      continue;
    }
    const std::string& index = *idx;

    if (address) {
      auto ip = parseIPFromOIDIndex(oidName, index);
      if (!ip) {
        // One bad row says nothing about the others: skip it alone, so that the column's later
        // addresses still reach their interfaces.
        log_.Warn().Msgf("invalid ip address from {}, value {}", pdu.Name,
                         mibwire::Plain(pdu.Value));
        continue;
      }
      if (oidName == "ipAdEntIfIndex" || oidName == "ipAddressIfIndex") {
        if (pdu.Type != Asn1BER::Integer) continue;
        const std::string ifIndex = IntegerText(pdu.Value);
        Record r = Find(ifIndexToInterface, ifIndex);
        if (!r) continue;
        if (r->Address.empty()) {
          r->Address = *ip;
        } else if (r->Address != *ip) {
          bool known = false;
          if (r->AliasAddr) {
            for (const auto& a : *r->AliasAddr) known = known || a.Address == *ip;
          }
          if (!known) AliasAddrOf(*r).push_back({*ip, ""});
        }
        // An ipAdEntNetMask row carries just the address, so this entry is its way back to the
        // interface. If two interfaces report the same address, the later one takes the entry and
        // so receives the mask.
        ifIpAddressToIfIndex[*ip] = ifIndex;
      } else if (oidName == "ipAdEntNetMask") {
        if (pdu.Type != Asn1BER::IPAddress) continue;
        const auto* mask = std::get_if<std::string>(&pdu.Value);
        if (mask == nullptr) continue;
        auto it = ifIpAddressToIfIndex.find(*ip);
        if (it == ifIpAddressToIfIndex.end()) continue;
        if (Record r = Find(ifIndexToInterface, it->second)) SetNetmaskOf(*r, *ip, *mask);
      } else {  // ipAddressPrefix
        if (pdu.Type != Asn1BER::ObjectIdentifier) continue;
        const auto* value = std::get_if<std::string>(&pdu.Value);
        if (value == nullptr) continue;
        // Here the interface comes from the row's value and the address from its index, so the
        // address map is not consulted.
        auto got = parseIfIndexAndNetmaskFromOIDIndex(oidName, *value);
        if (!got) {
          log_.Warn().Msgf("error parsing netmask: {}", got.error().What());
          continue;
        }
        if (!got->netmask) {
          log_.Warn().Msgf("invalid netmask from {}, value {}", pdu.Name, *value);
          continue;
        }
        if (Record r = Find(ifIndexToInterface, got->ifIndex)) SetNetmaskOf(*r, *ip, *got->netmask);
      }
      continue;
    }

    if (oidName == "ifStackStatus") {
      const auto parts = Split(index, ".");
      if (parts.size() != 2) {
        log_.Warn().Msgf("incorrectly-indexed ifStackStatus instance: {} -> {}", pdu.Name,
                         mibwire::Plain(pdu.Value));
        continue;
      }
      const auto v = mibwire::ToBigInt(pdu.Value);
      // Both values record the layering, so a pair is linked in either state.
      if (v != 1 && v != 2) {
        log_.Warn().Msgf("bad ifStackStatus value: {} -> {}", pdu.Name, mibwire::Plain(pdu.Value));
        continue;
      }
      const std::string& higher = parts[0];
      const std::string& lower = parts[1];
      // Index 0 is the IF-MIB marker for "no layer here": a row 0.5 says nothing runs above
      // interface 5, so there is no pair to link.
      if (higher == "0" || lower == "0") continue;
      // A record's AboveIfs names the interfaces it sits above. The row 10.5 adds "5" to AboveIfs
      // of record 10 and "10" to BelowIfs of record 5. The two lookups are separate, so one side
      // is still filled when the other has no record.
      if (Record r = Find(ifIndexToInterface, higher)) r->AboveIfs->push_back(lower);
      if (Record r = Find(ifIndexToInterface, lower)) r->BelowIfs->push_back(higher);
      continue;
    }

    if (lldp) {
      const auto parts = Split(index, ".");
      // The index is time mark, local port, remote index. The local port is looked up as an
      // ifIndex, so in 0.5.1 the neighbour belongs to interface 5.
      if (parts.size() != 3) {
        log_.Warn().Msgf("incorrectly-indexed lldpRemTable instance: {} -> {}", pdu.Name,
                         mibwire::Plain(pdu.Value));
        continue;
      }
      const std::string& timeMark = parts[0];
      const std::string& port = parts[1];
      Record r = Find(ifIndexToInterface, port);
      if (!r) continue;
      // The remote index is left out of the key on purpose of the duplicate test: 0.5.1 and 0.5.2
      // share a key, so the second is refused with a warning, while 7.5.1 has its own key and
      // overwrites the stored value.
      const std::string key = oidName + "_" + port + "_" + timeMark;
      auto& extra = Extra(*r);
      const auto text = RawBytes(pdu.Value);
      // When octets is true, text holds a value; the branches below rely on that when they
      // dereference it.
      const bool octets = pdu.Type == Asn1BER::OctetString && text.has_value();
      const std::string typeName = mibwire::String(pdu.Type);
      if (oidName == "lldpRemPortIdSubtype") {
        if (pdu.Type == Asn1BER::Integer) {
          extra["lldpRemPortIdSubtype"] = DecimalText(pdu.Value);
        } else {
          log_.Warn().Msgf("unexpected type on lldpRemPortIdSubtype {} {} {}", pdu.Name, typeName,
                           mibwire::Plain(pdu.Value));
        }
      } else if (oidName == "lldpRemPortId") {
        if (!octets) {
          log_.Warn().Msgf("unexpected type on lldpRemPortId {} {} {}", pdu.Name, typeName,
                           mibwire::Plain(pdu.Value));
          continue;
        }
        if (lldpSeen.contains(key)) {
          log_.Warn().Msgf("lldpRemPortId unsupported incrementing sequence number value {} {} {}",
                           pdu.Name, typeName, *text);
          continue;
        }
        // The subtype was stored on the record by an earlier column. It decides how the id bytes
        // are written, so without it the id is not stored.
        auto st = extra.find("lldpRemPortIdSubtype");
        const std::string subtype = st == extra.end() ? "" : st->second;
        if (subtype.empty()) {
          log_.Warn().Msgf("lldpRemPortId present, but not lldpRemPortIdSubtype: {} {} {}",
                           pdu.Name, typeName, mibwire::Plain(pdu.Value));
        } else if (subtype == "1" || subtype == "5" || subtype == "7") {
          extra["lldpRemPortId"] = *text;
        } else if (subtype == "3") {
          // Subtype 3 is a MAC address in LLDP, sent as raw bytes, so it is written as hex instead
          // of text.
          extra["lldpRemPortId"] = HexOfText(*text);
        } else {
          log_.Warn().Msgf("unexpected subtype for lldpRemPortId: {} {} {} {}", pdu.Name, typeName,
                           mibwire::Plain(pdu.Value), subtype);
        }
        // A row refused for its subtype does not mark the key while the record has no port id, so
        // a later row with the same key can still supply one.
        if (extra.contains("lldpRemPortId")) lldpSeen.insert(key);
      } else if (oidName == "lldpRemPortDesc") {
        if (!octets) {
          log_.Warn().Msgf("{} unexpected type on {} {} {}", oidName, pdu.Name, typeName,
                           mibwire::Plain(pdu.Value));
        } else if (lldpSeen.contains(key)) {
          log_.Warn().Msgf(
              "lldpRemPortDesc unsupported incrementing sequence number value {} {} {}", pdu.Name,
              typeName, *text);
        } else {
          lldpSeen.insert(key);
          extra["lldpRemPortDesc"] = *text;
        }
      } else {  // lldpRemSysName
        if (!octets) {
          log_.Warn().Msgf("{} unexpected type on {} {} {}", oidName, pdu.Name, typeName,
                           mibwire::Plain(pdu.Value));
        } else {
          // No duplicate test here: when a port has several neighbours, the last row's name stays.
          extra["lldpRemSysName"] = *text;
        }
      }
      continue;
    }

    // Record rules.
    // Every row of an ifIndex column makes its interface, whatever its value.
    Record r;
    // For the notIfIndexed columns r stays null. Their branches below must find their own record
    // and not touch r.
    if (!notIfIndexed) {
      r = Find(ifIndexToInterface, index);
      if (!r) {
        r = NewRecord(index);
        ifIndexToInterface[index] = r;
      }
    }
    if (oidName == "ifDescr") {
      auto [text, ok] = util::ReadOctetString(pdu, util::TRUNCATE);
      if (ok) {
        r->Description = text;
        // Both maps now point at the same record. If two interfaces share a description, the later
        // row takes this entry, and the copies between physical and logical interfaces will see
        // that one.
        ifDescrToInterface[text] = r;
        ifIndexToHasIfDescr.insert(index);
      }
    } else if (oidName == "ifAlias") {
      auto [text, ok] = util::ReadOctetString(pdu, util::TRUNCATE);
      if (ok) {
        r->Alias = text;
        ifIndexToHasIfAlias.insert(index);
      }
    } else if (oidName == "ifSpeed") {
      // The table binds this name to the standard's ifHighSpeed column, which already counts
      // megabits per second, so nothing is converted: 10000 is a 10 Gb/s port.
      r->Speed = U64(pdu.Value);
    } else if (oidName == "ifType") {
      r->Type = U64(pdu.Value);
    } else if (oidName == "ifMtu" || oidName == "ifLastChange" || oidName == "ifOperStatus" ||
               oidName == "ifAdminStatus") {
      Extra(*r)[oidName] = DecimalText(pdu.Value);
    } else if (oidName == "ifPhysAddress") {
      const auto text = RawBytes(pdu.Value);
      // An interface without a hardware address answers with an empty string; it gets no key
      // rather than a bare "0x".
      if (pdu.Type == Asn1BER::OctetString && text && !text->empty()) {
        Extra(*r)["ifPhysAddress"] = HexOfText(*text);
      }
    } else if (oidName == "ifConnectorPresent") {
      const auto v = mibwire::ToBigInt(pdu.Value);
      if (v == 1) {
        Extra(*r)["ifConnectorPresent"] = "physical";
      } else if (v == 2) {
        Extra(*r)["ifConnectorPresent"] = "logical";
      } else {
        log_.Warn().Msgf("SNMP_ifConnectorPresent: Unexpected value {}", static_cast<int64_t>(v));
      }
    } else if (oidName == "ipv6AddrPrefix") {
      if (pdu.Type != Asn1BER::Integer) continue;
      const auto parts = Split(index, ".");
      // One part for the ifIndex and 16 for the address bytes. "5.32.1.13.184" followed by eleven
      // zeros and a 1 is 2001:db8::1 on interface 5.
      if (parts.size() != 17) continue;
      auto ip = parseIPv6FromOIDIndex(Join(parts, 1, 17, "."));
      if (!ip) continue;
      const auto length = mibwire::ToBigInt(pdu.Value);
      // Text without a colon is a dotted IPv4 address, whose prefix is limited to 32 bits. A
      // length of 64 is accepted for 2001:db8::1 but skips the row for an IPv4 address.
      const bool v4 = ip->find(':') == std::string::npos;
      const int width = v4 ? 32 : 128;
      if (length < 0 || length > width) continue;
      Record target = Find(ifIndexToInterface, parts[0]);
      if (!target) continue;
      const std::string mask = IPTextOfMask(MaskBytes(static_cast<int>(length), width));
      // This column gives address and prefix length in one row, so the mask is stored along with
      // the address and needs no second pass.
      if (target->Address.empty()) {
        target->Address = *ip;
        target->Netmask = mask;
      } else {
        AliasAddrOf(*target).push_back({*ip, mask});
      }
    } else if (oidName == "mplsL3VpnVrfDescription") {
      auto [text, ok] = util::ReadOctetString(pdu, util::NO_TRUNCATE);
      if (ok) {
        // This row creates the VRF entry that the RD, RT and classification rows look up; without
        // it they are skipped. Name stays empty until a classification row decodes it.
        vrf v;
        v.Descr = text;
        vrfs[index] = std::move(v);
      }
    } else if (oidName == "mplsL3VpnVrfRD") {
      auto [text, ok] = util::ReadOctetString(pdu, util::NO_TRUNCATE);
      auto it = vrfs.find(index);
      if (!ok || it == vrfs.end()) continue;
      vrf& v = it->second;
      // The readable RD and the numeric ExtRD are both derived from the raw text, and a failure
      // resets just its own field. An AS in dot notation is expanded: "2.1:7" becomes "131073:7",
      // as 2 * 65536 + 1 = 131073.
      if (auto rd = expandASDotNotationRouteTarget(text)) {
        v.RD = *rd;
      } else {
        log_.Warn().Msgf("SNMP vrf: Invalid RD: {}: {}", text, rd.error().What());
        v.RD.clear();
      }
      if (auto ext = common::bgp::attrs::GetRouteDistVal(text)) {
        v.ExtRD = *ext;
      } else {
        log_.Warn().Msgf("SNMP vrf: Invalid RD: {}: {}", v.RD, ext.error().What());
        v.ExtRD = 0;
      }
    } else if (oidName == "mplsL3VpnVrfRT") {
      auto [text, ok] = util::ReadOctetString(pdu, util::NO_TRUNCATE);
      if (!ok) continue;
      const auto parts = Split(index, ".");
      if (parts.size() < 4) continue;
      // The last two index parts are the route target's index and type; the rest is the VRF key.
      // "4.98.108.117.101.1.2" finds VRF "4.98.108.117.101" and adds target 1 of type 2, export.
      // The minimum of four parts leaves at least two for the key.
      auto it = vrfs.find(Join(parts, 0, parts.size() - 2, "."));
      if (it == vrfs.end()) continue;
      vrf& v = it->second;
      if (auto rt = expandASDotNotationRouteTarget(text)) {
        v.RT = *rt;
      } else {
        log_.Warn().Msgf("SNMP vrf: Invalid RT: {}: {}", text, rt.error().What());
        v.RT.clear();
      }
      // RTs collects the targets of all these rows, while RT keeps just the value of the latest
      // one.
      v.RTs.push_back({parts[parts.size() - 2], parts.back(), v.RT});
    } else if (oidName == "mplsL3VpnIfVpnClassification") {
      if (pdu.Type != Asn1BER::Integer) continue;
      const auto parts = Split(index, ".");
      if (parts.size() < 3) continue;
      // The last part is the ifIndex and the rest is the VRF key: "4.98.108.117.101.5" ties
      // interface 5 to VRF "4.98.108.117.101".
      const std::string& ifIndex = parts.back();
      const std::string encoded = Join(parts, 0, parts.size() - 1, ".");
      if (debug) log_.Debug().Msgf("encodedVrfName:{}:{}", encoded, ifIndex);
      auto it = vrfs.find(encoded);
      Record target = Find(ifIndexToInterface, ifIndex);
      if (it == vrfs.end() || !target) continue;
      vrf& v = it->second;
      if (debug) log_.Debug().Msgf("vrf->if vrf:{} if:{}", v.Name, target->LogId());
      const size_t dot = encoded.find('.');
      if (auto name = parseStringIndexEncoding(encoded.substr(dot + 1))) v.Name = *name;
      // The VRF's fields are copied, not referenced, so RD and RT rows processed after this point
      // would not reach the interface.
      target->VrfName = v.Name;
      target->VrfDescr = v.Descr;
      target->VrfRD = v.RD;
      target->VrfExtRD = v.ExtRD;
      target->VrfRT = v.RT;
      if (!target->VrfRTs) target->VrfRTs.emplace();
      for (const auto& rt : v.RTs) {
        target->VrfRTs->push_back({Int32OrZero(rt.Index), RTTypeName(rt.Type), rt.RouteTarget});
      }
    }
  }
}

// Tries a bulk walk per column and falls back to a plain walk when the error is one a retry may
// cure. A failure returns at once, but what an earlier column stored stays on the records. Address
// rows do not create interfaces; they attach to those already in the map.
Status InterfaceMetadata::pollIPAddressTableOids(MibSession& session, ifDataMap& ifIndexToInterface,
                                                 id2vrf& vrfs, StringMap& ifIpAddressToIfIndex) {
  for (const auto& [oid, name] : SNMP_IPAddressTable_OIDS) {
    // Counted once per column, even when the plain walk is tried as well.
    ++stats_.walks;
    auto got = session.BulkWalkAll(oid);
    // A walk stopped at its bound or at the deadline is not asked again.
    if (got.error && !got.error->Is(mibwire::kWalkTooLarge) &&
        !got.error->Is(mibwire::kDeadlineExceeded)) {
      got = session.WalkAll(oid);
    }
    if (got.error) {
      return platform::Wrap(fmt::format("walk failed for {}/{} (bulk and walk)", oid, name),
                            *got.error);
    }
    // An empty column is normal for a device without this table and does not count as a failure.
    if (got.pdus.empty()) {
      log_.Debug().Msgf("No results on {}/{}", oid, name);
      continue;
    }
    // The address table adds nothing to the description map or the count check.
    ifDataMap descr;
    StringSet aliases, descrs;
    processInterfaceMetadata(oid, name, got.pdus, ifIndexToInterface, descr, ifIpAddressToIfIndex,
                             aliases, descrs, vrfs);
  }
  return Ok();
}

// Fills gaps in both directions: a logical interface without an alias takes its parent's, and,
// where enabled, a physical interface takes alias and address from its sole logical unit. Values
// an interface already has are not overwritten.
void InterfaceMetadata::copyInterfaceMetadata(ifDataMap& result,
                                              const ifDataMap& ifDescrToInterface,
                                              const std::string& manufacturer) const {
  // The text must name both the vendor or system and one of the two product families. The patterns
  // are lowercase, which is why Poll passes its lowercased copy.
  const bool junos = util::ContainsAny(manufacturer, {"juniper", "junos"}) &&
                     util::ContainsAny(manufacturer, {"qfx", "ptx"});
  const bool copyFromLogical =
      isCopyInterfaceMetadataFromLogical_ || (junos && companyId_ == LegacyVelmoraCID);
  // Index order (numeric indexes by value, before any other): a record's copies may read what an
  // earlier visit wrote, so a fixed order keeps the result the same from poll to poll.
  std::vector<Record> order;
  order.reserve(result.size());
  for (auto& [index, r] : result) order.push_back(r);
  // By value "2" comes before "10", although the map's text order has them the other way round.
  // Two indexes that are not numbers compare as equal, and the stable sort leaves them in map
  // order.
  std::stable_sort(order.begin(), order.end(), [](const Record& a, const Record& b) {
    auto x = platform::gotext::ParseInt(a->Index, 64);
    auto y = platform::gotext::ParseInt(b->Index, 64);
    if (x && y) return *x < *y;
    return static_cast<bool>(x) && !y;
  });
  for (const Record& r : order) {
    // With "uplink" on xe-0/0/1, an unnamed xe-0/0/1.100 gets "uplink (inherited from physical)".
    // A description without a dot has no parent and is left alone.
    if (r->Alias.empty()) {
      const std::string parent = parentInterfaceDescriptionFromDescription(r->Description);
      if (!parent.empty()) {
        if (Record p = Find(ifDescrToInterface, parent); p && !p->Alias.empty()) {
          r->Alias = fmt::format("{} (inherited from physical)", p->Alias);
        }
      }
    }
    if (!copyFromLogical) continue;
    Record donor = Find(ifDescrToInterface, r->Description + ".0");
    if (!donor) continue;
    // The donor must be the sole unit, since with xe-0/0/1.0 and xe-0/0/1.100 it is unclear whose
    // data describes the port. The map is sorted, so names with this prefix are adjacent and the
    // scan can stop at the first other one. The trailing dot keeps xe-0/0/10.0 from counting as a
    // unit of xe-0/0/1.
    const std::string prefix = r->Description + ".";
    bool only = true;
    for (auto it = ifDescrToInterface.lower_bound(prefix);
         it != ifDescrToInterface.end() && it->first.starts_with(prefix); ++it) {
      if (it->second != donor) {
        only = false;
        break;
      }
    }
    if (!only) continue;
    if (r->Alias.empty() && !donor->Alias.empty()) {
      r->Alias = fmt::format("{} (inherited from logical)", donor->Alias);
      log_.Info().Msgf("QFX copy: setting interface {}({}) alias from {}({}); manufacturer {}",
                       r->Description, r->Index, donor->Description, donor->Index, manufacturer);
    }
    // Address, mask and alias addresses move as a set, so a mask is not paired with an address
    // from another interface.
    if (r->Address.empty() && !donor->Address.empty()) {
      r->Address = donor->Address;
      r->Netmask = donor->Netmask;
      r->AliasAddr = donor->AliasAddr;
      log_.Info().Msgf("QFX copy: setting interface {}({}) address from {}({}); manufacturer {}",
                       r->Description, r->Index, donor->Description, donor->Index, manufacturer);
    }
  }
}

// Tests the record's own Index, not the map key. "2147483647" is kept; "2147483648" does not fit
// an int32 and is dropped with a warning, as is a compound index such as "5.1". The input map is
// unchanged and the kept records are shared with the new one.
ifDataMap InterfaceMetadata::omitInvalidSnmpId(const ifDataMap& in) const {
  ifDataMap out;
  for (const auto& [key, r] : in) {
    if (platform::gotext::ParseInt(r->Index, 32)) {
      out.emplace(key, r);
    } else {
      log_.Warn().Msgf("{} omitted -- invalid int32 SNMP ID:{}", r->LogId(),
                       platform::gotext::Quote(r->Index));
    }
  }
  return out;
}

}  // namespace client::snmp::metadata
