// The process's limit of open descriptors.
#pragma once

#include <sys/resource.h>

namespace platform::serve {

struct FdLimit {
  rlim_t before = 0;  // the soft limit inherited
  rlim_t after = 0;   // the soft limit now
  rlim_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit, as network services do: the usual inherited
// 1,024 is used up by a few hundred idle peers on each port. Returns the limits; `after` equals
// `before` when the call failed or nothing was to raise.
FdLimit RaiseFdLimit();

}  // namespace platform::serve
