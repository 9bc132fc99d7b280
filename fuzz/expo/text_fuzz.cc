// Arbitrary bytes as a text "/expo" body: parsing never crashes; a parsed page has only
// families with valid names and at least one metric, and converts cleanly; a failure queues
// nothing and names its line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/expo/convert.h"
#include "platform/expfmt/text_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::expfmt::TextToMetricFamilies(body);
  if (parsed) {
    for (const auto& f : *parsed) {
      fuzz_expo::Check(platform::expfmt::IsValidMetricName(f.name()));
      fuzz_expo::Check(f.metric_size() > 0);
      for (const auto& m : f.metric()) {
        for (const auto& l : m.label()) {
          fuzz_expo::Check(platform::expfmt::IsValidLabelName(l.name()));
        }
      }
    }
  } else {
    fuzz_expo::Check(parsed.error().What().rfind("text format parsing error in line ", 0) == 0);
  }
  std::unique_ptr<client::expo::FamilyQueue> own;
  client::expo::FamilyQueue& families = fuzz_expo::FamiliesFor(size, own);
  auto st = client::expo::ParseReader(body, families);
  fuzz_expo::Check(st.has_value() == parsed.has_value());
  if (!st) fuzz_expo::Check(families.Size() == 0);
  fuzz_expo::ConvertAll(families, size);
  return 0;
}
