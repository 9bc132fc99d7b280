// Template, options template, data and options data records and their flow sets.
#include <fmt/format.h>

#include <algorithm>

#include "netflow/netflow9/debug.h"
#include "netflow/netflow9/netflow9.h"
#include "netflow/translate/convert.h"

namespace netflow::netflow9 {

// Created on the first call and shared by all decoding code in this namespace.
netflow::debug::LineWriter& Debug() {
  static netflow::debug::LineWriter writer("netflow9: ");
  return writer;
}

namespace {

using Entries = std::vector<std::optional<translate::InformationElementEntry>>;

// Compares the address of the error kind. Only data that ends between two numbers matches; an end
// inside a number is a different kind and stays an error for the callers.
bool IsEof(const platform::Error& e) { return e.Kind() == &read::kEof; }

// The dictionary entries of the first `n` specifiers.
Entries Resolve(const Translate& translator, const FieldSpecifiers& specs, size_t n) {
  Entries entries;
  entries.reserve(n);
  // `n` must not exceed the number of specifiers; Translate::Record clamps it before calling.
  for (size_t i = 0; i < n; ++i) entries.push_back(translator.Key({0, specs[i].type}));
  return entries;
}

// The dictionary entries of a template's specifiers, looked up once per flow set and only as far
// as the fields decoded need them.
class EntryCache {
 public:
  // Keeps references only, so translator and specifiers have to outlive the cache.
  EntryCache(const Translate& translator, const FieldSpecifiers& specs)
      : translator_(translator), specs_(specs) {}

  // Adds the entries still missing up to `n` and keeps the earlier ones. The list can therefore be
  // longer than `n` after a larger request, and callers must limit themselves to the fields they
  // have.
  const Entries& First(size_t n) {
    n = std::min(n, specs_.size());
    while (entries_.size() < n) {
      entries_.push_back(translator_.Key({0, specs_[entries_.size()].type}));
    }
    return entries_;
  }

 private:
  const Translate& translator_;
  const FieldSpecifiers& specs_;
  Entries entries_;
};

// Names and converts each field by its resolved entry.
void Apply(Fields& fields, const FieldSpecifiers& specs, const Entries& entries) {
  Debug().Printf("translating {}/{} fields", fields.size(), specs.size());
  // A short record has fewer fields than the template has specifiers, so only the leading ones are
  // handled.
  size_t n = std::min({fields.size(), specs.size(), entries.size()});
  for (size_t i = 0; i < n; ++i) {
    TranslatedField& t = fields[i].translated.emplace();
    // Set before the entry is examined, so a field of unknown type still reports its type, with no
    // name or value.
    t.type = specs[i].type;
    if (const auto& entry = entries[i]) {
      t.name = entry->name;
      t.value = translate::Bytes(fields[i].bytes, entry->type);
    } else {
      Debug().Printf("no translator element for {{0, {}}}", specs[i].type);
    }
  }
}

// The number of fields a data record makes of `bytes` bytes: one per specifier until the bytes
// are used up, the one that finds too few included.
size_t FieldsOf(const FieldSpecifiers& specs, size_t bytes) {
  // For lengths 1 and 4: 5 bytes give 2 fields, 3 bytes give 2 (the second finds too few) and 1
  // byte gives 1. The count must match what DecodeFields creates, since the budget is charged by
  // it beforehand.
  size_t n = 0;
  for (const FieldSpecifier& spec : specs) {
    if (bytes == 0) break;
    ++n;
    if (spec.length > bytes) break;
    bytes -= spec.length;
  }
  return n;
}

// The number of fields an options data record makes of `bytes` bytes: one per specifier until
// one finds too few bytes, that one included.
size_t AllFieldsOf(const FieldSpecifiers& specs, size_t bytes) {
  // Unlike FieldsOf this does not stop when the bytes are used up: fifteen zero-length specifiers
  // make fifteen fields out of 0 bytes. It mirrors DecodeAllFields and has to change together with
  // it.
  size_t n = 0;
  for (const FieldSpecifier& spec : specs) {
    ++n;
    if (spec.length > bytes) break;
    bytes -= spec.length;
  }
  return n;
}

platform::Error TooManyFields() {
  return platform::Error(
      fmt::format("netflow9 packet decodes into more than {} fields", kMaxFieldsPerPacket),
      &kTooManyFields);
}

// Takes `n` fields from the budget, or fails when fewer are left.
platform::Status Spend(size_t& fields_left, size_t n) {
  if (n > fields_left) {
    // Emptying the budget makes later requests for any field fail too, even small ones that would
    // have fitted.
    fields_left = 0;
    return platform::Fail(TooManyFields());
  }
  fields_left -= n;
  return platform::Ok();
}

// The fields of one data record, one per specifier, while the bytes last; `n` is what FieldsOf
// gives for them.
platform::Status DecodeFields(read::Buffer& b, const FieldSpecifiers& specs, Fields& fields,
                              size_t n) {
  fields.reserve(n);
  for (const FieldSpecifier& spec : specs) {
    // Ends the record without an error when the bytes run out between fields; zero-length fields
    // after that point are not made. FieldsOf has the same test.
    if (b.Empty()) break;
    Field& f = fields.emplace_back();
    f.type = spec.type;
    f.length = spec.length;
    // The field that failed is already in `fields`, so after an error the list is incomplete and
    // the flow sets drop the record.
    if (auto st = f.Unmarshal(b); !st) return st;
  }
  return platform::Ok();
}

// One field per specifier, straight from the body.
platform::Status DecodeAllFields(read::Buffer& b, const FieldSpecifiers& specs, Fields& fields) {
  // The reservation follows the bytes present, so a template with many fields costs little when
  // the data is short.
  fields.reserve(AllFieldsOf(specs, b.Len()));
  for (const FieldSpecifier& spec : specs) {
    Field& f = fields.emplace_back();
    f.type = spec.type;
    f.length = spec.length;
    if (auto st = f.Unmarshal(b); !st) return st;
  }
  return platform::Ok();
}

// Summed as size_t, because many 16-bit lengths together can exceed 65535.
size_t SumLengths(const FieldSpecifiers& specs) {
  size_t n = 0;
  for (const auto& s : specs) n += s.length;
  return n;
}

}  // namespace

// ---- Specifiers and templates ----

platform::Status FieldSpecifier::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(type, b); !st) return st;
  return read::Uint16(length, b);
}

