// Arbitrary bytes as a streamed telemetry message: splitting and applying the updates, and the
// reader's match against the subscribed paths, never crash; every message gives its system-id
// update first and at most one more per pair; a record tick gives at most one record per interface
// that sent a counter, each with at most the app-protocol custom and the twelve counters. State is
// kept from input to input, as for a router's stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pkg/client/st/gnmi/split.h"
#include "pkg/client/st/gnmi/update.h"

namespace {

namespace g = client::st::gnmi;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  g::UpdateState state{g::Logger(), nullptr};
  g::RecordQueue records{1 << 16};
  std::shared_ptr<const customs::CustomColumn> cols = [] {
    customs::ColumnMap m = {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT01", 3}};
    for (int i = 0; i < 10; ++i) m["INT64_0" + std::to_string(i)] = 10 + i;
    return customs::NewCustomColumn(m);
  }();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  ::telemetry::OpenConfigData msg;
  if (!msg.ParseFromArray(data, static_cast<int>(size))) return 0;
  size_t n = 0;
  bool first_keyless = false;
  g::SplitMessage(msg, g::Logger(), [&](g::SensorUpdate&& u) {
    if (n++ == 0) first_keyless = !u.key.has_value() && u.systemId == msg.system_id();
    if (!u.systemId.empty()) return true;
    (void)f.state.processSingleUpdate(u);
    return true;
  });
  Check(first_keyless);
  // The reader's match: only bits of subscribed paths, and none without a pair.
  const uint32_t served = g::SubscribedPaths().Served(msg);
  Check(served >> std::size(g::kPaths) == 0);
  Check(msg.kv_size() > 0 || served == 0);
  Check(n <= static_cast<size_t>(msg.kv_size()) + 1);
  f.state.sendAsBVF(f.records, f.cols.get(), 1, {});
  size_t records = 0;
  while (auto r = f.records.TryReceive()) {
    ++records;
    Check((*r)->AppProtocol() == g::APP_PROTO_GNMIv1);
    Check((*r)->Custom().Len() <= g::kNumCounters + 1);
  }
  Check(records <= static_cast<size_t>(msg.kv_size()));
  (void)f.state.TakeInterfaceData(msg.system_id());
  return 0;
}
