/*
 * Writes tag records as JSON by appending to one string, and reads the service's answers back into
 * records. The writers share small helpers for keys, numbers and lists, and the criteria writer
 * walks kTagCriteriaFields, so that table sets its key order. Reading has two stages: Parse turns
 * the text into a JSON tree, then ReadObject matches its keys against a table of members, each
 * with a setter that checks the type. The first failure travels up as a result and the half-filled
 * record is dropped.
 */
#include "pellum/tagging_json.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "kit/v1/encoding/json/codec.h"
#include "platform/gotext/strings.h"

namespace pellum {
namespace {

using kit::v1::encoding::json::AppendString;

// The caller keeps one `first` flag for the whole object. It changes only when a key is really
// written, so members left out cause no stray commas.
void AppendKey(std::string& out, bool& first, std::string_view key) {
  out += first ? "\"" : ",\"";
  first = false;
  out += key;  // keys are plain ASCII
  out += "\":";
}

// The largest 64-bit value has 20 digits, so the buffer is always big enough and ec needs no
// check. to_chars writes no terminator; `end` gives the length.
void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// These overloads give AppendList one name to call for each element type it is used with.
void AppendValue(std::string& out, const std::string& s) { AppendString(out, s); }
void AppendValue(std::string& out, uint32_t v) { AppendUint(out, v); }
void AppendValue(std::string& out, const FlexStringCriteria& c) { AppendJSON(out, c); }
void AppendValue(std::string& out, const TagCriteria& c) { AppendJSON(out, c); }

// Keeps absent and empty apart: an absent list becomes null, a present one without elements
// becomes []. A caller that wants neither must test the list first.
template <typename T>
void AppendList(std::string& out, const List<T>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    AppendValue(out, (*list)[i]);
  }
  out += ']';
}

}  // namespace

// Both keys are written even when empty, so a default record gives {"action":"","value":""}.
void AppendJSON(std::string& out, const FlexStringCriteria& c) {
  out += "{\"action\":";
  AppendString(out, c.Action);
  out += ",\"value\":";
  AppendString(out, c.Value);
  out += '}';
}

// The type of each table entry's member pointer picks the rule for leaving it out. With just
// TCPFlags set to 255 the result is {"direction":"","tcp_flags":255}. A criteria member without an
// entry in the table would be missing from the output with no error.
void AppendJSON(std::string& out, const TagCriteria& c) {
  out += '{';
  bool first = true;
  for (const CriteriaField& f : kTagCriteriaFields) {
    std::visit(
        [&](auto member) {
          // A const reference, which is why its type is decayed before being compared with the
          // plain types below.
          const auto& v = c.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            // Only Direction is text, and it is always written.
            AppendKey(out, first, f.key);
            AppendString(out, v);
          } else if constexpr (std::is_same_v<V, uint32_t>) {
            // Leaves the lambda, not the loop: the next field is still visited.
            if (v == 0) return;
            AppendKey(out, first, f.key);
            AppendUint(out, v);
          } else {
            // Absent and empty lists are both left out, so AppendList writes neither null nor []
            // from here.
            if (!v || v->empty()) return;
            AppendKey(out, first, f.key);
            AppendList(out, v);
          }
        },
        f.member);
  }
  out += '}';
}

// The criteria key is always present, so here the reader does see the difference between null and
// [].
void AppendJSON(std::string& out, const TagUpsert& u) {
  out += "{\"value\":";
  AppendString(out, u.Value);
  out += ",\"criteria\":";
  AppendList(out, u.Criteria);
  out += '}';
}

void AppendJSON(std::string& out, const TagBatchPartSender& s) {
  out += '{';
  bool first = true;
  // Pointers avoid copying the strings. The order of this list is the order of the keys, and a
  // skipped entry leaves `first` alone: with only HostName "h" the result is {"host_name":"h"}.
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string*>{"service_name", &s.ServiceName},
        {"service_instance", &s.ServiceInstance},
        {"host_name", &s.HostName}}) {
    if (value->empty()) continue;
    AppendKey(out, first, key);
    AppendString(out, *value);
  }
  out += '}';
}

