/*
 * Turns the raw bytes of a subTemplateMultiList field into text that replaces the field's
 * translated value. ExpandSubTemplateMultiLists picks such fields out of a decoded record,
 * UnmarshalList walks the entries, UnmarshalEntry finds each entry's template and hands the
 * records to DecodeDataRecords, and MarshalToJsonString renders the result. DecodeDataRecords
 * calls ExpandSubTemplateMultiLists in turn, so lists within lists are rendered from the inside
 * out. One Context goes through the whole recursion and carries the depth and the remaining field
 * budget.
 */
#include "netflow/ipfix/subtemplate.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "netflow/ipfix/internal.h"
#include "netflow/ipfix/log.h"
#include "platform/gotext/format_float.h"
#include "platform/gotext/quote.h"

namespace netflow::ipfix {
namespace {

using platform::Fail;
using platform::Status;

// Errors that end the expansion of the outermost list (or the message) rather than one level.
bool EndsExpansion(const platform::Error& e) {
  return e.Is(kSubTemplateLimit) || e.Is(kTooManyFields);
}

// An entry is a 2-byte template id, a 2-byte length that counts these 4 bytes too, and the
// records. The caller sets set.observation_domain_id first, as the template is looked up in that
// domain.
Status UnmarshalEntry(SubTemplateDataSet& set, read::Buffer& b, const Translate& translator,
                      internal::Context& ctx) {
  uint16_t template_id = 0;
  if (auto st = read::Uint16(template_id, b); !st) {
    return Fail(
        fmt::format("subTemplateMultiList messsage - failed reading the template ID. error {}",
                    st.error().What()));
  }
  uint16_t length = 0;
  if (auto st = read::Uint16(length, b); !st) {
    return Fail(fmt::format(
        "subTemplateMultiList messsage -failed reading the dataset length bytes for template ID "
        "{}. error {}",
        template_id, st.error().What()));
  }
  set.template_id = template_id;
  set.data_set.header = {template_id, length};
  set.data_set.observation_domain_id = set.observation_domain_id;
  WriteAlways(AlwaysLine::kEntry,
              [&] { return fmt::format("template ID {}, length {}", template_id, length); });
  // Must come before the subtraction below, where a length of 3 would wrap round to a huge size.
  if (length < 4) {
    return Fail(
        fmt::format("subTemplateMultiList messsage has illegal size {} bytes. TemplateID {}",
                    length, template_id));
  }
  if (length == 4) return platform::Ok();
  const size_t size = length - 4u;
  if (b.Len() < size) {
    const size_t left = b.Len();
    return Fail(fmt::format(
        "subTemplateMultiList message truncated; header says {} bytes, but message contains only "
        "{}: {}",
        size, left, left == 0 ? read::kEof.name : read::kUnexpectedEof.name));
  }
  // Taking the whole block moves b to the next entry at once, so padding, or an entry skipped for
  // its kind of template, cannot shift what follows.
  read::Buffer records(b.Next(size));
  session::TemplatePtr tmpl = translator.GetTemplate(set.observation_domain_id, template_id);
  // A missing template fails the list, whereas Read passes over a top-level data set without one.
  if (tmpl == nullptr) {
    return Fail(fmt::format(
        "subTemplateMultiList missing subTemplate: observationDomainId {} templateID {}",
        set.observation_domain_id, template_id));
  }
  const auto* t = dynamic_cast<const TemplateRecord*>(tmpl.get());
  if (t == nullptr) return platform::Ok();  // an options template or a NetFlow v9 one
  WriteAlways(AlwaysLine::kFound, [&] { return "found subTemplate: " + t->String(); });
  return internal::DecodeDataRecords(records, t->fields, template_id, set.observation_domain_id,
                                     ctx, set.data_set.records);
}

// Reads the list's blocks; records inside are decoded one level deeper than ctx.depth.
Status UnmarshalList(SubTemplateMultiList& list, const Translate& translator,
                     internal::Context& ctx) {
  if (ctx.depth >= kMaxSubTemplateDepth) {
    return Fail(platform::Error(
        fmt::format("subTemplateMultiList nested deeper than {} levels", kMaxSubTemplateDepth),
        &kSubTemplateLimit));
  }
  read::Buffer b(list.sub_template_multi_list_field->bytes);
  // Read only to step past it; the value is not kept.
  uint8_t semantic = 0;
  if (auto st = read::Uint8(semantic, b); !st) {
    return Fail(fmt::format("subTemplateMultiList message - failed reading the semantic value {}",
                            st.error().What()));
  }
  ++ctx.depth;
  Status result = platform::Ok();
  while (!b.Empty()) {
    SubTemplateDataSet set;
    set.observation_domain_id = list.observation_domain_id;
    if (auto st = UnmarshalEntry(set, b, translator, ctx); !st) {
      // The limit errors go up unchanged, so that Is still recognises them on the way out; others
      // are wrapped in text at each level.
      result =
          EndsExpansion(st.error())
              ? st
              : Fail(fmt::format("subTemplateMultiList message failed processing subTemplate {}",
                                 st.error().What()));
      // Leaving by break and not by return lets the depth be lowered again for the next list.
      break;
    }
    list.sub_template_data_sets.push_back(std::move(set));
  }
  --ctx.depth;
  return result;
}

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

void AppendField(std::string& out, const Field& field) {
  std::string_view name = field.translated ? field.translated->name : std::string_view();
  platform::gotext::AppendQuoted(out, name);
  out.push_back(':');
  if (!field.translated || !field.translated->value) {
    out += "%!q(<nil>)";
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // bool has to be tested before the integral branch, which would accept it and print 1 or
        // 0.
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          out += platform::gotext::FormatFloatV(v, 32);
        } else if constexpr (std::is_same_v<T, double>) {
          out += platform::gotext::FormatFloatV(v, 64);
        } else if constexpr (std::is_integral_v<T>) {
          out += std::to_string(+v);
        } else if constexpr (std::is_same_v<T, translate::RawBytes>) {
          // Raw bytes become quoted hex, high digit first: 0xab, 0x01 gives "0xab01".
          out += "\"0x";
          AppendHex(out, v.bytes);
          out.push_back('"');
        } else if constexpr (std::is_same_v<T, std::string>) {
          platform::gotext::AppendQuoted(out, v);
        } else {
          platform::gotext::AppendQuoted(out, translate::ToString(v));
        }
      },
      *field.translated->value);
}

