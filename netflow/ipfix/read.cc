// Messages, set headers, template records and the set walk.
#include <fmt/format.h>

#include "netflow/ipfix/internal.h"
#include "netflow/ipfix/ipfix.h"
#include "netflow/ipfix/log.h"
#include "netflow/translate/value.h"

namespace netflow::ipfix {
namespace {

using platform::Error;
using platform::Fail;
using platform::Status;

// Passes success through and puts the field's name in front of a failure. The reader's error
// becomes the wrapped cause, so internal::IsEof no longer matches the result.
platform::Status WrapField(platform::Status st, const char* field) {
  if (st) return st;
  return platform::Wrap(fmt::format("ipfix header truncated while reading {} field", field),
                        std::move(st.error()));
}

// Writes the high byte first, as the wire format has it: 0x0102 becomes 01 02. `p` must have room
// for two bytes.
void PutBig16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// --- Header and set header ---

Status MessageHeader::Unmarshal(read::Buffer& b) {
  if (auto st = WrapField(read::Uint16(version, b), "version"); !st) return st;
  if (auto st = WrapField(read::Uint16(length, b), "length"); !st) return st;
  if (auto st = WrapField(read::Uint32(export_time, b), "export-time"); !st) return st;
  if (auto st = WrapField(read::Uint32(sequence_number, b), "sequence-number"); !st) return st;
  return WrapField(read::Uint32(observation_domain_id, b), "observation-domain-id");
}

std::string MessageHeader::String() const {
  // Nanoseconds in 64 bits hold every 32-bit export time: the largest, 4294967295 s, is about
  // 4.3e18 ns, below the limit of about 9.2e18.
  auto time = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(export_time));
  return fmt::format("version={}, length={}, time={}, seq={}, odid={}", version, length,
                     translate::TimeString(time), sequence_number, observation_domain_id);
}

std::array<uint8_t, 4> SetHeader::Bytes() const {
  std::array<uint8_t, 4> out;
  PutBig16(out.data(), id);
  PutBig16(out.data() + 2, length);
  return out;
}

Status SetHeader::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(id, b); !st) return st;
  return read::Uint16(length, b);
}

std::string SetHeader::String() const {
  // The tests build on each other: 2 and 3 are taken out before the comparison with 256, which
  // leaves 4 to 255 as reserved.
  const char* kind = id <= 1                       ? "legacy, invalid"
                     : id == kTemplateSetID        ? "template set"
                     : id == kOptionsTemplateSetID ? "options template set"
                     : id < kMinDataSetID          ? "reserved future use"
                                                   : "data set";
  return fmt::format("id={} ({}) length={}", id, kind, length);
}

// --- Field specifiers and template records ---

Status FieldSpecifier::Unmarshal(read::Buffer& b) {
  uint16_t word = 0;
  // The reader's error is returned unwrapped here and below, because TemplateSet::UnmarshalRecords
  // must still recognise a plain EOF as padding.
  if (auto st = read::Uint16(word, b); !st) {
    Log().Printf("error reading information element id {}", st.error().What());
    return st;
  }
  // The top bit is the enterprise flag and the other 15 are the id: 0x8125 gives the flag and id
  // 0x0125, which is 293.
  enterprise_bit_set = (word & 0x8000) != 0;
  information_element_id = word & 0x7fff;
  if (auto st = read::Uint16(length, b); !st) {
    Log().Printf("error reading length {}", st.error().What());
    return st;
  }
  // Reset first, so that a specifier object read into a second time doesn't keep the number of an
  // earlier enterprise element.
  enterprise_number = 0;
  if (enterprise_bit_set) {
    if (auto st = read::Uint32(enterprise_number, b); !st) {
      Log().Printf("error reading enterprise number {}", st.error().What());
      return st;
    }
  }
  return platform::Ok();
}

std::string FieldSpecifier::String() const {
  if (enterprise_bit_set) {
    return fmt::format("id={} length={} enterprise={}", information_element_id, length,
                       enterprise_number);
  }
  return fmt::format("id={} length={}", information_element_id, length);
}

