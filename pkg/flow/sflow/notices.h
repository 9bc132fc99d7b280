// Messages that device input can raise for every sample. They go to one process-wide sink so
// that the decoder above can log them once and count them on a meter; until a sink is installed
// the default one logs the first message of each kind through the process's logger and counts
// every one on a process-wide meter (client_SflowUndefinedHeaderProtocol).
#pragma once

#include <cstdint>

namespace flow::sflow {

class Notices {
 public:
  virtual ~Notices() = default;
  // A sampled header record of protocol 0 or above 17 ("undefined headerProtocol = %d"). The
  // sample goes on as with a protocol that is not decoded.
  virtual void UndefinedHeaderProtocol(uint32_t protocol) = 0;
};

// Installs `notices` as the process-wide sink (nullptr restores the default). Install it before
// the first decode; the sink must outlive every decode that may use it and be safe to call from
// several tasks.
void SetNotices(Notices* notices);
Notices& CurrentNotices();

// Counts of the default sink.
uint64_t DefaultUndefinedHeaderProtocolCount();

}  // namespace flow::sflow