// Carries kSubTemplateLimit, so an overlong inner list ends the outermost one as well.
platform::Error TextTooLong() {
  return platform::Error(
      fmt::format("subTemplateMultiList rendering longer than {} bytes", kMaxSubTemplateText),
      &kSubTemplateLimit);
}

}  // namespace

Status SubTemplateDataSet::Unmarshal(read::Buffer& b, const Translate& translator) {
  internal::Context ctx;
  ctx.translator = &translator;
  return UnmarshalEntry(*this, b, translator, ctx);
}

// sub_template_multi_list_field must point to a live field. Sets are appended, so a reused list
// keeps its old ones, and those read before a failure stay.
Status SubTemplateMultiList::Unmarshal(const Translate& translator) {
  internal::Context ctx;
  ctx.translator = &translator;
  return UnmarshalList(*this, translator, ctx);
}

// Gives one array per set with one object per record: two sets, the second without records, look
// like [[{"a":1}],[]]. Checking the size after each field keeps the text from growing far past the
// limit before it fails.
platform::Result<std::string> MarshalToJsonString(std::span<const SubTemplateDataSet> sets) {
  std::string out = "[";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    const auto& records = sets[i].data_set.records;
    for (size_t r = 0; r < records.size(); ++r) {
      if (r > 0) out.push_back(',');
      out.push_back('{');
      const auto& fields = records[r].fields;
      for (size_t f = 0; f < fields.size(); ++f) {
        if (f > 0) out.push_back(',');
        AppendField(out, fields[f]);
        if (out.size() > kMaxSubTemplateText) return Fail(TextTooLong());
      }
      out.push_back('}');
    }
    out.push_back(']');
    if (out.size() > kMaxSubTemplateText) return Fail(TextTooLong());
  }
  out.push_back(']');
  if (out.size() > kMaxSubTemplateText) return Fail(TextTooLong());
  return out;
}

namespace internal {

// Looks only at translated fields with enterprise number 0. A list that cannot be expanded is
// usually just logged: the field keeps the value it had and the record survives.
Status ExpandSubTemplateMultiLists(DataRecord& record, Context& ctx) {
  if (ctx.translator == nullptr) return platform::Ok();
  for (Field& field : record.fields) {
    if (!field.translated || field.translated->enterprise_number != 0 ||
        field.translated->information_element_id != kSubTemplateMultiListInformationElementID) {
      continue;
    }
    SubTemplateMultiList list{record.observation_domain_id, &field, {}};
    platform::Result<std::string> text;
    if (auto st = UnmarshalList(list, *ctx.translator, ctx); !st) {
      text = Fail(std::move(st.error()));
    } else {
      text = MarshalToJsonString(list.sub_template_data_sets);
    }
    // UnmarshalList has restored the depth by now, so it is above 0 only inside an outer list. At
    // the top a limit error therefore ends in the log.
    if (!text) {
      // A bound hit inside a nested list fails the outermost one, once.
      if (ctx.depth > 0 && text.error().Is(kSubTemplateLimit)) return Fail(std::move(text.error()));
      // The field budget is shared beyond this list, so running out of it is passed on at any
      // depth.
      if (text.error().Is(kTooManyFields)) return Fail(std::move(text.error()));
      WriteAlways(AlwaysLine::kFailed,
                  [&] { return "subTemplateMultiList failed " + text.error().What(); });
      continue;
    }
    WriteAlways(AlwaysLine::kReplaced,
                [&] { return "replaced subTemplateMultiList translated value " + *text; });
    // In a nested record AppendField later quotes this string, so an inner list shows up in the
    // outer text as a quoted string and not as nested arrays.
    field.translated->value = std::move(*text);
  }
  return platform::Ok();
}

}  // namespace internal
}  // namespace netflow::ipfix
