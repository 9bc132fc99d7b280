// Decoding speed of NetFlow v9 data packets (30 records of 15 fields, template already in the
// session, every field translated) and of full NetFlow v5 packets (30 records). Items are
// records, so items_per_second is records per second on one core.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "netflow/netflow5/netflow5.h"
#include "netflow/netflow9/netflow9.h"
#include "netflow/session/session.h"

namespace {

namespace nf9 = netflow::netflow9;

constexpr int kRecords = 30;

struct Wire {
  std::vector<uint8_t> b;
  Wire& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Network byte order: the high byte goes first, and U32 splits into two U16 the same way, so 256
  // is written as 1, 0.
  Wire& U16(uint16_t v) { return U8(v >> 8).U8(v & 0xff); }
  Wire& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xffff); }
};

// A typical router template: addresses, ports, counters, interfaces, times, masks, AS numbers.
const std::vector<std::pair<uint16_t, uint16_t>> kSpecs = {
    {8, 4}, {12, 4}, {15, 4}, {7, 2},  {11, 2}, {4, 1},  {5, 1},  {6, 1},
    {1, 8}, {2, 8},  {10, 4}, {14, 4}, {22, 4}, {21, 4}, {16, 4},
};

// With a template, a count of 1 yields the template set alone; without one, the same count yields
// the data set alone.
std::vector<uint8_t> V9Packet(uint16_t count, bool with_template) {
  Wire w;
  w.U16(9).U16(count).U32(123456).U32(1700000000).U32(1).U32(7);
  if (with_template) {
    // Set length is 8 header bytes plus 4 per field, 68 for the 15 fields. Template id 256 must
    // match the data set's id below.
    w.U16(0).U16(static_cast<uint16_t>(8 + 4 * kSpecs.size())).U16(256).U16(kSpecs.size());
    for (auto [type, length] : kSpecs) w.U16(type).U16(length);
  }
  if (count > (with_template ? 1 : 0)) {
    size_t size = 0;
    for (auto [type, length] : kSpecs) size += length;
    size_t body = size * kRecords;
    // The 4 is the set header; the outer modulo turns a pad of 4 into 0. Here 30 records of 55
    // bytes make 1650, 1654 leaves 2, so pad is 2 and the set length 1656.
    size_t pad = (4 - (body + 4) % 4) % 4;
    w.U16(256).U16(static_cast<uint16_t>(4 + body + pad));
    for (int r = 0; r < kRecords; ++r) {
      for (auto [type, length] : kSpecs) {
        for (uint16_t i = 0; i < length; ++i) w.U8(static_cast<uint8_t>(r * 7 + type + i));
      }
    }
    for (size_t i = 0; i < pad; ++i) w.U8(0);
  }
  return w.b;
}

void BM_Netflow9Data(benchmark::State& state) {
  auto session = netflow::session::New();
  // The data packet carries no template, so this untimed read must go through the same session
  // first.
  auto setup = nf9::Read(V9Packet(1, true), session.get());
  if (setup.error) state.SkipWithError(setup.error->What().c_str());
  const std::vector<uint8_t> packet = V9Packet(1, false);
  for (auto _ : state) {
    auto r = nf9::Read(packet, session.get());
    // A decode that loses records reports an error instead of a flattering speed.
    if (r.packet->data_flow_sets[0].records.size() != kRecords) state.SkipWithError("records");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * packet.size());
}
BENCHMARK(BM_Netflow9Data);

void BM_Netflow5(benchmark::State& state) {
  Wire w;
  // A 24-byte header, then 48 bytes per record: 1464 bytes in total.
  w.U16(5).U16(kRecords).U32(90061000).U32(1700000000).U32(0).U32(1).U8(0).U8(0).U16(0);
  for (int r = 0; r < kRecords; ++r) {
    for (int i = 0; i < 48; ++i) w.U8(static_cast<uint8_t>(r + i));
  }
  const std::vector<uint8_t> packet = w.b;
  for (auto _ : state) {
    // Packet and buffer are built anew each round, so their construction is timed too.
    netflow::netflow5::Packet p;
    netflow::read::Buffer b(packet);
    if (!p.Unmarshal(b)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * packet.size());
}
BENCHMARK(BM_Netflow5);

}  // namespace
