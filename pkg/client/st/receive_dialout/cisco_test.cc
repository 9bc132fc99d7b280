#include "pkg/client/st/receive_dialout/cisco.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ifstatsbag_generic.pb.h"
#include "platform/zlog/writer.h"
#include "schemas/telemetry/package.h"
#include "telemetry.pb.h"

namespace client::st::receive_dialout {
namespace {

namespace gc = ::cisco_ios_xr_infra_statsd_oper::infra_statistics::interfaces::interface::latest::
    generic_counters;
using ::telemetry::Telemetry;
using ::telemetry::TelemetryField;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Column ids of the device's table in these tests.
customs::ColumnMap Columns(bool with_int00 = true) {
  customs::ColumnMap m{{"APP_PROTOCOL", 1}, {"INT01", 21}};
  if (with_int00) m["INT00"] = 20;
  for (int i = 0; i < 10; ++i) m["INT64_0" + std::to_string(i)] = 100 + i;
  return m;
}

client::api::DeviceData Table(std::vector<std::pair<std::string, uint32_t>> names) {
  client::api::DeviceData d = client::api::NewDeviceData();
  for (const auto& [n, i] : names) d.SetInterfaceName(n, i);
  return d;
}

// A custom as (kind, value): 'u' for uint32, 'U' for uint64.
using Customs = std::map<uint32_t, std::pair<char, uint64_t>>;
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

// A key-value row: keys { interface-name }, content { the given fields }.
TelemetryField* AddKvRow(Telemetry& t, const std::string& name) {
  TelemetryField* row = t.add_data_gpbkv();
  TelemetryField* keys = row->add_fields();
  keys->set_name("keys");
  TelemetryField* n = keys->add_fields();
  n->set_name("interface-name");
  n->set_string_value(name);
  TelemetryField* content = row->add_fields();
  content->set_name("content");
  return content;
}
void AddU64(TelemetryField* content, const std::string& name, uint64_t v) {
  TelemetryField* f = content->add_fields();
  f->set_name(name);
  f->set_uint64_value(v);
}
void AddU32(TelemetryField* content, const std::string& name, uint32_t v) {
  TelemetryField* f = content->add_fields();
  f->set_name(name);
  f->set_uint32_value(v);
}

std::vector<uint8_t> Bytes(const Telemetry& t) {
  std::string s = t.SerializeAsString();
  return {s.begin(), s.end()};
}

Telemetry KvMessage(const std::string& name, uint64_t pkts, uint64_t mcast) {
  Telemetry t;
  t.set_encoding_path(schemas::telemetry::kGenericCountersPath);
  TelemetryField* c = AddKvRow(t, name);
  AddU64(c, "packets-received", pkts);
  AddU64(c, "multicast-packets-sent", mcast);
  return t;
}

void AddGpbRow(Telemetry& t, const std::string& name, uint64_t pkts, uint64_t mcast) {
  gc::ifstatsbag_generic_KEYS k;
  k.set_interface_name(name);
  gc::ifstatsbag_generic c;
  c.set_packets_received(pkts);
  c.set_multicast_packets_sent(mcast);
  auto* row = t.mutable_data_gpb()->add_row();
  row->set_keys(k.SerializeAsString());
  row->set_content(c.SerializeAsString());
}

Telemetry GpbMessage(const std::string& name, uint64_t pkts, uint64_t mcast) {
  Telemetry t;
  t.set_encoding_path(schemas::telemetry::kGenericCountersPath);
  AddGpbRow(t, name, pkts, mcast);
  return t;
}

class CiscoTest : public ::testing::Test {
 protected:
  std::unique_ptr<CiscoTelemetryMDT> Make(uint64_t sample_rate = 10, bool with_int00 = true) {
    Inputs in;
    in.raw = raw_;
    in.bvfChan = records_;
    in.snmpChan = api_;
    in.customCols = customs::NewCustomColumn(Columns(with_int00));
    in.interfaceLookupFunc = [this](std::stop_token) -> platform::Result<client::api::DeviceData> {
      ++lookups_;
      if (!lookup_error_.empty()) return platform::Fail(lookup_error_);
      return Table(table_);
    };
    in.l = kit::v1::logger::Logger(log_, kit::v1::logger::Level::kDebug);
    in.sampleRate = sample_rate;
    in.options.now_nano = [] { return int64_t{1700000000000000000}; };
    in.options.log_now = [this] {
      return platform::zlog::Throttle::Clock::time_point(std::chrono::seconds(clock_s_));
    };
    auto c = NewCiscoTelemetryMDT(std::move(in));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
    return c ? std::move(*c) : nullptr;
  }
  std::vector<zyflow::Record> Drain() {
    std::vector<zyflow::Record> out;
    while (auto r = records_->ReceiveFor(std::chrono::seconds(0))) out.push_back(std::move(*r));
    return out;
  }
  bool Logged(const std::string& text) const {
    return log_->Text().find(text) != std::string::npos;
  }

