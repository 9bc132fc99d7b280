/*
 * Checks step by step how pushed Prometheus metrics become flow records. A request body is parsed
 * into metric families, which wait in a queue bounded by count and by decoded bytes until the
 * dispatcher turns them into records on a second queue. Parsers and value helpers are called
 * directly, conversions run synchronously through dispatch, and the server tests go over real
 * HTTP. Tests that count queued or dropped families push before they call Start, since a running
 * dispatcher would empty the queue under them. Captured log text and, in one fixture, a clock
 * moved by hand make log lines and their throttling checkable.
 */
#include "pkg/client/expo/expo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <optional>

#include "kit/v1/metrics/manager.h"
#include "pkg/client/expo/tables.h"
#include "pkg/common/tx/http/http.h"
#include "platform/expfmt/text_parse.h"
#include "platform/zlog/writer.h"
#include "test/alloc/alloc.h"
#include "test/promtool/promtool.h"

namespace client::expo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace tx = common::tx::http;

// Column ids of the device in these tests.
constexpr uint32_t kAppProtocol = 1;
// Ids must not overlap, since Customs keys its result by id. The ranges used are 10 to 16, 20 to
// 29, 30 to 36 and 40; the ten INT64 columns end right below kStr00.
constexpr uint32_t kInt00 = 10, kInt01 = 11;
constexpr uint32_t kInt64_00 = 20, kInt64_01 = 21;
constexpr uint32_t kStr00 = 30, kStr01 = 31, kStr02 = 32, kStr03 = 33, kStr04 = 34, kStr05 = 35,
                   kStr06 = 36;
constexpr uint32_t kInet00 = 40;

// Maps consecutive names to consecutive ids: INT03 gets 13, INT64_09 gets 29 and STR06 gets 36.
// Names outside these ranges, such as STR14, have no column, and some tests rely on that.
customs::ColumnMap Columns() {
  customs::ColumnMap m = {{"APP_PROTOCOL", kAppProtocol}, {"INET_00", kInet00}};
  for (uint32_t i = 0; i < 7; ++i) m["INT0" + std::to_string(i)] = kInt00 + i;
  for (uint32_t i = 0; i < 10; ++i) m["INT64_0" + std::to_string(i)] = kInt64_00 + i;
  for (uint32_t i = 0; i < 7; ++i) m["STR0" + std::to_string(i)] = kStr00 + i;
  return m;
}

// The text must hold exactly one family. Samples without a TYPE line come out untyped, which is
// what the udr tests need.
MetricFamily Family(const std::string& text) {
  auto f = platform::expfmt::TextToMetricFamilies(text);
  EXPECT_TRUE(f) << f.error().What();
  EXPECT_EQ(f->size(), 1u);
  return f->front();
}

// Equality includes the kind, so U32(5) and U64(5) differ. That is how the tests pin the width in
// which a column is written, not just its number.
struct Value {
  zyflow::CustomValue_Which which;
  uint64_t number = 0;
  std::string text{};
  bool operator==(const Value&) const = default;
};
// Lets a failed comparison print both values in readable form.
std::ostream& operator<<(std::ostream& os, const Value& v) {
  return os << "{" << v.which << "," << v.number << ",\"" << v.text << "\"}";
}
Value U32(uint64_t v) { return {zyflow::CUSTOMVALUE_UINT32VAL, v, ""}; }
Value U64(uint64_t v) { return {zyflow::CUSTOMVALUE_UINT64VAL, v, ""}; }
Value Str(std::string s) { return {zyflow::CUSTOMVALUE_STRVAL, 0, std::move(s)}; }
// The bytes may include zeros, so callers with zeros inside must build the string with an explicit
// length.
Value Addr(std::string bytes) { return {zyflow::CUSTOMVALUE_ADDRVAL, 0, std::move(bytes)}; }

// A record's custom list as column id to value (each id at most once).
std::map<uint32_t, Value> Customs(const zyflow::BVF& r) {
  std::map<uint32_t, Value> out;
  auto list = r.Custom();
  for (int i = 0; i < list.Len(); ++i) {
    auto c = list.At(i);
    auto v = c.Value();
    // Sets the kind and leaves number and text at their defaults. A kind the switch does not know
    // therefore keeps 0 and an empty text, and still differs from the expected value by its kind.
    Value got{v.Which()};
    switch (v.Which()) {
      case zyflow::CUSTOMVALUE_UINT32VAL:
        got.number = v.Uint32Val();
        break;
      case zyflow::CUSTOMVALUE_UINT64VAL:
        got.number = v.Uint64Val();
        break;
      case zyflow::CUSTOMVALUE_STRVAL:
        got.text = std::string(v.StrVal());
        break;
      case zyflow::CUSTOMVALUE_ADDRVAL: {
        auto b = v.AddrVal();
        got.text.assign(b.begin(), b.end());
        break;
      }
      default:
        break;
    }
    EXPECT_FALSE(c.IsDimension());
    // emplace does not overwrite, so a second entry for the same column fails here and the first
    // one stays in the map.
    EXPECT_TRUE(out.emplace(c.Id(), got).second) << "column " << c.Id() << " twice";
  }
  return out;
}

// One request through the receiver's "/expo" handler.
client::listen::HttpResponse Push(HttpListen& expo, const std::string& body,
                                  const std::string& type = "") {
  // Calls the handler on the caller's thread, without a socket. An empty type sends no
  // Content-Type header, and the body is then read as a text page.
  client::listen::HttpRequest req;
  req.method = "POST";
  req.target = "/expo";
  if (!type.empty()) req.headers = {{"Content-Type", type}};
  req.body = body;
  client::listen::HttpResponse resp;
  expo.Handler()(req, resp);
  return resp;
}