platform::Status UnmarshalSpecifiers(FieldSpecifiers& specs, read::Buffer& b) {
  // Fills the elements already there, so the caller has to size the list first.
  for (auto& s : specs) {
    if (auto st = s.Unmarshal(b); !st) return st;
  }
  return platform::Ok();
}

namespace {

// Reads `count` specifiers into `specs`. The list grows with the bytes actually read, so a count
// that the data cannot hold costs no more memory than the data.
platform::Status ReadSpecifiers(FieldSpecifiers& specs, uint16_t count, read::Buffer& b) {
  specs.clear();
  // A specifier takes 4 bytes. With a count of 65535 but 8 bytes left, room for 3 is reserved: two
  // that fit and the one that fails.
  specs.reserve(std::min<size_t>(count, b.Len() / 4 + 1));
  for (uint16_t i = 0; i < count; ++i) {
    if (auto st = specs.emplace_back().Unmarshal(b); !st) return st;
  }
  return platform::Ok();
}

}  // namespace

// The bytes one whole data record takes, 8 for a template with two 4-byte fields. It is 0 when all
// fields are empty, which DataFlowSet::Unmarshal must check before dividing.
size_t TemplateRecord::Size() const { return SumLengths(fields); }

platform::Status TemplateRecord::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(template_id, b); !st) return st;
  if (auto st = read::Uint16(field_count, b); !st) return st;
  return ReadSpecifiers(fields, field_count, b);
}

platform::Status TemplateFlowSet::UnmarshalRecords(read::Buffer& b) {
  while (!b.Empty()) {
    TemplateRecord record;
    if (auto st = record.Unmarshal(b); !st) {
      // Running out of data between two numbers ends the set quietly: the unfinished record is
      // dropped and the ones before it stay.
      if (IsEof(st.error())) break;
      return st;
    }
    if (record.field_count == 0) break;  // zero padding reads as a record with no fields
    records.push_back(std::move(record));
  }
  return platform::Ok();
}

platform::Status OptionsTemplateRecord::Unmarshal(read::Buffer& b) {
  uint16_t scope_length = 0;
  uint16_t option_length = 0;
  if (auto st = read::Uint16(template_id, b); !st) return st;
  if (auto st = read::Uint16(scope_length, b); !st) return st;
  if (auto st = read::Uint16(option_length, b); !st) return st;
  // The wire gives both lengths in bytes, at 4 bytes a specifier. The division rounds down, so a
  // scope length of 6 means one specifier.
  scope_field_count = scope_length / 4;
  field_count = option_length / 4;

  // Takes everything left in the flow set, whatever the two lengths say. The loop in
  // OptionsTemplateFlowSet::UnmarshalRecords therefore ends after one successful record.
  auto rest = b.Next(b.Len());
  if (Debug().Enabled()) Debug().Line(HexDump(rest));
  read::Buffer specs(rest);
  // Scope specifiers precede option specifiers on the wire, and both calls read from the same
  // buffer, so the order matters.
  if (auto st = ReadSpecifiers(scope_fields, scope_field_count, specs); !st) return st;
  return ReadSpecifiers(fields, field_count, specs);
}

