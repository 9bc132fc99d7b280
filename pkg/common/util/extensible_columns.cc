/*
 * Builds sets of extensible columns from JSON or from a ready list, and answers lookups by id, by
 * label, and by enterprise and field. The list form of the JSON goes through Parse, DecodeColumn
 * and ReadMetadata into NewExtensibleColumnSet, which takes each ColumnId from the custom-columns
 * map and drops columns whose name is absent there. The older nested form is decoded directly and
 * fills the field index only. Malformed JSON or a wrong type in a known key fails the whole load,
 * whereas bad metadata entries are only logged. Callers receive a finished set as a pointer to
 * const.
 */
#include "pkg/common/util/extensible_columns.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/gotext/format_float.h"
#include "platform/gotext/quote.h"

namespace common::util {
namespace {

// Stores separate copies of a column in its maps, so a column has to be complete before it goes
// in. References returned by the lookups point into these maps, or to static empty values on a
// miss, and must not outlive the set.
class ColumnSet final : public ExtensibleColumnSet {
 public:
  // Ordered by enterprise, then field, then load order within one field.
  std::vector<ExtensibleColumn> AllColumns() const override {
    std::vector<ExtensibleColumn> out;
    for (const auto& [ent, fields] : by_field_) {
      for (const auto& [field, list] : fields) out.insert(out.end(), list.begin(), list.end());
    }
    return out;
  }
  const ExtensibleColumn& ColumnById(uint32_t id) const override {
    static const ExtensibleColumn kEmpty;
    auto it = by_id_.find(id);
    return it == by_id_.end() ? kEmpty : it->second;
  }
  const std::vector<ExtensibleColumn>& ColumnsByField(uint32_t ent, uint16_t field) const override {
    static const std::vector<ExtensibleColumn> kNone;
    auto e = by_field_.find(ent);
    if (e == by_field_.end()) return kNone;
    auto f = e->second.find(field);
    return f == e->second.end() ? kNone : f->second;
  }
  // With several columns on one field, the first one loaded answers. The flag, not the id, tells a
  // miss.
  std::pair<uint32_t, bool> LookupColumn(uint32_t ent, uint16_t field) const override {
    const auto& list = ColumnsByField(ent, field);
    if (list.empty()) return {0, false};
    return {list.front().ColumnId, true};
  }
  std::pair<uint32_t, bool> LookupColumnByName(std::string_view label) const override {
    auto it = by_label_.find(std::string(label));
    if (it == by_label_.end()) return {0, false};
    return {it->second.ColumnId, true};
  }

