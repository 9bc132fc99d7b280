// Fuzzes the decoder's Read over one datagram, with the element dictionary loaded, and the
// conversion of the same bytes by every field type.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netflow/decoder.h"
#include "netflow/read/read.h"
#include "netflow/session/session.h"
#include "netflow/translate/convert.h"
#include "netflow/translate/dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto& dictionary = netflow::translate::Builtin();
  std::span<const uint8_t> input(data, size);

  // Decode twice over one session, so that templates the first pass registers serve the second.
  netflow::Decoder decoder = netflow::NewDecoder(netflow::session::New());
  for (int pass = 0; pass < 2; ++pass) {
    netflow::ReadResult result = decoder.Read(input);
    if (result.error) (void)result.error->What();
  }

  // Every field type over the whole input and over its tail after the first byte.
  for (int t = 0; t <= 255; t += (t < 24 ? 1 : 29)) {
    auto type = static_cast<netflow::translate::FieldType>(t);
    (void)netflow::translate::ToString(netflow::translate::Bytes(input, type));
    if (size > 1)
      (void)netflow::translate::ToString(netflow::translate::Bytes(input.subspan(1), type));
  }

  // Variable-length values back to back, and dictionary keys taken from the input.
  netflow::read::Buffer buffer(input);
  std::vector<uint8_t> value;
  while (!buffer.Empty() && netflow::read::VariableLength(value, buffer)) {
  }
  if (size >= 6) {
    uint32_t enterprise = netflow::read::LoadBig32(data);
    uint16_t id = netflow::read::LoadBig16(data + 4);
    if (auto entry = dictionary.Find({enterprise, id})) {
      (void)netflow::translate::Bytes(input.subspan(6), entry->type);
    }
  }
  return 0;
}
