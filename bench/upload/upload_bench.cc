// Cost of the client's upload stage for 4,000-record batches: serialising with fresh and with
// reused buffers (and from records out of the caches), packing alone, the packer's whole pass
// (sample-rate scaling, grouping, a group task, serialising, queueing), and posting batches to a
// loopback server.
//
// Counter: records_per_second (and packed_bytes_per_record where a batch is made).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkg/client/listen/http_listen.h"
#include "pkg/common/metrics/client_metrics.h"
#include "pkg/zyproxy_client/http_sender.h"
#include "pkg/zyproxy_client/packer.h"
#include "pkg/zyproxy_client/upload_batch.h"
#include "zyflow/batch.h"

namespace {

constexpr int kBatch = 4000;

void FillRecord(zyflow::BVF r, int i) {
  r.SetTimestampNano(1700000000000000000 + i);
  r.SetInBytes(1500u * (i % 97 + 1));
  r.SetInPkts(i % 97 + 1);
  r.SetIpv4SrcAddr(0x0A000000u + i);
  r.SetIpv4DstAddr(0xC0A80000u + (i * 7) % 65536);
  r.SetL4SrcPort(1024 + i % 60000);
  r.SetL4DstPort(443);
  r.SetProtocol(6);
  r.SetInputPort(1 + i % 48);
  r.SetOutputPort(49 + i % 48);
  r.SetSrcAs(64512);
  r.SetDstAs(15169);
  r.SetSampleRate(100);
  r.SetDeviceId(110);
  r.SetDstBgpAsPath(i % 2 ? "64512 65000" : "64512 3356 15169");
  r.SetAppProtocol(0xFFFFFFFFu);
  zyflow::Custom_List customs = r.InitCustom(3);
  customs.At(0).SetId(1001);
  customs.At(0).Value().SetUint32Val(i);
  customs.At(1).SetId(1002);
  customs.At(1).Value().SetStrVal("ge-0/0/1");
  customs.At(2).SetId(1003);
  customs.At(2).Value().SetUint64Val(uint64_t(i) << 20);
}

// kBatch records in groups of 28 (a NetFlow v5 datagram's worth), as the pipeline carries them.
std::vector<zyproxy_client::Group> MakeGroups() {
  std::vector<zyproxy_client::Group> groups;
  for (int i = 0; i < kBatch; ++i) {
    if (i % 28 == 0) groups.push_back(zyproxy_client::NewGroup());
    FillRecord(groups.back()->Add(), i);
  }
  for (auto& g : groups) g->SetSampleRate(1.25);
  return groups;
}

// The records of `groups` as the serializer takes them.
std::vector<zyflow::BVF> Views(const std::vector<zyproxy_client::Group>& groups) {
  std::vector<zyflow::BVF> views;
  for (const auto& g : groups) {
    for (const auto& e : g->entries()) views.push_back(e.record);
  }
  return views;
}

void Counters(benchmark::State& state, size_t bytes) {
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  if (bytes > 0) state.counters["packed_bytes_per_record"] = static_cast<double>(bytes) / kBatch;
}

// A new serializer and output for every batch.
void BM_SerializeBatchFresh(benchmark::State& state) {
  const auto groups = MakeGroups();
  const auto records = Views(groups);
  size_t bytes = 0;
  for (auto _ : state) {
    auto chunk = zyproxy_client::serializeBVFChunk(true, records);
    bytes = chunk->Data.size();
    benchmark::DoNotOptimize(chunk->Data.data());
  }
  Counters(state, bytes);
}
BENCHMARK(BM_SerializeBatchFresh)->Unit(benchmark::kMillisecond);

// The serializer and the output buffer kept from one batch to the next, as the packer does.
void BM_SerializeBatchReused(benchmark::State& state) {
  const auto groups = MakeGroups();
  const auto records = Views(groups);
  zyproxy_client::BatchSerializer serializer;
  std::string out;
  for (auto _ : state) {
    if (!serializer.Serialize(true, records, out)) state.SkipWithError("serialize failed");
    benchmark::DoNotOptimize(out.data());
  }
  Counters(state, out.size());
}
BENCHMARK(BM_SerializeBatchReused)->Unit(benchmark::kMillisecond);

// As the packer meets them: records made a while ago on another task, out of this core's caches
// (a buffer larger than the caches is written between batches, outside the timing).
void BM_SerializeBatchColdRecords(benchmark::State& state) {
  const auto groups = MakeGroups();
  const auto records = Views(groups);
  zyproxy_client::BatchSerializer serializer;
  std::string out;
  std::vector<uint64_t> evict(size_t{96} << 20 >> 3);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < evict.size(); i += 8) evict[i] += i;
    benchmark::ClobberMemory();
    state.ResumeTiming();
    if (!serializer.Serialize(true, records, out)) state.SkipWithError("serialize failed");
    benchmark::DoNotOptimize(out.data());
  }
  Counters(state, out.size());
}
BENCHMARK(BM_SerializeBatchColdRecords)->Unit(benchmark::kMillisecond);

