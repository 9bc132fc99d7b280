// Vendor branches of the metadata poll: Nokia router interfaces, VRFs and SDPs; Arista VRFs with
// the address table walked per VRF context; Versa virtual-interface addresses; the Huawei
// re-keying from 32-bit to 16-bit interface indexes.
#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/client/snmp/metadata/metadata.h"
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
using platform::zlog::Level;

// Adds to the walk what a vendor's own tables know about interfaces. The Nokia and Arista branches
// run lists of columns through walkUntilEmpty, which hands the rows of a column to a handler. The
// handlers share state through maps passed by reference, so VRFs gathered by earlier columns are
// copied onto interface records by later ones, which makes the order of the lists part of the
// logic. The Versa branch joins two tables by row key onto interfaces found by description. The
// Huawei branch works on a finished DeviceData and replaces its keys.
const OidTable SNMP_Nokia_vrf_oids = {
    {"1.3.6.1.4.1.6527.3.1.2.3.1.1.4", "vRtrName"},
    {"1.3.6.1.4.1.6527.3.1.2.3.1.1.33", "vRtrVrfTarget"},
    {"1.3.6.1.4.1.6527.3.1.2.3.1.1.34", "vRtrVrfExportTarget"},
    {"1.3.6.1.4.1.6527.3.1.2.3.1.1.35", "vRtrVrfImportTarget"},
    {"1.3.6.1.4.1.6527.3.1.2.3.1.1.19", "vRtrRouteDistinguisher"},
};

// vRtrIfGlobalIndex must stay first: it creates the records and the index mapping that the other
// router-interface columns look up. vRiaInetAddress must come before vRiaInetPrefixLen, whose
// masks go to addresses already stored, and sdpDescription comes last so that it can yield to an
// interface already present.
const OidTable SNMP_Nokia_interface_oids = {
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.63", "vRtrIfGlobalIndex"},
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.4", "vRtrIfName"},
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.34", "vRtrIfDescription"},
    {"1.3.6.1.4.1.6527.3.1.2.3.54.1.103", "vRtrIfSpeed"},
    {"1.3.6.1.4.1.6527.3.1.2.3.6.1.9", "vRiaInetAddress"},
    {"1.3.6.1.4.1.6527.3.1.2.3.6.1.10", "vRiaInetPrefixLen"},
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.3", "vRtrIfType"},
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.62", "vRtrIfOperMtu"},
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.11", "vRtrIfPhysicalAddress"},
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.8", "vRtrIfAdminState"},
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.9", "vRtrIfOperState"},
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.61", "vRtrIfLastOperStateChange"},
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.5", "vRtrIfPortID"},
    {"1.3.6.1.4.1.6527.3.1.2.4.4.3.1.6", "sdpDescription"},
};

// Distinguishers come first, because a membership row is matched against the VRFs they created.
const OidTable SNMP_Arista_oids = {
    {"1.3.6.1.4.1.30065.3.18.1.1.1.3", "aristaVrfRouteDistinguisher"},
    {"1.3.6.1.4.1.30065.3.18.1.2.1.1", "aristaVrfIfMembership"},
};

namespace {

// The part of a row OID after its column OID: (index without its leading dot, true) when the
// row splits into exactly two parts with a non-empty second.
std::optional<std::string> SplitIndex(const std::string& name, const std::string& oidVal,
                                      size_t minSecond = 1) {
  // Row ".1.3.6.1.4.1.6527.3.1.2.3.1.1.4.2" split at column "1.3.6.1.4.1.6527.3.1.2.3.1.1.4" gives
  // "." and ".2", hence the index "2". If the column's text occurs twice there are three parts,
  // and the row is refused.
  const auto parts = Split(name, oidVal);
  // `minSecond` counts the leading dot and must be at least 1, since substr(1) on an empty text
  // would throw.
  if (parts.size() != 2 || parts[1].size() < minSecond) return std::nullopt;
  return parts[1].substr(1);
}

// Nokia states: 1 no-op -> 4 unknown, 2 in service -> 1 up, 3 out of service -> 2 down.
int64_t NokiaStateToIfStatus(int64_t s) {
  switch (s) {
    case 1:
      return 4;
    case 2:
      return 1;
    case 3:
      return 2;
    default:
      return s;
  }
}

}  // namespace