// The log lines that contain `text`.
std::vector<std::string> LinesWith(const platform::zlog::StringWriter& log,
                                   const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The receiver is not started here: dispatch runs on the test's thread, so its records are
// complete when it returns. Nobody takes records meanwhile, so one call must not produce more than
// the 100 the record queue holds.
class ExpoTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(Columns(), 1); }

  // May be called again within a test to change columns, sample rate or log level. Log, record
  // queue and receiver are all replaced, so earlier lines and throttle counts do not carry over;
  // now_ keeps its value.
  void Make(customs::ColumnMap cols, uint64_t sample_rate,
            kit::v1::logger::Level level = kit::v1::logger::Level::kInfo) {
    log_ = std::make_shared<platform::zlog::StringWriter>();
    records_ = std::make_shared<RecordQueue>(100);
    HttpListen::Params p{"127.0.0.1:1", records_,    customs::NewCustomColumn(std::move(cols)),
                         nullptr,       sample_rate, kit::v1::logger::Logger(log_, level)};
    // The throttles read the fixture's clock, so time stands still until a test moves now_. The
    // receiver is a member of the fixture, so the captured pointer outlives it.
    p.logClock = [this] { return now_; };
    auto e = HttpListen::Build(std::move(p), /*own_listener=*/false);
    ASSERT_TRUE(e) << e.error().What();
    expo_ = std::move(*e);
  }

  // Converts one family and empties the record queue without waiting, which is enough because
  // dispatch has already finished.
  std::vector<zyflow::Record> Convert(const MetricFamily& f) {
    expo_->dispatch(f);
    std::vector<zyflow::Record> out;
    while (auto r = records_->TryReceive()) out.push_back(std::move(*r));
    return out;
  }

  std::shared_ptr<platform::zlog::StringWriter> log_;
  std::shared_ptr<RecordQueue> records_;
  std::unique_ptr<HttpListen> expo_;
  platform::zlog::Throttle::Clock::time_point now_{};  // the throttles' clock
};

TEST_F(ExpoTest, SnmpCountersMakeOneRecordPerPort) {
  // A rate of 100 makes scaled and unscaled counters easy to tell apart in the checks.
  Make(Columns(), 100);
  auto out =
      Convert(Family("# TYPE snmp counter\n"
                     "snmp{port=\"3\",name=\"ifHCInOctets\"} 10\n"
                     "snmp{port=\"3\",name=\"ifInErrors\"} 2\n"
                     "snmp{port=\"7\"} 4\n"
                     "snmp{name=\"ifHCOutOctets\"} 9\n"
                     "snmp{port=\"8\",name=\"ifHCOutUcastPkts\"} 1.9\n"
                     "snmp{port=\"8\",name=\"ifAdminStatus\"} 1\n"));
  // Six samples give three records: the two of port 3 share one, port 7 has its own, the two of
  // port 8 share one, and the sample without a port is dropped with a log line.
  ASSERT_EQ(out.size(), 3u);
  const zyflow::BVF& r = *out[0];
  EXPECT_EQ(r.InputPort(), 3u);
  EXPECT_EQ(r.OutputPort(), 3u);
  // 10 octets times the sample rate of 100. The 2 errors in kInt00 below are not scaled.
  EXPECT_EQ(r.InBytes(), 1000u);
  EXPECT_EQ(r.AppProtocol(), 5u);
  EXPECT_EQ(r.Protocol(), 20u);
  // The configured rate is already multiplied into the counters, so the record carries a rate of 1
  // with SampleAdj set.
  EXPECT_EQ(r.SampleRate(), 1u);
  EXPECT_TRUE(r.SampleAdj());
  EXPECT_EQ(r.Timestamp(), 0);
  EXPECT_EQ(r.TimestampNano(), 0);
  // The octets appear twice, as the InBytes field and as custom column INT64_00. The error counter
  // is a 64-bit value although its column is an INT one; generic families put a 32-bit type into
  // the same column.
  EXPECT_EQ(Customs(r), (std::map<uint32_t, Value>{
                            {kAppProtocol, U32(5)}, {kInt64_00, U64(1000)}, {kInt00, U64(2)}}));
  // A port without a counter name; a counter outside the twelve is ignored.
  EXPECT_EQ(out[1]->InputPort(), 7u);
  EXPECT_EQ(Customs(*out[1]), (std::map<uint32_t, Value>{{kAppProtocol, U32(5)}}));
  EXPECT_EQ(out[2]->OutPkts(), 100u);  // 1.9 drops its fraction before the sample rate
  // Id 23 is column INT64_03, which mirrors OutPkts.
  EXPECT_EQ(Customs(*out[2]),
            (std::map<uint32_t, Value>{{kAppProtocol, U32(5)}, {kInt64_00 + 3, U64(100)}}));
  EXPECT_THAT(log_->Text(), HasSubstr("No port found for metric"));

  // The family type is checked before any sample is used: a gauge named snmp yields a log line and
  // no record, even though its sample has a port and a known counter name.
  EXPECT_TRUE(
      Convert(Family("# TYPE snmp gauge\nsnmp{port=\"3\",name=\"ifInErrors\"} 2\n")).empty());
  EXPECT_THAT(log_->Text(), HasSubstr("Only allowing counter metrics for snmp now"));
}

TEST_F(ExpoTest, GenericFamiliesTakeNameTypeValueAndThreeLabels) {
  // Five labels against room for three: d and e are left out without affecting the rest.
  auto out = Convert(Family(
      "# TYPE foo gauge\nfoo{a=\"1\",b=\"2\",c=\"3\",d=\"4\",e=\"5\"} -2.5 1700000000123\n"));
  ASSERT_EQ(out.size(), 1u);
  const zyflow::BVF& r = *out[0];
  EXPECT_EQ(r.AppProtocol(), 7u);
  EXPECT_EQ(r.Protocol(), 20u);
  EXPECT_EQ(r.SampleRate(), 1u);
  EXPECT_TRUE(r.SampleAdj());
  // The sample's timestamp is in milliseconds. 1700000000123 becomes whole seconds here, is
  // multiplied by 1,000,000 for the nanoseconds, and stays as it is in INT64_01.
  EXPECT_EQ(r.Timestamp(), 1700000000);
  EXPECT_EQ(r.TimestampNano(), 1700000000123000000);
  // The value -2.5 is cut to -2 and stored in two's complement. Here APP_PROTOCOL is a 64-bit
  // value, while snmp records write it with 32 bits.
  EXPECT_EQ(Customs(r), (std::map<uint32_t, Value>{{kAppProtocol, U64(7)},
                                                   {kInt64_00, U64(0xFFFFFFFFFFFFFFFEu)},
                                                   {kInt64_01, U64(1700000000123)},
                                                   {kInt00, U32(1)},
                                                   {kStr00, Str("foo")},
                                                   {kStr01, Str("a")},
                                                   {kStr02, Str("1")},
                                                   {kStr03, Str("b")},
                                                   {kStr04, Str("2")},
                                                   {kStr05, Str("c")},
                                                   {kStr06, Str("3")}}));

  // A summary has no value column; "CISCO ASA" (with a blank) is no subtype.
  out = Convert(Family("# TYPE lat summary\nlat{quantile=\"0.5\"} 3\nlat_sum 9\nlat_count 2\n"));
  // The quantile, sum and count lines belong to one metric, so they make one record.
  ASSERT_EQ(out.size(), 1u);
  auto c = Customs(*out[0]);
  EXPECT_FALSE(c.contains(kInt64_00));
  EXPECT_EQ(c.at(kInt00), U32(2));
  // Built as a message because a bare metric name in a text page cannot contain a blank.
  MetricFamily asa;
  asa.set_name("CISCO ASA");
  asa.set_type(io::prometheus::client::UNTYPED);
  auto* label = asa.add_metric()->add_label();
  label->set_name("flow_id");
  label->set_value("5");
  out = Convert(asa);
  ASSERT_EQ(out.size(), 1u);
  // 7 marks the generic path; a family recognised as a subtype leaves the protocol unset instead.
  EXPECT_EQ(out[0]->AppProtocol(), 7u);
}

