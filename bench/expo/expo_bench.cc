// "/expo" request costs: a text page of about 10,000 samples (the size of a busy
// node-exporter page) and a delimited body of 1,000 families.
//   BM_*InProcess: reading the body into families and converting them all to records, on one
//     thread: time per request, families and records per second, and the heap peak and bytes
//     of one request (test/alloc counts operator new on the calling thread).
//   BM_*OverHttp: a POST to the receiver's own loopback listener until "GOOD" (the families are
//     queued; the dispatcher converts them on its own task meanwhile): request latency.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/client/expo/expo.h"
#include "pkg/common/tx/http/http.h"
#include "test/alloc/alloc.h"

namespace {

using client::expo::FamilyQueue;
using client::expo::MetricFamily;
using client::expo::RecordQueue;

customs::ColumnMap Columns() {
  customs::ColumnMap m = {{"APP_PROTOCOL", 1}};
  for (const auto& [k, v] :
       std::initializer_list<std::pair<const char*, uint32_t>>{{"INT64_00", 20},
                                                               {"INT64_01", 21},
                                                               {"INT00", 10},
                                                               {"STR00", 30},
                                                               {"STR01", 31},
                                                               {"STR02", 32},
                                                               {"STR03", 33},
                                                               {"STR04", 34},
                                                               {"STR05", 35},
                                                               {"STR06", 36}}) {
    m[k] = v;
  }
  return m;
}

// 500 families of 20 samples with two labels: 10,000 samples, about 0.7 MB.
std::string TextPage() {
  std::string out;
  for (int f = 0; f < 500; ++f) {
    const std::string name = "node_metric_" + std::to_string(f) + "_total";
    out += "# HELP " + name + " A counter of the host.\n# TYPE " + name + " counter\n";
    for (int m = 0; m < 20; ++m) {
      out += name + "{cpu=\"" + std::to_string(m) + "\",mode=\"mode" + std::to_string(f % 8) +
             "\"} " + std::to_string(f * 1000.5 + m) + "\n";
    }
  }
  return out;
}

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}

// 1,000 gauge families of 10 metrics with three labels.
std::string DelimitedBody() {
  std::string out;
  for (int f = 0; f < 1000; ++f) {
    MetricFamily fam;
    fam.set_name("family_" + std::to_string(f));
    fam.set_type(io::prometheus::client::GAUGE);
    for (int m = 0; m < 10; ++m) {
      auto* metric = fam.add_metric();
      for (const char* k : {"a", "b", "c"}) {
        auto* l = metric->add_label();
        l->set_name(k);
        l->set_value(std::string(k) + std::to_string(m));
      }
      metric->mutable_gauge()->set_value(m * 1.5);
      metric->set_timestamp_ms(1700000000000 + m);
    }
    std::string bytes = fam.SerializeAsString();
    out += Varint(bytes.size()) + bytes;
  }
  return out;
}

void InProcess(benchmark::State& state, const std::string& body, const std::string& type) {
  auto records = std::make_shared<RecordQueue>(20000);
  auto e =
      client::expo::NewHttpListenOnMux("127.0.0.1:1", records, customs::NewCustomColumn(Columns()),
                                       nullptr, 1, kit::v1::logger::Logger());
  client::listen::HttpRequest request;
  request.method = "POST";
  request.target = "/expo";
  if (!type.empty()) request.headers.emplace_back("Content-Type", type);
  request.body = body;
  size_t families = 0, converted = 0, peak = 0, bytes = 0;
  for (auto _ : state) {
    test::alloc::Counter counter;
    FamilyQueue queue(20000);
    if (!client::expo::ParseRequest(request, queue)) state.SkipWithError("parse failed");
    while (auto f = queue.TryReceive()) {
      ++families;
      (*e)->dispatch(f->family);
      while (auto r = records->TryReceive()) ++converted;
    }
    peak = counter.Peak();
    bytes = counter.Total();
  }
  state.counters["families/s"] =
      benchmark::Counter(static_cast<double>(families), benchmark::Counter::kIsRate);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(converted), benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["alloc_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}

constexpr char kDelimited[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

void BM_TextInProcess(benchmark::State& state) { InProcess(state, TextPage(), ""); }
void BM_DelimitedInProcess(benchmark::State& state) {
  InProcess(state, DelimitedBody(), kDelimited);
}

void OverHttp(benchmark::State& state, const std::string& body, const std::string& type) {
  auto records = std::make_shared<RecordQueue>(1 << 20);
  auto e = client::expo::NewHttpListen("127.0.0.1:0", records, customs::NewCustomColumn(Columns()),
                                       nullptr, 1, kit::v1::logger::Logger());
  if (!e) {
    state.SkipWithError(e.error().What().c_str());
    return;
  }
  (*e)->Start();
  namespace tx = common::tx::http;
  tx::RoundTripper transport{tx::TransportOptions{}};
  tx::Request req;
  req.method = "POST";
  req.url = "http://" + (*e)->Addr() + "/expo";
  if (!type.empty()) req.AddHeader("Content-Type", type);
  req.body = body;
  for (auto _ : state) {
    auto r = transport.RoundTrip(req);
    if (!r || r->status != 200) state.SkipWithError("request failed");
    state.PauseTiming();
    // Let the dispatcher finish the previous body so requests do not queue behind it.
    while ((*e)->Queued() > 0) std::this_thread::yield();
    while (records->TryReceive()) {
    }
    state.ResumeTiming();
  }
  (*e)->Stop();
}

void BM_TextOverHttp(benchmark::State& state) { OverHttp(state, TextPage(), ""); }
void BM_DelimitedOverHttp(benchmark::State& state) { OverHttp(state, DelimitedBody(), kDelimited); }

BENCHMARK(BM_TextInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelimitedInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DelimitedOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
