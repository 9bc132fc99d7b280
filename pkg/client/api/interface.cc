/*
 * Turns a device's interfaces into the web API's upload JSON and reads the API's download and
 * upload answers back into structs. Writing goes straight into one string: MarshalDeviceData walks
 * the maps and AppendInterfaceJSON lays out each interface, with the helpers adding keys, numbers
 * and lists in a fixed order. Reading goes through a parsed nlohmann document, whose members are
 * looked up by name and checked for type before use. Both directions report trouble as a Result or
 * Status, so a parser exception does not leave Parse. The CIDR parser and the upper-cased name
 * index of DeviceData also live here.
 */
#include "pkg/client/api/interface.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "kit/v1/encoding/json/codec.h"
#include "pkg/common/tx/http/http.h"
#include "platform/gotext/quote.h"
#include "platform/gotext/strconv.h"

namespace client::api {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
namespace tx = common::tx::http;

namespace {

// SetInterfaceName and GetInterfaceByName both pass names through this, which is what makes the
// index ignore case. The cast to unsigned char is required because toupper is undefined for
// negative char values.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void Str(std::string& out, std::string_view s) { kit::v1::encoding::json::AppendString(out, s); }

// The key is copied without escaping, so pass only literals that need none. Text that comes from
// data, such as map keys, goes through Str instead. The comma is written before the key, so the
// first member of an object has to say so.
void Key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

template <typename N>
void Num(std::string& out, N n) {
  // The longest 64-bit values, the largest uint64_t and the smallest int64_t, take 20 characters,
  // so to_chars cannot run out of room. It writes no terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Writes the two members without braces, so AppendInterfaceJSON can go on with its own keys in the
// same object while the alias list wraps each address in braces of its own.
void AppendIPAddr(std::string& out, const IPAddr& a) {
  Key(out, "address", true);
  Str(out, a.Address);
  Key(out, "netmask");
  Str(out, a.Netmask);
}

// A list written as null when it was never made.
template <typename T, typename AppendElement>
void AppendList(std::string& out, const std::optional<std::vector<T>>& list,
                AppendElement append) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t k = 0; k < list->size(); ++k) {
    if (k) out += ',';
    append((*list)[k]);
  }
  out += ']';
}

void AppendInterfaceMap(std::string& out, const std::optional<InterfaceMap>& m) {
  if (!m) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  // std::map yields its keys in byte order, not numeric order, so interface "10" is written before
  // "5".
  for (const auto& [key, value] : *m) {
    if (!first) out += ',';
    first = false;
    Str(out, key);
    out += ':';
    AppendInterfaceJSON(out, value);
  }
  out += '}';
}

void AppendMetadata(std::string& out, const DeviceMetricsMetadata& m) {
  out += '{';
  bool first = true;
  // Shares `first` with the code below by reference: whichever member is written first goes
  // without a comma, however many empty ones were skipped before it.
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    Key(out, key, first);
    first = false;
    Str(out, v);
  };
  text("sys_name", m.SysName);
  text("sys_object_id", m.SysObjectID);
  text("sys_descr", m.SysDescr);
  text("sys_location", m.SysLocation);
  text("sys_contact", m.SysContact);
  if (m.SysServices != 0) {
    Key(out, "sys_services", first);
    Num(out, m.SysServices);
  }
  out += '}';
}

// The member of `obj` named `key`: the exact name first, else one that differs only in the case
// of ASCII letters (the JSON reader's rule for record fields).
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // An exact match wins even when its value is null; the loop below is not tried then. The pointer
  // returned points into `obj` and is good only while that document lives.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    const std::string& k = m.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*m;
    }
  }
  return nullptr;
}

// Reads a text member; null and absent leave `out` alone.
Status ReadText(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                std::string(key) + " of type string");
  }
  out = v->get<std::string>();
  return Ok();
}

// Speeds and indexes arrive as text, and one that is not a number must not fail the whole
// download: "10000" gives 10000, "fast" gives 0.
uint64_t DecimalOrZero(const std::string& text) {
  auto n = platform::gotext::ParseInt(text, 64);
  return n ? static_cast<uint64_t>(*n) : 0;
}

// Bytes of the parser's error text shown: its position and reason, and the start of the token.
constexpr size_t kParseErrorBytes = 192;

