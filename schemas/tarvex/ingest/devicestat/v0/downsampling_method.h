// JSON decoding of the downsampling method, the one enum of the package's proto2 file.
#pragma once

#include <string_view>

#include "platform/result/result.h"
#include "tarvex/ingest/devicestat/v0/devicestat.pb.h"

namespace schemas::tarvex::ingest::devicestat::v0 {

// Decodes one JSON value into *target: a JSON string must hold a declared name ("SHARING_QUOTA"
// gives 1), any other input must be a JSON integer within 32 bits and gives that number,
// declared or not. Errors: "invalid input for enum tarvex.ingest.devicestat.v0.
// DownsamplingMethod: <input>" for a malformed value (empty input included) and "invalid value
// for enum ...: <input>" for an undeclared name; *target is then unchanged.
platform::Status UnmarshalJSON(std::string_view input,
                               ::tarvex::ingest::devicestat::v0::DownsamplingMethod* target);

}  // namespace schemas::tarvex::ingest::devicestat::v0
