/*
 * Checks the Juniper decoder by building protobuf payloads, decoding them and comparing records,
 * collected metadata, log text and table sizes with worked values. The first helpers build
 * messages and flatten records; the JtiTest fixture then supplies queues, metrics, an in-memory
 * log and fixed or hand-moved clocks, and its MakeInputs hands these to a decoder. Most tests
 * decode on the test's own thread, sending at least two samples where a delta is wanted, since a
 * first sample gives zero. The later ones start Run on a second thread, wait for records or an
 * error count, then call Close before joining. The last group covers the automatic choice between
 * the Juniper and Cisco decoders.
 */
#include "pkg/client/st/receive_dialout/jti.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ifstatsbag_generic.pb.h"
#include "kit/legacy/metrics/counter.h"
#include "kit/legacy/metrics/meter.h"
#include "logical_port.pb.h"
#include "pkg/client/st/receive_dialout/auto.h"
#include "pkg/common/metrics/named.h"
#include "platform/zlog/writer.h"
#include "port.pb.h"
#include "qmon.pb.h"
#include "schemas/telemetry/package.h"
#include "telemetry.pb.h"
#include "telemetry_top.pb.h"

namespace client::st::receive_dialout {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Column ids of the device's table in these tests: APP_PROTOCOL 1, INT00 20, INT01 21 and
// INT64_0i 100 + i.
customs::ColumnMap Columns() {
  customs::ColumnMap m{{"APP_PROTOCOL", 1}, {"INT00", 20}, {"INT01", 21}};
  for (int i = 0; i < 10; ++i) m["INT64_0" + std::to_string(i)] = 100 + i;
  return m;
}

// A custom as (kind, value): 'u' for uint32, 'U' for uint64.
using Customs = std::map<uint32_t, std::pair<char, uint64_t>>;
// Flattens a record's customs into a map so that a whole set can be compared at once. An id that
// occurs twice would show only its last value, and a value of another type becomes '?', which
// matches none of the expected entries.
Customs CustomsOf(const zyflow::Record& r) {
  Customs out;
  zyflow::Custom_List l = r->Custom();
  for (int i = 0; i < l.Len(); ++i) {
    zyflow::Custom c = l.At(i);
    EXPECT_FALSE(c.IsDimension());
    switch (c.Value().Which()) {
      case zyflow::CUSTOMVALUE_UINT32VAL:
        out[c.Id()] = {'u', c.Value().Uint32Val()};
        break;
      case zyflow::CUSTOMVALUE_UINT64VAL:
        out[c.Id()] = {'U', c.Value().Uint64Val()};
        break;
      default:
        out[c.Id()] = {'?', 0};
    }
  }
  return out;
}

// Also of messages that lack a required field.
std::vector<uint8_t> Bytes(const google::protobuf::MessageLite& m) {
  // The partial form skips protobuf's check for required fields, so that it is the decoder, not
  // the serializer, that meets the missing field.
  std::string s = m.SerializePartialAsString();
  return {s.begin(), s.end()};
}

TelemetryStream Stream(const std::string& system_id = "10.1.1.1") {
  TelemetryStream t;
  t.set_system_id(system_id);
  t.set_sensor_name("s");
  return t;
}
// Asking for the mutable extension creates it, so a bare call is enough to give the stream an
// empty Juniper part. The pointer stays owned by the stream.
JuniperNetworksSensors* Juniper(TelemetryStream& t) {
  return t.mutable_enterprise()->MutableExtension(juniperNetworks);
}

// A physical entry whose counters all derive from `base`: ingress unicast base, octets 10*base,
// multicast base/2, broadcast base/4; egress the same plus one; errors base/8, discards base/16
// (egress plus one).
InterfaceInfos* AddPort(TelemetryStream& t, const std::string& name, std::optional<uint32_t> index,
                        uint64_t base) {
  // Repeated calls on one stream append to the same extension, so one payload can carry several
  // entries, in the order they were added.
  InterfaceInfos* e = Juniper(t)->MutableExtension(jnpr_interface_ext)->add_interface_stats();
  e->set_if_name(name);
  if (index) e->set_snmp_if_index(*index);
  e->set_if_description("uplink " + name);
  e->set_ifhighspeed(10000);
  // Pass 0 fills ingress and pass 1 egress. Adding dir makes the absolute values differ while the
  // deltas stay equal: unicast going from 1600 to 1760 gives 160 both ways. The divisions are
  // whole-number ones, so a small base such as 1 leaves the multicast, broadcast and error counts
  // at 0 before dir is added.
  for (int dir = 0; dir < 2; ++dir) {
    InterfaceStats* s = dir == 0 ? e->mutable_ingress_stats() : e->mutable_egress_stats();
    s->set_if_uc_pkts(base + dir);
    s->set_if_octets(10 * base + dir);
    s->set_if_mc_pkts(base / 2 + dir);
    s->set_if_bc_pkts(base / 4 + dir);
  }
  e->mutable_ingress_errors()->set_if_errors(base / 8);
  e->mutable_ingress_errors()->set_if_discards(base / 16);
  e->mutable_egress_errors()->set_if_errors(base / 8 + 1);
  e->mutable_egress_errors()->set_if_discards(base / 16 + 1);
  return e;
}

// Adds a logical entry whose egress counts are twice its ingress ones. It sets no broadcast count,
// because the decoder has to derive that from packets less unicast less multicast.
LogicalInterfaceInfo* AddLogical(TelemetryStream& t, const std::string& name,
                                 std::optional<uint32_t> index, uint64_t pkts, uint64_t ucast,
                                 uint64_t mcast) {
  LogicalInterfaceInfo* e =
      Juniper(t)->MutableExtension(jnprLogicalInterfaceExt)->add_interface_info();
  e->set_if_name(name);
  // A required field of the entry: without it the whole payload fails to decode, as a row of
  // PayloadsThatFail shows.
  e->set_init_time(1);
  if (index) e->set_snmp_if_index(*index);
  IngressInterfaceStats* in = e->mutable_ingress_stats();
  in->set_if_packets(pkts);
  in->set_if_octets(pkts * 100);
  in->set_if_ucast_packets(ucast);
  in->set_if_mcast_packets(mcast);
  EgressInterfaceStats* eg = e->mutable_egress_stats();
  eg->set_if_packets(2 * pkts);
  eg->set_if_octets(pkts * 200);
  eg->set_if_ucast_packets(2 * ucast);
  eg->set_if_mcast_packets(2 * mcast);
  return e;
}

// Holds everything a decoder is given, so that a test can look at the queues, metrics and log from
// outside. A test that wants another queue must replace the member before it calls Make or
// MakeInputs, which copy the shared pointers.
class JtiTest : public ::testing::Test {
 protected:
  Inputs MakeInputs(uint64_t sample_rate) {
    Inputs in;
    in.raw = raw_;
    in.bvfChan = records_;
    in.snmpChan = api_;
    in.customCols = customs::NewCustomColumn(Columns());
    // Needed by the Cisco decoder, whose test payload names its interface but gives no index:
    // "Gi0/0/0/0" resolves to port 7, which the automatic-choice test looks for.
    in.interfaceLookupFunc = [](std::stop_token) -> platform::Result<client::api::DeviceData> {
      client::api::DeviceData d = client::api::NewDeviceData();
      d.SetInterfaceName("Gi0/0/0/0", 7);
      return d;
    };
    in.met = met_;
    in.l = kit::v1::logger::Logger(log_, kit::v1::logger::Level::kDebug);
    in.sampleRate = sample_rate;
    // A fixed time, so that the record's timestamp can be compared exactly.
    in.options.now_nano = [] { return int64_t{1700000000000000000}; };
    // Reads the fixture's own clock through this, so the fixture must outlive each decoder built
    // from these inputs. Throttle intervals pass only when a test moves log_clock_s_.
    in.options.log_now = [this] { return LogTime(); };
    return in;
  }
  std::unique_ptr<JTimon> Make(uint64_t sample_rate = 10) {
    auto j = NewJTimon(MakeInputs(sample_rate));
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().What());
    return j ? std::move(*j) : nullptr;
  }
  // For payloads that must decode. A failure is reported with its text and gives an empty list, so
  // callers check the size before they index the result.
  std::vector<zyflow::Record> Parse(JTimon& j, const TelemetryStream& t) {
    auto got = j.parseProto(Bytes(t));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().What());
    return got ? std::move(*got) : std::vector<zyflow::Record>{};
  }
  // Takes what is already queued, without waiting, and stops at the first empty receive.
  std::vector<zyflow::Record> Drain() {
    std::vector<zyflow::Record> out;
    while (auto r = records_->ReceiveFor(std::chrono::seconds(0))) out.push_back(std::move(*r));
    return out;
  }
  platform::zlog::Throttle::Clock::time_point LogTime() const {
    return platform::zlog::Throttle::Clock::time_point(std::chrono::seconds(log_clock_s_.load()));
  }
  std::string Log() const { return log_->Text(); }
  size_t Occurrences(const std::string& text) const {
    const std::string all = Log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // Atomic because Run reads it on its own thread in the tests that start one.
  std::atomic<int64_t> log_clock_s_{0};  // the clock of the throttled lines
  // Needs room for the 51 payloads that AutoThrottlesItsLineForPayloadsOfNoKind queues before it
  // starts a reader.
  std::shared_ptr<PayloadQueue> raw_ = std::make_shared<PayloadQueue>(100);
  std::shared_ptr<RecordQueue> records_ = std::make_shared<RecordQueue>(100);
  std::shared_ptr<client::api::APIQueue> api_ = std::make_shared<client::api::APIQueue>(10);
  std::shared_ptr<platform::zlog::StringWriter> log_ =
      std::make_shared<platform::zlog::StringWriter>();
  std::shared_ptr<common::metrics::ClientDeviceMetrics> met_ = [] {
    auto m = std::make_shared<common::metrics::ClientDeviceMetrics>();
    m->STErrors = kit::legacy::metrics::NewMeter();
    m->STIntTotal = std::make_shared<common::metrics::NamedGauge>("jti_test_STInterfaceTotal",
                                                                  kit::legacy::metrics::NewGauge());
    return m;
  }();
};

