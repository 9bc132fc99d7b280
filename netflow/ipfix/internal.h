// Decoding state shared by the files of the ipfix package; not part of its interface.
#pragma once

#include <cstddef>
#include <vector>

#include "netflow/ipfix/ipfix.h"
#include "netflow/read/read.h"
#include "platform/result/result.h"

namespace netflow::ipfix::internal {

// The state of one message's decoding.
struct Context {
  const Translate* translator = nullptr;  // null: records stay untranslated
  size_t fields_left = kMaxFieldsPerMessage;
  int depth = 0;  // subTemplateMultiList nesting of the records being decoded; 0 for a data set
};

// True when `e` itself (not an error it wraps) is the readers' "EOF".
inline bool IsEof(const platform::Error& e) { return e.Kind() == &read::kEof; }

// Decodes data records from `body` against `specifiers` until it ends, into `out`.
platform::Status DecodeDataRecords(read::Buffer& body, const FieldSpecifiers& specifiers,
                                   uint16_t template_id, uint32_t observation_domain_id,
                                   Context& ctx, std::vector<DataRecord>& out);

// Decodes options data records from `body` against `tmpl` until it ends, into `out`.
platform::Status DecodeOptionsDataRecords(read::Buffer& body, const OptionsTemplateRecord& tmpl,
                                          Context& ctx, std::vector<OptionsDataRecord>& out);

// Decodes one field per specifier into `out`, counting them against the context's budget.
platform::Status DecodeFields(read::Buffer& b, const FieldSpecifiers& specifiers, Fields& out,
                              Context& ctx);

// Expands every translated element-293 field of `record`. Failures are logged and leave the
// field's value alone, except that a list nested inside another (ctx.depth > 0) passes the
// limit errors of subtemplate.h up to the outermost list, which fails once.
platform::Status ExpandSubTemplateMultiLists(DataRecord& record, Context& ctx);

}  // namespace netflow::ipfix::internal
