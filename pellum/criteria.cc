/*
 * Checks, normalizes, hashes and updates the criteria of a tag. User JSON goes through
 * UpdateFromUserJSON, which replaces the fields it finds. Validate then reads the criteria without
 * changing them and gathers messages by field key, while Normalize rewrites them into lower or
 * upper case, sorted and with prefixes added. GenerateHash normalizes first and digests the
 * resulting text. Normalize discards some invalid entries without a message, so Validate has to
 * run before it if the user is to hear of them. The key tables let these functions loop over
 * fields by pointer to member, and the compiled patterns are state shared by the whole process.
 */
#include "pellum/criteria.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "patricia/address.h"
#include "pellum/ranges.h"
#include "platform/gotext/format_float.h"
#include "platform/gotext/strconv.h"
#include "platform/gotext/strings.h"

namespace pellum {

namespace {

// Written once at start, only read afterwards.
const RE2* _bgpStringRegex = nullptr;
// Set by initTagBatch and null until that has succeeded.
const RE2* _validTagValueRegexp = nullptr;

// The pattern, compiled on first use when the start-up did not run (tests, tools).
const RE2& BgpStringRegex() {
  (void)initValidationRegexes();
  return *_bgpStringRegex;
}

void SortStrings(std::vector<std::string>& v) { std::sort(v.begin(), v.end()); }

// Gives a copy in which an absent list and an empty one look the same, so callers can loop without
// testing for presence.
std::vector<std::string> Entries(const List<std::string>& l) {
  return l ? *l : std::vector<std::string>{};
}

// Parses the texts into ranges and writes them back from the parsed form, so the field ends up in
// the parser's own spelling and order. No message string is passed, so the caller learns nothing
// about bad entries.
template <typename Slice>
void NormalizeRanges(List<std::string>& field,
                     Slice (*parse)(const std::vector<std::string>&, std::string*)) {
  Slice ranges = parse(Entries(field), nullptr);
  field = ranges.ToStringArray();
}

void NormalizeSorted(List<std::string>& field) { ensureAndSortStringArray(field); }

void NormalizeAddresses(List<std::string>& field) {
  field = ensureCIDRs(Entries(field));
  SortStrings(*field);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for an empty text as well; IsMAC checks the total length first, so the pieces it passes
// have their full two or four characters.
bool HexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return HexValue(c) >= 0; });
}

bool ValidOctetCount(size_t n) { return n == 6 || n == 8 || n == 20; }

// A hardware address in one of the three forms, all separators alike.
bool IsMAC(std::string_view s) {
  // The shortest accepted form is six octets in dotted groups, such as "0011.2233.4455" with 14
  // characters. The test also makes the reads of s[2] and s[4] below valid.
  if (s.size() < 14) return false;
  if (s[2] == ':' || s[2] == '-') {
    // n octets with separators between them take 3n - 1 characters: 17 characters give (17 + 1) /
    // 3 = 6 octets. A length that leaves a remainder has a missing or extra character.
    if ((s.size() + 1) % 3 != 0) return false;
    const size_t n = (s.size() + 1) / 3;
    if (!ValidOctetCount(n)) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!HexDigits(s.substr(3 * i, 2))) return false;
      // Each separator must equal the first one, so a mix of ':' and '-' is refused. The last
      // octet has none after it, hence the bound.
      if (i + 1 < n && s[3 * i + 2] != s[2]) return false;
    }
    return true;
  }
  if (s[4] == '.') {
    // g groups of four digits take 5g - 1 characters: 14 characters give 15 / 5 = 3 groups, which
    // are 6 octets.
    if ((s.size() + 1) % 5 != 0) return false;
    const size_t groups = (s.size() + 1) / 5;
    if (!ValidOctetCount(groups * 2)) return false;
    for (size_t i = 0; i < groups; ++i) {
      if (!HexDigits(s.substr(5 * i, 4))) return false;
      if (i + 1 < groups && s[5 * i + 4] != '.') return false;
    }
    return true;
  }
  return false;
}