// Stops at the first column that yields no rows and still reports success, so the columns after it
// are not walked. A failed walk ends the run with its error, logged at the level the caller chose.
// In both cases what earlier columns put into the shared maps stays there.
template <typename Process>
Status InterfaceMetadata::walkUntilEmpty(MibSession& session, const OidTable& tables,
                                         const std::string& label, Level errorLevel,
                                         Process&& process) {
  for (const auto& [oid, name] : tables) {
    auto rows = Walk(session, oid, label);
    if (!rows) {
      log_.WithLevel(errorLevel).Msgf("Error '{}' on {}/{}", rows.error().What(), oid, name);
      return Fail(rows.error());
    }
    if (rows->empty()) {
      log_.Debug().Msgf("No results on {}/{}", oid, name);
      break;
    }
    process(oid, name, *rows);
  }
  return Ok();
}

// ---- Nokia ----

Status InterfaceMetadata::pollNokiaInterfaceOids(MibSession& session, ifDataMap& result,
                                                 ifDataMap& ifDescrToInterface,
                                                 StringSet& ifIndexToHasIfAlias,
                                                 StringSet& ifIndexToHasIfDescr, id2vrf& vrfs) {
  // VRFs are read before interfaces, because an interface copies its VRF's name, distinguisher and
  // targets when its record is created. A failure on the way returns early and can leave `result`
  // partly filled.
  log_.Info().Msg("Querying Nokia OIDs");
  auto st = walkUntilEmpty(session, SNMP_Nokia_vrf_oids, "Nokia-Interface", Level::kDebug,
                           [&](const std::string& oid, const std::string& name, const auto& rows) {
                             processNokiaVrfResults(oid, name, rows, vrfs);
                           });
  if (!st) return st;
  StringMap localIndexToGlobalIndex;
  st = walkUntilEmpty(
      session, SNMP_Nokia_interface_oids, "Nokia-Interface", Level::kDebug,
      [&](const std::string& oid, const std::string& name, const auto& rows) {
        processNokiaInterfaceResults(oid, name, rows, localIndexToGlobalIndex, result,
                                     ifDescrToInterface, ifIndexToHasIfAlias, ifIndexToHasIfDescr,
                                     vrfs);
      });
  if (!st) return st;
  // The tagger is optional and runs after the walks; its outcome does not change the status
  // returned.
  if (l2SapTagger_) {
    l2SapTagger_->TagDescriptions(session);
  } else {
    log_.Info().Msg("nil L2 SAP tagger");
  }
  return Ok();
}