TEST_F(ExpoTest, UdrLabelsFillColumnsAndRecordFields) {
  // Built by hand: a text page cannot hold one label twice, the delimited form can.
  MetricFamily f = Family(
      "udr{int64_00=\"-1\",inet_00=\"10.0.0.1\",src_as=\"65000\",in_bytes=\"1500\","
      "inet_src_addr=\"2001:db8::1\",int01=\"4294967297\",str01=\"x\"} 5 2500\n"
      "udr{inet_src_addr=\"10.1.2.3\",inet_dst_addr=\"::ffff:10.9.8.7\",protocol=\"17\","
      "ctimestamp=\"77\",sample_rate=\"nope\",app_protocol=\"3\"} 1\n"
      "udr{inet_src_addr=\"nope\",inet_00=\"nope\",out_pkts=\"99999999999999999999\"} 1\n");
  // str01 in the text and STR01 here are one label to the receiver, which ignores case. Both
  // values aim at the same column.
  auto* again = f.mutable_metric(0)->add_label();
  again->set_name("STR01");
  again->set_value("y");
  auto out = Convert(f);
  ASSERT_EQ(out.size(), 3u);

  const zyflow::BVF& a = *out[0];
  // Labels that name record fields set those fields and add no custom entry, which the exact
  // comparison of the custom list below confirms.
  EXPECT_EQ(a.SrcAs(), 65000u);
  EXPECT_EQ(a.InBytes(), 1500u);
  EXPECT_EQ(a.AppProtocol(), 0xFFFFFFFFu);  // unset
  EXPECT_EQ(a.Protocol(), 0u);
  EXPECT_EQ(a.SampleRate(), 0u);
  EXPECT_TRUE(a.SampleAdj());
  // 2500 ms: whole seconds in one field, the full 2.5 seconds as nanoseconds in the other.
  EXPECT_EQ(a.Timestamp(), 2);
  EXPECT_EQ(a.TimestampNano(), 2500000000);
  const auto v6 = a.Ipv6SrcAddr();
  EXPECT_EQ(std::string(v6.begin(), v6.end()),
            std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
  // "4294967297" is 2^32 + 1, so 32 bits keep 1, and "-1" fills all 64 bits. An IPv4 address
  // column holds a leading 4, the four address bytes and twelve zeros, 17 bytes in total. The
  // sample value 5 shows up nowhere.
  EXPECT_EQ(Customs(a),
            (std::map<uint32_t, Value>{
                {kInt01, U32(1)},  // the low 32 bits
                {kInt64_00, U64(0xFFFFFFFFFFFFFFFFu)},
                {kStr01, Str("y")},  // the later label wins
                {kInet00, Addr(std::string("\x04\x0a\x00\x00\x01", 5) + std::string(12, '\0'))}}));

  const zyflow::BVF& b = *out[1];
  EXPECT_EQ(b.Ipv4SrcAddr(), 0x0A010203u);
  EXPECT_EQ(b.Ipv4DstAddr(), 0x0A090807u);
  EXPECT_EQ(b.Protocol(), 17u);
  // The sample has no timestamp of its own; the ctimestamp label supplies the 77.
  EXPECT_EQ(b.Timestamp(), 77);
  // Text that is not a number counts as 0 and does not drop the record.
  EXPECT_EQ(b.SampleRate(), 0u);
  EXPECT_EQ(Customs(b), (std::map<uint32_t, Value>{{kAppProtocol, U32(3)}}));

  const zyflow::BVF& c = *out[2];
  EXPECT_NE(c.Ipv6SrcAddr().data(), nullptr);  // present and empty
  EXPECT_EQ(c.Ipv6SrcAddr().size(), 0u);
  // The twenty-digit number does not fit and stops at the largest signed 64-bit value instead of
  // wrapping.
  EXPECT_EQ(c.OutPkts(), 0x7FFFFFFFFFFFFFFFu);
  // Text that is no address still fills the column: a leading 6 and sixteen zero bytes, again 17
  // bytes in total.
  EXPECT_EQ(Customs(c),
            (std::map<uint32_t, Value>{{kInet00, Addr("\x06" + std::string(16, '\0'))}}));

  // Without any matching column: no custom list.
  auto plain = Convert(Family("udr{src_as=\"1\"} 0\n"));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]->Custom().Len(), 0);

  // As with snmp, a family of the wrong type is refused as a whole and only logged.
  EXPECT_TRUE(Convert(Family("# TYPE udr gauge\nudr{src_as=\"1\"} 1\n")).empty());
  EXPECT_THAT(log_->Text(), HasSubstr("Only allowing untyped metrics for UDR now"));
}

// The family name picks a table whatever its case, and the table maps a label's display name to a
// device column. A label in the table whose column the device lacks gives no entry, and a label
// outside the table is tried as a column name itself.
TEST_F(ExpoTest, SubtypeFamiliesMapDisplayNames) {
  struct Case {
    std::string family, label, value;
    std::optional<std::pair<uint32_t, Value>> want;  // none: no custom entry
  };
  // An underscore matches a blank, so flow_id finds FLOW ID. It does not match a hyphen, so
  // post_nat_source_address finds nothing while the spelling with POST-NAT does. For azure_subnet
  // only the label with a leading underscore finds its row.
  const Case cases[] = {
      {"Cisco_Asa", "flow_id", "12", {{kInt64_00, U64(12)}}},
      {"CISCO_ASA", "FLOW ID", "13", {{kInt64_00, U64(13)}}},
      {"cisco_asa", "post_nat_source_address", "10.0.0.1", std::nullopt},
      {"cisco_asa",
       "POST-NAT SOURCE ADDRESS",
       "10.0.0.1",
       {{kInet00, Addr(std::string("\x04\x0a\x00\x00\x01", 5) + std::string(12, '\0'))}}},
      {"azure_subnet", "source_firewall_action", "deny", std::nullopt},
      {"azure_subnet", "_source_firewall_action", "deny", {{kStr03, Str("deny")}}},
      {"SILVERPEAK", "application_name", "web", {{kStr01, Str("web")}}},
      {"a10_cgn", "nat_event", "4", {{kInt01, U32(4)}}},
      {"a10_cgn", "NAT EVENT", "5", {{kInt01, U32(5)}}},
      {"istio", "request_user_agent", "curl", std::nullopt},    // no STR14 on this device
      {"istio", "str02", "direct", {{kStr02, Str("direct")}}},  // not in the table: as it is
  };
  for (const Case& c : cases) {
    MetricFamily f;
    f.set_name(c.family);
    f.set_type(io::prometheus::client::UNTYPED);
    auto* l = f.add_metric()->add_label();
    l->set_name(c.label);
    l->set_value(c.value);
    auto out = Convert(f);
    // A label without a column still leaves a record, just one with no custom entry.
    ASSERT_EQ(out.size(), 1u) << c.family << " " << c.label;
    EXPECT_EQ(out[0]->AppProtocol(), 0xFFFFFFFFu) << c.family;
    auto got = Customs(*out[0]);
    if (c.want) {
      // Comparing the whole map also shows that subtype records get no name, type or value
      // columns, unlike generic ones.
      EXPECT_EQ(got, (std::map<uint32_t, Value>{*c.want})) << c.family << " " << c.label;
    } else {
      EXPECT_TRUE(got.empty()) << c.family << " " << c.label;
    }
  }
}