// Sends two samples of two interfaces. Interface 5 moves from base 1600 to 1760 and interface 6
// stays put, so the second payload shows deltas and zeros side by side.
TEST_F(JtiTest, PhysicalInterfacesGiveUnmultipliedDeltasAndMetadata) {
  auto j = Make(10);
  TelemetryStream first = Stream();
  AddPort(first, "xe-0/0/5", 5, 1600);
  AddPort(first, "xe-0/0/6", 6, 3200);
  TelemetryStream second = Stream();
  AddPort(second, "xe-0/0/5", 5, 1760);
  AddPort(second, "xe-0/0/6", 6, 3200);

  auto a = Parse(*j, first);
  ASSERT_EQ(a.size(), 2u);
  // First samples: every counter custom 0, both error columns as uint32.
  Customs zero{{1, {'u', 6}}, {20, {'u', 0}}, {21, {'u', 0}}};
  // The ten INT64 columns come as uint64 and are present even when they are zero, unlike on
  // logical interfaces, which leave the error and discard columns out.
  for (int i = 0; i < 10; ++i) zero[100 + i] = {'U', 0};
  EXPECT_EQ(CustomsOf(a[0]), zero);
  EXPECT_EQ(a[1]->InputPort(), 6u);

  auto b = Parse(*j, second);
  ASSERT_EQ(b.size(), 2u);
  const zyflow::Record& r = b[0];
  EXPECT_EQ(r->InputPort(), 5u);
  EXPECT_EQ(r->OutputPort(), 5u);
  EXPECT_EQ(r->TimestampNano(), 1700000000000000000);
  EXPECT_EQ(r->Protocol(), 30u);
  // The record says rate 1 although the decoder was given 10: physical counters are complete
  // counts, not samples, so scaling them would overstate the traffic tenfold.
  EXPECT_EQ(r->SampleRate(), 1u);
  EXPECT_TRUE(r->SampleAdj());
  EXPECT_EQ(r->AppProtocol(), 6u);
  // Unicast packets alone: 1760 - 1600 = 160. Bytes follow from the octets, 17600 - 16000 = 1600.
  // The egress values carry the extra one in both samples, so it cancels out.
  EXPECT_EQ(r->InPkts(), 160u);
  EXPECT_EQ(r->InBytes(), 1600u);
  EXPECT_EQ(r->OutPkts(), 160u);
  EXPECT_EQ(r->OutBytes(), 1600u);
  // Unicast 160, octets 1600, multicast 80, broadcast 40, errors 20, discards 10: none of them
  // multiplied by the sample rate of 10.
  const Customs want{{1, {'u', 6}},     {20, {'u', 20}},    {21, {'u', 20}},   {100, {'U', 1600}},
                     {101, {'U', 160}}, {102, {'U', 1600}}, {103, {'U', 160}}, {104, {'U', 10}},
                     {105, {'U', 10}},  {106, {'U', 80}},   {107, {'U', 40}},  {108, {'U', 80}},
                     {109, {'U', 40}}};
  // Errors go from 200 to 220 and discards from 100 to 110, hence 20 in ids 20 and 21 and 10 in
  // ids 104 and 105.
  EXPECT_EQ(CustomsOf(r), want);
  EXPECT_EQ(CustomsOf(b[1]), zero);  // interface 6 did not move

  EXPECT_EQ(j->sensorName(), "s_10.1.1.1");
  auto meta = j->interfaceData();
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->size(), 2u);
  const client::api::InterfaceData& five = meta->at("5");
  EXPECT_EQ(five.Description, "xe-0/0/5");
  EXPECT_EQ(five.Index, "5");
  EXPECT_EQ(five.Speed, 10000u);
  EXPECT_EQ(five.Alias, "uplink xe-0/0/5");
  EXPECT_EQ(five.Address, "10.1.1.1");
  EXPECT_EQ(five.ExtraInfo,
            (std::map<std::string, std::string>{{"ifConnectorPresent", "physical"}}));
  EXPECT_THAT(Log(), HasSubstr("Parsing Port"));
}