Result<nlohmann::json> Parse(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    // The parser's text ends with the token it stopped at, which may be most of the body.
    return Fail("json: " + tx::BodyExcerpt(e.what(), kParseErrorBytes));
  }
}

// One element of the download.
Status ReadInterfaceDown(const nlohmann::json& e, InterfaceData& i, std::string& speed,
                         std::string& initialSpeed) {
  // A null element is accepted and leaves the record at its defaults. The two speeds are handed
  // back as text because the caller converts them with DecimalOrZero.
  if (e.is_null()) return Ok();
  if (!e.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(e.type_name()) +
                " into an interface record");
  }
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"interface_ip", &i.Address},
           {"interface_ip_netmask", &i.Netmask},
           {"snmp_id", &i.Index},
           {"snmp_speed", &speed},
           {"interface_description", &i.Description},
           {"snmp_alias", &i.Alias},
           {"network_boundary", &i.Network},
           {"initial_snmp_alias", &i.InitialAlias},
           {"initial_interface_description", &i.InitialDesc},
           {"initial_snmp_speed", &initialSpeed}}) {
    if (auto s = ReadText(e, key, *field); !s) return s;
  }
  if (const nlohmann::json* t = Member(e, "snmp_type"); t != nullptr && !t->is_null()) {
    // The parser stores a non-negative integer as unsigned, so 6 passes while -1, 1.5 and the text
    // "6" are refused.
    if (!t->is_number_unsigned()) {
      return Fail("json: cannot unmarshal " + std::string(t->type_name()) +
                  " into field snmp_type of type uint64");
    }
    i.Type = t->get<uint64_t>();
  }
  if (const nlohmann::json* x = Member(e, "extra_info"); x != nullptr && !x->is_null()) {
    if (!x->is_object()) {
      return Fail("json: cannot unmarshal " + std::string(x->type_name()) +
                  " into field extra_info of type map[string]string");
    }
    // The map is made as soon as the member is an object, so an empty object gives an empty map
    // while an absent or null one leaves ExtraInfo unset. A null value inside it becomes an empty
    // text.
    auto& m = i.ExtraInfo.emplace();
    for (auto it = x->begin(); it != x->end(); ++it) {
      if (it->is_null()) {
        m[it.key()] = "";
      } else if (it->is_string()) {
        m[it.key()] = it->get<std::string>();
      } else {
        return Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                    " into a value of extra_info");
      }
    }
  }
  return Ok();
}

Result<DeviceData> ReadInterfaceList(const nlohmann::json& doc) {
  DeviceData d = NewDeviceData();
  if (doc.is_null()) return d;
  if (!doc.is_array()) {
    return Fail("json: cannot unmarshal " + std::string(doc.type_name()) +
                " into a list of interfaces");
  }
  // One bad element fails the whole list; no partial result is returned.
  for (const auto& e : doc) {
    InterfaceData i;
    std::string speed, initialSpeed;
    if (auto s = ReadInterfaceDown(e, i, speed, initialSpeed); !s) return Fail(s.error());
    i.Speed = DecimalOrZero(speed);
    i.InitialSpeed = DecimalOrZero(initialSpeed);
    const auto ifIndex = static_cast<uint32_t>(DecimalOrZero(i.Index));
    // Has to come before the record is moved into the map below, since it reads Description. When
    // a later element repeats an index it replaces the record, but the earlier element's name
    // stays in the name index, so both names lead to that ifIndex.
    d.SetInterfaceName(i.Description, ifIndex);
    std::string key = i.Index;
    (*d.InterfaceData)[key] = std::move(i);
  }
  return d;
}

}  // namespace

