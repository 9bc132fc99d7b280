/*
 * Lifts the soft descriptor limit to the hard one.
 */
#include "platform/serve/fd_limit.h"

namespace platform::serve {

FdLimit RaiseFdLimit() {
  rlimit rl{};
  // A failed read returns zeros in all three fields.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  FdLimit out{rl.rlim_cur, rl.rlim_cur, rl.rlim_max};
  if (rl.rlim_cur >= rl.rlim_max) return out;
  rlimit raised{rl.rlim_max, rl.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.after = rl.rlim_max;
  return out;
}

}  // namespace platform::serve