// Keeps the matching entries in their input order and reports each of the others by its text. Both
// kinds are tested against the same pattern; `community` only selects the wording of the message.
std::vector<std::string> SanitizeBGP(const std::vector<std::string>& in, std::string* errMsg,
                                     bool community) {
  std::vector<std::string> out;
  for (const std::string& e : in) {
    if (RE2::FullMatch(e, BgpStringRegex())) {
      out.push_back(e);
    } else if (community) {
      appendErrorMessage(errMsg, "invalid BGP community: '{}'", e);
    } else {
      appendErrorMessage(errMsg, "invalid BGP AS Path: '{}'", e);
    }
  }
  return out;
}

// Stops at the first address that does not parse, so the caller knows only that some entry is bad,
// not which. An empty list passes.
bool AllAddressesParse(const List<std::string>& l) {
  for (const std::string& a : Entries(l)) {
    if (!patricia::ParseIPFromString(a)) return false;
  }
  return true;
}

// The value's text as Go's %v prints a decoded JSON value (numbers are float64).
std::optional<std::string> DefaultText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return platform::gotext::FormatFloatV(v.get<double>());
  return std::nullopt;  // booleans, null, arrays and objects never render as digits
}

// Goes through text so that the number 80 and the string "80" are both accepted, while -1, 1.5 and
// values above 32 bits fail in the unsigned parse.
std::optional<uint32_t> RenderedUint32(const nlohmann::json& v) {
  std::optional<std::string> text = DefaultText(v);
  if (!text) return std::nullopt;
  auto n = platform::gotext::ParseUint(*text, 32);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// Ties the key used in the error map to the field it describes, so that validation and
// normalization can walk the fields in a loop.
struct StrSlot {
  const char* key;
  List<FlexStringCriteria> TagCriteria::*member;
};

// Str00 to Str16, then Str17 to Str32: the order in which they are validated.
const std::array<StrSlot, 33> kStrSlots = {{
    {"str00", &TagCriteria::Str00}, {"str01", &TagCriteria::Str01}, {"str02", &TagCriteria::Str02},
    {"str03", &TagCriteria::Str03}, {"str04", &TagCriteria::Str04}, {"str05", &TagCriteria::Str05},
    {"str06", &TagCriteria::Str06}, {"str07", &TagCriteria::Str07}, {"str08", &TagCriteria::Str08},
    {"str09", &TagCriteria::Str09}, {"str10", &TagCriteria::Str10}, {"str11", &TagCriteria::Str11},
    {"str12", &TagCriteria::Str12}, {"str13", &TagCriteria::Str13}, {"str14", &TagCriteria::Str14},
    {"str15", &TagCriteria::Str15}, {"str16", &TagCriteria::Str16}, {"str17", &TagCriteria::Str17},
    {"str18", &TagCriteria::Str18}, {"str19", &TagCriteria::Str19}, {"str20", &TagCriteria::Str20},
    {"str21", &TagCriteria::Str21}, {"str22", &TagCriteria::Str22}, {"str23", &TagCriteria::Str23},
    {"str24", &TagCriteria::Str24}, {"str25", &TagCriteria::Str25}, {"str26", &TagCriteria::Str26},
    {"str27", &TagCriteria::Str27}, {"str28", &TagCriteria::Str28}, {"str29", &TagCriteria::Str29},
    {"str30", &TagCriteria::Str30}, {"str31", &TagCriteria::Str31}, {"str32", &TagCriteria::Str32},
}};

// The same pairing for lists of plain text. In kUserTextLists the key is also the name looked up
// in the user's JSON.
struct TextSlot {
  const char* key;
  List<std::string> TagCriteria::*member;
};

const std::array<TextSlot, 6> kInt32Slots = {{
    {"int00", &TagCriteria::Int00},
    {"int01", &TagCriteria::Int01},
    {"int02", &TagCriteria::Int02},
    {"int03", &TagCriteria::Int03},
    {"int04", &TagCriteria::Int04},
    {"int05", &TagCriteria::Int05},
}};

// AppProtocol first, then Int6400 to Int6404: the order in which they are validated.
const std::array<TextSlot, 6> kInt64Slots = {{
    {"app_protocol", &TagCriteria::AppProtocol},
    {"int64_00", &TagCriteria::Int6400},
    {"int64_01", &TagCriteria::Int6401},
    {"int64_02", &TagCriteria::Int6402},
    {"int64_03", &TagCriteria::Int6403},
    {"int64_04", &TagCriteria::Int6404},
}};

const std::array<TextSlot, 5> kInetSlots = {{
    {"inet_00", &TagCriteria::Inet00},
    {"inet_01", &TagCriteria::Inet01},
    {"inet_02", &TagCriteria::Inet02},
    {"inet_03", &TagCriteria::Inet03},
    {"inet_04", &TagCriteria::Inet04},
}};

// The text lists that UpdateFromUserJSON replaces, in its order, after "direction", "port" and
// "protocol" (handled apart) and with "tcp_flags" between "bgp_community" and "addr".
const std::array<TextSlot, 15> kUserTextLists = {{
    {"asn", &TagCriteria::ASNRanges},
    {"vlans", &TagCriteria::VLanRanges},
    {"lasthop_as_name", &TagCriteria::LastHopASNNames},
    {"nexthop_asn", &TagCriteria::NextHopASNRanges},
    {"nexthop_as_name", &TagCriteria::NextHopASNNames},
    {"bgp_aspath", &TagCriteria::BGPASPaths},
    {"bgp_community", &TagCriteria::BGPCommunities},
    {"addr", &TagCriteria::IPAddresses},
    {"mac", &TagCriteria::MACAddresses},
    {"country", &TagCriteria::CountryCodes},
    {"site", &TagCriteria::SiteNameRegexes},
    {"device_type", &TagCriteria::DeviceTypeRegexes},
    {"interface_name", &TagCriteria::InterfaceNameRegexes},
    {"device_name", &TagCriteria::DeviceNameRegexes},
    {"nexthop", &TagCriteria::NextHopIPAddresses},
}};

bool Empty(const List<std::string>& l) { return !l || l->empty(); }

// A list above `limit` gets the limit message and is not examined further; true when it did.
bool OverLimit(ErrorMap& errors, const char* key, const List<std::string>& l, size_t limit,
               const char* what) {
  // The limit itself is allowed: with a limit of 100, a list of 100 passes and one of 101 gives
  // "found 101, allowed: 100".
  if (!l || l->size() <= limit) return false;
  errors[key] = fmt::format("Too many {}: found {}, allowed: {}", what, l->size(), limit);
  return true;
}

// An empty message must not create an entry, because Validate takes any entry in the map as a
// failure.
void Put(ErrorMap& errors, const std::string& key, const std::string& message) {
  if (!message.empty()) errors[key] = message;
}

}  // namespace