// For comparison: the batch built with the message builder (a deep copy of each record into a
// list), then packed, in a reused zeroed buffer.
void BM_SerializeBatchWithBuilder(benchmark::State& state) {
  const auto groups = MakeGroups();
  const auto records = Views(groups);
  kj::Array<capnp::word> scratch = kj::heapArray<capnp::word>(kBatch * 80);
  std::memset(scratch.begin(), 0, scratch.asBytes().size());
  std::string out;
  for (auto _ : state) {
    out.clear();
    zyflow::Message message(scratch.asPtr());
    zyflow::PackedBVF root = zyflow::NewRootPackedBVF(message);
    zyflow::BVF_List list = zyflow::NewBVFList(message, kBatch);
    for (int i = 0; i < kBatch; ++i) list.Set(i, records[i]);
    root.SetMsgs(list);
    zyflow::AppendPacked(message, out);
    benchmark::DoNotOptimize(out.data());
  }
  Counters(state, out.size());
}
BENCHMARK(BM_SerializeBatchWithBuilder)->Unit(benchmark::kMillisecond);

// Packing alone: the batch's message words (laid out once) into the packed encoding, with the
// byte-shuffle path the processor takes and with the portable one.
void PackBatchWords(benchmark::State& state, bool portable) {
  const auto groups = MakeGroups();
  const auto records = Views(groups);
  auto chunk = zyproxy_client::serializeBVFChunk(false, records).value();
  auto batch = zyflow::ReadPackedBatch(chunk.Data).value();
  const auto segment = batch.Reader().getSegment(0);
  const std::span<const capnp::word> words(segment.begin(), segment.size());
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (portable) {
      zyflow::AppendPackedWordsPortable(words, out);
    } else {
      zyflow::AppendPackedWords(words, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  Counters(state, out.size());
}
void BM_PackBatchWords(benchmark::State& state) { PackBatchWords(state, false); }
void BM_PackBatchWordsPortable(benchmark::State& state) { PackBatchWords(state, true); }
BENCHMARK(BM_PackBatchWords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackBatchWordsPortable)->Unit(benchmark::kMicrosecond);

// The packer's pass over one batch: Add (scaling and grouping), a flush with its group task,
// serialising and queueing; the queued batch is then freed, as a sender frees a posted one.
void BM_PackerPass(benchmark::State& state) {
  kit::v1::logger::Logger log;
  common::metrics::ClientLeaderMetrics leader;
  auto metrics = common::metrics::NewClientDeviceMetrics(log, "^cid=1^did=2^bench", "v9", leader);
  auto packer_q = std::make_shared<zyproxy_client::PackerQueue>(zyproxy_client::kPackerQueueLen);
  auto http_q = std::make_shared<zyproxy_client::HttpQueue>(zyproxy_client::kHttpQueueLen);
  zyproxy_client::PackerOptions options;
  options.destination_url = "http://127.0.0.1:1/bvf";
  options.client_id = "1:bench:2";
  options.sender.buffers = std::make_shared<zyproxy_client::BufferPool>(8);
  auto packer = zyproxy_client::Packer::New(options, packer_q, http_q, *metrics, log).value();
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto groups = MakeGroups();
    state.ResumeTiming();
    for (auto& g : groups) packer->Add(std::move(g));
    packer->flushFullData(packer->FlushLimit());
    packer->WaitGroups();
    while (auto post = http_q->TryReceive()) bytes = post->Data.size();
  }
  Counters(state, bytes);
  metrics->Unregister();
}
BENCHMARK(BM_PackerPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Posting batches over one kept connection to a loopback server that reads and discards them.
void BM_PostBatchToLoopback(benchmark::State& state) {
  auto server = client::listen::HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger()).value();
  if (!server->StartWithHandler([](const client::listen::HttpRequest&,
                                   client::listen::HttpResponse& w) { w.status = 200; })) {
    state.SkipWithError("cannot serve");
    return;
  }
  const auto groups = MakeGroups();
  const auto records = Views(groups);
  auto chunk = zyproxy_client::serializeBVFChunk(true, records).value();
  zyproxy_client::HttpPost post;
  post.Url = "http://" + server->Addr() + "/bvf";
  post.Data = chunk.Data;
  post.RecordCount = kBatch;
  post.ContentType = "application/bvf";
  post.SenderId = "1:bench:2";
  auto transport = zyproxy_client::MakeUploadTransport({}, kit::v1::logger::Logger());
  for (auto _ : state) {
    auto req = zyproxy_client::createRequest(post).value();
    auto res = transport->RoundTrip(req);
    if (!res || res->status != 200) state.SkipWithError("post failed");
  }
  Counters(state, chunk.Data.size());
}
BENCHMARK(BM_PostBatchToLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