  std::map<uint32_t, std::map<uint16_t, std::vector<ExtensibleColumn>>> by_field_;
  // A repeated label keeps the last column stored, and so does a repeated id in by_id_, whereas
  // by_field_ keeps them all.
  std::map<std::string, ExtensibleColumn> by_label_;
  std::map<uint32_t, ExtensibleColumn> by_id_;
};

void LogLoaded(const platform::zlog::Logger& log, size_t n) {
  log.Info().Msgf("Loading extensible columns, {} ENT ids found", n);
}

// The Go type name and default print form of a decoded JSON value, for messages.
std::string GoType(const nlohmann::json& v) {
  if (v.is_number()) return "float64";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return "<nil>";
}

std::string GoValue(const nlohmann::json& v) {
  if (v.is_number()) return platform::gotext::FormatFloatV(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_array() || v.is_object()) {
    std::string out = v.is_array() ? "[" : "map[";
    bool first = true;
    // An array prints as [x y] and an object as map[a:true b:[x y]]. For an array items() yields
    // the index as key, so the key is written for objects only.
    for (const auto& [k, item] : v.items()) {
      if (!first) out += ' ';
      first = false;
      if (v.is_object()) out += k + ":";
      out += GoValue(item);
    }
    return out + "]";
  }
  return "<nil>";
}

// strconv.ParseUint(text, 10, bits) with its error texts.
platform::Result<uint64_t> ParseUint(std::string_view text, int bits) {
  // No sign is accepted for an unsigned type, so "+5" and "-5" are both syntax errors here, though
  // Atoi reads them.
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  const auto fail = [&](std::string_view why) {
    return platform::Fail(
        fmt::format("strconv.ParseUint: parsing {}: {}", platform::gotext::Quote(text), why));
  };
  if (text.empty() || ptr != text.data() + text.size()) return fail("invalid syntax");
  // The value must fit in the given bits: 256 >> 8 is 1, so 256 fails for 8 bits while 255 passes.
  // The bits < 64 test avoids a shift by the full width, which is undefined.
  if (ec == std::errc::result_out_of_range || (bits < 64 && v >> bits != 0)) {
    return fail("value out of range");
  }
  return v;
}

// Copies metric_type and bitfield from the metadata into the column's own members, overwriting
// what DecodeColumn read from the top-level keys. A bad entry is logged and leaves its members as
// they were; the column itself is not rejected.
void ReadMetadata(ExtensibleColumn& c, const platform::zlog::Logger& log) {
  if (!c.Metadata.is_object()) return;
  if (auto it = c.Metadata.find("metric_type"); it != c.Metadata.end()) {
    if (it->is_string()) {
      c.MetricType = it->get<std::string>();
    } else {
      log.Error().Msgf("found non-string metric_type {} ({}) for extensible column {}",
                       GoValue(*it), GoType(*it), c.Label);
    }
  }
  auto it = c.Metadata.find("bitfield");
  if (it == c.Metadata.end()) return;
  if (!it->is_string()) {
    log.Error().Msgf("found non-string bitfield {} ({}) for extensible column {}", GoValue(*it),
                     GoType(*it), c.Label);
    return;
  }
  const std::string text = it->get<std::string>();
  const size_t colon = text.find(':');
  // Exactly one colon is required: "3" and "1:2:3" are both refused.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    log.Error().Msgf("found invalid bitfield value {} for extensible column {}", text, c.Label);
    return;
  }
  auto low = ParseUint(std::string_view(text).substr(0, colon), 8);
  auto high = ParseUint(std::string_view(text).substr(colon + 1), 8);
  // Nothing is set unless both bounds parse: "3:5" gives Low 3 and High 5, while "3:300" changes
  // nothing, as 300 does not fit in 8 bits.
  if (low && high) {
    c.Bitfield = true;
    c.Low = static_cast<uint8_t>(*low);
    c.High = static_cast<uint8_t>(*high);
    return;
  }
  const std::string e1 = low ? "<nil>" : low.error().What();
  const std::string e2 = high ? "<nil>" : high.error().What();
  // The error field holds only the real failures, one per line, whereas the message shows both
  // slots, with <nil> for a bound that parsed.
  std::string joined = low ? e2 : (high ? e1 : e1 + "\n" + e2);
  log.Error()
      .Str("error", joined)
      .Msgf("found invalid bitfield value {} for extensible column {}: {}, {}", text, c.Label, e1,
            e2);
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Callers deal with null first; here it would be named "object".
platform::Status TypeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return platform::Fail(fmt::format(
      "json: cannot unmarshal {} into Go struct field ExtensibleColumn.{} of type {}",
      v.is_number()
          ? "number"
          : (v.is_string() ? "string"
                           : (v.is_boolean() ? "bool" : (v.is_array() ? "array" : "object"))),
      field, type));
}

platform::Status ReadText(const nlohmann::json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return platform::Ok();
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return platform::Ok();
}

template <class T>
platform::Status ReadUint(const nlohmann::json& v, std::string_view field, std::string_view type,
                          T& out) {
  if (v.is_null()) return platform::Ok();
  // Integers only: -1, 2.5 and even 5.0 are refused, with the number quoted in the error.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    if (v.is_number()) {
      return platform::Fail(fmt::format(
          "json: cannot unmarshal number {} into Go struct field ExtensibleColumn.{} of type {}",
          v.dump(), field, type));
    }
    return TypeError(v, field, type);
  }
  uint64_t u = v.get<uint64_t>();
  // Checked before narrowing: 70000 for a uint16 member fails instead of becoming 4464.
  if (u > std::numeric_limits<T>::max()) {
    return platform::Fail(fmt::format(
        "json: cannot unmarshal number {} into Go struct field ExtensibleColumn.{} of type {}", u,
        field, type));
  }
  out = static_cast<T>(u);
  return platform::Ok();
}

platform::Result<ExtensibleColumn> DecodeColumn(const nlohmann::json& obj) {
  ExtensibleColumn c;
  if (obj.is_null()) return c;
  if (!obj.is_object()) {
    return platform::Fail("json: cannot unmarshal " + GoType(obj) +
                          " into Go value of type util.ExtensibleColumn");
  }
  // Keys are matched without regard to case and arrive in byte order, so when two spellings of one
  // member occur the later one wins: {"dimension_label":"a","label":"b"} gives Label "b".
  for (const auto& [key, v] : obj.items()) {
    const std::string k = Lower(key);
    platform::Status s = platform::Ok();
    if (k == "dimension_label" || k == "label") {
      s = ReadText(v, "Label", c.Label);
    } else if (k == "custom_column" || k == "columnname") {
      s = ReadText(v, "ColumnName", c.ColumnName);
    } else if (k == "original_type" || k == "ipfixtype") {
      s = ReadText(v, "IpfixType", c.IpfixType);
    } else if (k == "enterprise") {
      s = ReadUint(v, "Enterprise", "uint32", c.Enterprise);
    } else if (k == "element_id" || k == "field") {
      s = ReadUint(v, "Field", "uint16", c.Field);
    } else if (k == "metadata") {
      if (v.is_object()) {
        c.Metadata = v;
      } else if (!v.is_null()) {
        s = TypeError(v, "Metadata", "map[string]interface {}");
      }
    } else if (k == "metrictype") {
      s = ReadText(v, "MetricType", c.MetricType);
    } else if (k == "bitfield") {
      if (v.is_boolean()) {
        c.Bitfield = v.get<bool>();
      } else if (!v.is_null()) {
        s = TypeError(v, "Bitfield", "bool");
      }
    } else if (k == "low") {
      s = ReadUint(v, "Low", "uint8", c.Low);
    } else if (k == "high") {
      s = ReadUint(v, "High", "uint8", c.High);
    }
    // "columnid" and unknown keys: ColumnId always comes from the custom-columns map.
    if (!s) return tl::unexpected(s.error());
  }
  return c;
}

