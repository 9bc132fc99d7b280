// Cost of the criteria hash and of the binary codec of a batch part.
//
// BM_GenerateHash: a criteria record with 20 filled lists, copied and hashed per iteration (the
// hash normalises its record in place, so each round starts from the same unsorted copy);
// BM_CopyCriteria is the copy alone. BM_TagBatchPartMarshal / Unmarshal: a part of 1,000
// upserts as the layer-2 SAP tagger makes them (one criteria record each); bytes_per_second is
// the encoding's size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pellum/criteria.h"
#include "pellum/tagging.h"

namespace {

pellum::TagCriteria TwentyLists() {
  pellum::TagCriteria c;
  c.Direction = "src";
  c.PortRanges = {{"443", "80", "20-21", "8000-8080"}};
  c.Protocols = {{17, 6, 1}};
  c.ASNRanges = {{"65001", "64512-65000", "13335"}};
  c.VLanRanges = {{"100", "10-20", "4000"}};
  c.LastHopASNNames = {{"transit-b", "transit-a"}};
  c.NextHopASNRanges = {{"3356", "174"}};
  c.NextHopASNNames = {{"peer-b", "peer-a"}};
  c.BGPASPaths = {{"^65000_", "_3356_"}};
  c.BGPCommunities = {{"65000:200", "65000:100"}};
  c.IPAddresses = {{"10.1.0.0/16", "192.0.2.1", "2001:db8::1"}};
  c.MACAddresses = {{"00:11:22:33:44:55", "0011.2233.4466"}};
  c.CountryCodes = {{"US", "DE", "FR"}};
  c.SiteNameRegexes = {{"fra.*", "ams.*"}};
  c.DeviceTypeRegexes = {{"router", "switch"}};
  c.InterfaceNameRegexes = {{"xe-.*", "et-.*"}};
  c.DeviceNameRegexes = {{"edge-2", "edge-1"}};
  c.NextHopIPAddresses = {{"198.51.100.1", "198.51.100.0/24"}};
  c.Str00 = {{pellum::FlexStringCriteria{"Prefix", "Cust"}, {"exact", "b"}, {"EXACT", "A"}}};
  c.Int00 = {{"9", "10-12", "1"}};
  c.Inet00 = {{"203.0.113.7", "2001:db8::/32"}};
  return c;
}

void BM_GenerateHash(benchmark::State& state) {
  const pellum::TagCriteria base = TwentyLists();
  for (auto _ : state) {
    pellum::TagCriteria c = base;
    benchmark::DoNotOptimize(pellum::GenerateHash(c));
  }
}
BENCHMARK(BM_GenerateHash);

void BM_CopyCriteria(benchmark::State& state) {
  const pellum::TagCriteria base = TwentyLists();
  for (auto _ : state) {
    pellum::TagCriteria c = base;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CopyCriteria);

pellum::TagBatchPart ThousandUpserts() {
  pellum::TagBatchPart p;
  p.BatchGUID = "6f1c2a3e-0b7d-4c1e-9a55-0d2f3c4b5a69";
  p.ReplaceAll = true;
  p.TTLMinutes = 360;
  p.Sender = {"zyproxy", "edge-router-1", "collector-7"};
  p.Upserts.emplace();
  for (int i = 0; i < 1000; ++i) {
    pellum::TagCriteria c;
    c.Direction = "src";
    c.DeviceNameRegexes = {{"edge-router-1"}};
    c.Int00 = {{std::to_string(1 + i % 64)}};
    c.Int01 = {{std::to_string(i)}};
    c.DeviceSubtypeRegexes = {{"nokialayer2"}};
    p.Upserts->push_back(pellum::TagUpsert{"Cust " + std::to_string(i) + " service description",
                                           std::vector<pellum::TagCriteria>{c}});
  }
  return p;
}

void BM_TagBatchPartMarshal(benchmark::State& state) {
  const pellum::TagBatchPart p = ThousandUpserts();
  size_t n = 0;
  for (auto _ : state) {
    auto bytes = p.Marshal();
    n = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TagBatchPartMarshal);

void BM_TagBatchPartUnmarshal(benchmark::State& state) {
  const std::vector<uint8_t> bytes = *ThousandUpserts().Marshal();
  for (auto _ : state) {
    pellum::TagBatchPart p;
    if (!p.Unmarshal(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TagBatchPartUnmarshal);

}  // namespace