// A vRtrName row creates the VRF, and the other columns only add to one that exists, so their rows
// for an unknown router are passed over. A row that cannot be read is skipped without ending the
// batch.
void InterfaceMetadata::processNokiaVrfResults(const std::string& oidVal,
                                               const std::string& oidName,
                                               const std::vector<SnmpPDU>& results, id2vrf& vrfs) {
  const bool debug = log_.Enabled(platform::zlog::Level::kDebug);
  for (const SnmpPDU& pdu : results) {
    // Counted before parsing, so refused rows are in the total too.
    ++stats_.rows;
    if (debug) log_.Debug().Msgf("SNMP {}:{}", pdu.Name, mibwire::Plain(pdu.Value));
    if (!SplitIndex(pdu.Name, oidVal)) {
      log_.Warn().Msgf("Could not parse {}", pdu.Name);
      continue;
    }
    auto id = parseOIDIndexFromResultName(pdu.Name, oidVal);
    if (!id) {
      log_.Warn().Msgf("error parsing vRtrID: {}", id.error().What());
      continue;
    }
    if (debug) log_.Debug().Msgf("oidName: {}, vRtrID: {}", oidName, *id);
    if (oidName == "vRtrName") {
      auto [text, ok] = util::ReadOctetString(pdu, util::NO_TRUNCATE);
      if (!ok) continue;
      vrf v;
      v.Name = text;
      // Replaces an earlier entry whole, including targets and distinguisher. This is why the name
      // column has to be walked before the others.
      vrfs[*id] = std::move(v);
      if (debug) log_.Debug().Msgf("vrf {{Name:{}}}", text);
    } else if (oidName == "vRtrVrfTarget" || oidName == "vRtrVrfExportTarget" ||
               oidName == "vRtrVrfImportTarget") {
      auto [text, ok] = util::ReadOctetString(pdu, util::NO_TRUNCATE);
      auto it = vrfs.find(*id);
      if (!ok || text.empty() || it == vrfs.end()) continue;
      // "target:65000:1" becomes "65000:1".
      if (text.starts_with("target:")) text = text.substr(7);
      const char* type = oidName == "vRtrVrfTarget"         ? "3"
                         : oidName == "vRtrVrfExportTarget" ? "2"
                                                            : "1";
      // RT keeps just the last target seen, while RTs collects them in turn. With the three target
      // columns present, the import target is walked last and is the one left in RT.
      it->second.RT = text;
      it->second.RTs.push_back({*id, type, text});
    } else if (oidName == "vRtrRouteDistinguisher") {
      if (pdu.Type != Asn1BER::OctetString) continue;
      const auto raw = RawBytes(pdu.Value).value_or("");
      const std::vector<uint8_t> bytes(raw.begin(), raw.end());
      if (debug) log_.Debug().Msgf("rd {}", HexText(bytes).substr(2));
      // A route distinguisher is eight bytes, two for the type and six for the value. Another
      // length is logged and leaves the VRF as it was.
      if (bytes.size() != 8) {
        log_.Warn().Msgf("SNMP vrf: Invalid RD: {}: {}", oidVal, HexText(bytes).substr(2));
        continue;
      }
      auto it = vrfs.find(*id);
      if (it == vrfs.end()) continue;
      vrf& v = it->second;
      // A type without a standard text keeps the empty text, which the value check refuses.
      v.RD = NokiaRDText(bytes);
      // When the text has no numeric form, the VRF stays in the map with ExtRD 0, and its
      // interfaces still get its name and targets.
      if (auto ext = common::bgp::attrs::GetRouteDistVal(v.RD)) {
        v.ExtRD = *ext;
      } else {
        log_.Warn().Msgf("SNMP vrf: Invalid RD: {}: {}", v.RD, ext.error().What());
        v.ExtRD = 0;
      }
      if (debug) log_.Debug().Msgf("v.RD: {}, v.ExtRD: {}", v.RD, v.ExtRD);
    }
  }
}