// Every line that a request or a family can set off goes through a throttle of its kind: one
// line per interval, however many metrics or requests set it off, and the next one that goes
// out counts those held back.
TEST_F(ExpoTest, LinesSetOffByInputAreThrottled) {
  MetricFamily portless;  // 100,000 metrics without a port: 200 KB delimited
  portless.set_name("SNMP");
  portless.set_type(io::prometheus::client::COUNTER);
  for (int i = 0; i < 100000; ++i) portless.add_metric();
  // Three metrics with three labels between them, so one dispatch can set off one family line,
  // three label lines and three value lines.
  const std::string generic = "# TYPE g gauge\ng{a=\"1\",b=\"2\"} 1\ng{c=\"3\"} 2\ng 3\n";
  struct Case {
    std::string name;
    std::function<void(HttpListen&)> act;
    std::string line;
    uint64_t suppressed;  // by the line of the third act, after two within one interval
    kit::v1::logger::Level level = kit::v1::logger::Level::kInfo;
  };
  // The counts follow from two acts inside one interval, of which one line goes out. Portless
  // metrics set off 200,000 lines, so 199,999 are held back. Labels and values set off six each,
  // so five are held. Kinds with one line per act set off two and hold one.
  const Case cases[] = {
      {"metrics without a port", [&](HttpListen& e) { e.dispatch(portless); },
       "No port found for metric", 199999},
      {"SNMP not a counter",
       [&](HttpListen& e) { e.dispatch(Family("# TYPE snmp gauge\nsnmp{port=\"1\"} 1\n")); },
       "Only allowing counter metrics for snmp now", 1},
      {"UDR not untyped", [&](HttpListen& e) { e.dispatch(Family("# TYPE udr gauge\nudr 1\n")); },
       "Only allowing untyped metrics for UDR now", 1},
      {"a body that does not parse", [&](HttpListen& e) { Push(e, "foo{ 1\n"); },
       "Error parsing HTTP", 1},
      {"debug: each family", [&](HttpListen& e) { e.dispatch(Family(generic)); },
       "New METRIC FAM: g -> GAUGE", 1, kit::v1::logger::Level::kDebug},
      {"debug: each label", [&](HttpListen& e) { e.dispatch(Family(generic)); }, "Label: ", 5,
       kit::v1::logger::Level::kDebug},
      {"debug: each value", [&](HttpListen& e) { e.dispatch(Family(generic)); },
       "New METRIC Gauge: ", 5, kit::v1::logger::Level::kDebug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(Columns(), 1, c.level);
    c.act(*expo_);
    c.act(*expo_);
    EXPECT_EQ(LinesWith(*log_, c.line).size(), 1u);
    // Moves the clock past the interval. The first line of the third act goes out and reports what
    // was held; further lines of the same act are held again, hence two lines in total.
    now_ += std::chrono::seconds(10);
    c.act(*expo_);
    auto lines = LinesWith(*log_, c.line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("\"suppressed\":" + std::to_string(c.suppressed) + ","));
    // Empties the record queue so that the records of the three acts do not pile up.
    while (records_->TryReceive()) {
    }
  }
}

// A body with a megabyte token that does not parse gets an answer and a log line that quote a
// short excerpt of it.
TEST_F(ExpoTest, ParseErrorsAnswerAndLogAnExcerpt) {
  // The first token is no number, the second is a label value that is not valid UTF-8. Both are
  // 2^20 = 1048576 bytes long, and the message gives that full length after the excerpt.
  const std::pair<std::string, std::string> cases[] = {
      {"foo " + std::string(1u << 20, 'x') + "\n", "\"... [1048576 bytes]"},
      {"foo{a=\"" + std::string(1u << 20, '\xff') + "\"} 1\n", "\"... [1048576 bytes]"},
  };
  for (const auto& [body, tail] : cases) {
    log_->Clear();
    // Both cases use the same receiver, so without this step the throttle would hold back the
    // second line.
    now_ += std::chrono::seconds(10);
    auto resp = Push(*expo_, body);
    EXPECT_EQ(resp.status, 500);
    EXPECT_THAT(resp.body, HasSubstr(tail));
    EXPECT_LT(resp.body.size(), 512u);
    auto lines = LinesWith(*log_, "Error parsing HTTP");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(tail));
    EXPECT_LT(lines[0].size(), 1024u);
  }
}

// Pins the table sizes, so adding or dropping a row has to be matched here.
TEST(Tables, Shape) {
  EXPECT_EQ(EXPO_APP_COLS.size(), 10u);
  EXPECT_EQ(SUBTYPE_CUSTOM_COL_MAPPING.size(), 19u);
  size_t rows = 0;
  for (const auto& [k, m] : SUBTYPE_CUSTOM_COL_MAPPING) rows += m.size();
  EXPECT_EQ(rows, 137u);
  // The same display name leads to different columns in different subtypes, so a label can only be
  // looked up after the family has chosen its table.
  EXPECT_EQ(SUBTYPE_CUSTOM_COL_MAPPING.at("A10_CGN").at("RESPONDER BYTES"), "INT64_01");
  EXPECT_EQ(SUBTYPE_CUSTOM_COL_MAPPING.at("CISCO_ASA").at("RESPONDER BYTES"), "INT64_02");
}