// A failed compilation is remembered too, so calling again does not retry it.
platform::Status initValidationRegexes() {
  // Compiled once, whichever thread asks first; later calls return the first result.
  static const platform::Status result = []() -> platform::Status {
    // Brackets, star, colon, underscore, caret, dollar, bar, dot, digits, parentheses, plus,
    // question mark, comma, blank and minus; the pattern-special ones escaped.
    const std::string set = "[]*:_^$|.0123456789()+?, -";
    // Builds one character class, anchored at both ends and repeated with '+', so an empty text
    // does not match. Without the backslashes ']' would close the class early and '-' could be
    // read as a range.
    std::string pattern = "^[";
    for (char c : set) {
      if (std::string_view("[]*^$|.()+?-").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    pattern += "]+$";
    auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
    if (!re->ok()) return platform::Fail("Error compiling BGP validation regexp");
    // Ownership is given up on purpose: the pattern lives until the process ends, so references
    // from BgpStringRegex stay valid.
    _bgpStringRegex = re.release();
    return platform::Ok();
  }();
  return result;
}

// Follows the same compile-once scheme as initValidationRegexes. The pattern takes one or more
// ASCII letters, digits, underscores or minus signs, and nothing else.
platform::Status initTagBatch() {
  static const platform::Status result = []() -> platform::Status {
    auto re = std::make_unique<RE2>("^[a-zA-Z0-9_-]+$", RE2::Quiet);
    if (!re->ok()) return platform::Fail("Cannot compile validTagValueRegexp: " + re->error());
    _validTagValueRegexp = re.release();
    return platform::Ok();
  }();
  return result;
}

std::vector<std::string> SanitizeBGPASPaths(const std::vector<std::string>& bgpASPaths,
                                            std::string* errMsg) {
  return SanitizeBGP(bgpASPaths, errMsg, false);
}

std::vector<std::string> SanitizeBGPCommunities(const std::vector<std::string>& bgpCommunities,
                                                std::string* errMsg) {
  return SanitizeBGP(bgpCommunities, errMsg, true);
}

// Accepted addresses keep their spelling; neither letter case nor separators are unified, so two
// spellings of one address remain two entries.
std::vector<std::string> SanitizeMACAddresses(const std::vector<std::string>& macAddresses,
                                              std::string* errMsg) {
  std::vector<std::string> out;
  for (const std::string& m : macAddresses) {
    if (IsMAC(m)) {
      out.push_back(m);
    } else {
      appendErrorMessage(errMsg, "invalid MAC: {}", m);
    }
  }
  return out;
}

// Writes only on failure, and then replaces the earlier text instead of appending to it. 255
// passes, 256 does not.
void SanitizeTCPFlags(uint32_t tcpFlags, std::string* errMsg) {
  if (tcpFlags > 255 && errMsg != nullptr) *errMsg = "invalid tcp flags: must be 0-255";
}

// Goes through every entry without stopping at the first problem, so one entry can add two
// messages, one for its action and one for its value. Letter case of the action is ignored, as
// Normalize lowers it later. An empty list is valid.
std::pair<bool, std::string> validateFlexStringCriteria(
    const std::vector<FlexStringCriteria>& flexCriteria) {
  std::string msg;
  for (const FlexStringCriteria& c : flexCriteria) {
    if (!platform::gotext::EqualFold(c.Action, "exact") &&
        !platform::gotext::EqualFold(c.Action, "prefix")) {
      appendErrorMessage(&msg, "Invalid 'action'");
    }
    if (c.Value.empty()) {
      appendErrorMessage(&msg, "missing 'value'");
    } else if (c.Value.size() > 200) {
      // The length is counted in bytes: 101 characters of two bytes each make 202 and are too
      // long.
      appendErrorMessage(&msg, "'value' too long");
    }
  }
  return {msg.empty(), msg};
}

platform::Result<std::string> ensureCIDR(const std::string& address) {
  const bool has_prefix = platform::gotext::Split(address, '/').size() == 2;
  auto parsed = patricia::ParseIPFromString(address);
  if (!parsed) return tl::unexpected(parsed.error());
  if (has_prefix) return address;
  return address + (parsed->v4 ? "/32" : "/128");
}

// An address that does not parse is kept as it was, unlike the MAC and BGP sanitizers, which drop
// bad entries. The result therefore has the same length and order as the input.
std::vector<std::string> ensureCIDRs(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const std::string& a : addresses) {
    auto r = ensureCIDR(a);
    out.push_back(r ? *r : a);
  }
  return out;
}

void Normalize(FlexStringCriteria& c) {
  c.Action = platform::gotext::ToLower(c.Action);
  c.Value = platform::gotext::ToLower(c.Value);
}

// Lowers the case before sorting because capitals sort ahead of small letters: "Beta" would come
// before "alpha", but "beta" comes after it. An absent list becomes an empty one.
void ensureAndSortFlexStringMatchArray(List<FlexStringCriteria>& flexCritArray) {
  if (!flexCritArray) {
    flexCritArray.emplace();
    return;
  }
  for (FlexStringCriteria& c : *flexCritArray) Normalize(c);
  std::stable_sort(flexCritArray->begin(), flexCritArray->end(),
                   [](const FlexStringCriteria& a, const FlexStringCriteria& b) {
                     // Orders by action first, so the "exact" entries precede the "prefix" ones,
                     // and by value within the same action.
                     return a.Action != b.Action ? a.Action < b.Action : a.Value < b.Value;
                   });
}

// Afterwards the list is present, which callers rely on when they dereference it.
void ensureStringArray(List<std::string>& list) {
  if (!list) list.emplace();
}

void ensureAndSortStringArray(List<std::string>& list) {
  ensureStringArray(list);
  SortStrings(*list);
}

// Sorts the range texts as strings without parsing them, so "10" comes before "9"; duplicates
// stay.
void ensureAndSortFlex32RangeArray(List<std::string>& list) { ensureAndSortStringArray(list); }

void ensureAndSortFlex64RangeArray(List<std::string>& list) { ensureAndSortStringArray(list); }

// All or nothing: a single element that is not a string rejects the whole array. An empty array
// gives an empty vector, which is a valid result and distinct from nullopt.
std::optional<std::vector<std::string>> toStringArray(const nlohmann::json& in) {
  if (!in.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const nlohmann::json& v : in) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Also all or nothing, but elements may be numbers or strings of digits: [6, "17"] gives 6 and 17,
// while [6, -1] is rejected.
std::optional<std::vector<uint32_t>> toUint32Array(const nlohmann::json& in) {
  if (!in.is_array()) return std::nullopt;
  std::vector<uint32_t> out;
  out.reserve(in.size());
  for (const nlohmann::json& v : in) {
    std::optional<uint32_t> n = RenderedUint32(v);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// Changes the criteria in place so that differences in entry order or letter case that it evens
// out no longer matter to GenerateHash. A change to these steps can change the hashes of existing
// criteria.
void Normalize(TagCriteria& c) {
  NormalizeRanges<ASNRangesSlice>(c.ASNRanges, &ParseASNs);
  // Entries that fail the pattern vanish here without a message. The same happens to malformed MAC
  // addresses further down.
  c.BGPASPaths = SanitizeBGPASPaths(Entries(c.BGPASPaths), nullptr);
  SortStrings(*c.BGPASPaths);
  c.BGPCommunities = SanitizeBGPCommunities(Entries(c.BGPCommunities), nullptr);
  SortStrings(*c.BGPCommunities);
  NormalizeSorted(c.CountryCodes);
  NormalizeSorted(c.DeviceNameRegexes);
  NormalizeSorted(c.DeviceTypeRegexes);
  c.Direction = platform::gotext::ToUpper(c.Direction);
  // Whatever is neither SRC nor DST becomes EITHER, including a misspelled direction, which
  // Validate can no longer report after this.
  if (c.Direction != "SRC" && c.Direction != "DST") c.Direction = "EITHER";
  NormalizeSorted(c.InterfaceNameRegexes);
  NormalizeAddresses(c.IPAddresses);
  NormalizeSorted(c.LastHopASNNames);
  c.MACAddresses = SanitizeMACAddresses(Entries(c.MACAddresses), nullptr);
  SortStrings(*c.MACAddresses);
  NormalizeSorted(c.NextHopASNNames);
  NormalizeRanges<ASNRangesSlice>(c.NextHopASNRanges, &ParseASNs);
  NormalizeAddresses(c.NextHopIPAddresses);
  NormalizeRanges<PortRangesSlice>(c.PortRanges, &ParsePorts);
  c.Protocols = ParseProtocols(c.Protocols ? *c.Protocols : std::vector<uint32_t>{}, nullptr);
  // Protocols are numbers, so this order is numeric: 6 comes before 17.
  std::sort(c.Protocols->begin(), c.Protocols->end());
  NormalizeSorted(c.SiteNameRegexes);
  NormalizeRanges<VLanRangesSlice>(c.VLanRanges, &ParseVLans);
  for (size_t i = 0; i <= 16; ++i) ensureAndSortFlexStringMatchArray(c.*kStrSlots[i].member);
  for (const TextSlot& s : kInt64Slots) ensureAndSortFlex64RangeArray(c.*s.member);
  for (const TextSlot& s : kInt32Slots) ensureAndSortFlex32RangeArray(c.*s.member);
  for (const TextSlot& s : kInetSlots) NormalizeAddresses(c.*s.member);
}

// Collects problems from all fields instead of stopping at the first. isPopulator affects the
// direction check alone: populators may choose SRC or DST, tags may not. Being const, it works on
// criteria that have not been normalized, which is why letter case is evened out locally.
std::pair<bool, ErrorMap> Validate(const TagCriteria& c, bool isPopulator) {
  ErrorMap errors;
  bool has_criteria = false;

  const std::string direction = platform::gotext::ToUpper(c.Direction);
  if (isPopulator) {
    if (direction != "" && direction != "SRC" && direction != "DST" && direction != "EITHER") {
      errors["direction"] = "Must be 'src', 'dst', or 'either'";
    }
  } else if (direction != "" && direction != "EITHER") {
    errors["direction"] = "Must be '' or 'either' for tags";
  }

  // Range texts with an optional limit.
  auto ranges = [&](const char* key, const List<std::string>& l, size_t limit, const char* what,
                    auto parse) {
    // An absent or empty list is no error, but it does not count as a criterion either.
    if (Empty(l)) return;
    has_criteria = true;
    // A limit of 0 means unlimited. A list that is too long is not parsed, so the limit message is
    // the only one for its key.
    if (limit != 0 && OverLimit(errors, key, l, limit, what)) return;
    std::string msg;
    // Only the message matters here; the parsed ranges or cleaned entries are discarded, and the
    // field keeps its text.
    parse(*l, &msg);
    Put(errors, key, msg);
  };
  auto names = [&](const char* key, const List<std::string>& l, size_t limit, const char* what) {
    if (Empty(l)) return;
    has_criteria = true;
    // The result can be ignored because names get no check beyond their count.
    OverLimit(errors, key, l, limit, what);
  };
  auto addresses = [&](const char* key, const List<std::string>& l, const char* message) {
    if (Empty(l)) return;
    has_criteria = true;
    if (!AllAddressesParse(l)) errors[key] = message;
  };

  ranges("port", c.PortRanges, 100, "port ranges", &ParsePorts);
  if (c.Protocols && !c.Protocols->empty()) {
    has_criteria = true;
    if (c.Protocols->size() > 100) {
      errors["protocol"] =
          fmt::format("Too many protocols: found {}, allowed: 100", c.Protocols->size());
    } else {
      std::string msg;
      ParseProtocols(*c.Protocols, &msg);
      Put(errors, "protocol", msg);
    }
  }
  ranges("asn", c.ASNRanges, 100, "ASN ranges", &ParseASNs);
  ranges("vlans", c.VLanRanges, 0, "", &ParseVLans);
  names("lasthop_as_name", c.LastHopASNNames, 500, "last-hop AS names");
  ranges("nexthop_asn", c.NextHopASNRanges, 100, "next-hop ASN ranges", &ParseASNs);
  names("nexthop_as_name", c.NextHopASNNames, 500, "next-hop AS names");
  ranges("bgp_aspath", c.BGPASPaths, 0, "", &SanitizeBGPASPaths);
  ranges("bgp_community", c.BGPCommunities, 0, "", &SanitizeBGPCommunities);
  // Zero stands for no flags set, so it is not a criterion.
  if (c.TCPFlags != 0) {
    has_criteria = true;
    std::string msg;
    SanitizeTCPFlags(c.TCPFlags, &msg);
    Put(errors, "tcp_flags", msg);
  }
  addresses("addr", c.IPAddresses, "Invalid IP address(es)");
  ranges("mac", c.MACAddresses, 0, "", &SanitizeMACAddresses);
  // Country codes count by their presence alone; their content is not checked. Interface and
  // device names are treated the same way below.
  if (!Empty(c.CountryCodes)) has_criteria = true;
  names("site", c.SiteNameRegexes, 500, "site names");
  names("device_type", c.DeviceTypeRegexes, 100, "device types");
  addresses("nexthop", c.NextHopIPAddresses, "Invalid next-hop IP address(es)");
  if (!Empty(c.InterfaceNameRegexes) || !Empty(c.DeviceNameRegexes)) has_criteria = true;

  for (const StrSlot& s : kStrSlots) {
    const List<FlexStringCriteria>& l = c.*s.member;
    if (!l || l->empty()) continue;
    auto [ok, msg] = validateFlexStringCriteria(*l);
    // Here a field counts as a criterion only when it is valid, unlike the port or ASN lists,
    // which count as soon as they have entries. If the only field given is a bad one of this kind,
    // the result holds both its own error and "Missing criteria". The integer loops below work
    // alike.
    if (ok) {
      has_criteria = true;
    } else {
      errors[s.key] = msg;
    }
  }
  for (const TextSlot& s : kInt32Slots) {
    const List<std::string>& l = c.*s.member;
    if (Empty(l)) continue;
    auto [list, msg] = NewFlexUint32RangesFromStrings(*l);
    if (msg.empty()) {
      has_criteria = true;
    } else {
      errors[s.key] = msg;
    }
  }
  for (const TextSlot& s : kInt64Slots) {
    const List<std::string>& l = c.*s.member;
    if (Empty(l)) continue;
    auto [list, msg] = NewFlexUint64RangesFromStrings(*l);
    if (msg.empty()) {
      has_criteria = true;
    } else {
      errors[s.key] = msg;
    }
  }
  for (const TextSlot& s : kInetSlots) addresses(s.key, c.*s.member, "Invalid IP address(es)");

  // A direction does not set has_criteria, so criteria with nothing but a direction are refused.
  if (!has_criteria) errors[""] = "Missing criteria";
  // A braced list is evaluated from left to right, so emptiness is read before the map is moved
  // out.
  return {errors.empty(), std::move(errors)};
}

// Modifies its argument: the caller's criteria are left normalized. Country lists {US, CA} and
// {CA, US} both sort to CA, US and so do not make the hashes differ. The result is the MD5 digest
// of the text, 16 bytes written as 32 lower-case hex digits.
std::string GenerateHash(TagCriteria& c) {
  Normalize(c);
  const std::string text = c.String();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // The high four bits come first, so the byte 0xA7 is written as "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// A key that is absent leaves its field alone, and a bad value leaves the old one in place and
// records an error. Valid fields are applied even when others fail, so a false result can come
// with partly updated criteria. Keys that are not looked up here are ignored without an error.
std::pair<bool, ErrorMap> UpdateFromUserJSON(TagCriteria& c,
                                             const nlohmann::json::object_t& fields) {
  ErrorMap errors;
  auto text_list = [&](const char* key, List<std::string>& field) {
    auto it = fields.find(key);
    if (it == fields.end()) return;
    std::optional<std::vector<std::string>> v = toStringArray(it->second);
    if (!v) {
      errors[key] = "Must be an array of strings";
      return;
    }
    // An empty array replaces the list too, which is how a user clears a field.
    field = std::move(*v);
  };

  if (auto it = fields.find("direction"); it != fields.end()) {
    if (!it->second.is_string()) {
      errors["direction"] = "Must be a string";
    } else {
      std::string d = platform::gotext::ToUpper(it->second.get<std::string>());
      if (d == "" || d == "SRC" || d == "DST" || d == "EITHER") {
        c.Direction = std::move(d);
      } else {
        errors["direction"] = "Must be 'src', 'dst', 'either'";
      }
    }
  }
  text_list("port", c.PortRanges);
  if (auto it = fields.find("protocol"); it != fields.end()) {
    std::optional<std::vector<uint32_t>> v = toUint32Array(it->second);
    if (v) {
      c.Protocols = std::move(*v);
    } else {
      errors["protocol"] = "Must be an array of non-negative integers";
    }
  }
  for (const TextSlot& s : kUserTextLists) {
    // The flags are read just before the "addr" row, so removing or renaming that row in
    // kUserTextLists would stop "tcp_flags" from being read. The string_view makes this a
    // comparison of characters, not of pointers.
    if (std::string_view(s.key) == "addr") {
      if (auto it = fields.find("tcp_flags"); it != fields.end()) {
        std::optional<uint32_t> v = RenderedUint32(it->second);
        // The number 16 and the string "16" are both taken; 256 parses but is out of range and
        // leaves the old flags in place.
        if (v && *v <= 255) {
          c.TCPFlags = *v;
        } else {
          errors["tcp_flags"] = "Must be an integer between 0-255";
        }
      }
    }
    text_list(s.key, c.*s.member);
  }
  return {errors.empty(), std::move(errors)};
}

// An empty direction counts as both ways, and letter case is evened out, so the answer is also
// right for criteria that Normalize has not seen. With EITHER or an empty direction, this and
// DirectionAppliesToDestination are both true.
bool DirectionAppliesToSource(const TagCriteria& c) {
  const std::string d = platform::gotext::ToUpper(c.Direction);
  return d.empty() || d == "SRC" || d == "EITHER";
}

bool DirectionAppliesToDestination(const TagCriteria& c) {
  const std::string d = platform::gotext::ToUpper(c.Direction);
  return d.empty() || d == "DST" || d == "EITHER";
}

// Only emptiness is checked; a value of blanks passes.
std::pair<bool, std::string> Validate(const TagDelete& d) {
  if (d.Value.empty()) return {false, "value cannot be empty"};
  return {true, ""};
}

}  // namespace pellum