platform::Status OptionsTemplateFlowSet::UnmarshalRecords(read::Buffer& b) {
  while (!b.Empty()) {
    OptionsTemplateRecord record;
    if (auto st = record.Unmarshal(b); !st) {
      if (IsEof(st.error())) break;
      return st;
    }
    records.push_back(std::move(record));
  }
  return platform::Ok();
}

// ---- Fields and data records ----

platform::Status Field::Unmarshal(read::Buffer& b) {
  if (length > b.Len()) {
    // Uses up the remaining bytes before failing, so nothing tries to read a further field or
    // record from the tail. A zero-length field never gets here and succeeds even on an empty
    // buffer.
    b.Next(b.Len());
    return platform::Fail(read::kEof);
  }
  bytes = b.Next(length);
  return platform::Ok();
}

platform::Status Translate::Record(uint16_t template_id, Fields& fields,
                                   const FieldSpecifiers* specs) const {
  if (specs == nullptr) {
    Debug().Printf("no fields in template id={}, can't translate", template_id);
    return platform::Ok();
  }
  // Looks the entries up anew on each call. DataFlowSet uses an EntryCache instead, which spares
  // it a lookup per record.
  Apply(fields, *specs, Resolve(*this, *specs, std::min(fields.size(), specs->size())));
  return platform::Ok();
}

// Decodes a single record without a field budget. It sets neither template_id nor storage; that is
// left to the caller.
platform::Status DataRecord::Unmarshal(read::Buffer& b, const FieldSpecifiers& specs,
                                       Translate* translator) {
  if (auto st = DecodeFields(b, specs, fields, FieldsOf(specs, b.Len())); !st) return st;
  if (translator != nullptr && !fields.empty()) {
    return translator->Record(template_id, fields, &specs);
  }
  return platform::Ok();
}

platform::Status OptionsDataRecord::Unmarshal(read::Buffer& b, const FieldSpecifiers& scope_specs,
                                              const FieldSpecifiers& option_specs,
                                              Translate* translator) {
  // Scope fields come first on the wire, and a failure there leaves the option fields unread. The
  // budget in OptionsDataFlowSet::Unmarshal counts on this.
  if (auto st = DecodeAllFields(b, scope_specs, scope_fields); !st) return st;
  if (auto st = DecodeAllFields(b, option_specs, fields); !st) return st;
  if (translator != nullptr) {
    (void)translator->Record(template_id, scope_fields, &scope_specs);
    (void)translator->Record(template_id, fields, &option_specs);
  }
  return platform::Ok();
}

platform::Status DataFlowSet::Unmarshal(read::Buffer& b, const TemplateRecord& tmpl,
                                        Translate* translator, const Storage& storage,
                                        size_t* fields_left) {
  size_t own_budget = kMaxFieldsPerPacket;
  // Packet decoding passes the budget shared by the whole packet; a direct call without one gets
  // the full limit for this set alone.
  size_t& budget = fields_left != nullptr ? *fields_left : own_budget;
  const size_t size = tmpl.Size();
  // Records that take no bytes would never use up the body, and the divisions below need a size
  // above zero.
  if (size == 0) return platform::Ok();
  // Every whole record has the same fields; only a short last piece has fewer.
  const size_t whole = FieldsOf(tmpl.fields, size);
  // Room is limited by the bytes and by the budget, whichever allows fewer records. With 1-byte
  // records of 16 fields and the full budget that is at most 32768 / 16 + 1 = 2049.
  records.reserve(std::min(b.Len() / size + 1, budget / whole + 1));
  std::optional<EntryCache> entries;
  if (translator != nullptr) entries.emplace(*translator, tmpl.fields);
  while (!b.Empty()) {
    // Next gives fewer bytes at the end of the body, so the last piece can be shorter than a
    // record.
    read::Buffer piece(b.Next(size));
    const size_t n = piece.Len() == size ? whole : FieldsOf(tmpl.fields, piece.Len());
    // Charged before any field is allocated, so a record that would pass the limit costs no
    // memory. Fields of a tail that is dropped afterwards are charged as well.
    if (auto st = Spend(budget, n); !st) return st;
    DataRecord record;
    record.template_id = tmpl.template_id;
    if (auto st = DecodeFields(piece, tmpl.fields, record.fields, n); !st) {
      // The last piece ended inside a field, so it is taken as padding and the records before it
      // stand.
      if (IsEof(st.error())) break;
      return st;
    }
    if (entries && !record.fields.empty()) {
      Apply(record.fields, tmpl.fields, entries->First(record.fields.size()));
    }
    // A share of the packet copy this record was cut from, which lets the record outlive the
    // packet.
    record.storage = storage;
    records.push_back(std::move(record));
  }
  return platform::Ok();
}