size_t Len(const FieldSpecifiers& specifiers) {
  size_t n = 0;
  for (const auto& s : specifiers) n += s.Len();
  return n;
}

std::string String(const FieldSpecifiers& specifiers) {
  std::string out;
  for (size_t i = 0; i < specifiers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += specifiers[i].String();
  }
  return out;
}

// The list is never resized here: the caller sets its size beforehand, and an empty list reads
// nothing and succeeds.
Status Unmarshal(FieldSpecifiers& specifiers, read::Buffer& b) {
  for (auto& s : specifiers) {
    if (auto st = s.Unmarshal(b); !st) return st;
  }
  return platform::Ok();
}

namespace {

// Reads `count` specifiers, growing the list only as bytes arrive, so that a Field Count of
// 65535 in a short set costs nothing.
Status ReadSpecifiers(FieldSpecifiers& out, size_t count, read::Buffer& b) {
  out.clear();
  // A specifier takes at least 4 bytes, so the bytes left bound how many can arrive: a count of
  // 65535 with 20 bytes left reserves room for 5.
  out.reserve(std::min(count, b.Len() / 4));
  for (size_t i = 0; i < count; ++i) {
    FieldSpecifier s;
    if (auto st = s.Unmarshal(b); !st) return st;
    out.push_back(s);
  }
  return platform::Ok();
}

}  // namespace

std::array<uint8_t, 4> TemplateRecord::Bytes() const {
  std::array<uint8_t, 4> out;
  PutBig16(out.data(), template_id);
  PutBig16(out.data() + 2, field_count);
  return out;
}

Status TemplateRecord::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(template_id, b); !st) return st;
  if (auto st = read::Uint16(field_count, b); !st) return st;
  // After success fields.size() equals field_count; after a failure `fields` holds just the
  // specifiers read before it.
  return ReadSpecifiers(fields, field_count, b);
}

std::string TemplateRecord::String() const {
  return fmt::format("id={} fields={} ({})", template_id, field_count, ipfix::String(fields));
}

Status OptionsTemplateRecord::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(template_id, b); !st) return st;
  if (auto st = read::Uint16(field_count, b); !st) return st;
  if (auto st = read::Uint16(scope_field_count, b); !st) return st;
  // Must come before the subtraction below, whose negative result would turn into a huge count
  // when converted to size_t.
  if (scope_field_count > field_count) {
    return Fail(fmt::format("protocol error: scope field count {} higher than field count {}",
                            scope_field_count, field_count));
  }
  // Scope specifiers come first on the wire, and field_count includes them: with 3 fields of which
  // 1 is scope, one is read here and two by the next call.
  if (auto st = ReadSpecifiers(scope_fields, scope_field_count, b); !st) return st;
  return ReadSpecifiers(fields, field_count - scope_field_count, b);
}

std::string OptionsTemplateRecord::String() const {
  return fmt::format("id={} fields={} ({}) scope fields={} ({})", template_id, field_count,
                     ipfix::String(fields), scope_field_count, ipfix::String(scope_fields));
}

// --- Template sets ---

Status TemplateSet::UnmarshalRecords(read::Buffer& body) {
  records.clear();
  while (!body.Empty()) {
    // Each record gets its own shared object, because Register hands the same pointer to the
    // session and the record then outlives this set.
    auto record = std::make_shared<TemplateRecord>();
    if (auto st = record->Unmarshal(body); !st) {
      // The body ended exactly where a value was to begin: padding.
      if (internal::IsEof(st.error())) return platform::Ok();
      return st;
    }
    // Reached only by a complete record, so one abandoned as padding leaves no trace. A tail of 2
    // bytes, for instance, is read as a template id and dropped when the field count meets EOF.
    records.push_back(std::move(record));
  }
  return platform::Ok();
}

std::string TemplateSet::String() const { return fmt::format("{} ()", header.String()); }

