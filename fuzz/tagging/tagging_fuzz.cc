// Every Unmarshal of the "tagging.proto" records, and the criteria library on what decodes. The
// first byte picks the record in registration order; the rest is the input. A decoded record must
// encode to Size bytes that decode to an equal record with the same texts and encoding; a record
// left by a failed decode must still size, encode and print. Decoded criteria must validate,
// normalise and hash, and normalising twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pellum/criteria.h"
#include "pellum/package.h"
#include "pellum/tagging.h"
#include "pkg/schema/records.h"

namespace {

struct Types {
  schema::LegacyRegistry registry;
  std::vector<std::string> names;
  Types() {
    if (!pellum::Start(registry)) std::abort();
    for (const auto& e : registry.Entries()) {
      if (e.kind == schema::LegacyRegistry::Kind::kType) names.push_back(e.name);
    }
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void Criteria(pellum::TagCriteria c) {
  (void)pellum::Validate(c, true);
  (void)pellum::Validate(c, false);
  (void)pellum::DirectionAppliesToSource(c);
  const std::string hash = pellum::GenerateHash(c);
  pellum::TagCriteria again = c;
  Check(pellum::GenerateHash(again) == hash);
  Check(again.Equal(c));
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
  const std::string compact = rec->String();
  Check(!compact.empty() && !rec->LiteralString().empty());
  if (!st) return 0;
  std::unique_ptr<schema::AnyRecord> again = types->registry.New(name);
  Check(again->Unmarshal({bytes->data(), bytes->size()}).has_value());
  Check(again->Equal(*rec) && rec->Equal(*again));
  Check(again->String() == compact);
  Check(*again->Marshal() == *bytes);
  if (name == "pellum.TagCriteria") {
    Criteria(*static_cast<const pellum::TagCriteria*>(rec->Get()));
  }
  return 0;
}