  std::shared_ptr<PayloadQueue> raw_ = std::make_shared<PayloadQueue>(100);
  std::shared_ptr<RecordQueue> records_ = std::make_shared<RecordQueue>(100);
  std::shared_ptr<client::api::APIQueue> api_ = std::make_shared<client::api::APIQueue>(10);
  std::shared_ptr<platform::zlog::StringWriter> log_ =
      std::make_shared<platform::zlog::StringWriter>();
  std::vector<std::pair<std::string, uint32_t>> table_ = {{"Gi0/0/0/0", 7}};
  std::string lookup_error_;
  int lookups_ = 0;
  int64_t clock_s_ = 1000;  // the clock of the throttled lines
};

TEST_F(CiscoTest, FirstSampleIsZeroThenDeltasInBothEncodings) {
  // The same two samples in key-value trees, in compact rows, and in both at once (where the
  // compact row of the message comes first, then its key-value row with the same counters).
  struct Case {
    const char* name;
    Telemetry (*make)(const std::string&, uint64_t, uint64_t);
    int per_message;
  };
  const Case cases[] = {
      {"key-value", KvMessage, 1},
      {"compact", GpbMessage, 1},
      {"both",
       [](const std::string& n, uint64_t p, uint64_t m) {
         Telemetry t = KvMessage(n, p, m);
         AddGpbRow(t, n, p, m);
         return t;
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Make();
    EXPECT_EQ(d->handleTelemetry(Bytes(c.make("gi0/0/0/0", 100, 50))), c.per_message);
    EXPECT_EQ(d->handleTelemetry(Bytes(c.make("gi0/0/0/0", 105, 53))), c.per_message);
    auto got = Drain();
    ASSERT_EQ(got.size(), 2u * c.per_message);
    const zyflow::Record& first = got[0];
    EXPECT_EQ(first->InputPort(), 7u);
    EXPECT_EQ(first->OutputPort(), 7u);
    EXPECT_EQ(first->Protocol(), 30u);
    EXPECT_EQ(first->SampleRate(), 1u);
    EXPECT_TRUE(first->SampleAdj());
    EXPECT_EQ(first->AppProtocol(), 6u);
    EXPECT_EQ(first->TimestampNano(), 1700000000000000000);
    EXPECT_EQ(first->InPkts(), 0u);
    Customs zero{{1, {'u', 6}},   {20, {'u', 0}},  {21, {'u', 0}},  {100, {'U', 0}},
                 {101, {'U', 0}}, {102, {'U', 0}}, {103, {'U', 0}}, {104, {'U', 0}},
                 {105, {'U', 0}}, {106, {'U', 0}}, {107, {'U', 0}}, {108, {'U', 0}},
                 {109, {'U', 0}}};
    EXPECT_EQ(CustomsOf(first), zero);
    // The first record of the second message (with both encodings, its compact row).
    const zyflow::Record& last = got[c.per_message];
    EXPECT_EQ(last->InPkts(), 5u);
    EXPECT_EQ(last->OutPkts(), 0u);
    Customs second = zero;
    second[101] = {'U', 50};  // in-unicast-pkts, times -sample_metric 10
    second[106] = {'U', 3};   // out-multicast-pkts, not multiplied
    EXPECT_EQ(CustomsOf(last), second);
  }
  EXPECT_TRUE(Logged("Cisco MDI pulled down 1 interfaces"));
}

TEST_F(CiscoTest, KeyValueWidthsAndAbsentCounters) {
  auto d = Make(1);
  auto send = [&](auto fill) {
    Telemetry t;
    t.set_encoding_path(schemas::telemetry::kGenericCountersPath);
    TelemetryField* c = AddKvRow(t, "Gi0/0/0/0");
    fill(c);
    EXPECT_EQ(d->handleTelemetry(Bytes(t)), 1);
    auto got = Drain();
    return got.empty() ? Customs{} : CustomsOf(got[0]);
  };
  // input-errors is uint32 in the table: a uint64 value reads as its value as well.
  send([](TelemetryField* c) {
    AddU64(c, "input-errors", 10);
    AddU32(c, "packets-received", 1000);
  });
  Customs got = send([](TelemetryField* c) {
    AddU64(c, "input-errors", 14);
    AddU32(c, "packets-received", 1010);
  });
  EXPECT_THAT(got[20], Pair('u', 4));
  EXPECT_THAT(got[101], Pair('U', 10));
  // Another kind counts as absent: delta 0, the stored value (14) kept; a counter left out
  // (packets-received) also keeps its stored value.
  got = send([](TelemetryField* c) {
    TelemetryField* f = c->add_fields();
    f->set_name("input-errors");
    f->set_string_value("20");
    AddU64(c, "bytes-received", 1);
  });
  EXPECT_THAT(got[20], Pair('u', 0));
  EXPECT_THAT(got[101], Pair('U', 0));
  got = send([](TelemetryField* c) {
    AddU32(c, "input-errors", 17);
    AddU64(c, "packets-received", 1011);
  });
  EXPECT_THAT(got[20], Pair('u', 3));
  EXPECT_THAT(got[101], Pair('U', 1));
}

// Messages that do not decode, sent by whoever reaches the port: a line an interval.
TEST_F(CiscoTest, UndecodableMessagesAreLoggedOnceAnInterval) {
  auto d = Make();
  auto lines = [&] {
    size_t n = 0;
    for (const auto& l : log_->Lines())
      n += l.find("Cisco MDT failed to decode") != std::string::npos;
    return n;
  };
  const std::vector<uint8_t> junk = {0xde, 0xad, 0xbe};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->handleTelemetry(junk), 0);
  EXPECT_EQ(lines(), 1u);
  clock_s_ += 10;
  EXPECT_EQ(d->handleTelemetry(junk), 0);
  EXPECT_EQ(lines(), 2u);
  EXPECT_TRUE(Logged(R"("suppressed":4)"));
}

TEST_F(CiscoTest, CounterThatWentDownIsANewBase) {
  auto d = Make(1);
  const uint64_t samples[] = {100, 40, 45};
  for (uint64_t s : samples) d->handleTelemetry(Bytes(GpbMessage("Gi0/0/0/0", s, 0)));
  auto got = Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]->InPkts(), 0u);
  EXPECT_EQ(got[2]->InPkts(), 5u);
}

TEST_F(CiscoTest, MessagesThatGiveNoRecords) {
  auto d = Make();
  Telemetry other = KvMessage("Gi0/0/0/0", 1, 1);
  other.set_encoding_path("X");
  EXPECT_EQ(d->handleTelemetry(Bytes(other)), 0);
  EXPECT_TRUE(Logged("Unknown Cisco MDT EncodingPath: X"));

  const std::vector<uint8_t> junk = {0xde, 0xad, 0xbe};
  EXPECT_EQ(d->handleTelemetry(junk), 0);
  EXPECT_TRUE(Logged("Cisco MDT failed to decode: "));
  EXPECT_TRUE(Logged("; 3 bytes: [de ad be]..."));

  EXPECT_EQ(d->handleTelemetry(Bytes(KvMessage("Gi9/9/9/9", 1, 1))), 0);
  EXPECT_TRUE(Logged("No interface found for Gi9/9/9/9, dropping"));
  // The debug line shows a key-value row's content fields (in the log's JSON, quotes escaped);
  // a compact row has none.
  EXPECT_TRUE(Logged(R"(Converting to BVF, ifc: Gi9/9/9/9, fields: [name: \"packets-received\" )"
                     R"(uint64_value: 1 name: \"multicast-packets-sent\" uint64_value: 1]")"))
      << log_->Text();
  EXPECT_EQ(d->handleTelemetry(Bytes(GpbMessage("Gi9/9/9/8", 1, 1))), 0);
  EXPECT_TRUE(Logged("Converting to BVF, ifc: Gi9/9/9/8, fields: []\""));

  // Not rows: a named top-level field, and "keys" with two children.
  Telemetry t;
  t.set_encoding_path(schemas::telemetry::kGenericCountersPath);
  TelemetryField* c = AddKvRow(t, "Gi0/0/0/0");
  AddU64(c, "packets-received", 1);
  t.mutable_data_gpbkv(0)->set_name("named");
  AddU64(AddKvRow(t, "Gi0/0/0/0"), "packets-received", 1);
  t.mutable_data_gpbkv(1)->mutable_fields(0)->add_fields()->set_name("extra");
  EXPECT_EQ(d->handleTelemetry(Bytes(t)), 0);
  EXPECT_TRUE(Logged("Processed 0 rows of DataGpbkv; sent 0 flow records"));
  EXPECT_TRUE(Logged("Processed 0 rows of DataGpb; sent 0 flow records"));

  // A compact row whose content does not decode is skipped; the next row still counts.
  Telemetry bad = GpbMessage("Gi0/0/0/0", 1, 1);
  auto* row = bad.mutable_data_gpb()->add_row();
  row->set_keys(bad.data_gpb().row(0).keys());
  row->set_content(std::string("\xff", 1));
  AddGpbRow(bad, "Gi0/0/0/0", 2, 2);
  EXPECT_EQ(d->handleTelemetry(Bytes(bad)), 2);
  EXPECT_TRUE(
      Logged("Cisco failed to decode: " + gc::ifstatsbag_generic::descriptor()->full_name()));
  EXPECT_THAT(Drain(), ::testing::SizeIs(2));
}

TEST_F(CiscoTest, MissingColumnsLeaveTheirCustomsOut) {
  auto d = Make(1, /*with_int00=*/false);
  d->handleTelemetry(Bytes(GpbMessage("Gi0/0/0/0", 1, 1)));
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  Customs cs = CustomsOf(got[0]);
  EXPECT_EQ(cs.size(), 12u);  // APP_PROTOCOL, INT01 and the ten INT64 columns
  EXPECT_FALSE(cs.contains(20));
  EXPECT_TRUE(cs.contains(21));
}

TEST_F(CiscoTest, ConstructionFailures) {
  Inputs in;
  in.customCols = customs::NewCustomColumn({{"INT00", 20}});
  auto c = NewCiscoTelemetryMDT(in);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().What(), "APP_PROTOCOL not set");

  lookup_error_ = "web API down";
  Inputs in2;
  in2.customCols = customs::NewCustomColumn(Columns());
  in2.interfaceLookupFunc = [this](std::stop_token) -> platform::Result<client::api::DeviceData> {
    return platform::Fail(lookup_error_);
  };
  c = NewCiscoTelemetryMDT(std::move(in2));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().What(), "web API down");
}

