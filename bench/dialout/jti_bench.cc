// Decoding Juniper JTI dial-out messages of 500 interfaces (the physical-interface sensor, and
// the logical-interface sensor) into interface counter records, on one thread: records per
// second per core, and the operator-new allocations and bytes per record (test/alloc counts the
// calling thread).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "logical_port.pb.h"
#include "pkg/client/st/receive_dialout/jti.h"
#include "port.pb.h"
#include "telemetry_top.pb.h"
#include "test/alloc/alloc.h"

namespace {

namespace rd = client::st::receive_dialout;

// Measures how fast one decoder turns Juniper payloads into records, and what it allocates on the
// way. Message fills either the physical or the logical sensor with counters for two rounds,
// Decoder sets up the decoder and its output queue, and Decode primes it with one round before
// timing the two in turn. The queue holds exactly one payload's records, so it has to be drained
// between decodes.
constexpr int kInterfaces = 500;

// One message with every interface; the counters grow with `round`.
std::vector<uint8_t> Message(bool logical, uint64_t round) {
  TelemetryStream t;
  t.set_system_id("10.1.1.1");
  t.set_sensor_name("bench");
  // The sensor data sits two extensions deep: the Juniper block extends the enterprise field, and
  // each sensor type extends that block.
  JuniperNetworksSensors* j = t.mutable_enterprise()->MutableExtension(juniperNetworks);
  for (int i = 0; i < kInterfaces; ++i) {
    // The interfaces start 1,000,000 apart and a round adds 1,000: interface 2 has 3,001,000 in
    // round 1 and 3,002,000 in round 2.
    const uint64_t base = 1000000ull * (i + 1) + round * 1000;
    const std::string name = "xe-0/0/" + std::to_string(i);
    if (logical) {
      LogicalInterfaceInfo* e = j->MutableExtension(jnprLogicalInterfaceExt)->add_interface_info();
      // A logical interface is named as a unit of its port, such as xe-0/0/7.0.
      e->set_if_name(name + ".0");
      e->set_init_time(1);
      e->set_snmp_if_index(i + 1);
      // The multicast count is the same in both rounds, so its delta is zero, while total and
      // unicast packets differ by 1,000 and octets by 100,000.
      e->mutable_ingress_stats()->set_if_packets(base + 10);
      e->mutable_ingress_stats()->set_if_octets(base * 100);
      e->mutable_ingress_stats()->set_if_ucast_packets(base);
      e->mutable_ingress_stats()->set_if_mcast_packets(5);
      e->mutable_egress_stats()->set_if_packets(base + 10);
      e->mutable_egress_stats()->set_if_octets(base * 100);
      e->mutable_egress_stats()->set_if_ucast_packets(base);
      e->mutable_egress_stats()->set_if_mcast_packets(5);
    } else {
      InterfaceInfos* e = j->MutableExtension(jnpr_interface_ext)->add_interface_stats();
      e->set_if_name(name);
      e->set_snmp_if_index(i + 1);
      e->set_if_description("link " + name);
      e->set_ifhighspeed(10000);
      // Both directions get the same numbers; taking the mutable pointers also creates the two
      // submessages.
      for (InterfaceStats* s : {e->mutable_ingress_stats(), e->mutable_egress_stats()}) {
        s->set_if_pkts(base + 10);
        s->set_if_octets(base * 100);
        s->set_if_uc_pkts(base);
        // base is a multiple of 1,000, so the half and the quarter are exact and differ by 500 and
        // 250 between the rounds.
        s->set_if_mc_pkts(base / 2);
        s->set_if_bc_pkts(base / 4);
      }
      // The error and discard counters equal the round number, so they differ by 1 between the
      // messages.
      e->mutable_ingress_errors()->set_if_errors(round);
      e->mutable_ingress_errors()->set_if_discards(round);
      e->mutable_egress_errors()->set_if_errors(round);
      e->mutable_egress_errors()->set_if_discards(round);
    }
  }
  std::string s = t.SerializeAsString();
  return {s.begin(), s.end()};
}

// No interface lookup is set here; the messages themselves carry each interface's name and SNMP
// index.
std::unique_ptr<rd::JTimon> Decoder(std::shared_ptr<rd::RecordQueue> records) {
  rd::Inputs in;
  in.raw = std::make_shared<rd::PayloadQueue>(1);
  in.bvfChan = std::move(records);
  customs::ColumnMap cols = {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT01", 3}};
  // The ten INT64 columns take ids 10 to 19, which do not clash with the three ids above.
  for (int i = 0; i < 10; ++i) cols["INT64_0" + std::to_string(i)] = 10 + i;
  in.customCols = customs::NewCustomColumn(cols);
  in.l = kit::v1::logger::Logger(std::make_shared<platform::zlog::NullWriter>(),
                                 kit::v1::logger::Level::kInfo);
  in.sampleRate = 10;
  return std::move(*rd::NewJTimon(std::move(in)));
}

void Decode(benchmark::State& state, bool logical) {
  // Two rounds alternate, so that every decode after the first computes real deltas.
  const std::vector<uint8_t> msgs[2] = {Message(logical, 1), Message(logical, 2)};
  auto records = std::make_shared<rd::RecordQueue>(kInterfaces);
  auto decoder = Decoder(records);
  std::vector<zyflow::Record> drained;
  // Reuses one vector, and clearing it also releases the records of the previous payload outside
  // the timed part.
  auto drain = [&] {
    drained.clear();
    records->ReceiveSome(drained, kInterfaces);
  };
  // The first payload only sets the starting counters. The drain after it is needed because its
  // records could otherwise still occupy the queue when the first timed decode begins.
  decoder->handlePayload(msgs[0]);
  drain();
  size_t n = 0, allocs = 0, bytes = 0;
  for (auto _ : state) {
    // A new counter for each iteration covers just the decode, since it is read before the drain.
    test::alloc::Counter counter;
    const int sent = decoder->handlePayload(msgs[++n % 2]);
    allocs += counter.Allocations();
    bytes += counter.Total();
    // A short count would make the per-record figures below wrong, because they assume 500 records
    // from each payload.
    if (sent != kInterfaces) state.SkipWithError("not every interface gave a record");
    state.PauseTiming();
    drain();
    state.ResumeTiming();
  }
  // After 20 iterations this is 10,000 records; the priming payload is not counted in n.
  const double records_done = static_cast<double>(n) * kInterfaces;
  state.counters["payloads/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["records/s"] = benchmark::Counter(records_done, benchmark::Counter::kIsRate);
  state.counters["allocs/record"] = allocs / records_done;
  state.counters["bytes/record"] = bytes / records_done;
  state.counters["payload_bytes"] = static_cast<double>(msgs[0].size());
}

void BM_DecodePhysical(benchmark::State& state) { Decode(state, false); }
void BM_DecodeLogical(benchmark::State& state) { Decode(state, true); }
BENCHMARK(BM_DecodePhysical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLogical)->Unit(benchmark::kMillisecond);

}  // namespace