// Feeds four samples of one logical interface through a single decoder, so each row's expected
// delta depends on the state the rows before it left behind.
TEST_F(JtiTest, LogicalInterfacesMultiplyAndDeriveBroadcast) {
  auto j = Make(10);
  // Ingress packets / unicast / multicast per sample; the broadcast count is what is left.
  struct Sample {
    uint64_t pkts, ucast, mcast;
    uint64_t want_in_bcast;  // delta of the in-broadcast custom
    uint64_t want_ucast;     // inPkts
  };
  const Sample samples[] = {
      {1000, 900, 60, 0, 0},   // broadcast 40, first sample
      {1100, 990, 65, 5, 90},  // broadcast 45
      // Unicast plus multicast above the packets: broadcast counts as absent (delta 0, the
      // stored 45 kept) instead of wrapping below zero.
      {1200, 1150, 100, 0, 160},
      {1300, 1200, 50, 5, 50},  // broadcast 50, counted from the kept 45
  };
  // Row by row: unicast moves 900, 990, 1150, 1200, giving 0, 90, 160, 50. Broadcast is 40, then
  // 1100 - 990 - 65 = 45, then absent because 1150 + 100 exceeds 1200, then 1300 - 1200 - 50 = 50,
  // which is 5 more than the kept 45.
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.pkts);
    TelemetryStream t = Stream();
    AddLogical(t, "ge-0/0/0.9", 9, s.pkts, s.ucast, s.mcast);
    auto got = Parse(*j, t);
    ASSERT_EQ(got.size(), 1u);
    const zyflow::Record& r = got[0];
    EXPECT_EQ(r->InputPort(), 9u);
    EXPECT_EQ(r->InPkts(), s.want_ucast);
    Customs c = CustomsOf(r);
    EXPECT_EQ(c[109], (std::pair<char, uint64_t>{'U', s.want_in_bcast}));
    // The unicast custom is multiplied by the sample rate of 10 while inPkts keeps the plain
    // delta. The broadcast custom above is not multiplied.
    EXPECT_EQ(c[101], (std::pair<char, uint64_t>{'U', s.want_ucast * 10}));
    // No error or discard customs on logical interfaces.
    EXPECT_EQ(c.size(), 9u);
    for (uint32_t absent : {20u, 21u, 104u, 105u}) EXPECT_FALSE(c.contains(absent)) << absent;
  }
  auto meta = j->interfaceData();
  ASSERT_TRUE(meta.has_value());
  const client::api::InterfaceData& nine = meta->at("9");
  EXPECT_EQ(nine.Description, "ge-0/0/0.9");
  // A logical entry supplies no speed or alias, so both stay at their empty values in the
  // metadata.
  EXPECT_EQ(nine.Speed, 0u);
  EXPECT_EQ(nine.Alias, "");
  EXPECT_EQ(nine.ExtraInfo->at("ifConnectorPresent"), "logical");
}