// Cuts toward zero and writes negative numbers in two's complement. What lies outside -2^63 to
// just below 2^64, and what is not finite, gives 0: -1e19 is below -9.22e18 and so becomes 0.
// These inputs need an explicit rule because C++ leaves the plain conversion of an out-of-range
// double undefined.
TEST(ValueHelpers, FloatToUint64) {
  const std::pair<double, uint64_t> cases[] = {
      {0, 0},
      {1.9, 1},
      {-2.5, 0xFFFFFFFFFFFFFFFEu},
      {-1, 0xFFFFFFFFFFFFFFFFu},
      {9223372036854775808.0, 0x8000000000000000u},
      {18446744073709549568.0, 0xFFFFFFFFFFFFF800u},  // the largest double below 2^64
      {18446744073709551616.0, 0},
      {-9223372036854775808.0, 0x8000000000000000u},
      {-1e19, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FloatToUint64(in), want) << in;
}

// The whole text must be one optional sign followed by decimal digits. Anything else, including an
// empty text, a leading blank or a hex prefix, gives 0, while numbers too large for 64 bits stop
// at the nearest limit.
TEST(ValueHelpers, ParseIntText) {
  const std::pair<std::string, int64_t> cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"", 0},
      {"1.5", 0},
      {"0x10", 0},
      {" 1", 0},
      {"-", 0},
      {"+-1", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseIntText(in), want) << in;
}

// Brackets are stripped from an IPv6 host, and an empty host is accepted. An IPv6 address without
// brackets is refused because its last colon could belong to the address. The port must be
// present, numeric and within the 16-bit range.
TEST(ValueHelpers, SplitHostPort) {
  EXPECT_EQ(*SplitHostPort("127.0.0.1:80"), std::make_pair(std::string("127.0.0.1"), 80));
  EXPECT_EQ(*SplitHostPort("[::1]:0"), std::make_pair(std::string("::1"), 0));
  EXPECT_EQ(*SplitHostPort(":9"), std::make_pair(std::string(), 9));
  for (const char* bad : {"x", "::1:80", "h:", "h:99999", "[::1:80", "h:p"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
}

// Protobuf's variable-length integer: seven bits per byte, lowest first, with the top bit set
// while more follow. 300 becomes 0xAC 0x02: its low seven bits 0x2C with the top bit added, then
// 300 >> 7 = 2. Zero still takes one byte.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    // The cast keeps the low eight bits, so the higher bits of v need no mask.
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}

// The length prefix counts the message bytes only, not itself.
std::string Delimited(const MetricFamily& f) {
  std::string body = f.SerializeAsString();
  return Varint(body.size()) + body;
}

// A gauge with one metric of value 1. Names of equal length give messages of equal size, which the
// budget tests use to count in whole families.
MetricFamily Named(const std::string& name) {
  MetricFamily f;
  f.set_name(name);
  f.set_type(io::prometheus::client::GAUGE);
  f.add_metric()->mutable_gauge()->set_value(1);
  return f;
}

// Families read before an error stay in the queue, so each case checks the queue length as well as
// the error.
TEST(ReadDelimited, Table) {
  const std::string one = Delimited(Named("one")), two = Delimited(Named("two")),
                    three = Delimited(Named("three"));
  struct Case {
    std::string name, body;
    size_t queued;
    std::string error;  // after "reading metric family protocol buffer failed: "; empty: none
  };
  // A body that ends inside a length prefix simply ends, whereas one that ends inside a message is
  // an unexpected EOF. Five prefix bytes carry 35 bits, hence the largest length 2^35 - 1 =
  // 34359738367, which is refused by its number alone. A zero length is a valid, empty family and
  // is queued.
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"two whole", one + two, 2, ""},
      {"third cut", one + two + three.substr(0, three.size() - 2), 2, "unexpected EOF"},
      {"ends inside a prefix", one + "\x85", 1, ""},
      {"ends after four prefix bytes", one + "\x80\x80\x80\x80", 1, ""},
      {"six-byte prefix", "\x80\x80\x80\x80\x80\x01", 0,
       "varint length prefix longer than 5 bytes"},
      {"above the limit", Varint(kMaxDelimitedMessage + 1) + "x", 0,
       "message of 16777217 bytes is above the limit of 16777216"},
      {"largest five-byte length", "\xff\xff\xff\xff\x7f", 0,
       "message of 34359738367 bytes is above the limit of 16777216"},
      {"not a message", one + Varint(2) + "\xff\xff", 1,
       "cannot decode io.prometheus.client.MetricFamily"},
      {"zero length", Varint(0), 1, ""},
  };
  for (const Case& c : cases) {
    // Room for ten, more than any case queues, so the queue length plays no part here.
    FamilyQueue q(10);
    auto st = ReadDelimited(c.body, q);
    EXPECT_EQ(q.Size(), c.queued) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().What(), "reading metric family protocol buffer failed: " + c.error)
          << c.name;
    }
  }
}

