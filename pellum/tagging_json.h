// The JSON form of the tag records: written with no whitespace, keys in field order, the keys
// marked "omitted when empty" left out for empty text, 0, false or a list without elements,
// strings escaped as AppendString of kit/v1/encoding/json does; and the readers of the service's
// answers, which take exactly one JSON value, match keys exactly or else ignoring letter case,
// skip unknown keys, leave a field empty for null and fail on a value of another type.
//
//   std::string text = pellum::MarshalJSON(upsert);  // {"value":"x","criteria":null}
//   auto answer = pellum::UnmarshalAPIServerResponse(body);
#pragma once

#include <string>
#include <string_view>

#include "pellum/tagging.h"
#include "platform/result/result.h"

namespace pellum {

void AppendJSON(std::string& out, const FlexStringCriteria& c);
void AppendJSON(std::string& out, const TagCriteria& c);
void AppendJSON(std::string& out, const TagUpsert& u);
void AppendJSON(std::string& out, const TagBatchPartSender& s);
void AppendJSON(std::string& out, const CustomDimension& d);

template <typename T>
std::string MarshalJSON(const T& record) {
  std::string out;
  AppendJSON(out, record);
  return out;
}

// The decoder's errors: "unexpected end of JSON input" for input without a value, the parser's
// text for malformed JSON, "json: cannot unmarshal <JSON type> into ..." for a value of the wrong
// type.
platform::Result<APIServerResponse> UnmarshalAPIServerResponse(std::string_view text);
platform::Result<CustomDimensionList> UnmarshalCustomDimensionList(std::string_view text);

}  // namespace pellum