Status IPAddr::SetFromCidr(std::string_view cidr) {
  // Built up front because each failing check below returns this same text. The input is cut to an
  // excerpt so a long one does not fill the message.
  const Error bad("invalid CIDR address: " +
                  tx::BodyExcerpt(cidr, platform::gotext::kExcerptBytes));
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return Fail(bad);
  const std::string addr(cidr.substr(0, slash));
  const std::string_view len_text = cidr.substr(slash + 1);
  // A colon occurs in IPv6 addresses only, so it picks the family. inet_pton then does the strict
  // check and refuses "10.0.0", host names and zone suffixes such as %eth0.
  const bool v6 = addr.find(':') != std::string::npos;
  unsigned char bytes[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), bytes) != 1) return Fail(bad);
  const int bits = v6 ? 128 : 32;
  int len = 0;
  // At most three digits means the number stays at or below 999, so the sum in the loop cannot
  // overflow before it is compared with `bits`.
  if (len_text.empty() || len_text.size() > 3) return Fail(bad);
  for (char c : len_text) {
    if (c < '0' || c > '9') return Fail(bad);
    len = len * 10 + (c - '0');
  }
  if (len > bits) return Fail(bad);
  unsigned char mask[16] = {};
  // Sets the leading `len` bits, highest bit of each byte first. For /13, bits 0 to 7 fill byte 0
  // with 255 and bits 8 to 12 give byte 1 the value 0xF8, so the mask reads 255.248.0.0.
  for (int b = 0; b < len; ++b) mask[b / 8] |= static_cast<unsigned char>(0x80u >> (b % 8));
  std::string netmask;
  if (v6) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 16; ++k) {
      netmask += kHex[mask[k] >> 4];
      netmask += kHex[mask[k] & 0xF];
    }
  } else {
    netmask = std::to_string(mask[0]) + "." + std::to_string(mask[1]) + "." +
              std::to_string(mask[2]) + "." + std::to_string(mask[3]);
  }
  Address = addr;
  Netmask = std::move(netmask);
  return Ok();
}

std::string InterfaceData::LogId() const { return Description + "(" + Index + ")"; }

// An estimate built from text and list sizes, not from capacities. With a 32-byte std::string, an
// ExtraInfo entry "k" to "v" counts 32 + 64 + 2 = 98 bytes. A new member that holds text or a list
// has to be added here or it goes uncounted.
size_t InterfaceData::HeapBytes() const {
  // Each list or map element also costs its node or slot; 32 bytes stand for that.
  constexpr size_t kNode = 32;
  auto ip = [](const IPAddr& a) { return a.Address.size() + a.Netmask.size(); };
  size_t n = ip(*this) + Index.size() + Description.size() + Alias.size() + Network.size() +
             InitialAlias.size() + InitialDesc.size() + VrfName.size() + VrfDescr.size() +
             VrfRD.size() + VrfRT.size();
  if (AliasAddr) {
    for (const IPAddr& a : *AliasAddr) n += sizeof(IPAddr) + ip(a);
  }
  if (TopNexthopASNs) n += TopNexthopASNs->size() * sizeof(TopValue);
  if (VrfRTs) {
    for (const VrfRouteTarget& t : *VrfRTs) {
      n += sizeof(VrfRouteTarget) + t.Type.size() + t.RouteTarget.size();
    }
  }
  if (ExtraInfo) {
    for (const auto& [k, v] : *ExtraInfo)
      n += kNode + 2 * sizeof(std::string) + k.size() + v.size();
  }
  for (const auto* names : {&AboveIfs, &BelowIfs}) {
    if (!*names) continue;
    for (const std::string& s : **names) n += sizeof(std::string) + s.size();
  }
  return n;
}

// Makes the index on first use, so it also works on a DeviceData that did not come from
// NewDeviceData. A name that is already there, in whatever case, takes the new id.
void DeviceData::SetInterfaceName(std::string_view name, uint32_t id) {
  if (!interfaceNames_) interfaceNames_.emplace();
  (*interfaceNames_)[Upper(name)] = id;
}

uint32_t DeviceData::GetInterfaceByName(std::string_view name) const {
  if (!interfaceNames_) return 0;
  auto it = interfaceNames_->find(Upper(name));
  return it == interfaceNames_->end() ? 0 : it->second;
}

// Counts distinct upper-cased names, which need not equal the number of entries in InterfaceData.
size_t DeviceData::GetInterfaceCount() const {
  return interfaceNames_ ? interfaceNames_->size() : 0;
}

// Emplacing matters for the output: an empty map is written as {}, one never made as null. It is a
// friend of the class because interfaceNames_ is private.
DeviceData NewDeviceData() {
  DeviceData d;
  d.InterfaceData.emplace();
  d.InterfaceDataDeleted.emplace();
  d.interfaceNames_.emplace();
  return d;
}