TEST(DialoutTargetTest, Grammar) {
  struct Case {
    std::string target;
    std::string error;  // empty: builds
  };
  const Case cases[] = {
      {"ios", ""},
      {"generateInterfaces:ios", ""},
      {"IOS", "Invalid dialout target: IOS. supported ones: junos|ios|auto"},
      {"Auto", "Invalid dialout target: Auto. supported ones: junos|ios|auto"},
      {"generateInterfaces:", "Invalid dialout target: . supported ones: junos|ios|auto"},
      {"generateinterfaces:ios",
       "Invalid dialout target: generateinterfaces:ios. supported ones: junos|ios|auto"},
      {"ios ", "Invalid dialout target: ios . supported ones: junos|ios|auto"},
      {"junos", ""},
      {"generateInterfaces:auto", ""},
  };
  auto log = std::make_shared<platform::zlog::StringWriter>();
  for (const Case& c : cases) {
    auto s = NewDialoutServer(c.target, false, std::make_shared<PayloadQueue>(1),
                              std::make_shared<RecordQueue>(1), nullptr,
                              customs::NewCustomColumn(Columns()), nullptr, nullptr,
                              kit::v1::logger::Logger(log), 1);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.target;
    } else {
      ASSERT_FALSE(s.has_value()) << c.target;
      EXPECT_EQ(s.error().What(), c.error) << c.target;
    }
  }
  EXPECT_THAT(log->Text(), HasSubstr("Turning on interface adding via API for this device."));
  auto s = NewDialoutServer("ios", false, nullptr, nullptr, nullptr,
                            customs::NewCustomColumn({{"INT00", 1}}), nullptr, nullptr,
                            kit::v1::logger::Logger(log), 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().What(), "APP_PROTOCOL not set");
}