// Selects the delimited reader. The server test sends the same media type with encoding=text, and
// that body is read as a text page.
constexpr char kDelimitedContentType[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// What a family holds once decoded, as protobuf counts it (objects, repeated fields, strings).
size_t Decoded(const MetricFamily& f) {
  MetricFamily copy;
  EXPECT_TRUE(copy.ParseFromString(f.SerializeAsString()));
  return copy.SpaceUsedLong();
}

// Each family takes its decoded size from the budget before it is queued, and a family that does
// not fit (in the budget or in the queue) is dropped and counted, never waited for; a smaller one
// after it may still fit. Families whose decoded size is many times their encoded one are
// measured as decoded.
TEST(ParseRequest, FamiliesThatDoNotFitAreDroppedAndCounted) {
  MetricFamily big = Named("big");
  // The long help text makes this family clearly larger than the one-letter ones, so one of those
  // can still fit where a second big one cannot.
  big.set_help(std::string(300, 'h'));
  MetricFamily empties;  // 1,000 empty metrics: 2 bytes each encoded
  empties.set_name("empties");
  for (int i = 0; i < 1000; ++i) empties.add_metric();
  std::string short_samples;  // 1,000 samples of 4 bytes in one family
  for (int i = 0; i < 1000; ++i) short_samples += "s 1\n";
  MetricFamily rich;  // of every kind of part: labels, numbers, repeated numbers packed or not
  rich.set_name("rich");
  rich.set_help("help");
  for (int i = 0; i < 3; ++i) {
    auto* m = rich.add_metric();
    auto* l = m->add_label();
    l->set_name("label_name_longer_than_sixteen");
    l->set_value(std::to_string(i));
    m->mutable_counter()->mutable_exemplar()->add_label()->set_name("e");
    m->mutable_summary()->add_quantile()->set_quantile(0.5);
    auto* h = m->mutable_histogram();
    h->add_bucket()->set_cumulative_count(1);
    h->add_bucket()->mutable_exemplar()->set_value(2);
    h->add_positive_span()->set_length(2);
    // On the wire 300 takes two bytes where the other deltas take one, so the number of elements
    // cannot be read from the byte length.
    for (int d : {1, -1, 300, 0}) h->add_positive_delta(d);
    for (double c : {1.0, 2.0}) h->add_positive_count(c);
  }
  const std::string a = Delimited(Named("a")), b = Delimited(Named("b")), c = Delimited(Named("c"));
  // Stands for a, b and c alike, since their names have the same length.
  const size_t one = Decoded(Named("a"));
  struct Case {
    std::string name, type, body;
    size_t queue_len, budget;
    std::vector<std::string> queued;
    // Expected counts of families dropped for each reason, then the bytes the budget still holds
    // at the end. Text cases do not check held.
    size_t over_budget, queue_full, held;
    bool fans_out = false;  // the whole body's encoded size would fit twice in the budget
  };
  // In the first case the budget is one big family plus one small. The first big one is taken, the
  // second does not fit, a uses up the rest exactly and b finds nothing left: two drops. In the
  // delimited queue case c fits the budget but not the queue, and held shows that its bytes were
  // given back.
  const Case cases[] = {
      {"budget: a smaller family after a drop fits",
       kDelimitedContentType,
       Delimited(big) + Delimited(big) + a + b,
       10,
       Decoded(big) + one,
       {"big", "a"},
       2,
       0,
       Decoded(big) + one},
      {"budget: exactly the decoded size",
       kDelimitedContentType,
       Delimited(rich),
       10,
       Decoded(rich),
       {"rich"},
       0,
       0,
       Decoded(rich)},
      {"budget: empty metrics count as decoded",
       kDelimitedContentType,
       a + Delimited(empties),
       10,
       16u << 10,
       {"a"},
       1,
       0,
       one,
       true},
      // The parse itself stops once the text's families would hold more than the whole
      // budget: nothing of it is queued.
      {"budget: short text samples count as decoded",
       "",
       "a 1\n" + short_samples,
       10,
       16u << 10,
       {},
       1,
       0,
       0,
       true},
      {"queue full: delimited",
       kDelimitedContentType,
       a + b + c,
       2,
       1u << 20,
       {"a", "b"},
       0,
       1,
       2 * one},
      {"queue full: text", "", "a 1\nb 2\nc 3\n", 1, 1u << 20, {"a"}, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Confirms the premise of these cases: judged by encoded size the body would fit easily, so
    // only the decoded size can cause the drop.
    if (c.fans_out) ASSERT_LT(c.body.size(), c.budget / 2);
    platform::ByteBudget budget(c.budget);
    FamilyQueue q(c.queue_len);
    client::listen::HttpRequest req;
    req.body = c.body;
    if (!c.type.empty()) req.headers = {{"Content-Type", c.type}};
    Tally tally;
    // Drops are not errors: the request succeeds and the tally tells what was left out.
    ASSERT_TRUE(ParseRequest(req, q, &budget, &tally));
    std::vector<std::string> names;
    size_t taken = 0;
    while (auto f = q.TryReceive()) {
      names.push_back(f->family.name());
      taken += f->bytes;
    }
    EXPECT_EQ(names, c.queued);
    EXPECT_EQ(tally.queued, c.queued.size());
    EXPECT_EQ(tally.overBudget, c.over_budget);
    EXPECT_EQ(budget.dropped(), c.over_budget);
    EXPECT_EQ(tally.queueFull, c.queue_full);
    if (c.type.empty()) continue;  // text families are built, not decoded: no reference size
    // The families are off the queue by now, yet the budget still holds their bytes. Taking a
    // family frees nothing; whoever takes it has to give back its bytes.
    EXPECT_EQ(budget.held(), c.held);
    EXPECT_EQ(taken, c.held);
  }
}

// What decoding a delimited family will at least take comes from the budget before it is
// decoded: one whose objects cannot fit is dropped without building them first.
TEST(ReadDelimited, AFamilyThatCannotFitIsNotDecoded) {
  MetricFamily empties;  // 100,000 empty metrics: 200 KB on the wire, some 10 MB decoded
  empties.set_name("empties");
  for (int i = 0; i < 100000; ++i) empties.add_metric();
  // The small family behind the large one shows that reading goes on after the drop.
  const std::string body = Delimited(empties) + Delimited(Named("a"));
  // 1 MiB: well above the 200 KB on the wire, far below the decoded size.
  platform::ByteBudget budget(1u << 20);
  FamilyQueue q(10);
  Tally tally;
  size_t peak = 0;
  {
    // Counts only within this block, so the memory used to build the input does not enter the
    // peak.
    test::alloc::Counter counter;
    ASSERT_TRUE(ReadDelimited(body, q, &budget, &tally));
    peak = counter.Peak();
  }
  // Had the metrics been built first and measured afterwards, the peak would be around 10 MB.
  EXPECT_LT(peak, size_t{1} << 20);
  EXPECT_EQ(tally.overBudget, 1u);
  EXPECT_EQ(tally.queued, 1u);
  ASSERT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.TryReceive()->family.name(), "a");
}

// The receiver's queue holds its byte budget: what a push brings past it is dropped, and the
// families it converts give their bytes back.
TEST(HttpListenBudget, DropsPastTheBudgetAndConvertingFreesIt) {
  auto log = std::make_shared<platform::zlog::StringWriter>();
  auto records = std::make_shared<RecordQueue>(100);
  HttpListen::Params p{"127.0.0.1:1", records, customs::NewCustomColumn(Columns()),
                       nullptr,       1,       kit::v1::logger::Logger(log)};
  // Two and a half sizes: the half leaves a margin on both sides, so two fit and a third does not.
  p.queueBytes = Decoded(Named("a")) * 5 / 2;  // two families, not three
  auto e = HttpListen::Build(std::move(p), /*own_listener=*/false);
  ASSERT_TRUE(e) << e.error().What();
  HttpListen& expo = **e;
  auto push = [&](const std::string& body) {
    return Push(expo, body, kDelimitedContentType).status;
  };
  const std::string a = Delimited(Named("a"));
  // One prefix byte and 18 message bytes: 3 for the name, 2 for the type and 13 for the metric
  // with its gauge.
  ASSERT_EQ(a.size(), 1u + 18u);
  // Nothing converts yet: the queue keeps what fits.
  EXPECT_EQ(push(a + a + a), 200);
  EXPECT_EQ(expo.Queued(), 2u);
  EXPECT_EQ(expo.DroppedOverBudget(), 1u);
  EXPECT_THAT(log->Text(), HasSubstr("Dropped metric families: the queue holds its byte budget"));
  expo.Start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Waits for both records of the previous push before pushing again. The next push needs two
    // full sizes of a budget of two and a half, so a round passes only if both families' bytes are
    // back by the time their records can be received.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(records->ReceiveFor(std::chrono::seconds(10)));
    EXPECT_EQ(expo.Queued(), 0u);
    EXPECT_EQ(push(a + a), 200);  // fits only when the converted ones gave their bytes back
  }
  // Still the one drop from before Start: none of the later rounds lost a family.
  EXPECT_EQ(expo.DroppedOverBudget(), 1u);
  expo.Stop();
}

