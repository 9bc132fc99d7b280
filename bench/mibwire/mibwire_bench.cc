// Speed of the SNMP engine's message coding: decoding a GETBULK response of 50 Counter64
// varbinds (the interface counter poll's answer) and encoding a GET of 60 OIDs (the largest
// request a session sends), in ns per message, with the heap allocations and bytes each takes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mibwire/packet.h"
#include "test/alloc/alloc.h"

namespace {

using namespace mibwire;

std::vector<uint8_t> BulkResponse() {
  SnmpPacket p;
  p.Version = SnmpVersion::Version2c;
  p.Community = "public";
  p.PDUType = PDUType::GetResponse;
  p.RequestID = 0x12345678;
  for (int i = 1; i <= 50; ++i) {
    p.Variables.push_back({".1.3.6.1.2.1.31.1.1.1.6." + std::to_string(1000 + i),
                           Asn1BER::Counter64,
                           uint64_t{0x0123456789AB} * static_cast<uint64_t>(i)});
  }
  return *MarshalMsg(p);
}

SnmpPacket Get60() {
  SnmpPacket p;
  p.Version = SnmpVersion::Version2c;
  p.Community = "public";
  p.PDUType = PDUType::GetRequest;
  p.RequestID = 0x12345678;
  for (int i = 1; i <= 60; ++i) {
    p.Variables.push_back({".1.3.6.1.2.1.2.2.1.10." + std::to_string(i), Asn1BER::Null, {}});
  }
  return p;
}

void BM_DecodeBulk50Counter64(benchmark::State& state) {
  const std::vector<uint8_t> datagram = BulkResponse();
  size_t allocs = 0, bytes = 0;
  for (auto _ : state) {
    test::alloc::Counter counter;
    SnmpPacket p;
    auto cursor = UnmarshalHeader(datagram, &p);
    if (!cursor || !UnmarshalPayload(datagram, *cursor, p) || p.Variables.size() != 50) {
      state.SkipWithError("response did not decode");
      break;
    }
    benchmark::DoNotOptimize(p.Variables.back().Value);
    allocs = counter.Allocations();
    bytes = counter.Total();
  }
  state.counters["allocs_per_msg"] = static_cast<double>(allocs);
  state.counters["bytes_per_msg"] = static_cast<double>(bytes);
  state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
  state.SetItemsProcessed(state.iterations());  // items = messages
}
BENCHMARK(BM_DecodeBulk50Counter64);

void BM_EncodeGet60(benchmark::State& state) {
  const SnmpPacket p = Get60();
  size_t allocs = 0, bytes = 0, size = 0;
  for (auto _ : state) {
    test::alloc::Counter counter;
    auto msg = MarshalMsg(p);
    if (!msg) {
      state.SkipWithError("request did not encode");
      break;
    }
    size = msg->size();
    benchmark::DoNotOptimize(msg->data());
    allocs = counter.Allocations();
    bytes = counter.Total();
  }
  state.counters["allocs_per_msg"] = static_cast<double>(allocs);
  state.counters["bytes_per_msg"] = static_cast<double>(bytes);
  state.counters["message_bytes"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeGet60);

}  // namespace