// A random source that always picks the start of the window: first tick at 45 minutes.
int64_t Earliest(int64_t) { return 0; }

TEST_F(CiscoTest, RunUploadsEmptyMetadataEveryPeriodAndRefreshesTheTable) {
  kit::legacy::tick::FakeClock clock;
  Inputs in;
  in.raw = raw_;
  in.bvfChan = records_;
  in.snmpChan = api_;
  in.customCols = customs::NewCustomColumn(Columns());
  in.interfaceLookupFunc = [this](std::stop_token) -> platform::Result<client::api::DeviceData> {
    return Table(table_);
  };
  in.l = kit::v1::logger::Logger(log_);
  in.options.clock = &clock;
  in.options.random = Earliest;
  auto s = NewDialoutServer("generateInterfaces:ios", false, in.raw, in.bvfChan, in.snmpChan,
                            in.customCols, in.interfaceLookupFunc, nullptr, in.l, 1, in.options);
  ASSERT_TRUE(s.has_value());
  std::jthread task([&] { (*s)->Run(); });

  // An interface the table does not know yet gives nothing.
  raw_->Send(Bytes(GpbMessage("Te0/1", 1, 1)));
  table_.push_back({"TE0/1", 9});

  // The tickers start on their own tasks, so the test moves the clock a minute at a time
  // until what it waits for has happened (within a bounded number of steps).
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
  // The first upload has no interface map at all, the next an empty one.
  EXPECT_THAT(next_put(),
              AllOf(HasSubstr(R"("manufacturer":"")"), HasSubstr(R"("interface_data":null)")));
  EXPECT_THAT(next_put(),
              AllOf(HasSubstr(R"("manufacturer":"")"), HasSubstr(R"("interface_data":{})")));
  // The refresh ticker fired too: the new interface gives records, its first with zero counters.
  for (int i = 0; i < 3000 && !Logged("Cisco MDI pulled down 2 interfaces"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Logged("Cisco MDI pulled down 2 interfaces"));
  EXPECT_TRUE(Logged("ST Check API -- running every 3h0m0s"));
  raw_->Send(Bytes(GpbMessage("Te0/1", 5, 1)));
  auto r = records_->ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->InputPort(), 9u);
  EXPECT_EQ((*r)->InPkts(), 0u);

  (*s)->Close();
  (*s)->Close();
  task.join();
  EXPECT_TRUE(Logged("Cisco done"));
}