TEST_F(JtiTest, LogicalRecordOfTheSecondSample) {
  // Sample metric 10: the second record of entry 9 carries in-broadcast 5, in-unicast 900 in its
  // custom and 90 in inPkts; octets 10,000 (times 10 in the custom), egress likewise doubled.
  auto j = Make(10);
  TelemetryStream t1 = Stream(), t2 = Stream();
  AddLogical(t1, "ge-0/0/0.9", 9, 1000, 900, 60);
  AddLogical(t2, "ge-0/0/0.9", 9, 1100, 990, 65);
  Parse(*j, t1);
  auto got = Parse(*j, t2);
  ASSERT_EQ(got.size(), 1u);
  // Ids 100 to 103 are scaled by 10: ingress octets 10,000 become 100,000 and egress unicast 180
  // becomes 1800. Ids 106 to 109 are plain deltas: egress multicast 130 - 120 = 10, egress
  // broadcast 90 - 80 = 10, ingress multicast 65 - 60 = 5 and ingress broadcast 45 - 40 = 5.
  const Customs want{{1, {'u', 6}},        {100, {'U', 100000}}, {101, {'U', 900}},
                     {102, {'U', 200000}}, {103, {'U', 1800}},   {106, {'U', 10}},
                     {107, {'U', 10}},     {108, {'U', 5}},      {109, {'U', 5}}};
  EXPECT_EQ(CustomsOf(got[0]), want);
  EXPECT_EQ(got[0]->InBytes(), 10000u);
  EXPECT_EQ(got[0]->OutPkts(), 180u);
}

// Separates an absent index from an index of 0. The first cannot key a record or metadata and is
// skipped; the second is an ordinary key.
TEST_F(JtiTest, EntriesWithoutAnIndexAreSkippedAndIndexZeroIsKept) {
  auto j = Make(1);
  for (uint64_t base : {100, 200}) {
    TelemetryStream t = Stream();
    // The skipped entry comes first, and its base differs from the others', so counters stored
    // under a wrong index would show up in the deltas checked below.
    AddPort(t, "xe-0/0/1", std::nullopt, base * 3);
    AddPort(t, "xe-0/0/2", 0, base * 7);
    AddPort(t, "xe-0/0/3", 3, base);
    auto got = Parse(*j, t);
    log_clock_s_ += 10;  // past the throttle of the line
    // The entry without an index drops out and the two behind it are still decoded, in message
    // order.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->InputPort(), 0u);
    EXPECT_EQ(got[1]->InputPort(), 3u);
    if (base == 200) {
      // Each index counts only from its own samples.
      EXPECT_EQ(got[0]->InPkts(), 700u);
      EXPECT_EQ(got[1]->InPkts(), 100u);
    }
    TelemetryStream l = Stream();
    AddLogical(l, "ge-0/0/0.1", std::nullopt, base, base / 2, 0);
    // A payload whose entries are all skipped still counts as decoded: it gives an empty list, not
    // a failure.
    EXPECT_TRUE(Parse(*j, l).empty());
    log_clock_s_ += 10;
  }
  auto meta = j->interfaceData();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size(), 2u);
  ASSERT_TRUE(meta->contains("0"));
  EXPECT_EQ(meta->at("0").Description, "xe-0/0/2");
  EXPECT_TRUE(meta->contains("3"));
  // Logged once per name; an index of 0 is no reason for a line.
  EXPECT_EQ(Occurrences("Skipping interface \\\"xe-0/0/1\\\": no snmp_if_index"), 1u);
  EXPECT_EQ(Occurrences("Skipping interface \\\"xe-0/0/2"), 0u);
  EXPECT_EQ(Occurrences("Skipping interface \\\"ge-0/0/0.1\\\": no snmp_if_index"), 1u);

  // A logical entry with index 0 gives its record too.
  TelemetryStream l = Stream();
  AddLogical(l, "ge-0/0/0.2", 0, 10, 5, 0);
  auto logical = Parse(*j, l);
  ASSERT_EQ(logical.size(), 1u);
  EXPECT_EQ(logical[0]->InputPort(), 0u);
  // Physical and logical entries share one table keyed by index, so this entry replaces the
  // metadata of "xe-0/0/2" under key 0.
  EXPECT_EQ(j->interfaceData()->at("0").Description, "ge-0/0/0.2");
}

// Names a peer picks: one line at most a throttle interval, quoting at most an excerpt; a name
// whose line was held back is named when it comes again, and names past 256 bytes are not kept.
TEST_F(JtiTest, UnindexedNamesAreThrottledAndBounded) {
  auto j = Make(1);
  auto send = [&](const std::vector<std::string>& names) {
    TelemetryStream t = Stream();
    for (const std::string& n : names) AddPort(t, n, std::nullopt, 1);
    EXPECT_TRUE(Parse(*j, t).empty());
  };
  const std::string huge(70000, 'h');
  // At clock 0 the line for "a" passes; those for "b" and the long name are held back, and neither
  // name is remembered as logged.
  send({"a", "b", huge});
  EXPECT_EQ(Occurrences("Skipping interface"), 1u);
  EXPECT_EQ(Occurrences("Skipping interface \\\"a\\\""), 1u);
  log_clock_s_ += 10;
  send({"a", "b"});  // only b's line was held back
  EXPECT_EQ(Occurrences("Skipping interface \\\"b\\\""), 1u);
  // Lines were held before b's, so the throttle waits twice as long for the next one; after a
  // quiet interval it is back to its first.
  log_clock_s_ += 20;
  send({huge});
  log_clock_s_ += 10;
  // The long name was logged just before and is logged again, since a name of that length is not
  // remembered.
  send({huge});
  EXPECT_EQ(Occurrences("Skipping interface \\\"hhhh"), 2u);
  EXPECT_EQ(Occurrences("... [70000 bytes]"), 2u);
  EXPECT_LT(Log().size(), 2000u);
  const JTimon::TableStats st = j->tableStats();
  // Only "a" and "b" were kept. The long name was offered to the set twice, once for each line it
  // got; its first appearance had its line held back and so never reached the set, which makes two
  // refusals rather than three.
  EXPECT_EQ(st.unindexed.entries, 2u);
  EXPECT_EQ(st.unindexed.refused, 2u);

  // Ever new names leave the set within its bounds.
  for (int p = 0; p < 300; ++p) {
    log_clock_s_ += 10;
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i)
      names.push_back("if-" + std::to_string(p) + "/" + std::to_string(i));
    send(names);
  }
  EXPECT_LE(j->tableStats().unindexed.entries, 10000u);
}

