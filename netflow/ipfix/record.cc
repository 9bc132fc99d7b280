// Data records, options data records and their translation.
#include <fmt/format.h>

#include <algorithm>

#include "netflow/ipfix/internal.h"
#include "netflow/ipfix/ipfix.h"
#include "netflow/ipfix/log.h"
#include "netflow/translate/convert.h"

namespace netflow::ipfix {

using platform::Status;

// A variable-length field takes its size from a prefix in the data. A value with too few bytes
// left yields plain kEof even when some are there, and the record decoders take that as padding. A
// prefix cut inside its size bytes gives unexpected EOF instead and fails the message.
Status Field::Unmarshal(read::Buffer& b, const FieldSpecifier& specifier) {
  size_t length = specifier.length;
  if (specifier.IsVariableLength()) {
    auto size = read::VariableLengthSize(b);
    if (!size) return platform::Fail(std::move(size.error()));
    length = static_cast<size_t>(*size);
  }
  bytes = b.Next(length);
  if (bytes.size() < length) return platform::Fail(read::kEof);
  return platform::Ok();
}

// Pairs fields with specifiers by position and writes the translation into each field, leaving its
// raw bytes alone.
void Translate::Record(uint16_t template_id, std::span<Field> fields,
                       std::span<const FieldSpecifier> specifiers) const {
  debug::LineWriter& log = Log();
  if (specifiers.empty()) {
    log.Printf("no fields in template id={}, can't translate", template_id);
    return;
  }
  log.Printf("translating {}/{} fields", fields.size(), specifiers.size());
  const size_t n = std::min(fields.size(), specifiers.size());
  for (size_t i = 0; i < n; ++i) {
    const FieldSpecifier& s = specifiers[i];
    Field& f = fields[i];
    // Filled before the lookup, so an element the translator does not know still carries its ids,
    // with an empty name and no value.
    TranslatedField& t = f.translated.emplace();
    t.information_element_id = s.information_element_id;
    t.enterprise_number = s.enterprise_number;
    if (auto entry = base_.Key({s.enterprise_number, s.information_element_id})) {
      t.name = entry->name;
      t.value = translate::Bytes(f.bytes, entry->type);
      // Rendering the value would be wasted work while logging is off.
      if (log.Enabled()) {
        log.Printf("translated {{{}, {}}} to {}, {}", s.enterprise_number, s.information_element_id,
                   t.name, translate::ToString(*t.value));
      }
    } else {
      log.Printf("no translator element for {{{}, {}}}", s.enterprise_number,
                 s.information_element_id);
    }
  }
}

namespace internal {

// The budget is charged before out grows, so a record over the limit fails without allocating its
// fields. Records that share the context draw on the same budget, those of nested lists included.
Status DecodeFields(read::Buffer& b, const FieldSpecifiers& specifiers, Fields& out, Context& ctx) {
  if (specifiers.size() > ctx.fields_left) {
    // Emptied so that a later, smaller record cannot still fit into what was left.
    ctx.fields_left = 0;
    return platform::Fail(kTooManyFields);
  }
  ctx.fields_left -= specifiers.size();
  out.resize(specifiers.size());
  for (size_t i = 0; i < specifiers.size(); ++i) {
    if (auto st = out[i].Unmarshal(b, specifiers[i]); !st) return st;
  }
  return platform::Ok();
}

// Decodes records until the body is used up. Running out of data ends the loop with success and
// keeps the records so far; other errors reach the caller.
Status DecodeDataRecords(read::Buffer& body, const FieldSpecifiers& specifiers,
                         uint16_t template_id, uint32_t observation_domain_id, Context& ctx,
                         std::vector<DataRecord>& out) {
  out.clear();
  // Every record takes at least its fixed lengths and one prefix byte per variable field.
  size_t least = 0;
  for (const auto& s : specifiers) least += s.IsVariableLength() ? 1 : s.length;
  // Every record takes at least one field of the message's budget, too.
  if (least > 0) {
    out.reserve(
        std::min(body.Len() / least, ctx.fields_left / std::max<size_t>(1, specifiers.size())));
  }
  while (!body.Empty()) {
    const size_t start = body.Offset();
    DataRecord record{template_id, observation_domain_id, {}};
    if (auto st = DecodeFields(body, specifiers, record.fields, ctx); !st) {
      // A record cut short where a value was to begin is padding.
      if (IsEof(st.error())) return platform::Ok();
      return st;
    }
    // A record of no bytes would repeat for ever.
    if (body.Offset() == start) return platform::Ok();
    // Translation has to come first, because the expansion finds its list fields by their
    // translated element id.
    if (ctx.translator != nullptr && !record.fields.empty()) {
      ctx.translator->Record(template_id, record.fields, specifiers);
    }
    if (auto st = ExpandSubTemplateMultiLists(record, ctx); !st) return st;
    out.push_back(std::move(record));
  }
  return platform::Ok();
}

Status DecodeOptionsDataRecords(read::Buffer& body, const OptionsTemplateRecord& tmpl, Context& ctx,
                                std::vector<OptionsDataRecord>& out) {
  out.clear();
  while (!body.Empty()) {
    const size_t start = body.Offset();
    OptionsDataRecord record{tmpl.template_id, {}, {}};
    auto st = DecodeFields(body, tmpl.scope_fields, record.scope_fields, ctx);
    // Scope fields come first on the wire. Running out of data in either half drops the whole
    // record.
    if (st) st = DecodeFields(body, tmpl.fields, record.fields, ctx);
    if (!st) {
      if (IsEof(st.error())) return platform::Ok();
      return st;
    }
    if (body.Offset() == start) return platform::Ok();
    // Only records with both kinds of fields are translated; they get no list expansion.
    if (ctx.translator != nullptr && !record.scope_fields.empty() && !record.fields.empty()) {
      ctx.translator->Record(tmpl.template_id, record.scope_fields, tmpl.scope_fields);
      ctx.translator->Record(tmpl.template_id, record.fields, tmpl.fields);
    }
    out.push_back(std::move(record));
  }
  return platform::Ok();
}

}  // namespace internal

// Each call starts with a fresh field budget. Set observation_domain_id beforehand, since it is
// copied into the records; a null translator leaves the fields with their raw bytes only.
Status DataSet::Unmarshal(read::Buffer& body, const TemplateRecord& tmpl,
                          const Translate* translator) {
  internal::Context ctx;
  ctx.translator = translator;
  return internal::DecodeDataRecords(body, tmpl.fields, tmpl.template_id, observation_domain_id,
                                     ctx, records);
}

Status OptionsDataSet::Unmarshal(read::Buffer& body, const OptionsTemplateRecord& tmpl,
                                 const Translate* translator) {
  internal::Context ctx;
  ctx.translator = translator;
  return internal::DecodeOptionsDataRecords(body, tmpl, ctx, records);
}

}  // namespace netflow::ipfix
