// IPFIX decoding speed: messages of 30 data records of 15 common IPv4 fields, decoded and
// translated against a template the session already holds. Reports records per second on one
// core ("records_per_second").
#include <benchmark/benchmark.h>

#include <vector>

#include "netflow/ipfix/ipfix.h"
#include "netflow/ipfix/wire_builder.h"
#include "netflow/session/session.h"

namespace netflow::ipfix {
namespace {

constexpr int kRecordsPerMessage = 30;

// Order and lengths must match what Records() writes, since data records carry no field markers of
// their own. The lengths add up to 60 bytes, so a message holds 30 × 60 = 1,800 bytes of records.
const std::vector<SpecifierSpec> kFields = {
    {8, 4},    // sourceIPv4Address
    {12, 4},   // destinationIPv4Address
    {7, 2},    // sourceTransportPort
    {11, 2},   // destinationTransportPort
    {4, 1},    // protocolIdentifier
    {6, 1},    // tcpControlBits
    {5, 1},    // ipClassOfService
    {1, 8},    // octetDeltaCount
    {2, 8},    // packetDeltaCount
    {152, 8},  // flowStartMilliseconds
    {153, 8},  // flowEndMilliseconds
    {10, 4},   // ingressInterface
    {14, 4},   // egressInterface
    {15, 4},   // ipNextHopIPv4Address
    {61, 1},   // flowDirection
};

// Writes the records back to back in the order of kFields. An eight-byte field is written as two
// PutU32 calls, high half first; changing a field here means changing its length in kFields too,
// or every later field shifts.
std::vector<uint8_t> Records() {
  std::vector<uint8_t> out;
  for (int i = 0; i < kRecordsPerMessage; ++i) {
    PutU32(out, 0x0a000000u + static_cast<uint32_t>(i));  // 10.0.0.i
    PutU32(out, 0xc0000200u + static_cast<uint32_t>(i));  // 192.0.2.i
    PutU16(out, static_cast<uint16_t>(40000 + i));
    PutU16(out, 443);
    PutU8(out, 6);
    PutU8(out, 0x18);
    PutU8(out, 0);
    // The octet and packet counts have a zero high half; the last record (i = 29) carries 45,000
    // octets in 30 packets.
    PutU32(out, 0);
    PutU32(out, 1500u * static_cast<uint32_t>(i + 1));
    PutU32(out, 0);
    PutU32(out, static_cast<uint32_t>(i + 1));
    // Both times share the high half 0x18b, and the low halves differ by 0x100, so each flow lasts
    // 256 ms.
    PutU32(out, 0x18b);
    PutU32(out, 0xcfe56800u + static_cast<uint32_t>(i));
    PutU32(out, 0x18b);
    PutU32(out, 0xcfe56900u + static_cast<uint32_t>(i));
    PutU32(out, 3);
    PutU32(out, 7);
    PutU32(out, 0xc00002feu);  // 192.0.2.254
    PutU8(out, 0);
  }
  return out;
}

void BM_DecodeDataSet(benchmark::State& state) {
  auto session = session::New();
  // The template has to be in the session before any data set for id 256 is read; the loop below
  // reads data alone and relies on this one registration.
  if (!Read(WireBuilder(1).TemplateSet({{256, kFields}}).Finish(), session.get()).ok()) {
    state.SkipWithError("template not registered");
    return;
  }
  const std::vector<uint8_t> datagram = WireBuilder(1).DataSet(256, Records()).Finish();
  Translate translator(*session);
  int64_t records = 0;
  for (auto _ : state) {
    ReadResult r = Read(datagram, session.get(), &translator);
    records += static_cast<int64_t>(r.message->data_sets[0].records.size());
    benchmark::DoNotOptimize(r);
  }
  // Each pass must yield all 30 records; otherwise the rate would describe a decoder that skipped
  // some of its work.
  if (records != state.iterations() * kRecordsPerMessage) state.SkipWithError("records lost");
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(datagram.size()));
}
BENCHMARK(BM_DecodeDataSet);

// The same records without translation: the cost of the set walk and field slicing alone.
void BM_DecodeDataSetUntranslated(benchmark::State& state) {
  // The template is filled in by hand from kFields and passed straight to the set, so neither a
  // session nor a template lookup takes part.
  auto tmpl = std::make_shared<TemplateRecord>();
  tmpl->template_id = 256;
  for (const auto& f : kFields) tmpl->fields.push_back({f.id, f.length, 0, false});
  tmpl->field_count = static_cast<uint16_t>(tmpl->fields.size());
  const std::vector<uint8_t> body = Records();
  int64_t records = 0;
  for (auto _ : state) {
    // Buffer and set are built anew in each pass, so each one decodes the body from its start into
    // an empty set. Their construction is part of the time.
    read::Buffer b(body);
    // The length in a set header counts the header's own four bytes, which Records() does not
    // write: 1,800 bytes of records give 1,804.
    DataSet set{{256, static_cast<uint16_t>(body.size() + 4)}, 1, {}};
    (void)set.Unmarshal(b, *tmpl, nullptr);
    records += static_cast<int64_t>(set.records.size());
    benchmark::DoNotOptimize(set);
  }
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeDataSetUntranslated);

}  // namespace
}  // namespace netflow::ipfix