platform::Status OptionsDataFlowSet::Unmarshal(read::Buffer& b, const OptionsTemplateRecord& tmpl,
                                               Translate* translator, const Storage& storage,
                                               size_t* fields_left) {
  size_t own_budget = kMaxFieldsPerPacket;
  size_t& budget = fields_left != nullptr ? *fields_left : own_budget;
  const size_t scope_bytes = SumLengths(tmpl.scope_fields);
  // At least one field must take bytes, or the loop below would never reach the end of the body.
  if (scope_bytes + SumLengths(tmpl.fields) == 0) return platform::Ok();
  while (!b.Empty()) {
    // The option fields are read only when the scope fields were whole.
    const size_t scope = AllFieldsOf(tmpl.scope_fields, b.Len());
    // With a 4-byte scope field and a 2-byte tail, the scope counts one field and the options
    // none; that one is charged, then the tail is dropped by the EOF check below.
    const size_t options =
        scope_bytes > b.Len() ? 0 : AllFieldsOf(tmpl.fields, b.Len() - scope_bytes);
    if (auto st = Spend(budget, scope + options); !st) return st;
    OptionsDataRecord record;
    record.template_id = tmpl.template_id;
    if (auto st = record.Unmarshal(b, tmpl.scope_fields, tmpl.fields, translator); !st) {
      if (IsEof(st.error())) break;
      return st;
    }
    record.storage = storage;
    records.push_back(std::move(record));
  }
  return platform::Ok();
}

// ---- Text forms ----

std::string FlowSetHeader::String() const {
  // The order of the tests matters: ids 0 and 1 are also below 256 and must be named before the
  // reserved range.
  std::string_view kind = id == kTemplateFlowSetID          ? "template flow set"
                          : id == kOptionsTemplateFlowSetID ? "option template flow set"
                          : id < 256                        ? "reserved future use"
                                                            : "data set";
  return fmt::format("id={} ({}) length={}", id, kind, length);
}

std::string FieldSpecifier::String() const {
  return fmt::format("type={} length={}", type, length);
}

std::string String(const FieldSpecifiers& specs) {
  std::string out;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += specs[i].String();
  }
  return out;
}

std::string TemplateRecord::String() const {
  // The namespace is spelled out because the member String() hides the free function of that name.
  return fmt::format("id={} fields={} ({})", template_id, field_count, netflow9::String(fields));
}

std::string OptionsTemplateRecord::String() const {
  return fmt::format("id={} fields={} ({}) scope fields={} ({})", template_id, field_count,
                     netflow9::String(fields), scope_field_count, netflow9::String(scope_fields));
}

std::string TemplateFlowSet::String() const {
  std::string out = "{" + header.String() + " [";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += records[i].String();
  }
  return out + "]}";
}

std::string OptionsTemplateFlowSet::String() const {
  // Gives only the number of records, while TemplateFlowSet lists each one.
  return fmt::format("{} ({} records)", header.String(), records.size());
}

std::string TranslatedField::String() const {
  return fmt::format("{}={}", name, value ? translate::ToString(*value) : "<nil>");
}

std::string HexDump(std::span<const uint8_t> bytes) {
  std::string out;
  // `line` is the byte offset of the row, so the second row is labelled 00000010.
  for (size_t line = 0; line < bytes.size(); line += 16) {
    auto chunk = bytes.subspan(line, std::min<size_t>(16, bytes.size() - line));
    out += fmt::format("{:08x}  ", line);
    for (size_t i = 0; i < 16; ++i) {
      // Missing bytes of a short last row become three spaces each, so its text column lines up
      // with the rows above.
      out += i < chunk.size() ? fmt::format("{:02x} ", chunk[i]) : "   ";
      if (i == 7) out.push_back(' ');
    }
    out += " |";
    // Only printable ASCII is shown as it is; control bytes and those above 0x7e become dots and
    // cannot disturb the output.
    for (uint8_t c : chunk) out.push_back(c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '.');
    out += "|\n";
  }
  return out;
}

}  // namespace netflow::netflow9
