// Start-up of package pellum: the criteria library's two patterns, then the records of
// "tagging.proto" ("pellum.TagBatchPartSender" to "pellum.APIServerResponse") and the file.
#pragma once

#include "platform/result/result.h"

namespace schema {
class LegacyRegistry;
}  // namespace schema

namespace pellum {

// A pattern that does not compile returns its stop text, with nothing registered.
platform::Status Start(schema::LegacyRegistry& registry);

}  // namespace pellum