Status OptionsTemplateSet::UnmarshalRecords(read::Buffer& body) {
  records.clear();
  // Up to 4 bytes at the end are padding.
  while (body.Len() > 4) {
    auto record = std::make_shared<OptionsTemplateRecord>();
    // EOF isn't forgiven here, unlike in TemplateSet: padding is told by the length test alone.
    // With 5 bytes left a record is begun, and it fails because its three leading counts and ids
    // need 6.
    if (auto st = record->Unmarshal(body); !st) return st;
    records.push_back(std::move(record));
  }
  return platform::Ok();
}

std::string OptionsTemplateSet::String() const {
  return fmt::format("{} ({} records)", header.String(), records.size());
}

void Register(const TemplateSet& set, uint32_t observation_domain_id, session::Session* session) {
  if (session == nullptr) return;
  for (const auto& r : set.records) {
    // The check avoids building the record's text for a line that wouldn't be shown.
    if (Log().Enabled()) Log().Line("register template: " + r->String());
    session->AddTemplate(observation_domain_id, r);
  }
}

void Register(const OptionsTemplateSet& set, uint32_t observation_domain_id,
              session::Session* session) {
  if (session == nullptr) return;
  for (const auto& r : set.records) {
    if (Log().Enabled()) Log().Line("register options template: " + r->String());
    session->AddTemplate(observation_domain_id, r);
  }
}

// --- The message ---

namespace {

// Walks the sets of `body` into `m`; the sets decoded before a failure stay in `m`.
Status UnmarshalSets(Message& m, read::Buffer& body, session::Session* session,
                     internal::Context& ctx) {
  // Templates are stored and looked up under this domain id, so equal template ids of different
  // domains stay apart.
  const uint32_t odid = m.header.observation_domain_id;
  for (int index = 0; !body.Empty(); ++index) {
    SetHeader header;
    if (auto st = header.Unmarshal(body); !st) return st;
    if (Log().Enabled()) Log().Line("set header: " + header.String());
    // The length includes the 4 header bytes, so a set with no body is refused too. The size is
    // computed as a signed int for the message: length 4 reports 0 and length 3 reports -1.
    if (header.length <= SetHeader::Len()) {
      int size = static_cast<int>(header.length) - 4;
      Log().Printf("short read size of {}", size);
      return Fail(fmt::format("ipfix Set {} has illegal size {} bytes", index, size));
    }
    const size_t size = header.length - SetHeader::Len();
    // Separates a body that ends right after a set header (EOF) from one that ends inside the
    // set's content (unexpected EOF).
    if (body.Empty()) return Fail(read::kEof);
    if (body.Len() < size) {
      Log().Printf("ipfix Set {} of {} bytes truncated at {} bytes", index, size, body.Len());
      return Fail(read::kUnexpectedEof);
    }
    // Next moves `body` past the whole set before its content is looked at. Sets skipped below, or
    // left with unread padding, therefore can't shift the start of the following one.
    read::Buffer set_body(body.Next(size));
    Log().Printf("received set of {} bytes", size);

    if (header.id <= 1) {
      Log().Printf("received legacy set id {}", header.id);
      return Fail("protocol error: received invalid set id");
    }
    if (header.id == kTemplateSetID) {
      TemplateSet set{header, {}};
      if (auto st = set.UnmarshalRecords(set_body); !st) return st;
      // The set is stored only once fully decoded, and registered from its place in `m` because
      // the local was moved from. Registering before the next turn of the loop lets a data set
      // later in this message find the template.
      m.template_sets.push_back(std::move(set));
      Register(m.template_sets.back(), odid, session);
      continue;
    }
    if (header.id == kOptionsTemplateSetID) {
      OptionsTemplateSet set{header, {}};
      if (auto st = set.UnmarshalRecords(set_body); !st) return st;
      m.options_template_sets.push_back(std::move(set));
      Register(m.options_template_sets.back(), odid, session);
      continue;
    }
    // Only 4 to 255 get here; they are passed over without failing the message, while 0 and 1
    // above end it.
    if (header.id < kMinDataSetID) {
      Log().Printf("received reserved set id {}", header.id);
      continue;
    }
    if (session == nullptr) {
      Log().Printf("no session: passing over data set of {} bytes", size);
      continue;
    }
    session::TemplatePtr tmpl = session->GetTemplate(odid, header.id);
    if (tmpl == nullptr) {
      Log().Printf("no template for data set id {}: passing over {} bytes", header.id, size);
      continue;
    }
    // Data and options data sets share one id range, so the type of the stored template decides
    // how the bytes are read. `tmpl` must stay in scope while `t` or `o` is used.
    if (const auto* t = dynamic_cast<const TemplateRecord*>(tmpl.get())) {
      DataSet set{header, odid, {}};
      // The same `ctx` serves every set, so the field budget runs down over the whole message
      // instead of starting afresh. If decoding fails, the records this set had gathered are
      // dropped with it.
      if (auto st = internal::DecodeDataRecords(set_body, t->fields, t->template_id, odid, ctx,
                                                set.records);
          !st) {
        return st;
      }
      m.data_sets.push_back(std::move(set));
    } else if (const auto* o = dynamic_cast<const OptionsTemplateRecord*>(tmpl.get())) {
      OptionsDataSet set{header, {}};
      if (auto st = internal::DecodeOptionsDataRecords(set_body, *o, ctx, set.records); !st) {
        return st;
      }
      m.options_data_sets.push_back(std::move(set));
    } else {
      // A session takes any session::Template, so the one found may be of neither IPFIX type.
      return Fail(fmt::format(
          "ipfix DataSet {} with observation-domain-id {}, template-id {}, retrieved template "
          "record of type {}; rejected",
          index, odid, header.id, tmpl->KindName()));
    }
  }
  return platform::Ok();
}

}  // namespace

