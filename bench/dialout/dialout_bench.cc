// Decoding Cisco MDT dial-out messages of 1,000 interfaces (the generic counters of every
// interface of a large router), in compact rows and in key-value trees, into interface counter
// records, on one thread: payloads and records per second, and the operator-new allocations and
// bytes per record (test/alloc counts the calling thread). A router that pushes 1,000 interfaces
// every 10 s needs 100 records/s.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ifstatsbag_generic.pb.h"
#include "pkg/client/st/receive_dialout/cisco.h"
#include "schemas/telemetry/package.h"
#include "telemetry.pb.h"
#include "test/alloc/alloc.h"

namespace {

namespace rd = client::st::receive_dialout;
namespace gc = ::cisco_ios_xr_infra_statsd_oper::infra_statistics::interfaces::interface::latest::
    generic_counters;

// Builds two Cisco payloads in memory, feeds them in turn to one decoder and measures the time and
// allocations it takes to turn them into records. Message writes the interfaces in either
// encoding, Decoder supplies a lookup that knows the same names, and Decode runs the loop and
// empties the record queue after each payload. This constant ties them together: it is the number
// of rows, the size of the lookup, the capacity of the record queue and the record count each
// timed decode must return.
constexpr int kInterfaces = 1000;

// Spreads the ports 48 to a group, so each index has its own name: 100 gives
// GigabitEthernet0/0/2/4. Message and the lookup in Decoder must both use it, or their names would
// not match.
std::string Name(int i) {
  return "GigabitEthernet0/0/" + std::to_string(i / 48) + "/" + std::to_string(i % 48);
}

// One message with every interface; the counters grow with `round`.
std::vector<uint8_t> Message(bool kv, uint64_t round) {
  ::telemetry::Telemetry t;
  t.set_node_id_str("bench-router");
  t.set_encoding_path(schemas::telemetry::kGenericCountersPath);
  // The order matters: the first eight names are written as 64-bit values and the rest as 32-bit
  // ones.
  const char* names[] = {"packets-received",
                         "bytes-received",
                         "packets-sent",
                         "bytes-sent",
                         "multicast-packets-received",
                         "broadcast-packets-received",
                         "multicast-packets-sent",
                         "broadcast-packets-sent",
                         "input-errors",
                         "output-errors",
                         "input-queue-drops",
                         "output-queue-drops",
                         "input-drops",
                         "output-drops",
                         "crc-errors",
                         "runt-packets-received"};
  for (int i = 0; i < kInterfaces; ++i) {
    // Interface 0 starts at 1,001,000 in round 1 and 1,002,000 in round 2, so its large counters
    // differ by 1,000 between the two messages.
    const uint64_t base = 1000000ull * (i + 1) + round * 1000;
    if (kv) {
      auto* row = t.add_data_gpbkv();
      auto* keys = row->add_fields();
      keys->set_name("keys");
      auto* n = keys->add_fields();
      n->set_name("interface-name");
      n->set_string_value(Name(i));
      auto* content = row->add_fields();
      content->set_name("content");
      int k = 0;
      for (const char* name : names) {
        auto* f = content->add_fields();
        f->set_name(name);
        // The test also advances k, so the values below see it already incremented:
        // packets-received gets base + 1, the same as in the compact row, and input-errors gets
        // round + 9.
        if (k++ < 8) {
          f->set_uint64_value(base + k);
        } else {
          f->set_uint32_value(static_cast<uint32_t>(round + k));
        }
      }
    } else {
      // A compact row holds its keys and its content as two separately serialized messages, so
      // both are built here and stored as bytes.
      gc::ifstatsbag_generic_KEYS keys;
      keys.set_interface_name(Name(i));
      gc::ifstatsbag_generic c;
      c.set_packets_received(base + 1);
      c.set_bytes_received(base + 2);
      c.set_packets_sent(base + 3);
      c.set_bytes_sent(base + 4);
      c.set_multicast_packets_received(base + 5);
      c.set_broadcast_packets_received(base + 6);
      c.set_multicast_packets_sent(base + 7);
      c.set_broadcast_packets_sent(base + 8);
      c.set_input_errors(static_cast<uint32_t>(round));
      c.set_output_errors(static_cast<uint32_t>(round));
      c.set_input_queue_drops(static_cast<uint32_t>(round));
      c.set_output_queue_drops(static_cast<uint32_t>(round));
      c.set_crc_errors(static_cast<uint32_t>(round));
      auto* row = t.mutable_data_gpb()->add_row();
      row->set_keys(keys.SerializeAsString());
      row->set_content(c.SerializeAsString());
    }
  }
  std::string s = t.SerializeAsString();
  return {s.begin(), s.end()};
}

std::unique_ptr<rd::CiscoTelemetryMDT> Decoder(std::shared_ptr<rd::RecordQueue> records) {
  rd::Inputs in;
  // Decode calls handleTelemetry directly and puts nothing in this queue, so the smallest capacity
  // will do.
  in.raw = std::make_shared<rd::PayloadQueue>(1);
  in.bvfChan = std::move(records);
  customs::ColumnMap cols = {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT01", 3}};
  // Maps INT64_00 to INT64_09 to ids 10 to 19, clear of the ids 1 to 3 above.
  for (int i = 0; i < 10; ++i) cols["INT64_0" + std::to_string(i)] = 10 + i;
  in.customCols = customs::NewCustomColumn(cols);
  // Answers from memory with the names Message uses, numbered from 1, so that no interface has
  // index 0.
  in.interfaceLookupFunc = [](std::stop_token) -> platform::Result<client::api::DeviceData> {
    auto d = client::api::NewDeviceData();
    for (int i = 0; i < kInterfaces; ++i) d.SetInterfaceName(Name(i), i + 1);
    return d;
  };
  in.l = kit::v1::logger::Logger(std::make_shared<platform::zlog::NullWriter>(),
                                 kit::v1::logger::Level::kInfo);
  in.sampleRate = 1;
  return std::move(*rd::NewCiscoTelemetryMDT(std::move(in)));
}

void Decode(benchmark::State& state, bool kv) {
  // Two rounds alternate, so that every decode after the first computes real deltas.
  const std::vector<uint8_t> msgs[2] = {Message(kv, 1), Message(kv, 2)};
  // Nothing reads the queue during a decode, so it must have room for a whole payload.
  auto records = std::make_shared<rd::RecordQueue>(kInterfaces);
  auto decoder = Decoder(records);
  // Gives the decoder its first set of counters before timing starts, so the timed decodes have
  // earlier values to compare with.
  decoder->handleTelemetry(msgs[0]);
  std::vector<zyflow::Record> drained;
  auto drain = [&] {
    drained.clear();
    records->ReceiveSome(drained, kInterfaces);
  };
  drain();
  size_t n = 0, allocs = 0, bytes = 0;
  for (auto _ : state) {
    test::alloc::Counter counter;
    // The increment comes first, so the loop starts with msgs[1], not with the message just used
    // for priming. n also ends up as the number of payloads decoded.
    const int sent = decoder->handleTelemetry(msgs[++n % 2]);
    // Both totals are read before the drain, so its allocations are not charged to the decoder.
    allocs += counter.Allocations();
    bytes += counter.Total();
    if (sent != kInterfaces) state.SkipWithError("not every interface gave a record");
    // Emptying the queue makes room for the next payload but is not part of decoding, so the clock
    // is stopped for it.
    state.PauseTiming();
    drain();
    state.ResumeTiming();
  }
  const double records_done = static_cast<double>(n) * kInterfaces;
  state.counters["payloads/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["records/s"] = benchmark::Counter(records_done, benchmark::Counter::kIsRate);
  // Divides by records, not payloads: 10 iterations make 10,000 records.
  state.counters["allocs/record"] = allocs / records_done;
  state.counters["bytes/record"] = bytes / records_done;
  state.counters["payload_bytes"] = static_cast<double>(msgs[0].size());
}

void BM_DecodeCompactRows(benchmark::State& state) { Decode(state, false); }
void BM_DecodeKeyValue(benchmark::State& state) { Decode(state, true); }
// Without UseRealTime the rates are per second of the benchmark thread's CPU time, which suits
// work done on one thread.
BENCHMARK(BM_DecodeCompactRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeKeyValue)->Unit(benchmark::kMillisecond);

}  // namespace
