// Options data: samplers, application names and SD-WAN paths stored, and read back for records.
#include <fmt/format.h>

#include "pkg/flow/ipfix2/internal.h"

namespace flow::ipfix2 {

namespace tr = netflow::translate;
namespace ipfix = netflow::ipfix;
namespace nf9 = netflow::netflow9;

namespace {

// Enterprise numbers compared with a field's enterprise_number; the standard elements matched
// below carry 0.
constexpr uint32_t kCisco = 9;
constexpr uint32_t kPaloAlto = 50114;

// The empty byte list the converters print for a field's raw bytes.
constexpr ByteList kNoBytes{};

}  // namespace

// Accepts uint32_t alone and never widens or narrows another integer type. A null v, meaning a
// field without a value, takes the same logged path as a wrong type, so callers need only test the
// result.
std::optional<uint32_t> IPFix::ConvertSamplerId(const tr::Value* v) {
  if (const auto* x = v == nullptr ? nullptr : std::get_if<uint32_t>(v)) return *x;
  badFieldType_->LogOnceAndUpdateMetric(
      "ipfix parser returned unexpected type for field SAMPLER_ID: expected unsigned32, but got "
      "{} ({}): {}",
      KindText{v}, ValueText{v}, kNoBytes);
  return std::nullopt;
}

// Path ids must arrive as uint64_t. Saving and lookup both convert through here, so an id of
// another width is reported and skipped on either side.
std::optional<uint64_t> IPFix::ConvertPath(const tr::Value* v) {
  if (const auto* x = v == nullptr ? nullptr : std::get_if<uint64_t>(v)) return *x;
  badFieldType_->LogOnceAndUpdateMetric(
      "ipfix parser returned unexpected type for field cgnxWanPath: expected unsigned64, but got "
      "{} ({}): {}",
      KindText{v}, ValueText{v}, kNoBytes);
  return std::nullopt;
}

// Builds the text key under which applications are stored. Saving and lookup must both use it, or
// the keys would not match.
std::optional<std::string> IPFix::ConvertAppID(const tr::Value* v) {
  const auto* raw = v == nullptr ? nullptr : std::get_if<tr::RawBytes>(v);
  if (raw == nullptr) {
    badFieldType_->LogOnceAndUpdateMetric(
        "ipfix parser returned unexpected type for field APPLICATION_ID: expected octetArray, but "
        "got {} ({}): {}",
        KindText{v}, ValueText{v}, kNoBytes);
    return std::nullopt;
  }
  const auto b = raw->bytes;
  // Up to four bytes fit in n, so those are read big-endian and printed in decimal: {3, 0, 0, 80}
  // becomes "50331728". From five bytes on, the shift would push the leading bytes out, so the raw
  // bytes are the key. An empty list gives "0", and leading zeros vanish: {0, 80} and {80} both
  // give "80".
  if (b.size() >= 5) return std::string(b.begin(), b.end());
  uint32_t n = 0;
  for (uint8_t byte : b) n = (n << 8) | byte;
  return std::to_string(n);
}

// A wrong type or missing value gives an empty string rather than a failure, so callers go on and
// store the empty text over what they had.
std::string IPFix::GetStringValue(const tr::Value* v, std::string_view name) {
  const auto* s = v == nullptr ? nullptr : std::get_if<std::string>(v);
  if (s == nullptr) {
    badFieldType_->LogOnceAndUpdateMetric(
        "ipfix parser returned unexpected type for field {}: expected string, but got {} ({}): {}",
        name, KindText{v}, ValueText{v}, kNoBytes);
    return std::string();
  }
  // Cuts NUL padding: "web" followed by five zero bytes gives "web". Without a NUL, find returns
  // npos and the whole string is kept.
  return s->substr(0, s->find('\0'));
}

// The caller reads `before` ahead of its stores; only the growth since then is marked, and nothing
// when the count stood still.
void IPFix::CountOptionsEvictions(uint64_t before) {
  const uint64_t after = options_.Evictions();
  if (after > before) optionsEvictions_->Mark(static_cast<int64_t>(after - before));
}

// Only a record with exactly one translated scope field is used, and that field's element picks
// the kind of data. Each branch reads the stored entry, overlays the fields present and stores it
// back, so values that a record leaves out survive from earlier ones.
void IPFix::SaveIpfixOptionsData(uint32_t domain, const ipfix::OptionsDataRecord& record) {
  if (record.scope_fields.size() != 1 || !record.scope_fields[0].translated) return;
  const uint64_t evictions = options_.Evictions();
  const auto& scope = *record.scope_fields[0].translated;
  const tr::Value* scope_value = scope.value ? &*scope.value : nullptr;
  auto value = [](const ipfix::Field& f) -> const tr::Value* {
    return f.translated && f.translated->value ? &*f.translated->value : nullptr;
  };
  auto is = [](const ipfix::Field& f, uint32_t enterprise, uint16_t element) {
    return f.translated && f.translated->enterprise_number == enterprise &&
           f.translated->information_element_id == element;
  };
  const uint32_t enterprise = scope.enterprise_number;
  const uint16_t element = scope.information_element_id;

  // Here the sampler is keyed by the message's domain, not by the scope value, which is never
  // read. Domain 0 is ignored.
  if (juniperODScopedSamplers_ && enterprise == 0 && element == 144) {
    if (domain == 0) return;
    SamplerDetails entry = options_.GetSampler(domain);
    for (const auto& f : record.fields) {
      if (!is(f, 0, 34)) continue;
      const auto* interval = value(f) ? std::get_if<uint32_t>(value(f)) : nullptr;
      if (interval == nullptr) {
        badFieldType_->LogOnceAndUpdateMetric(
            "ipfix parser returned unexpected type for field samplingInterval: expected "
            "unsigned32, but got {} ({}): {}",
            KindText{value(f)}, ValueText{value(f)}, kNoBytes);
        // entry is a local copy, so leaving here keeps the stored sampler as it was.
        return;
      }
      // Both scopings share one map, so domain 5 and sampler id 5 name the same slot. A nonzero
      // samplerID shows the slot was last filled by id; its name and mode belong to that sampler
      // and are cleared before the interval is replaced.
      if (entry.samplerID != 0) {
        if (auto e = lines_.samplerToDomainScope.At(l_, kit::v1::logger::Level::kWarn)) {
          e->Int("observation-domain", domain)
              .Int("sampler-id", entry.samplerID)
              .Str("sampler-name", entry.samplerName)
              .Str("sampler-mode", std::string(1, static_cast<char>(entry.samplerMode)))
              .Int("sampler-interval", entry.samplerInterval)
              .Msg(
                  "overwriting sampler previously scoped by samplerID with one scoped by "
                  "observation-domain.");
        }
        entry.samplerName.clear();
        entry.samplerMode = 0;
      }
      // Zero marks the entry as scoped by domain, which the sampler id branch below tests. It also
      // keeps a second interval in this record from logging the takeover again.
      entry.samplerID = 0;
      entry.samplerInterval = *interval;
    }
    options_.SetSampler(domain, std::move(entry));
    CountOptionsEvictions(evictions);
    return;
  }
  if (enterprise == 0 && element == 48) {
    auto key = ConvertSamplerId(scope_value);
    if (!key) return;
    SamplerDetails entry = options_.GetSampler(*key);
    // GetSampler returns zeros for an absent key, so a zero samplerID alone proves nothing; the
    // nonzero interval shows that a domain-scoped entry really was there. It is only logged: its
    // interval stays unless element 50 replaces it.
    if (juniperODScopedSamplers_ && entry.samplerID == 0 && entry.samplerInterval != 0) {
      if (auto e = lines_.samplerToIdScope.At(l_, kit::v1::logger::Level::kWarn)) {
        e->Int("observation-domain", domain)
            .Int("sampler-id", *key)
            .Int("sampler-interval", entry.samplerInterval)
            .Msg(
                "overwriting sampler previously scoped by observation-domain with one scoped by "
                "samplerID.");
      }
    }
    entry.samplerID = *key;
    // A mode or interval of the wrong type abandons the whole record, including fields already
    // copied into entry, because SetSampler comes after the loop. A bad name merely becomes empty.
    for (const auto& f : record.fields) {
      if (!f.translated || f.translated->enterprise_number != 0) continue;
      const tr::Value* fv = value(f);
      switch (f.translated->information_element_id) {
        case 49: {
          const auto* mode = fv ? std::get_if<uint8_t>(fv) : nullptr;
          if (mode == nullptr) {
            badFieldType_->LogOnceAndUpdateMetric(
                "ipfix parser returned unexpected type for field samplerMode: expected unsigned8, "
                "but got {} ({}): {}",
                KindText{fv}, ValueText{fv}, kNoBytes);
            return;
          }
          entry.samplerMode = *mode;
          break;
        }
        case 50: {
          const auto* interval = fv ? std::get_if<uint32_t>(fv) : nullptr;
          if (interval == nullptr) {
            badFieldType_->LogOnceAndUpdateMetric(
                "ipfix parser returned unexpected type for field samplerRandomInterval: expected "
                "unsigned32, but got {} ({}): {}",
                KindText{fv}, ValueText{fv}, kNoBytes);
            return;
          }
          entry.samplerInterval = *interval;
          break;
        }
        case 84:
          entry.samplerName = GetStringValue(fv, "SAMPLER_NAME");
          break;
        default:
          break;
      }
    }
    options_.SetSampler(*key, std::move(entry));
    CountOptionsEvictions(evictions);
    const size_t count = options_.GetSamplerCount();
    // Passing 10 samplers only raises a warning; the entry just stored stays.
    if (count > 10) {
      sampleRateMismatch_->LogOnceAndUpdateMetric(
          "ipfix samplerMap size is {}. this could indicate a mismatched template", count);
    }
    return;
  }
  if (enterprise == 0 && element == 95) {
    auto key = ConvertAppID(scope_value);
    if (!key) return;
    // Starting from the stored application lets its texts arrive in separate records: one with
    // only the name and a later one with only the category end up in the same entry.
    NbarApp app = options_.GetAppID(*key).value_or(NbarApp{});
    for (const auto& f : record.fields) {
      const tr::Value* fv = value(f);
      if (is(f, 0, 96)) app.appName = GetStringValue(fv, "APPLICATION_NAME");
      if (is(f, kCisco, 12232)) app.appCategory = GetStringValue(fv, "APPLICATION_CATEGORY");
      if (is(f, kCisco, 12233)) {
        app.appSubcategory = GetStringValue(fv, "APPLICATION_SUBCATEGORY");
      }
      if (is(f, kCisco, 12234)) app.appGroup = GetStringValue(fv, "APPLICATION_GROUP");
      if (is(f, kCisco, 12243)) {
        app.appTrafficClass = GetStringValue(fv, "APPLICATION_TRAFFIC_CLASS");
      }
      if (is(f, kCisco, 12244)) {
        app.appBusinessRelevance = GetStringValue(fv, "APPLICATION_BUSINESS_RELEVANCE");
      }
    }
    options_.SetAppID(*key, std::move(app));
    CountOptionsEvictions(evictions);
    return;
  }
  if (enterprise == kPaloAlto && element == 1002) {
    auto path = ConvertPath(scope_value);
    if (!path) return;
    // The known name is kept when the record has no element 1100. A new path without one is stored
    // with an empty name, and later lookups then find it.
    std::string name = options_.GetPath(*path).value_or(std::string());
    for (const auto& f : record.fields) {
      if (is(f, kPaloAlto, 1100)) name = GetStringValue(value(f), "cgnxWanPathName");
    }
    options_.SetPath(*path, std::move(name));
    CountOptionsEvictions(evictions);
  }
}

// Unlike the IPFIX variant, this does not choose by scope: applications and samplers are tried in
// turn, so one record can update both. Fields are matched by type alone, with no enterprise
// number.
void IPFix::SaveV9OptionsData(const nf9::OptionsDataRecord& record) {
  const uint64_t evictions = options_.Evictions();
  auto value = [](const nf9::Field& f) -> const tr::Value* {
    return f.translated && f.translated->value ? &*f.translated->value : nullptr;
  };
  auto is = [](const nf9::Field& f, uint16_t type) {
    return f.translated && f.translated->type == type;
  };
  // The key from the first scope field of `type`, else from the first option field of it.
  auto key_of = [&](uint16_t type, auto convert) -> decltype(convert(nullptr)) {
    for (const auto& f : record.scope_fields) {
      if (!is(f, type)) continue;
      if (auto k = convert(value(f))) return k;
      // A scope field that fails to convert ends this search but not the lookup, as the option
      // fields still get their turn.
      break;
    }
    for (const auto& f : record.fields) {
      // The first option field of the type decides, even when its conversion fails.
      if (is(f, type)) return convert(value(f));
    }
    return std::nullopt;
  };

  // Applications.
  if (auto key = key_of(95, [&](const tr::Value* v) { return ConvertAppID(v); })) {
    NbarApp app = options_.GetAppID(*key).value_or(NbarApp{});
    for (const auto& f : record.fields) {
      if (is(f, 96)) app.appName = GetStringValue(value(f), "APPLICATION_NAME");
      if (is(f, 372)) app.appCategory = GetStringValue(value(f), "applicationCategoryName");
    }
    options_.SetAppID(*key, std::move(app));
  }
  // Samplers.
  if (auto key = key_of(48, [&](const tr::Value* v) { return ConvertSamplerId(v); })) {
    SamplerDetails entry = options_.GetSampler(*key);
    // A bad mode or interval clears ok and leaves the loop, so the sampler is not stored.
    // Returning instead would skip the eviction count at the end, which also covers the
    // application stored above.
    bool ok = true;
    for (const auto& f : record.fields) {
      const tr::Value* fv = value(f);
      if (is(f, 49)) {
        const auto* mode = fv ? std::get_if<uint8_t>(fv) : nullptr;
        if (mode == nullptr) {
          ok = false;
          badFieldType_->LogOnceAndUpdateMetric(
              "ipfix parser returned unexpected type for field SAMPLER_MODE: expected unsigned8, "
              "but got {} ({}): {}",
              KindText{fv}, ValueText{fv}, kNoBytes);
          break;
        }
        entry.samplerMode = *mode;
      } else if (is(f, 50)) {
        const auto* interval = fv ? std::get_if<uint32_t>(fv) : nullptr;
        if (interval == nullptr) {
          ok = false;
          badFieldType_->LogOnceAndUpdateMetric(
              "ipfix parser returned unexpected type for field SAMPLER_RANDOM_INTERVAL: expected "
              "unsigned32, but got {} ({}): {}",
              KindText{fv}, ValueText{fv}, kNoBytes);
          break;
        }
        entry.samplerInterval = *interval;
      } else if (is(f, 84)) {
        entry.samplerName = GetStringValue(fv, "SAMPLER_NAME");
      }
    }
    if (ok) {
      entry.samplerID = *key;
      options_.SetSampler(*key, std::move(entry));
    }
  }
  CountOptionsEvictions(evictions);
}

// Looks up the stored texts for an id seen in a flow record and writes them to customs. True means
// an entry was found; on false customs is untouched, whether the element is not handled, its value
// has the wrong type or the key is unknown.
bool IPFix::RetrieveIpfixOptionsData(uint32_t enterprise, uint16_t element, const tr::Value& value,
                                     Customs& customs) {
  auto write = [&](uint32_t e, uint16_t el, const std::string& text) {
    // An element without columns is skipped silently and the lookup still counts as found. Only
    // the first column is written, so a list returned by Columns must not be empty.
    if (const auto* columns = Columns(e, el)) {
      customs.Put(columns->front().ColumnId, Custom::Str(text));
    }
  };
  if (enterprise == kPaloAlto && element == 1002) {
    auto id = ConvertPath(&value);
    if (!id) return false;
    auto name = options_.GetPath(*id);
    if (!name) return false;
    write(kPaloAlto, 1100, *name);
    return true;
  }
  if (enterprise == 0 && element == 95) {
    auto key = ConvertAppID(&value);
    if (!key) return false;
    auto app = options_.GetAppID(*key);
    if (!app) return false;
    write(0, 96, app->appName);
    // One stored category serves two elements: v9 records fill it from 372 and IPFIX records from
    // 12232, and it is written under both whichever supplied it. Texts that were never announced
    // are written as empty strings.
    write(0, 372, app->appCategory);
    write(kCisco, 12232, app->appCategory);
    write(kCisco, 12233, app->appSubcategory);
    write(kCisco, 12234, app->appGroup);
    write(kCisco, 12243, app->appTrafficClass);
    write(kCisco, 12244, app->appBusinessRelevance);
    return true;
  }
  return false;
}

}  // namespace flow::ipfix2