// Appends to what `out` already holds. The order of the calls is the order of the keys in the
// upload, and each key is written even when its value is empty, zero or null.
void AppendInterfaceJSON(std::string& out, const InterfaceData& i) {
  out += '{';
  AppendIPAddr(out, i);
  Key(out, "alias_address");
  AppendList(out, i.AliasAddr, [&out](const IPAddr& a) {
    out += '{';
    AppendIPAddr(out, a);
    out += '}';
  });
  Key(out, "index");
  Str(out, i.Index);
  Key(out, "speed");
  Num(out, i.Speed);
  Key(out, "desc");
  Str(out, i.Description);
  Key(out, "alias");
  Str(out, i.Alias);
  Key(out, "type");
  Num(out, i.Type);
  Key(out, "top_nexthop_asns");
  AppendList(out, i.TopNexthopASNs, [&out](const TopValue& t) {
    out += "{\"Asn\":";
    Num(out, t.Asn);
    out += ",\"Packets\":";
    Num(out, t.Packets);
    out += ",\"EditDateUnixNano\":";
    Num(out, t.EditDateUnixNano);
    out += '}';
  });
  Key(out, "vrf_name");
  Str(out, i.VrfName);
  Key(out, "vrf_desc");
  Str(out, i.VrfDescr);
  Key(out, "vrf_rd");
  Str(out, i.VrfRD);
  Key(out, "vrf_ext_rd");
  Num(out, i.VrfExtRD);
  Key(out, "vrf_rt");
  Str(out, i.VrfRT);
  Key(out, "vrf_rts");
  AppendList(out, i.VrfRTs, [&out](const VrfRouteTarget& r) {
    out += "{\"index\":";
    Num(out, r.Index);
    out += ",\"type\":";
    Str(out, r.Type);
    out += ",\"route_target\":";
    Str(out, r.RouteTarget);
    out += '}';
  });
  Key(out, "extra_info");
  if (!i.ExtraInfo) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : *i.ExtraInfo) {
      if (!first) out += ',';
      first = false;
      Str(out, k);
      out += ':';
      Str(out, v);
    }
    out += '}';
  }
  out += '}';
}

Result<std::string> MarshalDeviceData(const DeviceData& d) {
  std::string out;
  // Only a size guess to save reallocations, 256 + 2 * 400 = 1056 bytes for two interfaces; longer
  // output still grows as needed.
  out.reserve(256 + (d.InterfaceData ? d.InterfaceData->size() * 400 : 0));
  out += '{';
  Key(out, "manufacturer", true);
  Str(out, d.Manufacturer);
  Key(out, "interface_data");
  AppendInterfaceMap(out, d.InterfaceData);
  Key(out, "interface_data_delete");
  AppendInterfaceMap(out, d.InterfaceDataDeleted);
  if (d.DeviceMetricsMetadata) {
    Key(out, "device_metrics_metadata");
    AppendMetadata(out, *d.DeviceMetricsMetadata);
  }
  out += '}';
  return out;
}

Result<DeviceData> UnmarshalInterfaces(std::string_view body) {
  auto doc = Parse(body);
  if (!doc) return Fail(doc.error());
  // The list form is tried first, and its error is dropped when it fails. An array with a bad
  // element such as [1] therefore ends at the object check below, with an error that names the
  // type array.
  auto list = ReadInterfaceList(*doc);
  if (list) return list;
  // Not a list: the web API's error object, or an answer that is neither.
  if (!doc->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(doc->type_name()) +
                " into an interface-data error object");
  }
  // An object is an error answer in each case, so this path has no success. Without an "error"
  // member the text stays empty and the message ends after its colon.
  std::string text;
  if (auto s = ReadText(*doc, "error", text); !s) return Fail(s.error());
  return Fail("Cannot get API data for interfaces: " +
              tx::BodyExcerpt(text, platform::gotext::kExcerptBytes));
}

Result<UploadIntRep> UnmarshalUploadIntRep(std::string_view body) {
  auto doc = Parse(body);
  if (!doc) return Fail(doc.error());
  UploadIntRep rep;
  // A null answer counts as zero added and zero removed, as do absent or null members below;
  // members with other names are ignored.
  if (doc->is_null()) return rep;
  if (!doc->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(doc->type_name()) +
                " into an upload answer");
  }
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, int64_t*>>{
           {"added", &rep.Added}, {"removed", &rep.Removed}}) {
    const nlohmann::json* v = Member(*doc, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_number_integer()) {
      return Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                  std::string(key) + " of type int");
    }
    *field = v->get<int64_t>();
  }
  return rep;
}

}  // namespace client::api
