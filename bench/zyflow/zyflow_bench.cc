// Cost of making flow records and of turning 4,000 of them into a packed upload batch.
//
// Counters: records_per_second, and packed_bytes_per_record for the batch benchmarks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "zyflow/batch.h"
#include "zyflow/zyflow.h"

namespace {

constexpr int kBatchRecords = 4000;
// A record as the batch holds it: 44 words of struct, its custom list (1 + 3 x 4 words) and a
// short text or two.
constexpr unsigned kBatchWordsPerRecord = 64;

const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = {"64512 65000", "64512 65010 65020",
                                                 "64512 3356 15169", "64512"};
  return paths;
}

// About twenty fields and three custom values, filled in place.
zyflow::Record MakeRecord(int i) {
  zyflow::Record r = zyflow::NewBVF();
  r->SetTimestampNano(1700000000000000000 + i);
  r->SetTimestamp(1700000000 + i / 1000);
  r->SetInBytes(1500u * (i % 97 + 1));
  r->SetInPkts(i % 97 + 1);
  r->SetOutBytes(0);
  r->SetIpv4SrcAddr(0x0A000000u + i);
  r->SetIpv4DstAddr(0xC0A80000u + (i * 7) % 65536);
  r->SetL4SrcPort(1024 + i % 60000);
  r->SetL4DstPort(443);
  r->SetProtocol(6);
  r->SetTcpFlags(0x18);
  r->SetTos(0);
  r->SetInputPort(1 + i % 48);
  r->SetOutputPort(49 + i % 48);
  r->SetSrcAs(64512);
  r->SetDstAs(15169);
  r->SetSampleRate(100);
  r->SetDeviceId(110);
  r->SetSrcEthMac(0xa1b2c3d4e5f6u);
  r->SetDstBgpAsPath(Paths()[i % Paths().size()]);
  r->SetAppProtocol(0);
  zyflow::Custom_List customs = r->InitCustom(3);
  customs.At(0).SetId(1001);
  customs.At(0).Value().SetUint32Val(i);
  customs.At(1).SetId(1002);
  customs.At(1).Value().SetStrVal("ge-0/0/1");
  customs.At(2).SetId(1003);
  customs.At(2).Value().SetUint64Val(uint64_t(i) << 20);
  return r;
}

// The same record's custom values made as separate Custom structs and copied into a list.
zyflow::Record MakeRecordWithCopiedCustoms(int i) {
  zyflow::Record r = MakeRecord(i);
  zyflow::Custom_List list = zyflow::NewCustomList(r, 3);
  for (int j = 0; j < 3; ++j) {
    zyflow::Custom c = zyflow::NewCustom(r.message());
    c.SetId(2001 + j);
    c.Value().SetUint32Val(i + j);
    list.Set(j, c);
  }
  r->SetCustom(list);
  return r;
}

void FillBatch(zyflow::Message& message, const std::vector<zyflow::Record>& records) {
  zyflow::PackedBVF root = zyflow::NewRootPackedBVF(message);
  zyflow::BVF_List list = zyflow::NewBVFList(message, static_cast<int>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) list.Set(static_cast<int>(i), *records[i]);
  root.SetMsgs(list);
}

std::string PackBatch(const std::vector<zyflow::Record>& records) {
  zyflow::Message message(kBatchWordsPerRecord * static_cast<unsigned>(records.size()) + 8);
  FillBatch(message, records);
  return zyflow::MarshalPacked(message);
}

void SetCounters(benchmark::State& state, int64_t records, size_t packed_bytes) {
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  if (packed_bytes > 0) {
    state.counters["packed_bytes_per_record"] = static_cast<double>(packed_bytes) / kBatchRecords;
  }
}

void BM_MakeRecord(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MakeRecord(i++));
  SetCounters(state, state.iterations(), 0);
}
BENCHMARK(BM_MakeRecord);

void BM_MakeRecordWithCopiedCustoms(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(MakeRecordWithCopiedCustoms(i++));
  SetCounters(state, state.iterations(), 0);
}
BENCHMARK(BM_MakeRecordWithCopiedCustoms);

// Copy 4,000 ready records into a batch and pack it.
void BM_PackBatch(benchmark::State& state) {
  std::vector<zyflow::Record> records;
  for (int i = 0; i < kBatchRecords; ++i) records.push_back(MakeRecord(i));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string packed = PackBatch(records);
    bytes = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  SetCounters(state, state.iterations() * kBatchRecords, bytes);
}
BENCHMARK(BM_PackBatch)->Unit(benchmark::kMillisecond);

// The same with the batch's first segment and the output string kept from one batch to the next,
// as a serializer task can: no fresh pages to fault in.
void BM_PackBatchReusingBuffers(benchmark::State& state) {
  std::vector<zyflow::Record> records;
  for (int i = 0; i < kBatchRecords; ++i) records.push_back(MakeRecord(i));
  auto scratch = kj::heapArray<capnp::word>(kBatchWordsPerRecord * kBatchRecords + 8);
  std::memset(scratch.begin(), 0, scratch.asBytes().size());
  std::string packed;
  for (auto _ : state) {
    zyflow::Message message(scratch);  // zeroes what it used when it goes
    FillBatch(message, records);
    packed.clear();
    zyflow::AppendPacked(message, packed);
    benchmark::DoNotOptimize(packed.data());
  }
  SetCounters(state, state.iterations() * kBatchRecords, packed.size());
}
BENCHMARK(BM_PackBatchReusingBuffers)->Unit(benchmark::kMillisecond);

// The whole road: build 4,000 records, copy them into a batch and pack it.
void BM_BuildAndPackBatch(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<zyflow::Record> records;
    records.reserve(kBatchRecords);
    for (int i = 0; i < kBatchRecords; ++i) records.push_back(MakeRecord(i));
    std::string packed = PackBatch(records);
    bytes = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  SetCounters(state, state.iterations() * kBatchRecords, bytes);
}
BENCHMARK(BM_BuildAndPackBatch)->Unit(benchmark::kMillisecond);

// Reading a packed batch back and visiting every record, as the proxy's counting and bvfcat do.
void BM_ReadBatch(benchmark::State& state) {
  std::vector<zyflow::Record> records;
  for (int i = 0; i < kBatchRecords; ++i) records.push_back(MakeRecord(i));
  std::string packed = PackBatch(records);
  for (auto _ : state) {
    auto batch = zyflow::ReadPackedBatch(packed);
    uint64_t sum = 0;
    for (int i = 0; i < batch->Msgs().Len(); ++i) sum += batch->Msgs().At(i).InBytes();
    benchmark::DoNotOptimize(sum);
  }
  SetCounters(state, state.iterations() * kBatchRecords, packed.size());
}
BENCHMARK(BM_ReadBatch)->Unit(benchmark::kMillisecond);

}  // namespace
