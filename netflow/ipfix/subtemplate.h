// subTemplateMultiList (element 293): a field whose value is a list of blocks of data records,
// each block described by a template of the record's observation domain.
//
// Data record decoding expands every translated element-293 field: its bytes are read as the list,
// each block decoded against its template (nested lists expand first), and the field's value
// replaced by one text that renders them all, such as
//   [[{"sourceTransportPort":80,"destinationTransportPort":443}]]
// A list that cannot be read keeps the value the translation gave it (raw bytes).
//
// Expansion is bounded: lists nested deeper than kMaxSubTemplateDepth, or a rendering longer than
// kMaxSubTemplateText, fail the outermost list once with a kSubTemplateLimit error, so a template
// that contains itself costs a few passes over the message and no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "netflow/ipfix/ipfix.h"
#include "netflow/read/read.h"
#include "platform/result/result.h"

namespace netflow::ipfix {

inline constexpr uint16_t kSubTemplateMultiListInformationElementID = 293;
inline constexpr int kMaxSubTemplateDepth = 8;
inline constexpr size_t kMaxSubTemplateText = 64 * 1024;
inline constexpr platform::ErrorKind kSubTemplateLimit{"subTemplateMultiList beyond its bounds"};

// One block of a list: the records of one template.
struct SubTemplateDataSet {
  uint32_t observation_domain_id = 0;  // set by the caller before Unmarshal
  uint16_t template_id = 0;
  DataSet data_set;  // header: the block's template id and length

  // Reads one block (template id, length, records) from `b`, looking its template up in the
  // translator's session.
  platform::Status Unmarshal(read::Buffer& b, const Translate& translator);
};

struct SubTemplateMultiList {
  uint32_t observation_domain_id = 0;
  const Field* sub_template_multi_list_field = nullptr;  // its bytes are the list
  std::vector<SubTemplateDataSet> sub_template_data_sets;

  // Reads the semantic byte and every block of the field's bytes. Any failing block fails the
  // list.
  platform::Status Unmarshal(const Translate& translator);
};

// The rendering of a list's blocks: "[" blocks "]", a block "[" records "]", a record "{" fields
// "}", all joined by ","; a field "name":value with numbers and booleans bare, raw bytes as
// "0x<hex>" and everything else as a quoted text. Fails with kSubTemplateLimit beyond
// kMaxSubTemplateText bytes.
platform::Result<std::string> MarshalToJsonString(std::span<const SubTemplateDataSet> sets);

}  // namespace netflow::ipfix
