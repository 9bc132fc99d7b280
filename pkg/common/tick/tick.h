// The shared jitter ticker: periodic work that talks to the web API starts on it so that many
// processes started together do not call at the same moment.
#pragma once

#include "kit/legacy/tick/tick.h"

namespace common::tick {

using kit::legacy::tick::Clock;
using kit::legacy::tick::JitterTicker;
using kit::legacy::tick::NewJitterTicker;
using kit::legacy::tick::RandomSource;

}  // namespace common::tick