// Nothing is left out: id 0, empty text and false are written too. The keys must stay in step with
// kDimensionMembers, which reads them back.
void AppendJSON(std::string& out, const CustomDimension& d) {
  out += "{\"id\":";
  out += std::to_string(d.ID);
  out += ",\"display_name\":";
  AppendString(out, d.DisplayName);
  out += ",\"name\":";
  AppendString(out, d.Name);
  out += ",\"type\":";
  AppendString(out, d.Type);
  out += ",\"is_bulk\":";
  out += d.IsBulk ? "true" : "false";
  out += ",\"internal\":";
  out += d.IsInternal ? "true" : "false";
  out += '}';
}

namespace {

using Json = nlohmann::ordered_json;

// The default covers the library's signed, unsigned and floating kinds, since JSON itself has one
// number type.
const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// `where` is "value" for the outermost value or "field Type.key" for a member, as in "json: cannot
// unmarshal number into field APIServerResponse.guid of type string".
platform::Error TypeError(const Json& v, std::string_view where, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += TypeName(v);
  text += " into ";
  text += where;
  text += " of type ";
  text += type;
  return platform::Error(std::move(text));
}

// The library reports bad input by throwing; catching its exceptions here lets callers deal with
// results alone. Text after the first value is an error as well.
platform::Result<Json> Parse(std::string_view text) {
  // Holds for empty text and for whitespace alone, which would otherwise get the parser's own
  // wording.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return platform::Fail("unexpected end of JSON input");
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    return platform::Fail("json: " + what);
  }
}

// One member of a record being read: its JSON key and how to set it from a non-null value.
template <typename R>
struct Member {
  std::string_view key;
  // A plain function pointer, so lambdas without captures fit and the tables can be constants.
  // ReadObject filters out nulls before calling it.
  platform::Status (*set)(R& record, const Json& value, std::string_view where);
};

// On a wrong type the field keeps its earlier value, as in the other setters.
platform::Status SetString(std::string& field, const Json& v, std::string_view where) {
  if (!v.is_string()) return tl::unexpected(TypeError(v, where, "string"));
  field = v.get<std::string>();
  return platform::Ok();
}

platform::Status SetBool(bool& field, const Json& v, std::string_view where) {
  if (!v.is_boolean()) return tl::unexpected(TypeError(v, where, "bool"));
  field = v.get<bool>();
  return platform::Ok();
}

platform::Status SetInt64(int64_t& field, const Json& v, std::string_view where) {
  // The library stores a non-negative integer as unsigned, and is_number_integer is true for both
  // kinds, so this branch takes the negative ones.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    field = v.get<int64_t>();
    return platform::Ok();
  }
  // The bound is checked while still unsigned. 9223372036854775807 passes; one more falls through
  // to the error below instead of turning negative.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    field = static_cast<int64_t>(v.get<uint64_t>());
    return platform::Ok();
  }
  // A number that does not fit is quoted in the message, such as "number 1.5"; other types get the
  // general text.
  if (v.is_number()) {
    return platform::Fail("json: cannot unmarshal number " + v.dump() + " into " +
                          std::string(where) + " of type int64");
  }
  return tl::unexpected(TypeError(v, where, "int64"));
}

// Reads the object `v` into `record`: exact key first, else the first key equal ignoring case;
// keys that select no member are skipped; null leaves a member as it is.
template <typename R, size_t N>
platform::Status ReadObject(R& record, const Json& v, std::string_view type,
                            const std::array<Member<R>, N>& members) {
  // A bare null is a success that leaves the record at its defaults.
  if (v.is_null()) return platform::Ok();
  if (!v.is_object()) return tl::unexpected(TypeError(v, "value", type));
  // Json keeps keys in the order of the text, so if two spellings select one member the later
  // wins: {"guid":"b","GUID":"a"} gives "a". A sorted map would visit GUID first and end with "b".
  for (const auto& [key, value] : v.items()) {
    const Member<R>* chosen = nullptr;
    for (const Member<R>& m : members) {
      if (m.key == key) {
        chosen = &m;
        break;
      }
    }
    // Runs after the whole table was searched for an exact match, so an exact key is never taken
    // by a similar one listed earlier.
    if (chosen == nullptr) {
      for (const Member<R>& m : members) {
        if (platform::gotext::EqualFold(m.key, key)) {
          chosen = &m;
          break;
        }
      }
    }
    if (chosen == nullptr || value.is_null()) continue;
    // Uses the table's spelling, so a wrong value under "GUID" is still reported as field
    // APIServerResponse.guid.
    const std::string where = "field " + std::string(type) + "." + std::string(chosen->key);
    if (auto st = chosen->set(record, value, where); !st) return st;
  }
  return platform::Ok();
}

