// The package's debug line writer ("netflow9: "), on when NETFLOWDEBUG is set.
#pragma once

#include "netflow/debug/debug.h"

namespace netflow::netflow9 {

netflow::debug::LineWriter& Debug();

}  // namespace netflow::netflow9
