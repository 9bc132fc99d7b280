// Arbitrary bytes as a delimited "/expo" body: reading never crashes, never queues more families
// than the body has bytes, and whatever was queued converts cleanly.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/expo/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<client::expo::FamilyQueue> own;
  client::expo::FamilyQueue& families = fuzz_expo::FamiliesFor(size, own);
  auto st = client::expo::ReadDelimited(body, families);
  if (st) fuzz_expo::Check(families.Size() <= size);
  fuzz_expo::ConvertAll(families, size);
  return 0;
}