platform::Result<nlohmann::json> Parse(std::string_view json) {
  try {
    return nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return platform::Fail(std::string("json: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<const ExtensibleColumnSet> NewExtensibleColumnSet(
    std::vector<ExtensibleColumn> list, const CustomColumnMap& columns,
    const platform::zlog::Logger& log) {
  auto set = std::make_shared<ColumnSet>();
  size_t kept = 0;
  for (ExtensibleColumn& c : list) {
    auto it = columns.find(c.ColumnName);
    // Columns without an entry in the map are left out without a message of their own; they are
    // just missing from the logged count.
    if (it == columns.end()) continue;
    c.ColumnId = it->second;
    set->by_field_[c.Enterprise][c.Field].push_back(c);
    set->by_label_[c.Label] = c;
    set->by_id_[c.ColumnId] = c;
    ++kept;
  }
  LogLoaded(log, kept);
  return set;
}

platform::Result<std::shared_ptr<const ExtensibleColumnSet>> NewExtensibleColumnSetFromJson(
    std::string_view json, const CustomColumnMap& columns, const platform::zlog::Logger& log) {
  auto doc = Parse(json);
  if (!doc) return tl::unexpected(doc.error());
  std::vector<ExtensibleColumn> list;
  if (!doc->is_null()) {
    if (!doc->is_array()) {
      return platform::Fail("json: cannot unmarshal " + GoType(*doc) +
                            " into Go value of type []util.ExtensibleColumn");
    }
    for (const auto& item : *doc) {
      auto c = DecodeColumn(item);
      if (!c) return tl::unexpected(c.error());
      list.push_back(std::move(*c));
    }
  }
  // Runs after the whole list has decoded, so a document that fails logs no metadata errors, and
  // before the set is built, because the set stores copies that later changes would not reach.
  for (ExtensibleColumn& c : list) ReadMetadata(c, log);
  return NewExtensibleColumnSet(std::move(list), columns, log);
}

// Reads an object of enterprise numbers, each holding field numbers with column names: given
// {"9":{"33":"c"}} and c mapped to 7, LookupColumn(9, 33) returns {7, true}. by_label_ and by_id_
// stay empty, so ColumnById and LookupColumnByName report a miss on a set built here.
platform::Result<std::shared_ptr<const ExtensibleColumnSet>> ExtensibleColumnSetFromOldJson(
    std::string_view json, const CustomColumnMap& columns, const platform::zlog::Logger& log) {
  auto doc = Parse(json);
  if (!doc) return tl::unexpected(doc.error());
  auto set = std::make_shared<ColumnSet>();
  if (doc->is_null()) {
    LogLoaded(log, 0);
    return set;
  }
  if (!doc->is_object()) {
    return platform::Fail("json: cannot unmarshal " + GoType(*doc) +
                          " into Go value of type map[uint32]map[uint16]string");
  }
  size_t kept = 0;
  for (const auto& [ent_key, fields] : doc->items()) {
    auto ent = ParseUint(ent_key, 32);
    if (!ent) {
      return platform::Fail(
          fmt::format("json: cannot unmarshal number {} into Go value of type uint32", ent_key));
    }
    // Keys that parse to the same number, such as "1" and "01", share this inner map. The entry is
    // made even when fields is null, which lookups still see as no columns.
    auto& by_field = set->by_field_[static_cast<uint32_t>(*ent)];
    if (fields.is_null()) continue;
    if (!fields.is_object()) {
      return platform::Fail("json: cannot unmarshal " + GoType(fields) +
                            " into Go value of type map[uint16]string");
    }
    for (const auto& [field_key, name] : fields.items()) {
      auto field = ParseUint(field_key, 16);
      if (!field) {
        return platform::Fail(fmt::format(
            "json: cannot unmarshal number {} into Go value of type uint16", field_key));
      }
      // Null is refused here, though a null in place of the inner object is skipped.
      if (!name.is_string()) {
        return platform::Fail("json: cannot unmarshal " + GoType(name) +
                              " into Go value of type string");
      }
      ExtensibleColumn c;
      c.ColumnName = name.get<std::string>();
      c.Enterprise = static_cast<uint32_t>(*ent);
      c.Field = static_cast<uint16_t>(*field);
      auto it = columns.find(c.ColumnName);
      if (it == columns.end()) continue;
      c.ColumnId = it->second;
      by_field[c.Field].push_back(std::move(c));
      ++kept;
    }
  }
  // The count is of columns kept, not of distinct enterprise numbers.
  LogLoaded(log, kept);
  return set;
}

}  // namespace common::util