// The handler runs on the listener's I/O threads, which serve the client's other routes too: a
// full family queue drops and counts what does not fit, and the answer is the one of a budget
// drop, at once.
TEST(HttpListenQueue, AFullQueueDropsInsteadOfWaiting) {
  auto log = std::make_shared<platform::zlog::StringWriter>();
  auto records = std::make_shared<RecordQueue>(100);
  HttpListen::Params p{"127.0.0.1:1", records, customs::NewCustomColumn(Columns()),
                       nullptr,       1,       kit::v1::logger::Logger(log)};
  // Only the count is kept small; the byte budget stays at its default, so a drop can be told to
  // come from the queue length.
  p.queueLen = 2;
  auto e = HttpListen::Build(std::move(p), /*own_listener=*/false);
  ASSERT_TRUE(e) << e.error().What();
  HttpListen& expo = **e;
  // Not started: nothing takes families off the queue.
  auto answer = std::async(std::launch::async, [&] {
    return Push(expo, Delimited(Named("a")) + Delimited(Named("b")) + Delimited(Named("c")),
                kDelimitedContentType);
  });
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) expo.Start();  // lets a waiting handler go, so that the test ends
  ASSERT_TRUE(answered) << "the handler waited for room in the queue";
  const auto resp = answer.get();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "GOOD");
  EXPECT_EQ(expo.Queued(), 2u);
  EXPECT_EQ(expo.DroppedQueueFull(), 1u);
  EXPECT_EQ(expo.DroppedOverBudget(), 0u);
  EXPECT_THAT(log->Text(), HasSubstr("Dropped metric families: the queue is full"));
  expo.Start();
  // The families that were queued survive the drop and are converted in their original order.
  for (const char* name : {"a", "b"}) {
    auto r = records->ReceiveFor(std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(Customs(**r).at(kStr00), Str(name));
  }
  expo.Stop();
}

// Drops go on the device's meters by reason and, through a registerer, on a Prometheus page as
// the counter family client_ExpoDrops with one series per reason, which leaves the page with the
// receiver.
TEST(HttpListenDrops, CountedByReasonOnTheMetersAndThePage) {
  auto log = std::make_shared<platform::zlog::StringWriter>();
  auto manager =
      kit::v1::metrics::Manager::New({kit::v1::metrics::WithLogger(kit::v1::logger::Logger(log)),
                                      [](kit::v1::metrics::Options& o) {
                                        // Without the process and runtime metrics the page stays
                                        // small, and the lint check below judges only what this
                                        // test adds.
                                        o.registerProcMetrics = false;
                                        o.registerRuntimeMetrics = false;
                                      }});
  const std::string tags = "^cid=31^did=32";  // names of this test alone in the registry
  auto metrics = std::make_shared<common::metrics::ClientDeviceMetrics>();
  metrics->ExpoDrops = common::metrics::NewExpoDropMetrics(tags);
  HttpListen::Params p{"127.0.0.1:1",
                       std::make_shared<RecordQueue>(100),
                       customs::NewCustomColumn(Columns()),
                       metrics,
                       1,
                       kit::v1::logger::Logger(log)};
  p.queueLen = 2;
  // Three and a half sizes against a queue of two, so a third small family is stopped by the queue
  // and not by the budget.
  p.queueBytes = Decoded(Named("a")) * 7 / 2;  // three families of one letter, not four
  p.registerer = manager->GlobalRegisterer();
  auto e = HttpListen::Build(std::move(p), /*own_listener=*/false);
  ASSERT_TRUE(e) << e.error().What();
  HttpListen& expo = **e;
  auto push = [&](const std::string& body) { return Push(expo, body, kDelimitedContentType).body; };
  // Not started: nothing leaves the queue. Two are queued, the third fits the budget but not
  // the queue; a family larger than the budget is dropped over it; two more find the queue full.
  EXPECT_EQ(push(Delimited(Named("a")) + Delimited(Named("b")) + Delimited(Named("c"))), "GOOD");
  EXPECT_EQ(push(Delimited(Named(std::string(4096, 'x')))), "GOOD");
  // That these two count as queue_full shows that the dropped third family gave its bytes back.
  // Had it kept them, only half a size would be left and both would count as over_budget.
  EXPECT_EQ(push(Delimited(Named("d")) + Delimited(Named("e"))), "GOOD");
  EXPECT_EQ(expo.Queued(), 2u);

  // The three are c, d and e; the single over_budget drop is the family with the 4096-letter name.
  EXPECT_EQ(common::metrics::DeferredMeter("client_ExpoDrops^reason=queue_full" + tags).Count(), 3);
  EXPECT_EQ(common::metrics::DeferredMeter("client_ExpoDrops^reason=over_budget" + tags).Count(),
            1);
  const std::string page = manager->Handler()().body;
  EXPECT_THAT(page, HasSubstr("# TYPE client_ExpoDrops counter\n"));
  EXPECT_THAT(page, HasSubstr("\nclient_ExpoDrops{reason=\"queue_full\"} 3\n"));
  EXPECT_THAT(page, HasSubstr("\nclient_ExpoDrops{reason=\"over_budget\"} 1\n"));
  // The two listed findings concern the metric's name, which is expected to be as it is. Any other
  // finding fails the check.
  EXPECT_TRUE(test::promtool::Passes(
      test::promtool::CheckMetrics(page),
      {"client_ExpoDrops counter metrics should have \"_total\" suffix",
       "client_ExpoDrops metric names should be written in 'snake_case' not 'camelCase'"}))
      << page;

  // Destroying the receiver takes its series off the page, although the manager lives on.
  e->reset();
  EXPECT_THAT(manager->Handler()().body, Not(HasSubstr("client_ExpoDrops")));
  // The meters are not tied to the receiver, so the test removes its own from the registry.
  common::metrics::Unregister(metrics->ExpoDrops);
}