// A device that sends ever new indexes, with long names and descriptions, leaves each table
// within its bounds, pushing the oldest interfaces out.
TEST_F(JtiTest, FreshIndexesStayWithinTheTableBounds) {
  auto j = Make(1);
  const std::string pad(2000, 'd');
  uint32_t index = 1;
  // 875 rounds of 40 make 35,000 physical and as many logical interfaces, 70,000 in all.
  for (int p = 0; p < 875; ++p) {
    TelemetryStream t = Stream();
    TelemetryStream l = Stream();
    for (int i = 0; i < 40; ++i, ++index) {
      AddPort(t, "xe-" + std::to_string(index) + pad, index, 100)->set_if_description(pad);
      // Adding 2^30 keeps the logical indexes clear of the physical ones, which run from 1 to
      // 35,000, so that no index is used twice.
      AddLogical(l, "ge-" + std::to_string(index), index + (1u << 30), 10, 5, 0);
    }
    ASSERT_EQ(Parse(*j, t).size(), 40u);
    ASSERT_EQ(Parse(*j, l).size(), 40u);
  }
  const JTimon::TableStats st = j->tableStats();
  // The counter table fills up to its entry limit, so the other 4464 of the 70,000 indexes were
  // pushed out.
  EXPECT_EQ(st.counters.entries, 65536u);
  EXPECT_EQ(st.counters.evictions, 70000u - 65536u);
  EXPECT_LE(st.counters.bytes, size_t{16} << 20);
  // Metadata is bound by bytes here: each physical entry holds about 4000 bytes of name and
  // description, so 35,000 of them come to some 140 million against a limit of 16 MiB.
  EXPECT_LE(st.interfaces.bytes, size_t{16} << 20);
  EXPECT_GT(st.interfaces.evictions, 0u);
  // Each index was inserted exactly once, so what is no longer held must have been evicted.
  EXPECT_EQ(st.interfaces.entries + st.interfaces.evictions, 70000u);
  // The newest interface is kept, with its counters: its next sample gives a delta.
  auto meta = j->interfaceData();
  // index has already moved past the last one used. Logical payloads are decoded after the
  // physical ones of the same round, so the newest key is this logical one.
  EXPECT_TRUE(meta->contains(std::to_string((1u << 30) + index - 1)));
  TelemetryStream l = Stream();
  AddLogical(l, "ge-last", (1u << 30) + index - 1, 20, 15, 0);
  auto got = Parse(*j, l);
  ASSERT_EQ(got.size(), 1u);
  // Unicast went from 5 to 15.
  EXPECT_EQ(got[0]->InPkts(), 10u);
  // The oldest was pushed out: it counts again from its next sample.
  TelemetryStream t = Stream();
  AddPort(t, "xe-1", 1, 300);
  got = Parse(*j, t);
  ASSERT_EQ(got.size(), 1u);
  // With its old count of 100 still held this would be 200; as a first sample it is 0.
  EXPECT_EQ(got[0]->InPkts(), 0u);
}

// State is updated entry by entry, not once per message: the second entry counts from the first,
// 130 - 100 = 30, and its name replaces the first one's in the metadata.
TEST_F(JtiTest, SameIndexTwiceInOneMessage) {
  auto j = Make(1);
  TelemetryStream t = Stream();
  AddPort(t, "a", 4, 100);
  AddPort(t, "b", 4, 130);
  auto got = Parse(*j, t);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->InPkts(), 0u);
  EXPECT_EQ(got[1]->InPkts(), 30u);
  EXPECT_EQ(j->interfaceData()->at("4").Description, "b");
}

// Rows run in order and each builds on the last. Accepted addresses are stored in normal form:
// lower case with zeros compressed, and an IPv4-mapped one as plain IPv4. A zone suffix, a leading
// zero and a trailing dot each make the id no address, yet the sensor name still takes the raw id.
TEST_F(JtiTest, DeviceAddressFromTheSystemId) {
  struct Case {
    std::string system_id;
    std::string want_ip;  // empty: none known yet
  };
  // One decoder through all rows: a system id that is no address keeps the last known one.
  const Case cases[] = {
      {"router1", ""},
      {"10.1.1.1", "10.1.1.1"},
      {"router2", "10.1.1.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"fe80::1%eth0", "192.0.2.7"},
      {"010.1.1.1", "192.0.2.7"},
      {"10.1.1.1.", "192.0.2.7"},
  };
  auto j = Make(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system_id);
    TelemetryStream t = Stream(c.system_id);
    AddPort(t, "xe-0/0/1", 1, 1);
    Parse(*j, t);
    EXPECT_EQ(j->sensorName(), "s_" + c.system_id);
    EXPECT_EQ(j->sensorIP().value_or(""), c.want_ip);
    // The same interface is sent in each row, so its metadata is written anew with the address
    // known at that moment.
    EXPECT_EQ(j->interfaceData()->at("1").Address, c.want_ip);
  }
}

