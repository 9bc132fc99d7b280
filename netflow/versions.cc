// The version decoders that Decoder::Read dispatches to.
//
// To add one: a case below returning the version library's reader (a VersionReader that wraps
// its result with MakeMessage), and its library in DEPS of this directory's CMakeLists.txt.
// Versions without a case are "netflow: unsupported version N".
#include "netflow/decoder.h"

namespace netflow {

VersionReader ReaderFor(uint16_t version) {
  switch (version) {
    default:
      return nullptr;
  }
}

}  // namespace netflow