// The endpoint over HTTP with its own listener.
class ExpoServerTest : public ::testing::Test {
 protected:
  // Binds a port chosen by the system but does not start serving. Addr already gives the real port
  // at this point, so each test can decide when to call Start.
  void SetUp() override {
    log_ = std::make_shared<platform::zlog::StringWriter>();
    records_ = std::make_shared<RecordQueue>(100);
    auto e = NewHttpListen("127.0.0.1:0", records_, customs::NewCustomColumn(Columns()), nullptr, 1,
                           kit::v1::logger::Logger(log_, kit::v1::logger::Level::kInfo));
    ASSERT_TRUE(e) << e.error().What();
    expo_ = std::move(*e);
    base_ = "http://" + expo_->Addr();
  }

  // A failed round trip is recorded as a failure and gives a default response, so the caller's
  // checks still run.
  tx::Response Post(const std::string& path, const std::string& body,
                    const std::string& type = "") {
    tx::Request req;
    req.method = "POST";
    req.url = base_ + path;
    if (!type.empty()) req.AddHeader("Content-Type", type);
    req.body = body;
    auto r = transport_.RoundTrip(req);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : tx::Response{};
  }

  // Waits (bounded) for n records.
  std::vector<zyflow::Record> Records(size_t n) {
    // Returns fewer than n when ten seconds pass without a record, so callers check the size
    // before indexing.
    std::vector<zyflow::Record> out;
    while (out.size() < n) {
      auto r = records_->ReceiveFor(std::chrono::seconds(10));
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }

  std::shared_ptr<platform::zlog::StringWriter> log_;
  std::shared_ptr<RecordQueue> records_;
  std::unique_ptr<HttpListen> expo_;
  std::string base_;
  tx::RoundTripper transport_{tx::TransportOptions{}};
};

TEST_F(ExpoServerTest, AnswersAndConverts) {
  expo_->Start();
  auto ok = Post("/expo", "# TYPE foo gauge\nfoo 3\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "GOOD");
  auto got = Records(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Customs(*got[0]).at(kStr00), Str("foo"));

  // The first line is valid, yet it must not be converted: a text page is queued only when all of
  // it parses. The empty-queue check near the end confirms this.
  auto bad = Post("/expo", "foo 1\nbar{ 2\n");
  EXPECT_EQ(bad.status, 500);
  EXPECT_THAT(bad.body,
              StartsWith("reading text format failed: text format parsing error in line 2"));
  EXPECT_EQ(bad.body.back(), '\n');

  auto cut = Delimited(Named("a")) + Delimited(Named("b")) + Delimited(Named("c"));
  // Takes one byte off the last message. Its prefix now promises more than is there, but the two
  // families before it are complete and still convert despite the status 500.
  cut.pop_back();
  auto partial = Post("/expo", cut, kDelimitedContentType);
  EXPECT_EQ(partial.status, 500);
  EXPECT_THAT(partial.body, StartsWith("reading metric family protocol buffer failed: "));
  got = Records(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Customs(*got[0]).at(kStr00), Str("a"));
  EXPECT_EQ(Customs(*got[1]).at(kStr00), Str("b"));

  // An empty delimited body is zero families, not an error.
  auto empty = Post("/expo", "", kDelimitedContentType);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "GOOD");

  auto as_text = Post("/expo", "bar 1\n",
                      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                      "encoding=text");
  EXPECT_EQ(as_text.status, 200);
  got = Records(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Customs(*got[0]).at(kStr00), Str("bar"));

  // Above the listener's body cap (4 MiB): 413, and nothing read.
  EXPECT_EQ(Post("/expo", std::string(5u << 20, '#')).status, 413);
  // The path must match exactly; a trailing slash is a different route.
  EXPECT_EQ(Post("/other", "").status, 404);
  EXPECT_EQ(Post("/expo/", "").status, 404);

  // The malformed text converted nothing: the queue is empty now.
  EXPECT_FALSE(records_->ReceiveFor(std::chrono::milliseconds(50)));

  // Stopping first lets the shutdown lines reach the log before its text is copied.
  expo_->Stop();
  const std::string text = log_->Text();
  // The line shows the configured address with port 0, not the port the system chose.
  EXPECT_THAT(text, HasSubstr("Expo CLIENT HTTP listener bound on 127.0.0.1:0/expo"));
  EXPECT_THAT(text, HasSubstr("Expo Started"));
  EXPECT_THAT(text, HasSubstr("Error parsing HTTP: reading text format failed: "));
  for (const char* line :
       {"Expo Client HTTP listener stopping", "Expo Halted", "Expo Client HTTP listener exiting"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr("BVF Client HTTP listener")));
}

TEST_F(ExpoServerTest, StopEndsADispatcherWaitingOnAFullRecordQueue) {
  // Room for one record only. The receiver from SetUp was not started and is replaced by one that
  // writes to this queue.
  records_ = std::make_shared<RecordQueue>(1);
  auto e = NewHttpListen("127.0.0.1:0", records_, customs::NewCustomColumn(Columns()), nullptr, 1,
                         kit::v1::logger::Logger(log_));
  ASSERT_TRUE(e);
  expo_ = std::move(*e);
  base_ = "http://" + expo_->Addr();
  expo_->Start();
  // The answer comes as soon as the three families are queued and does not depend on their
  // conversion.
  EXPECT_EQ(Post("/expo", "a 1\nb 2\nc 3\n").status, 200);
  // One record fills the queue; the dispatcher waits with the next.
  for (int i = 0; i < 1000 && records_->Size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With one record in the queue and nobody reading, the dispatcher cannot hand over the second.
  // Stop has to end that wait itself, or it would not return.
  ASSERT_EQ(records_->Size(), 1u);
  expo_->Stop();  // returns: the wait ends with the stop
  EXPECT_THAT(log_->Text(), HasSubstr("Expo Halted"));
}

TEST(NewHttpListen, Failures) {
  auto log = kit::v1::logger::Logger(std::make_shared<platform::zlog::StringWriter>());
  auto records = std::make_shared<RecordQueue>(1);
  // A column map without APP_PROTOCOL is refused when the receiver is built, so a wrongly
  // configured device fails early rather than at the first push.
  auto no_app = NewHttpListenOnMux("127.0.0.1:0", records, customs::NewCustomColumn({{"INT00", 1}}),
                                   nullptr, 1, log);
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error().What(), "APP_PROTOCOL not set");
  auto writer = std::make_shared<platform::zlog::StringWriter>();
  // A port that is no number fails while binding; the reason goes to the log as well as to the
  // caller.
  auto bad = NewHttpListen("127.0.0.1:x", records, customs::NewCustomColumn(Columns()), nullptr, 1,
                           kit::v1::logger::Logger(writer));
  ASSERT_FALSE(bad);
  EXPECT_THAT(writer->Text(), HasSubstr("Failed to listen on 127.0.0.1:x: "));
}

}  // namespace
}  // namespace client::expo
