// Every Unmarshal of the generated records (queue, device, changed, apiproto). The first byte
// picks the record type in registration order; the rest is the input. A decoded record must
// encode to Size bytes that decode to an equal record with the same compact text and the same
// encoding; a record left by a failed decode must still size, encode and print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pkg/schema/records.h"
#include "schemas/api/proto/package.h"
#include "schemas/queue/package.h"
#include "schemas/queues/device/package.h"
#include "schemas/queues/interfaces/changed/package.h"

namespace {

struct Types {
  schema::LegacyRegistry registry;
  std::vector<std::string> names;
  Types() {
    schemas::queue::Start(registry);
    schemas::queues::device::Start(registry);
    schemas::queues::interfaces::changed::Start(registry);
    schemas::api::proto::Start(registry);
    for (const auto& e : registry.Entries()) {
      if (e.kind == schema::LegacyRegistry::Kind::kType) names.push_back(e.name);
    }
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Types* types = new Types();
  if (size == 0) return 0;
  const std::string& name = types->names[data[0] % types->names.size()];
  std::unique_ptr<schema::AnyRecord> rec = types->registry.New(name);
  auto st = rec->Unmarshal({data + 1, size - 1});
  auto bytes = rec->Marshal();
  Check(bytes.has_value() && bytes->size() == rec->Size());
  std::string compact = rec->String();
  std::string literal = rec->LiteralString();
  Check(!compact.empty() && !literal.empty());
  if (!st) return 0;
  std::unique_ptr<schema::AnyRecord> again = types->registry.New(name);
  Check(again->Unmarshal({bytes->data(), bytes->size()}).has_value());
  Check(again->Equal(*rec) && rec->Equal(*again));
  Check(again->String() == compact);
  Check(*again->Marshal() == *bytes);
  return 0;
}