// The array size must equal the number of entries: a spare slot would hold an empty key and a null
// setter.
const std::array<Member<APIServerResponse>, 3> kResponseMembers = {{
    {"guid", [](APIServerResponse& r, const Json& v,
                std::string_view w) { return SetString(r.GUID, v, w); }},
    {"message", [](APIServerResponse& r, const Json& v,
                   std::string_view w) { return SetString(r.Message, v, w); }},
    {"error", [](APIServerResponse& r, const Json& v,
                 std::string_view w) { return SetString(r.Error, v, w); }},
}};

const std::array<Member<CustomDimension>, 6> kDimensionMembers = {{
    {"id",
     [](CustomDimension& d, const Json& v, std::string_view w) { return SetInt64(d.ID, v, w); }},
    {"display_name", [](CustomDimension& d, const Json& v,
                        std::string_view w) { return SetString(d.DisplayName, v, w); }},
    {"name",
     [](CustomDimension& d, const Json& v, std::string_view w) { return SetString(d.Name, v, w); }},
    {"type",
     [](CustomDimension& d, const Json& v, std::string_view w) { return SetString(d.Type, v, w); }},
    {"is_bulk",
     [](CustomDimension& d, const Json& v, std::string_view w) { return SetBool(d.IsBulk, v, w); }},
    {"internal", [](CustomDimension& d, const Json& v,
                    std::string_view w) { return SetBool(d.IsInternal, v, w); }},
}};

// The new array replaces the list, so a second spelling of the key does not add to the first. An
// empty array gives a present, empty list; null never arrives here and leaves the list absent.
platform::Status SetDimensions(CustomDimensionList& l, const Json& v, std::string_view where) {
  if (!v.is_array()) return tl::unexpected(TypeError(v, where, "[]*pellum.CustomDimension"));
  if (!l.Dimensions) l.Dimensions.emplace();
  l.Dimensions->clear();
  for (const Json& item : v) {
    if (item.is_null()) {
      // A null element becomes an empty optional, which keeps the positions of the others.
      l.Dimensions->emplace_back();
      continue;
    }
    CustomDimension d;
    // ReadObject would reject this too, but its message would say "value" and not name the list's
    // field.
    if (!item.is_object()) {
      return tl::unexpected(TypeError(item, where, "pellum.CustomDimension"));
    }
    if (auto st = ReadObject(d, item, "CustomDimension", kDimensionMembers); !st) return st;
    l.Dimensions->emplace_back(std::move(d));
  }
  return platform::Ok();
}

const std::array<Member<CustomDimensionList>, 1> kListMembers = {{
    {"customDimensions", SetDimensions},
}};

}  // namespace

// The record is returned only after each selected member was read without error.
platform::Result<APIServerResponse> UnmarshalAPIServerResponse(std::string_view text) {
  auto json = Parse(text);
  if (!json) return tl::unexpected(json.error());
  APIServerResponse r;
  if (auto st = ReadObject(r, *json, "APIServerResponse", kResponseMembers); !st) {
    return tl::unexpected(st.error());
  }
  return r;
}

platform::Result<CustomDimensionList> UnmarshalCustomDimensionList(std::string_view text) {
  auto json = Parse(text);
  if (!json) return tl::unexpected(json.error());
  CustomDimensionList l;
  if (auto st = ReadObject(l, *json, "CustomDimensionList", kListMembers); !st) {
    return tl::unexpected(st.error());
  }
  return l;
}

}  // namespace pellum
