// Arbitrary bytes as the tagging service's answers and as tag values: the readers return a value
// or an error, the writer's text is JSON that reads back to the value (valid UTF-8 input), and a
// batch of upserts cut from the bytes always ends, every upsert placed once.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pellum/batch_builder.h"
#include "pellum/tagging_json.h"
#include "platform/gotext/quote.h"

namespace {

using platform::gotext::ValidUtf8;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pellum::UnmarshalAPIServerResponse(text);
  (void)pellum::UnmarshalCustomDimensionList(text);

  pellum::TagUpsert u{std::string(text), std::vector<pellum::TagCriteria>(1)};
  (*u.Criteria)[0].DeviceNameRegexes = {{std::string(text)}};
  const std::string json = pellum::MarshalJSON(u);
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  Check(!parsed.is_discarded());
  if (ValidUtf8(text)) Check(parsed["value"].get<std::string>() == text);

  // Upserts of the pieces between 0 bytes, in parts of a desired size taken from the first byte.
  pellum::BatchBuilder b(size > 0 ? data[0] : 0, size % 2 == 1, 360);
  int64_t added = 0;
  for (size_t start = 0; start <= size;) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = size;
    Check(b.AddUpsert(pellum::TagUpsert{std::string(text.substr(start, end - start)), {}})
              .has_value());
    ++added;
    start = end + 1;
  }
  int64_t placed = 0;
  for (int64_t parts = 0;; ++parts) {
    Check(parts <= added + 1);
    b.SetBatchGUID("G");
    auto r = b.BuildBatchRequest();
    Check(r.has_value());
    if (!r->body) break;
    Check(!nlohmann::json::parse(*r->body, nullptr, false).is_discarded());
    placed += r->upserts;
  }
  Check(placed == added);
  return 0;
}