// The error texts are compared whole, because they are what tells apart a payload that does not
// decode, one without the Juniper part and one without a usable sensor.
TEST_F(JtiTest, PayloadsThatFail) {
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    std::string error;  // empty: decodes and gives no records
  };
  TelemetryStream no_id = Stream();
  no_id.clear_system_id();
  AddPort(no_id, "x", 1, 1);
  TelemetryStream plain = Stream();
  TelemetryStream empty_juniper = Stream();
  Juniper(empty_juniper);
  TelemetryStream queue_and_port = Stream();
  // Carries both sensors. Queue monitoring is looked at first and ends the decoding, so the port
  // entry gives no record although the payload counts as a success.
  AddPort(queue_and_port, "x", 1, 1);
  Juniper(queue_and_port)
      ->MutableExtension(jnpr_qmon_ext)
      ->add_queue_monitor_element_info()
      ->set_if_name("x");
  TelemetryStream logical_without_init = Stream();
  Juniper(logical_without_init)
      ->MutableExtension(jnprLogicalInterfaceExt)
      ->add_interface_info()
      ->set_if_name("x");
  const Case cases[] = {
      {"no system_id", Bytes(no_id),
       "cannot decode TelemetryStream: missing required fields: system_id"},
      {"junk", {0xde, 0xad, 0xbe}, "cannot decode TelemetryStream: malformed wire data"},
      {"no enterprise part", Bytes(plain), "no extension E_JuniperNetworks"},
      {"no sensor", Bytes(empty_juniper),
       "no extension we can use (E_JnprQmonExt, E_JnprInterfaceExt, E_JnprLogicalInterfaceExt)"},
      {"required field of a sensor", Bytes(logical_without_init),
       "cannot decode TelemetryStream: missing required fields: "
       "enterprise.(juniperNetworks).(jnprLogicalInterfaceExt).interface_info[0].init_time"},
      {"queue monitoring first", Bytes(queue_and_port), ""},
  };
  auto j = Make(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = j->parseProto(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
  EXPECT_THAT(Log(), HasSubstr("Parsing Queue"));
  // The payload with an empty Juniper part fails without this line, since it holds no extension
  // that could be named.
  EXPECT_THAT(Log(), Not(HasSubstr("Missing proto for this extension")));
}

TEST_F(JtiTest, UnregisteredExtensionIsNamed) {
  auto j = Make(1);
  // JuniperNetworksSensors with extension 6 (twice) and 9: length-delimited, empty, and varint.
  TelemetryStream t = Stream();
  Juniper(t);
  JuniperNetworksSensors jn;
  // The length is given because the bytes contain zeros, at which a plain C string would end.
  // Parsing keeps the unregistered extensions as unknown fields, and these survive the copy and
  // the serialization that follow.
  ASSERT_TRUE(jn.ParseFromString(std::string("\x32\x00\x32\x00\x48\x01", 6)));
  *Juniper(t) = jn;
  j->handlePayload(Bytes(t));
  // Field 6 is on the wire twice but named once, and the closing quote pins the end of the list.
  EXPECT_EQ(Occurrences("Missing proto for this extension: field 6 (unregistered, wire type "
                        "bytes), field 9 (unregistered, wire type varint)\""),
            1u);
  EXPECT_THAT(Log(), HasSubstr("Cannot parse raw proto: no extension we can use (E_JnprQmonExt, "
                               "E_JnprInterfaceExt, E_JnprLogicalInterfaceExt)"));
  EXPECT_EQ(met_->STErrors->Count(), 1);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(JtiTest, UnregisteredExtensionLinesAreThrottled) {
  auto j = Make(1);
  // Forty unregistered varint extensions (fields 100..139) in each payload.
  std::string wire;
  for (int f = 100; f < 140; ++f) {
    const uint32_t tag = static_cast<uint32_t>(f) << 3;  // varint wire type
    // Writes the tag as a two-byte varint: field 100 gives tag 800, so the bytes 0xa0 and 0x06,
    // then the value 1. Two bytes are enough, as the largest tag here is 1112.
    wire += static_cast<char>(0x80 | (tag & 0x7f));
    wire += static_cast<char>(tag >> 7);
    wire += '\x01';
  }
  TelemetryStream t = Stream();
  JuniperNetworksSensors jn;
  ASSERT_TRUE(jn.ParseFromString(wire));
  *Juniper(t) = jn;
  for (int i = 0; i < 100; ++i) j->handlePayload(Bytes(t));
  EXPECT_EQ(Occurrences("Missing proto for this extension"), 1u);
  // The line names sixteen fields, 100 to 115, and sums up the remaining 24, while "fields" gives
  // the full 40.
  EXPECT_EQ(Occurrences("field 115 (unregistered, wire type varint), and 24 more\""), 1u);
  EXPECT_EQ(Occurrences("\"fields\":40"), 1u);
  // The throttle holds back lines, not counts: each failed payload still adds to the error meter.
  EXPECT_EQ(met_->STErrors->Count(), 100);
  // The next interval's line counts the ones held back.
  log_clock_s_ += 10;
  j->handlePayload(Bytes(t));
  EXPECT_EQ(Occurrences("Missing proto for this extension"), 2u);
  EXPECT_EQ(Occurrences("\"suppressed\":99"), 2u);  // this line's and the unparsed one's
}

// A random source that always picks the start of the window: first tick at 45 minutes.
int64_t Earliest(int64_t) { return 0; }

// Runs the whole path on a second thread: payload queue, decoder, record queue and the timed
// metadata upload, which the generateInterfaces prefix asks for. The uploader's clock is a fake
// one, so hours pass in seconds.
TEST_F(JtiTest, RunSendsRecordsAndUploadsTheMetadata) {
  kit::legacy::tick::FakeClock clock;
  Inputs in = MakeInputs(1);
  in.options.clock = &clock;
  in.options.random = Earliest;
  auto s = NewDialoutServer("generateInterfaces:junos", false, in.raw, in.bvfChan, in.snmpChan,
                            in.customCols, nullptr, in.met, in.l, 1, in.options);
  ASSERT_TRUE(s.has_value()) << s.error().What();
  std::jthread task([&] { (*s)->Run(); });
  TelemetryStream t = Stream();
  AddPort(t, "xe-0/0/5", 5, 16);
  AddPort(t, "xe-0/0/6", 6, 16);
  raw_->Send(Bytes(t));
  raw_->Send({0x0a});  // does not decode
  // A payload is decoded completely before its records are sent, so once both have arrived the
  // metadata of both interfaces is in place and the clock may be moved.
  for (int i = 0; i < 2; ++i) {
    auto r = records_->ReceiveFor(std::chrono::seconds(30));
    ASSERT_TRUE(r.has_value());
  }
  EXPECT_EQ(met_->STIntTotal->Value(), 1);
  // Moves the fake clock a minute at a time, for up to a day, and waits up to 20 ms of real time
  // after each step so that the uploader's thread can act. It returns "none" when no request
  // comes, which fails the checks on the body.
  auto next_put = [&]() -> std::string {
    for (int i = 0; i < 24 * 60; ++i) {
      if (auto req = api_->ReceiveFor(std::chrono::milliseconds(i == 0 ? 0 : 20))) {
        EXPECT_EQ((*req)->Type, "snmp");
        EXPECT_EQ((*req)->Method, "PUT");
        return (*req)->JSONData;
      }
      clock.Advance(std::chrono::minutes(1));
    }
    return "none";
  };
  const std::string body = next_put();
  EXPECT_THAT(body, HasSubstr(R"("manufacturer":"s_10.1.1.1")"));
  for (const char* key : {R"("5":{)", R"("6":{)"}) EXPECT_THAT(body, HasSubstr(key));
  EXPECT_THAT(body, HasSubstr(R"("address":"10.1.1.1")"));
  EXPECT_THAT(body, HasSubstr(R"("extra_info":{"ifConnectorPresent":"physical"})"));
  // The next period has collected nothing.
  EXPECT_THAT(next_put(), HasSubstr(R"("interface_data":{})"));
  // The broken payload gives no record to wait for, so the error count is polled instead, for up
  // to 30 seconds.
  for (int i = 0; i < 3000 && met_->STErrors->Count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(met_->STErrors->Count(), 1);
  EXPECT_THAT(Log(), HasSubstr("Cannot parse raw proto: cannot decode TelemetryStream"));
  EXPECT_THAT(Log(), HasSubstr("ST API -- running every 3h0m0s"));
  (*s)->Close();
  (*s)->Close();
  // Close was called twice to show that a second call does no harm. The log is read after the join
  // because Run writes its last line on the other thread.
  task.join();
  EXPECT_THAT(Log(), AllOf(HasSubstr("JTimon running"), HasSubstr("JTimon done")));
}

// With room for one record, the second of the payload's two has to wait. Close must end that wait,
// or the join below would hang.
TEST_F(JtiTest, CloseEndsRunOnAFullRecordQueue) {
  records_ = std::make_shared<RecordQueue>(1);
  auto j = Make(1);
  TelemetryStream t = Stream();
  AddPort(t, "a", 1, 1);
  AddPort(t, "b", 2, 1);
  raw_->Send(Bytes(t));
  std::jthread task([&] { j->Run(); });
  // Waits until the first record fills the queue, so that Close meets a decoder already at work on
  // the payload.
  for (int i = 0; i < 500 && records_->Size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  j->Close();
  task.join();
  // The second record is dropped at Close, not squeezed in.
  EXPECT_EQ(records_->Size(), 1u);
}

// ---- Automatic choice ------------------------------------------------------------------------

std::vector<uint8_t> CiscoPayload() {
  namespace gc = ::cisco_ios_xr_infra_statsd_oper::infra_statistics::interfaces::interface::latest::
      generic_counters;
  ::telemetry::Telemetry t;
  // Keys and content travel as serialized bytes inside the row, so this path is what tells the
  // decoder which message types to read them as.
  t.set_encoding_path(schemas::telemetry::kGenericCountersPath);
  gc::ifstatsbag_generic_KEYS k;
  k.set_interface_name("Gi0/0/0/0");
  gc::ifstatsbag_generic c;
  c.set_packets_received(5);
  auto* row = t.mutable_data_gpb()->add_row();
  row->set_keys(k.SerializeAsString());
  row->set_content(c.SerializeAsString());
  return Bytes(t);
}

// The Juniper check comes first and needs both system_id and the Juniper part; what fails it is
// then tried as a Cisco message. An empty payload is valid there, because that message has no
// required fields, and so counts as "ios".
TEST(GetTypeTest, Kinds) {
  TelemetryStream juniper = Stream();
  AddPort(juniper, "x", 1, 1);
  // A TelemetryStream without the Juniper part that also decodes as a Cisco message: system_id
  // (1) is a string there too (node_id_str).
  TelemetryStream plain = Stream();
  TelemetryStream no_id;
  AddPort(no_id, "x", 1, 1);
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    std::string want;
  };
  const Case cases[] = {
      {"juniper", Bytes(juniper), "junos"},
      {"juniper without its part", Bytes(plain), "ios"},
      {"cisco", CiscoPayload(), "ios"},
      {"random bytes", {0xde, 0xad, 0xbe}, "unknown"},
      // Without system_id it is no Juniper message; as a Cisco one, enterprise (101) is unknown.
      {"juniper without system_id", Bytes(no_id), "ios"},
      {"empty", {}, "ios"},
  };
  for (const Case& c : cases) EXPECT_EQ(getType(c.payload), c.want) << c.name;
}

TEST_F(JtiTest, AutoChoosesFromTheFirstUsablePayload) {
  struct Case {
    std::string name;
    std::vector<uint8_t> first;
    std::string line;
    uint32_t port;
  };
  TelemetryStream juniper = Stream();
  AddPort(juniper, "x", 5, 1);
  const Case cases[] = {
      {"junos", Bytes(juniper), "Running as Junos Dialout ST Listener", 5},
      {"cisco", CiscoPayload(), "Running as Cisco ST Listener", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture's log, queues and meter, so the log is cleared and the error
    // count is compared with its value at the start of the case.
    log_->Clear();
    const int64_t errors = met_->STErrors->Count();
    auto s =
        NewDialoutServer("auto", false, raw_, records_, api_, customs::NewCustomColumn(Columns()),
                         MakeInputs(1).interfaceLookupFunc, met_, kit::v1::logger::Logger(log_), 1);
    ASSERT_TRUE(s.has_value());
    // The junk must be passed over without settling the choice. The good payload is queued twice:
    // the first record shows that the payload used for choosing is not lost, the second that the
    // chosen decoder goes on reading the queue.
    raw_->Send({0xde, 0xad, 0xbe});
    raw_->Send(c.first);
    raw_->Send(c.first);
    std::jthread task([&] { (*s)->Run(); });
    for (int i = 0; i < 2; ++i) {
      auto r = records_->ReceiveFor(std::chrono::seconds(30));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((*r)->InputPort(), c.port);
    }
    EXPECT_THAT(Log(), HasSubstr("Invalid proto type: unknown"));
    EXPECT_THAT(Log(), HasSubstr(c.line));
    EXPECT_EQ(met_->STErrors->Count(), errors + 1);
    (*s)->Close();
    task.join();
  }
}

// The log clock stands still, so all 50 junk payloads fall into one throttle interval: one line,
// but 50 errors counted. The good payload behind them still settles the choice.
TEST_F(JtiTest, AutoThrottlesItsLineForPayloadsOfNoKind) {
  Options options;
  options.log_now = [this] { return LogTime(); };
  auto s = NewDialoutServer("auto", false, raw_, records_, api_,
                            customs::NewCustomColumn(Columns()), MakeInputs(1).interfaceLookupFunc,
                            met_, kit::v1::logger::Logger(log_), 1, options);
  ASSERT_TRUE(s.has_value());
  for (int i = 0; i < 50; ++i) raw_->Send({0xde, 0xad, 0xbe});
  TelemetryStream juniper = Stream();
  AddPort(juniper, "x", 5, 1);
  raw_->Send(Bytes(juniper));
  std::jthread task([&] { (*s)->Run(); });
  auto r = records_->ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->InputPort(), 5u);
  EXPECT_EQ(Occurrences("Invalid proto type: unknown"), 1u);
  EXPECT_EQ(met_->STErrors->Count(), 50);
  (*s)->Close();
  task.join();
}

// A log writer that queues a payload when the choice is announced, just before the first payload
// goes back onto the payload queue.
class FillOnChoice : public platform::zlog::Writer {
 public:
  FillOnChoice(std::shared_ptr<PayloadQueue> raw, std::vector<uint8_t> payload)
      : raw_(std::move(raw)), payload_(std::move(payload)) {}
  // Called on Run's thread while the choice is being logged. The queue of one is empty then, as
  // its only payload was taken out for choosing, so this send must succeed. Other lines are
  // dropped.
  platform::Status Write(std::string_view line) override {
    if (line.find("Running as Junos Dialout ST Listener") != std::string_view::npos) {
      EXPECT_EQ(raw_->TrySend(payload_), platform::SendStatus::kOk);
    }
    return platform::Ok();
  }

 private:
  std::shared_ptr<PayloadQueue> raw_;
  std::vector<uint8_t> payload_;
};

TEST_F(JtiTest, AutoDecodesTheFirstPayloadFirstWhenTheQueueFilledMeanwhile) {
  // A payload queue of one, filled while the decoder was being built: the first payload cannot
  // go back, so it is decoded at once, ahead of the one that came meanwhile.
  raw_ = std::make_shared<PayloadQueue>(1);
  // The two payloads differ in their index, so the ports of the records show the order of
  // decoding.
  TelemetryStream first = Stream(), second = Stream();
  AddPort(first, "a", 5, 1);
  AddPort(second, "b", 6, 1);
  auto s = NewDialoutServer(
      "auto", false, raw_, records_, api_, customs::NewCustomColumn(Columns()), nullptr, met_,
      kit::v1::logger::Logger(std::make_shared<FillOnChoice>(raw_, Bytes(second))), 1);
  ASSERT_TRUE(s.has_value());
  raw_->Send(Bytes(first));
  std::jthread task([&] { (*s)->Run(); });
  std::vector<uint32_t> ports;
  for (int i = 0; i < 2; ++i) {
    auto r = records_->ReceiveFor(std::chrono::seconds(30));
    ASSERT_TRUE(r.has_value());
    ports.push_back((*r)->InputPort());
  }
  // Waiting for room to put the first payload back would never end, because the waiting thread is
  // also the queue's reader. Taking the queued one first would give 6 before 5, and with it deltas
  // in the wrong order.
  EXPECT_EQ(ports, (std::vector<uint32_t>{5, 6}));
  (*s)->Close();
  task.join();
}

// Creating the server succeeds, since a decoder is built only once a payload has shown its kind.
// When that fails, the error is counted and the next payload is judged afresh, which is why one
// Juniper and one Cisco payload give a line each.
TEST_F(JtiTest, AutoWithoutAppProtocolRetriesEachPayload) {
  auto s = NewDialoutServer("auto", false, raw_, records_, api_,
                            customs::NewCustomColumn({{"INT00", 20}}), nullptr, met_,
                            kit::v1::logger::Logger(log_), 1);
  ASSERT_TRUE(s.has_value());
  TelemetryStream juniper = Stream();
  AddPort(juniper, "x", 5, 1);
  raw_->Send(Bytes(juniper));
  raw_->Send(CiscoPayload());
  std::jthread task([&] { (*s)->Run(); });
  for (int i = 0; i < 3000 && met_->STErrors->Count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(met_->STErrors->Count(), 2);
  EXPECT_THAT(Log(), HasSubstr("Cannot init junos: APP_PROTOCOL not set"));
  EXPECT_THAT(Log(), HasSubstr("Cannot init cisco: APP_PROTOCOL not set"));
  (*s)->Close();
  task.join();
}

// Close may come before Run has started on the new thread or while it waits for its first payload;
// either way the join must return.
TEST_F(JtiTest, AutoCloseBeforeAnyPayload) {
  auto s = NewDialoutServer("generateInterfaces:auto", false, raw_, records_, api_,
                            customs::NewCustomColumn(Columns()), nullptr, met_,
                            kit::v1::logger::Logger(log_), 1);
  ASSERT_TRUE(s.has_value());
  std::jthread task([&] { (*s)->Run(); });
  (*s)->Close();
  (*s)->Close();
  task.join();
  EXPECT_THAT(Log(), HasSubstr("Turning on interface adding via API for this device."));
}

}  // namespace
}  // namespace client::st::receive_dialout
