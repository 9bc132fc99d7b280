// Arbitrary bytes as a Juniper JTI dial-out payload: decoding never crashes, the automatic choice
// names one of its three kinds, and every record is an interface counter record keyed by the
// entry's own ifIndex (entries without one are skipped; an index of 0 that is sent counts like any
// other). The decoder keeps its counter state and metadata from input to input, as it does for a
// router's stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "pkg/client/st/receive_dialout/auto.h"
#include "pkg/client/st/receive_dialout/jti.h"

namespace {

namespace rd = client::st::receive_dialout;

void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define Check(ok) CheckAt((ok), __LINE__)

// Inputs larger than this are skipped, so that the record queue never fills.
constexpr size_t kMaxInput = 1 << 16;

struct Fixture {
  std::shared_ptr<rd::RecordQueue> records = std::make_shared<rd::RecordQueue>(kMaxInput);
  std::unique_ptr<rd::JTimon> decoder;

  Fixture() {
    rd::Inputs in;
    in.raw = std::make_shared<rd::PayloadQueue>(1);
    in.bvfChan = records;
    customs::ColumnMap cols = {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT01", 3}};
    for (int i = 0; i < 10; ++i) cols["INT64_0" + std::to_string(i)] = 10 + i;
    in.customCols = customs::NewCustomColumn(cols);
    in.l = kit::v1::logger::Logger(std::make_shared<platform::zlog::NullWriter>());
    in.sampleRate = 10;
    auto d = rd::NewJTimon(std::move(in));
    Check(d.has_value());
    decoder = std::move(*d);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size > kMaxInput) return 0;
  const std::span<const uint8_t> payload(data, size);
  const std::string kind = rd::getType(payload);
  Check(kind == "junos" || kind == "ios" || kind == "unknown");
  const int sent = f.decoder->handlePayload(payload);
  // An entry with an ifIndex takes at least six bytes (its name and its index, in a field).
  Check(sent >= 0 && static_cast<size_t>(sent) <= size / 6);
  if (sent > 0) Check(kind == "junos");
  int got = 0;
  while (auto r = f.records->ReceiveFor(std::chrono::seconds(0))) {
    ++got;
    const zyflow::BVF& b = **r;
    Check(b.AppProtocol() == 6 && b.Protocol() == 30 && b.SampleAdj());
    Check(b.InputPort() == b.OutputPort());
    Check(b.Custom().Len() >= 1 && b.Custom().Len() <= 13);
  }
  Check(got == sent);
  return 0;
}