// A refresh whose download hangs (a web API that accepts and never answers) is ended by Close:
// the download is handed the server's stop token.
TEST_F(CiscoTest, CloseEndsAHangingRefresh) {
  kit::legacy::tick::FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  int lookups = 0;
  bool ended_by_stop = false;
  Inputs in;
  in.raw = raw_;
  in.bvfChan = records_;
  in.snmpChan = api_;
  in.customCols = customs::NewCustomColumn(Columns());
  in.interfaceLookupFunc = [&](std::stop_token stop) -> platform::Result<client::api::DeviceData> {
    std::unique_lock lock(mu);
    if (++lookups == 1) return Table(table_);  // the download at construction
    cv.notify_all();
    // Bounded, so that a download that is never told to stop fails the test instead of hanging.
    cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    ended_by_stop = stop.stop_requested();
    return platform::Fail("download ended");
  };
  in.l = kit::v1::logger::Logger(log_);
  in.options.clock = &clock;
  in.options.random = Earliest;
  auto s = NewDialoutServer("ios", false, in.raw, in.bvfChan, in.snmpChan, in.customCols,
                            in.interfaceLookupFunc, nullptr, in.l, 1, in.options);
  ASSERT_TRUE(s.has_value());
  std::jthread task([&] { (*s)->Run(); });
  // The refresh ticker starts on its own task: the clock moves a minute at a time until the
  // refresh has begun its download.
  bool started = false;
  for (int i = 0; i < 24 * 60 && !started; ++i) {
    {
      std::unique_lock lock(mu);
      started = cv.wait_for(lock, std::chrono::milliseconds(i == 0 ? 0 : 20),
                            [&] { return lookups >= 2; });
    }
    if (!started) clock.Advance(std::chrono::minutes(1));
  }
  ASSERT_TRUE(started);
  (*s)->Close();
  task.join();
  std::lock_guard lock(mu);
  EXPECT_TRUE(ended_by_stop);
  EXPECT_EQ(lookups, 2);
}

TEST_F(CiscoTest, CloseEndsRunBeforeAnyPayloadAndOnAFullRecordQueue) {
  {
    auto d = Make();
    std::jthread task([&] { d->Run(); });
    d->Close();
  }
  auto full = std::make_shared<RecordQueue>(1);
  records_ = full;
  auto d = Make();
  // Two records for a queue of one: the second waits until Close.
  Telemetry t = GpbMessage("Gi0/0/0/0", 1, 1);
  AddGpbRow(t, "Gi0/0/0/0", 2, 2);
  raw_->Send(Bytes(t));
  std::jthread task([&] { d->Run(); });
  for (int i = 0; i < 500 && full->Size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  d->Close();
  task.join();
  EXPECT_EQ(full->Size(), 1u);
}

}  // namespace
}  // namespace client::st::receive_dialout
