/*
 * Binds the generic enum JSON decoder to DownsamplingMethod; parsing, errors and the write to
 * *target all happen in schema::UnmarshalEnumJSON.
 */
#include "schemas/tarvex/ingest/devicestat/v0/downsampling_method.h"

#include "pkg/schema/enums.h"

namespace schemas::tarvex::ingest::devicestat::v0 {

platform::Status UnmarshalJSON(std::string_view input,
                               ::tarvex::ingest::devicestat::v0::DownsamplingMethod* target) {
  return schema::UnmarshalEnumJSON(input, target);
}

}  // namespace schemas::tarvex::ingest::devicestat::v0
