// Arbitrary bytes as a Cisco MDT dial-out payload: decoding never crashes, gives at most one
// record per two bytes (an empty compact row is two), and every record is an interface counter
// record of a known interface. The decoder keeps its counter state from input to input, as it does
// for a router's stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "pkg/client/st/receive_dialout/cisco.h"

namespace {

namespace rd = client::st::receive_dialout;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Inputs larger than this are skipped, so that the record queue never fills.
constexpr size_t kMaxInput = 1 << 16;

struct Fixture {
  std::shared_ptr<rd::RecordQueue> records = std::make_shared<rd::RecordQueue>(kMaxInput);
  std::unique_ptr<rd::CiscoTelemetryMDT> decoder;

  Fixture() {
    rd::Inputs in;
    in.raw = std::make_shared<rd::PayloadQueue>(1);
    in.bvfChan = records;
    customs::ColumnMap cols = {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT01", 3}};
    for (int i = 0; i < 10; ++i) cols["INT64_0" + std::to_string(i)] = 10 + i;
    in.customCols = customs::NewCustomColumn(cols);
    in.interfaceLookupFunc = [](std::stop_token) -> platform::Result<client::api::DeviceData> {
      auto d = client::api::NewDeviceData();
      d.SetInterfaceName("Gi0/0/0/0", 7);
      d.SetInterfaceName("Te0/1", 9);
      d.SetInterfaceName("", 11);  // an interface without a description
      return d;
    };
    in.l = kit::v1::logger::Logger(std::make_shared<platform::zlog::NullWriter>());
    in.sampleRate = 10;
    auto d = rd::NewCiscoTelemetryMDT(std::move(in));
    Check(d.has_value());
    decoder = std::move(*d);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size > kMaxInput) return 0;
  const int sent = f.decoder->handleTelemetry(std::span<const uint8_t>(data, size));
  Check(sent >= 0 && static_cast<size_t>(sent) <= size / 2);
  int got = 0;
  while (auto r = f.records->ReceiveFor(std::chrono::seconds(0))) {
    ++got;
    const zyflow::BVF& b = **r;
    Check(b.AppProtocol() == 6 && b.Protocol() == 30 && b.SampleAdj());
    Check(b.InputPort() == b.OutputPort());
    Check(b.InputPort() == 7 || b.InputPort() == 9 || b.InputPort() == 11);
    Check(b.Custom().Len() >= 1 && b.Custom().Len() <= 13);
  }
  Check(got == sent);
  return 0;
}
