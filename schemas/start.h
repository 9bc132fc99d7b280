// The start-up of every schema package of the program, in dependency order.
#pragma once

#include "pkg/schema/registry.h"
#include "platform/result/result.h"

namespace schemas {

struct StartOptions {
  // Test only: a pattern that does not compile, placed before the first package's files.
  bool bad_pattern = false;
};

// Routes the protobuf runtime's own log lines to the default logger, then runs each package's
// start-up (tables, filters, patterns, then its files) into the process's registry: the
// platform's well-known types and option schemas first, then each package after the packages
// whose files it imports. The program entry calls it once, before anything else.
// A pattern that does not compile returns "Pattern initialization failed: <error>" (kind
// schema::kPatternInitFailed), with nothing registered after it.
platform::Status Start(const StartOptions& options = {});

// The same into another registry (tests).
platform::Status StartInto(schema::Registry& registry, const StartOptions& options = {});

}  // namespace schemas