// Works in stages: check the header, copy the body, then walk its sets. Failures up to the version
// check return no message; later ones return the message together with the error, so callers must
// look at both.
ReadResult Read(std::span<const uint8_t> datagram, session::Session* session,
                const Translate* translator) {
  read::Buffer b(datagram);
  MessageHeader header;
  if (auto st = header.Unmarshal(b); !st) return {std::nullopt, std::move(st.error())};
  if (header.length < MessageHeader::Len()) return {std::nullopt, Error("short buffer")};
  if (header.version != kVersion) {
    return {std::nullopt,
            Error(fmt::format("version {} is not a valid IPFIX message version", header.version))};
  }
  ReadResult result;
  result.message.emplace();
  Message& m = *result.message;
  m.header = header;
  // A length of exactly 16 is a valid header with nothing after it: the message is returned with
  // its header, but as an error.
  if (header.length <= MessageHeader::Len()) {
    result.error = Error(fmt::format("ipfix message has illegal size {} bytes", header.length));
    return result;
  }
  const size_t size = header.length - MessageHeader::Len();
  // `b` is already past the header, so both numbers count body bytes: a length of 100 with 70
  // bytes left reports 84 against 70.
  if (b.Len() < size) {
    result.error =
        Error::Wrap(fmt::format("ipfix message truncated; header says {} bytes, but message "
                                "contains only {}",
                                size, b.Len()),
                    Error(b.Empty() ? read::kEof : read::kUnexpectedEof));
    return result;
  }
  // One copy of the body per message: every set, field and value views it.
  auto body_bytes = b.Next(size);
  // The vector sits behind a shared pointer, so its bytes don't move when the Message is moved or
  // copied, and the views into it stay valid.
  auto body = std::make_shared<const std::vector<uint8_t>>(body_bytes.begin(), body_bytes.end());
  m.body = body;

  // Declared at function level because `translator` and `ctx` point into it until the walk ends.
  // Without a session none is made, and UnmarshalSets then passes over data sets anyway.
  std::optional<Translate> own;
  if (translator == nullptr && session != nullptr) translator = &own.emplace(*session);
  internal::Context ctx;
  ctx.translator = translator;
  // Reads from the copy and not from `datagram`; otherwise field bytes would view the caller's
  // memory.
  read::Buffer sets(*body);
  if (auto st = UnmarshalSets(m, sets, session, ctx); !st) result.error = std::move(st.error());
  return result;
}

}  // namespace netflow::ipfix