// Rows reach their record in two steps: the local index leads to a global index, and that to the
// record in `result`. Global-index rows create records, and SDP rows create theirs under their own
// index; the remaining columns only edit, and a row whose interface is unknown is dropped without
// a log line.
void InterfaceMetadata::processNokiaInterfaceResults(
    const std::string& oidVal, const std::string& oidName, const std::vector<SnmpPDU>& results,
    StringMap& localIndexToGlobalIndex, ifDataMap& result, ifDataMap& ifDescrToInterface,
    StringSet& ifIndexToHasIfAlias, StringSet& ifIndexToHasIfDescr, id2vrf& vrfs) {
  const bool debug = log_.Enabled(platform::zlog::Level::kDebug);
  const bool addressColumn = oidName == "vRiaInetAddress" || oidName == "vRiaInetPrefixLen";
  for (const SnmpPDU& pdu : results) {
    ++stats_.rows;
    if (debug) log_.Debug().Msgf("SNMP {}:{}", pdu.Name, mibwire::Plain(pdu.Value));
    auto local = SplitIndex(pdu.Name, oidVal);
    if (!local) {
      log_.Warn().Msgf("Could not parse {}", pdu.Name);
      continue;
    }
    const std::string& localIndex = *local;

    if (oidName == "vRtrIfGlobalIndex") {
      const std::string global = IntegerText(pdu.Value);
      Record r = NewRecord(global);
      // A fresh record replaces what `result` held at this index. The map and `r` share it, so the
      // fields set below appear in the map too.
      result[global] = r;
      // The local index starts with the router: "1.5" belongs to vRtrID "1". Without a dot the
      // whole text is taken.
      const std::string vRtrID = localIndex.substr(0, localIndex.find('.'));
      if (debug) log_.Debug().Msgf("vRtrID: {}", vRtrID);
      if (auto it = vrfs.find(vRtrID); it != vrfs.end()) {
        const vrf& v = it->second;
        r->VrfName = v.Name;
        r->VrfRD = v.RD;
        if (debug) log_.Debug().Msgf("VrfRD: {}", r->VrfRD);
        r->VrfExtRD = v.ExtRD;
        r->VrfRT = v.RT;
        // Set even when the VRF has no targets, so an interface in a VRF carries an empty list
        // rather than none.
        if (!r->VrfRTs) r->VrfRTs.emplace();
        for (const auto& rt : v.RTs) {
          auto n = platform::gotext::ParseInt(rt.Index, 32);
          r->VrfRTs->push_back(
              {n ? static_cast<int32_t>(*n) : 0, RTTypeName(rt.Type), rt.RouteTarget});
        }
      }
      localIndexToGlobalIndex[localIndex] = global;
      log_.Info().Msgf("nokia global index polling. localIndex {} -> globalIndex {}", localIndex,
                       global);
      continue;
    }

    if (oidName == "sdpDescription") {
      // SDP indexes and global indexes share the keys of `result`; when they collide, the
      // interface already there wins and the SDP is left out.
      if (result.contains(localIndex)) {
        log_.Warn().Msgf("interface at SNMP index {} already exists, ignoring {}", localIndex,
                         oidName);
        continue;
      }
      if (debug) log_.Debug().Msgf("L2 SDP interface found at index {}", localIndex);
      Record r = NewRecord(localIndex);
      r->Speed = DefaultNokiaL2SDPSpeed;
      // Made up from the index, SDP 12 becoming "sdp-12"; the device's own text goes to Alias. If
      // that text cannot be read, the record is still stored, without an alias.
      r->Description = "sdp-" + localIndex;
      Extra(*r)["ifConnectorPresent"] = "logical";
      Extra(*r)["sdpDescriptionIndex"] = localIndex;
      ifIndexToHasIfDescr.insert(localIndex);
      auto [text, ok] = util::ReadOctetString(pdu, util::TRUNCATE);
      if (ok) {
        r->Alias = text;
        ifIndexToHasIfAlias.insert(localIndex);
      }
      result[localIndex] = r;
      continue;
    }

    // The router interface this row belongs to.
    std::vector<std::string> addressIndexes;
    std::string routerIf = localIndex;
    // Address rows have one index part more than the interface: "1.5.2" is entry 2 of local
    // interface "1.5". Cutting at the last dot gives the key for the mapping, so an index with
    // another number of parts is refused.
    if (addressColumn) {
      addressIndexes = Split(localIndex, ".");
      if (addressIndexes.size() != 3) {
        log_.Warn().Msgf("Could not parse {}, addressIndexes: [{}]", pdu.Name,
                         Join(addressIndexes, 0, addressIndexes.size(), " "));
        continue;
      }
      if (debug) {
        log_.Debug().Msgf("addressIndexes: [{}]",
                          Join(addressIndexes, 0, addressIndexes.size(), " "));
      }
      routerIf = localIndex.substr(0, localIndex.rfind('.'));
    }
    auto g = localIndexToGlobalIndex.find(routerIf);
    if (g == localIndexToGlobalIndex.end()) continue;
    Record r = Find(result, g->second);
    if (!r) continue;

    if (oidName == "vRtrIfName") {
      auto [text, ok] = util::ReadOctetString(pdu, util::TRUNCATE);
      if (!ok) continue;
      if (debug) log_.Debug().Msgf("globalIndex {} ifName: {}", g->second, text);
      r->Description = text;
      ifDescrToInterface[text] = r;
      ifIndexToHasIfDescr.insert(r->Index);
      Extra(*r)["vRtrIfGlobalIndex"] = g->second;
    } else if (oidName == "vRtrIfDescription") {
      auto [text, ok] = util::ReadOctetString(pdu, util::TRUNCATE);
      if (!ok) continue;
      if (debug) log_.Debug().Msgf("globalIndex {} ifDescription: {}", g->second, text);
      r->Alias = text;
      ifIndexToHasIfAlias.insert(r->Index);
    } else if (oidName == "vRtrIfSpeed") {
      r->Speed = U64(pdu.Value) / ifInterfaceSpeedUnits;
    } else if (oidName == "vRiaInetAddress") {
      if (pdu.Type != Asn1BER::OctetString) continue;
      const auto raw = RawBytes(pdu.Value).value_or("");
      if (raw.size() != 4 && raw.size() != 16) continue;
      const std::string text =
          IPText(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
      // The first address fills Address. Further ones go to AliasAddr with an empty netmask, which
      // marks them as waiting for the prefix column.
      if (r->Address.empty()) {
        r->Address = text;
      } else {
        if (!r->AliasAddr) r->AliasAddr.emplace();
        r->AliasAddr->push_back({text, ""});
      }
    } else if (oidName == "vRiaInetPrefixLen") {
      // The last index part picks the width: "2" means 128 bits, another value 32.
      const int width = addressIndexes[2] == "2" ? 128 : 32;
      const auto length = mibwire::ToBigInt(pdu.Value);
      // Checked on the big integer before the cast to int, since a huge value could otherwise end
      // up inside the valid range.
      if (length < 0 || length > width) {
        // Out of range: the netmask stays as it is.
        log_.Warn().Msgf("invalid netmask from {}, value {}", pdu.Name, mibwire::Plain(pdu.Value));
        continue;
      }
      const std::string mask = IPTextOfMask(MaskBytes(static_cast<int>(length), width));
      if (r->Netmask.empty()) {
        r->Netmask = mask;
      } else if (r->AliasAddr) {
        for (auto& a : *r->AliasAddr) {
          if (!a.Address.empty() && a.Netmask.empty()) {
            a.Netmask = mask;
            break;
          }
        }
      }
    } else if (oidName == "vRtrIfType") {
      Extra(*r)["vRtrIfType"] = DecimalText(pdu.Value);
    } else if (oidName == "vRtrIfOperMtu") {
      Extra(*r)["ifMtu"] = DecimalText(pdu.Value);
    } else if (oidName == "vRtrIfPhysicalAddress") {
      const auto raw = RawBytes(pdu.Value);
      // An empty address leaves the key unset. Bytes 00 1b 2c come out as "0x001b2c".
      if (pdu.Type == Asn1BER::OctetString && raw && !raw->empty()) {
        Extra(*r)["ifPhysAddress"] =
            HexText(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
      }
    } else if (oidName == "vRtrIfAdminState" || oidName == "vRtrIfOperState") {
      const auto s = static_cast<int64_t>(mibwire::ToBigInt(pdu.Value));
      const bool admin = oidName == "vRtrIfAdminState";
      // An operational state 3 is stored twice, as ifOperStatus "2" and as vRtrIfOperState "3".
      Extra(*r)[admin ? "ifAdminStatus" : "ifOperStatus"] = std::to_string(NokiaStateToIfStatus(s));
      Extra(*r)[oidName] = std::to_string(s);
    } else if (oidName == "vRtrIfLastOperStateChange") {
      Extra(*r)["ifLastChange"] = DecimalText(pdu.Value);
    } else if (oidName == "vRtrIfPortID") {
      if (!r->AboveIfs) r->AboveIfs.emplace();
      r->AboveIfs->push_back(DecimalText(pdu.Value));
    }
  }
}

// ---- Arista ----

Status InterfaceMetadata::pollAristaInterfaceOids(MibSession& session, ifDataMap& result) {
  log_.Debug().Msg("Querying Arista OIDs");
  // Keyed by VRF name, not by id as in the Nokia branch, because membership rows give the name.
  id2vrf vrfs;
  auto st = walkUntilEmpty(session, SNMP_Arista_oids, "Arista-Interface", Level::kWarn,
                           [&](const std::string& oid, const std::string& name, const auto& rows) {
                             processAristaVrfResults(oid, name, rows, result, vrfs);
                           });
  if (!st) return st;

  // The community and context name are the session's again on every way out.
  struct Restore {
    MibSession& s;
    std::string community, context;
    ~Restore() {
      s.Community = community;
      s.ContextName = context;
    }
  } restore{session, session.Community, session.ContextName};

  StringMap ifIpAddressToIfIndex;
  for (auto& [name, v] : vrfs) {
    if (!name.empty()) {
      // Built from the saved community, not from the session's current one, which may already have
      // another VRF's suffix: "public@blue" is followed by "public@red", not "public@blue@red".
      session.Community = restore.community + "@" + name;
      session.ContextName = name;
      log_.Info().Msgf("arista walking IP oids with vrf name {}", name);
    }
    // A VRF whose table fails is logged and the loop goes on, so one failure does not cost the
    // other VRFs their addresses; the method still reports success.
    if (auto st = pollIPAddressTableOids(session, result, vrfs, ifIpAddressToIfIndex); !st) {
      log_.Warn().Msgf("Error '{}' while polling ipAddressTable in vrf '{}'", st.error().What(),
                       name);
    }
  }
  return Ok();
}

void InterfaceMetadata::processAristaVrfResults(const std::string& oidVal,
                                                const std::string& oidName,
                                                const std::vector<SnmpPDU>& results,
                                                ifDataMap& result, id2vrf& vrfs) {
  const bool debug = log_.Enabled(platform::zlog::Level::kDebug);
  for (const SnmpPDU& pdu : results) {
    ++stats_.rows;
    if (debug) log_.Debug().Msgf("SNMP {}:{}", pdu.Name, mibwire::Plain(pdu.Value));
    if (oidName == "aristaVrfRouteDistinguisher") {
      auto index = SplitIndex(pdu.Name, oidVal, 3);
      const size_t dot = index ? index->find('.') : std::string::npos;
      if (!index || dot == std::string::npos) {
        // Also a row whose index has no dot after the name's length: no name to read.
        log_.Warn().Msgf("Could not parse {}", pdu.Name);
        continue;
      }
      const std::string id = index->substr(0, dot);
      auto name = parseStringIndexEncoding(index->substr(dot + 1));
      if (!name) {
        log_.Warn().Msgf("failed to parse the name encoding {} {}\n", index->substr(dot + 1),
                         name.error().What());
        continue;
      }
      if (debug) log_.Debug().Msgf("vrf id {}, name {}", id, *name);
      auto [text, ok] = util::ReadOctetString(pdu, util::NO_TRUNCATE);
      if (!ok) continue;
      uint64_t ext = 0;
      if (auto v = common::bgp::attrs::GetRouteDistVal(text)) {
        ext = *v;
      } else {
        // The VRF is kept with ExtRD 0; dropping it would also lose its name for the membership
        // rows and the address walks.
        log_.Warn().Msgf("SNMP VRF: Invalid RD: {}: {}", text, v.error().What());
      }
      vrf v;
      v.Name = *name;
      v.RD = text;
      v.ExtRD = ext;
      vrfs[*name] = std::move(v);
    } else if (oidName == "aristaVrfIfMembership") {
      auto ifIndex = SplitIndex(pdu.Name, oidVal);
      if (!ifIndex) {
        log_.Warn().Msgf("Could not parse {}", pdu.Name);
        continue;
      }
      if (debug) log_.Debug().Msgf("interface {}", *ifIndex);
      auto [text, ok] = util::ReadOctetString(pdu, util::NO_TRUNCATE);
      if (!ok) continue;
      auto it = vrfs.find(text);
      Record r = Find(result, *ifIndex);
      if (it == vrfs.end() || !r) continue;
      if (debug) log_.Debug().Msgf("vrf->if vrf:{} if:{}", it->second.Name, r->LogId());
      r->VrfName = it->second.Name;
      r->VrfRD = it->second.RD;
      r->VrfExtRD = it->second.ExtRD;
      r->VrfRT = it->second.RT;
    }
  }
}

// ---- Versa ----

Result<util::SSMap> InterfaceMetadata::getMapFromTable(MibSession& session, const std::string& oid,
                                                       const std::string& name) {
  auto rows = Walk(session, oid, name);
  if (!rows) {
    return Fail(fmt::format("failed to get table {}({}): {}", name, oid, rows.error().What()));
  }
  stats_.rows += rows->size();
  util::SSMap m;
  if (auto st = util::Fill(m, *rows, oid, util::TRUNCATE); !st) {
    return Fail(
        fmt::format("failed table to map conversion {}({}): {}", name, oid, st.error().What()));
  }
  return m;
}

Status InterfaceMetadata::pollVersaIfIPData(MibSession& session, const ifDataMap& /*result*/,
                                            const ifDataMap& ifDescrToInterface) {
  // The two tables share their row keys: one gives the interface's description, the other its
  // address as CIDR text. Both are read before a record is touched, so a failed walk changes
  // nothing. `ifDescrToInterface` must be filled beforehand, or the names find no record.
  auto names = getMapFromTable(session, SNMP_versaIfAddrVIfName_OID, "versaIfAddrVIfName");
  if (!names) return Fail(names.error());
  auto addresses =
      getMapFromTable(session, SNMP_versaIfAddrVIfAddress_OID, "versaIfAddrVIfAddress");
  if (!addresses) return Fail(addresses.error());
  const bool debug = log_.Enabled(platform::zlog::Level::kDebug);
  std::map<std::string, Record> byKey;
  for (const auto& [key, name] : *names) {
    if (Record r = Find(ifDescrToInterface, name)) {
      byKey[key] = r;
      if (debug) log_.Debug().Msgf("versa key {} -> {}", key, r->LogId());
    } else if (debug) {
      log_.Debug().Msgf("no interface data for {} -- versa key {} ignored", name, key);
    }
  }
  for (auto& [key, r] : byKey) {
    auto a = addresses->find(key);
    if (a == addresses->end()) {
      log_.Error().Msgf("MIB discrepancy: key {} in {}, but not in {}",
                        platform::gotext::Quote(key), "versaIfAddrVIfName",
                        "versaIfAddrVIfAddress");
      // This interface stays as it was and the others go on; a missing or unreadable address is
      // logged and does not fail the poll.
      continue;
    }
    if (auto st = r->SetFromCidr(a->second); !st) {
      log_.Error().Msgf("{}: failed to parse CIDR at {} failure: {}", r->LogId(), key,
                        st.error().What());
    } else if (debug) {
      log_.Debug().Msgf("{}: {} -> {}/{}", r->LogId(), a->second, r->Address, r->Netmask);
    }
  }
  return Ok();
}

// ---- Huawei ----

bool isHuawei16BitFixRequired(std::string_view sysDescr) {
  static const re2::RE2 re(getHuaweiVersionRE);
  if (sysDescr.find("Huawei") == std::string_view::npos) return false;
  std::string major, minor;
  if (!re2::RE2::PartialMatch(re2::StringPiece(sysDescr.data(), sysDescr.size()), re, &major,
                              &minor)) {
    return false;
  }
  auto v = platform::gotext::ParseInt(major, 64);
  // The major number alone decides: "Version 3.10" gives 3. A text without a match, or a number
  // that does not parse, counts as not requiring the change.
  return v && *v < MIN_WORKING_HUAWEI_VERSION;
}

Status InterfaceMetadata::UpdateHuaweiMetadataTo16Bit(MibSession& session,
                                                      api::DeviceData& dd) const {
  auto got = session.WalkAll(SNMP_Huawei_16bit_index_OID);
  // A failed walk returns before `dd` is touched, so its keys are not left half changed.
  if (got.error) return Fail(*got.error);
  updateHuaweiMetadataTo16Bit(got.pdus, dd);
  return Ok();
}

void InterfaceMetadata::updateHuaweiMetadataTo16Bit(const std::vector<SnmpPDU>& rows,
                                                    api::DeviceData& dd) const {
  const bool debug = log_.Enabled(platform::zlog::Level::kDebug);
  StringMap to16;  // 32-bit index -> 16-bit index
  for (const SnmpPDU& pdu : rows) {
    if (debug) log_.Debug().Msgf("SNMP {}:{}", pdu.Name, mibwire::Plain(pdu.Value));
    const auto parts = Split(pdu.Name, SNMP_Huawei_16bit_index_OID);
    if (parts.size() != 2 || parts[1].size() < 2) continue;
    // The row's index is the 16-bit number and its value the 32-bit one: row 5 with value 67108869
    // gives to16["67108869"] = "5".
    to16[DecimalText(pdu.Value)] = parts[1].substr(1);
  }
  if (dd.InterfaceData) {
    // Two maps, so that re-keyed interfaces go in first. The later emplace of `rest` does not
    // overwrite: if 67108869 becomes "5" and another interface was already keyed "5", the re-keyed
    // one stays.
    api::InterfaceMap rekeyed, rest;
    for (auto& [key, i] : *dd.InterfaceData) {
      if (auto it = to16.find(key); it != to16.end()) {
        // Key and Index change together, because the interface comparison includes Index and would
        // otherwise report a difference.
        i.Index = it->second;
        rekeyed[it->second] = std::move(i);
      } else {
        rest.emplace(key, std::move(i));
      }
    }
    // An interface whose old key is now a re-keyed one's is dropped.
    for (auto& [key, i] : rest) rekeyed.emplace(key, std::move(i));
    *dd.InterfaceData = std::move(rekeyed);
  }
  if (dd.InterfaceDataDeleted) {
    api::InterfaceMap rekeyed;
    for (auto& [key, i] : *dd.InterfaceDataDeleted) {
      if (auto it = to16.find(key); it != to16.end()) i.Index = it->second;
      // Keyed by the record's Index and not by its old key. Of two records with the same Index,
      // the later one in the loop stays.
      rekeyed[i.Index] = std::move(i);
    }
    *dd.InterfaceDataDeleted = std::move(rekeyed);
  }
}

}  // namespace client::snmp::metadata
