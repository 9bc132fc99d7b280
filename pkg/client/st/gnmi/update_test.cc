/*
 * Checks the path from a router's telemetry message to flow records and interface metadata.
 * SplitMessage turns a message into SensorUpdates, processSingleUpdate files each one in the
 * tables of an UpdateState, sendAsBVF turns the counters into records once per tick, and
 * TakeInterfaceData hands over the metadata and starts a new period. Ticks depend on order: each
 * compares the counters with the values left by the tick before, so the sequence of Apply and Tick
 * calls in a test is part of what it checks. The fixture covers deltas, refusals, uploads and
 * table bounds. The tests outside it cover the eviction meter, message splitting and the matching
 * of asked paths.
 */
#include "pkg/client/st/gnmi/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kit/legacy/metrics/meter.h"
#include "pkg/client/st/gnmi/split.h"
#include "pkg/common/metrics/named.h"
#include "platform/zlog/writer.h"

namespace client::st::gnmi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Both prefixes end in a slash, so a test appends a relative leaf such as "state/ifindex". In logs
// and uploads the first is named "xe-0/0/1" and the second "xe-0/0/1.0", the subinterface index
// joined on with a dot.
constexpr const char* kPhys = "/interfaces/interface[name='xe-0/0/1']/";
constexpr const char* kSub =
    "/interfaces/interface[name='xe-0/0/1']/subinterfaces/subinterface[index='0']/";

// Builds an update from path text. A path that does not parse fails the test here but still yields
// an update with an empty path. An empty string has to parse too: it gives a key that is present
// with no elements, which is a different refusal from a key that is absent.
SensorUpdate Upd(const std::string& path, Value v) {
  auto p = platform::ocpath::StringToStructuredPath(path);
  EXPECT_TRUE(p.has_value()) << path;
  SensorUpdate u;
  u.key = p ? *p : platform::ocpath::Path{};
  u.val = std::move(v);
  return u;
}

// A custom as (kind, value): 'u' for uint32, 'U' for uint64.
using Customs = std::map<uint32_t, std::pair<char, uint64_t>>;
// Keeps the value kind beside the number, so that a counter sent at the wrong width fails a
// comparison even when the number is right. The map is keyed by id, so of two customs with one id
// just the later remains.
Customs CustomsOf(const zyflow::Record& r) {
  Customs out;
  zyflow::Custom_List l = r->Custom();
  for (int i = 0; i < l.Len(); ++i) {
    zyflow::Custom c = l.At(i);
    EXPECT_FALSE(c.IsDimension());
    if (c.Value().Which() == zyflow::CUSTOMVALUE_UINT32VAL) {
      out[c.Id()] = {'u', c.Value().Uint32Val()};
    } else if (c.Value().Which() == zyflow::CUSTOMVALUE_UINT64VAL) {
      out[c.Id()] = {'U', c.Value().Uint64Val()};
    } else {
      // A value of another kind is kept as '?' rather than dropped, so an exact match on the map
      // fails instead of missing it.
      out[c.Id()] = {'?', 0};
    }
  }
  return out;
}

// Column ids the expectations below refer to: 1 is the application protocol, 20 carries in-errors
// and 21 out-errors, and the 64-bit columns take 100 to 109, where 100 carries in-octets and 102
// out-octets.
customs::ColumnMap Columns() {
  customs::ColumnMap m{{"APP_PROTOCOL", 1}, {"INT00", 20}, {"INT01", 21}};
  for (int i = 0; i < 10; ++i) m["INT64_0" + std::to_string(i)] = 100 + i;
  return m;
}

// Googletest builds a new fixture for each TEST_F, so each starts with empty tables, an empty
// queue and an empty log. Within one test the state carries over from step to step.
class UpdateStateTest : public ::testing::Test {
 protected:
  // For updates that must be accepted. ASSERT_TRUE returns from this helper alone, so after a
  // failure the calling test still runs on.
  void Apply(const SensorUpdate& u) {
    auto st = state_.processSingleUpdate(u);
    ASSERT_TRUE(st.has_value()) << st.error().What();
  }
  // One record tick; the records by input port.
  std::map<uint32_t, zyflow::Record> Tick(const customs::CustomColumn* cols) {
    // The records are first queued and then drained on the same thread, so nothing makes room
    // while sendAsBVF runs: a tick made through this helper should yield no more records than the
    // queue's capacity of 100. The empty stop token never asks for a stop.
    state_.sendAsBVF(queue_, cols, 1700000000000000000, {});
    std::map<uint32_t, zyflow::Record> out;
    while (auto r = queue_.TryReceive()) {
      // The port is read before the record is moved, because the order in which the arguments of
      // emplace are evaluated is not fixed. A second record for the same port would be discarded
      // by emplace, so the size of the result counts distinct ports.
      uint32_t port = (*r)->InputPort();
      out.emplace(port, std::move(*r));
    }
    return out;
  }

  // Must stay declared before state_: members are initialised in declaration order, and the
  // initialiser of state_ passes this writer to its Logger.
  std::shared_ptr<platform::zlog::StringWriter> log_ =
      std::make_shared<platform::zlog::StringWriter>();
  UpdateState state_{Logger(log_, kit::v1::logger::Level::kDebug), nullptr};
  RecordQueue queue_{100};
  std::shared_ptr<const customs::CustomColumn> cols_ = customs::NewCustomColumn(Columns());
};

TEST_F(UpdateStateTest, CountersGiveDeltasAgainstTheBasisOfTheLastTick) {
  const std::string sub = kSub;
  Apply(Upd(sub + "state/ifindex", Value::Uint(500)));
  Apply(Upd(sub + "state/counters/in-octets", Value::Uint(1000)));
  Apply(Upd(sub + "state/counters/in-errors", Value::Uint(7)));

  // First window: no basis yet, so every delta is 0; customs only, no byte fields.
  auto first = Tick(cols_.get());
  ASSERT_EQ(first.size(), 1u);
  const zyflow::Record& r = first.at(500);
  // The counters belong to one interface and not to a flow between two, so its ifindex is expected
  // as the input port and as the output port alike.
  EXPECT_EQ(r->OutputPort(), 500u);
  EXPECT_EQ(r->Protocol(), 30u);
  EXPECT_EQ(r->AppProtocol(), 6u);
  EXPECT_EQ(r->SampleRate(), 1u);
  EXPECT_TRUE(r->SampleAdj());
  EXPECT_EQ(r->TimestampNano(), 1700000000000000000);
  EXPECT_EQ(r->InBytes(), 0u);
  EXPECT_EQ(r->InPkts(), 0u);
  // Just the counters that were received appear, next to the protocol column: in-octets as a
  // uint64 and in-errors as a uint32, both 0 in this first window.
  EXPECT_THAT(CustomsOf(r), UnorderedElementsAre(Pair(1, Pair('u', 6)), Pair(100, Pair('U', 0)),
                                                 Pair(20, Pair('u', 0))));

  // Second window: two values of in-octets, the latest counts; in-errors grows by 2^32 + 5
  // and is carried as its low 32 bits, in-octets whole.
  Apply(Upd(sub + "state/counters/in-octets", Value::Uint(2000)));
  Apply(Upd(sub + "state/counters/in-octets", Value::Uint(1000 + 4294967301ull)));
  Apply(Upd(sub + "state/counters/in-errors", Value::Uint(7 + 4294967301ull)));
  auto second = Tick(cols_.get());
  ASSERT_EQ(second.size(), 1u);
  // 4294967301 is 2^32 + 5. For in-octets the delta is (1000 + 4294967301) - 1000, so the basis is
  // the value of the first window even though that window reported 0, and the 2000 in between
  // leaves no trace.
  EXPECT_THAT(CustomsOf(second.at(500)),
              UnorderedElementsAre(Pair(1, Pair('u', 6)), Pair(100, Pair('U', 4294967301ull)),
                                   Pair(20, Pair('u', 5))));

  // A counter that goes down gives 0, and the lower value is the next basis.
  Apply(Upd(sub + "state/counters/in-octets", Value::Uint(10)));
  // Looking up port 500 also requires that a record is sent although its delta is 0: a window is
  // skipped for having no counters, not for having no growth.
  EXPECT_EQ(CustomsOf(Tick(cols_.get()).at(500)).at(100), std::make_pair('U', uint64_t{0}));
  Apply(Upd(sub + "state/counters/in-octets", Value::Uint(25)));
  // 15 is 25 - 10. Had the high value from before the drop stayed the basis, this window would
  // give 0 again.
  EXPECT_EQ(CustomsOf(Tick(cols_.get()).at(500)).at(100), std::make_pair('U', uint64_t{15}));

  // A window without counters sends nothing.
  EXPECT_TRUE(Tick(cols_.get()).empty());
}

TEST_F(UpdateStateTest, SubinterfaceIsItsOwnInterfaceAndUnknownIfIndexIsSkipped) {
  const std::string phys = kPhys, sub = kSub;
  Apply(Upd(phys + "state/ifindex", Value::Uint(7)));
  Apply(Upd(phys + "state/counters/out-octets", Value::Uint(100)));
  Apply(Upd(sub + "state/counters/out-octets", Value::Uint(100)));  // no ifindex yet
  auto first = Tick(cols_.get());
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(first.count(7), 1u);
  // The log text is JSON, so the quotes around the name are escaped there; the raw string matches
  // those backslashes literally.
  EXPECT_THAT(log_->Text(), HasSubstr(R"(unknown ifindex for \"xe-0/0/1.0\")"));

  // With a single unknown interface the line names it and has no count of further ones.
  EXPECT_THAT(log_->Text(), Not(HasSubstr("more")));
  // Its values still became its basis.
  Apply(Upd(sub + "state/ifindex", Value::Uint(500)));
  Apply(Upd(sub + "state/counters/out-octets", Value::Uint(130)));
  Apply(Upd(phys + "state/counters/out-octets", Value::Uint(160)));
  auto second = Tick(cols_.get());
  ASSERT_EQ(second.size(), 2u);
  // 30 is 130 - 100 and 60 is 160 - 100. If the tick that skipped the subinterface had not taken
  // over its 100, this would be its first window and the delta would be 0.
  EXPECT_EQ(CustomsOf(second.at(500)).at(102), std::make_pair('U', uint64_t{30}));
  EXPECT_EQ(CustomsOf(second.at(7)).at(102), std::make_pair('U', uint64_t{60}));
}

TEST_F(UpdateStateTest, InterfacesWithoutIfIndexAreNamedInOneLineATick) {
  // A router that streams counters of a thousand interfaces it never gives an index for.
  for (int i = 0; i < 1000; ++i) {
    // With no ifindex none of these interfaces gives a record, so a thousand of them do not strain
    // the queue of 100.
    Apply(Upd(
        "/interfaces/interface[name='ge-0/0/" + std::to_string(i) + "']/state/counters/out-octets",
        Value::Uint(100)));
  }
  EXPECT_TRUE(Tick(cols_.get()).empty());
  const std::string text = log_->Text();
  size_t lines = 0;
  // Moving one character past each match keeps find from returning the same one again.
  for (size_t at = 0; (at = text.find("unknown ifindex", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u);
  // One interface is named and the other 999 are only counted, which keeps the line short however
  // many there are.
  EXPECT_THAT(text, HasSubstr("and 999 more"));
}
TEST_F(UpdateStateTest, MissingColumnsAreLeftOut) {
  Apply(Upd(std::string(kSub) + "state/ifindex", Value::Uint(500)));
  Apply(Upd(std::string(kSub) + "state/counters/in-octets", Value::Uint(1)));
  Apply(Upd(std::string(kSub) + "state/counters/out-errors", Value::Uint(1)));
  // Neither APP_PROTOCOL nor INT64_00: only the out-errors custom remains.
  auto cols = customs::NewCustomColumn({{"INT01", 21}});
  auto got = Tick(cols.get());
  ASSERT_EQ(got.size(), 1u);
  // The out-errors value is 0 because this is its first window. The in-octets counter has no
  // column to go to, but that does not hold back the record for the interface.
  EXPECT_THAT(CustomsOf(got.at(500)), UnorderedElementsAre(Pair(21, Pair('u', 0))));
}

TEST_F(UpdateStateTest, RefusedUpdates) {
  const std::string phys = kPhys, sub = kSub;
  struct Case {
    SensorUpdate update;
    std::string error;
  };
  // The key is left unset here, whereas the next case has a key of zero length; the two are told
  // apart by their error texts.
  SensorUpdate no_key;
  no_key.val = Value::Uint(1);
  // The cases run against one shared state, and the checks after the loop look at what they left
  // behind together. Each error is matched as a substring, so a text may go on after the part
  // given here.
  const Case cases[] = {
      {no_key, R"(nil key received: "{systemId:\"\" key:<nil> val:uint:1}")"},
      {Upd("", Value::Uint(1)), "0-length path received: "},
      {Upd("/interfaces/interface[name='x']/counters/in-octets", Value::Uint(1)),
       "Known counter recieved; verifyCounter failed; update: "},
      {Upd("/interfaces/interface/state/counters/in-octets", Value::Uint(1)),
       "Known counter recieved; verifyCounter failed; update: "},
      {Upd(sub + "state/high-speed", Value::Int(1000)),
       "'high-speed' recieved; verifyShortStatePath failed; update: "},
      {Upd("/interfaces/interface[name='x']/ifindex", Value::Uint(1)),
       "'ifindex' recieved; verifyStatePath failed; update: "},
      // A subinterface without its index.
      {Upd("/interfaces/interface[name='x']/subinterfaces/subinterface/state/description",
           Value::String("d")),
       "'description' recieved; verifyStatePath failed; update: "},
      {Upd(sub + "ipv4/addresses/address/state/prefix-length", Value::Uint(24)),
       "'prefix-length' recieved; verifyIPPath failed; update: "},
      {Upd(sub + "ipv4/addresses/address[ip='10.0.0.300']/state/prefix-length", Value::Uint(24)),
       R"(Unparsable IP address: "'10.0.0.300'")"},
      // A prefix length beyond the family has no mask.
      {Upd(sub + "ipv4/addresses/address[ip='10.0.0.1']/state/prefix-length", Value::Uint(33)),
       "Prefix length 33 out of range for 10.0.0.1"},
      {Upd(sub + "ipv6/addresses/address[ip='2001:db8::1']/state/prefix-length", Value::Uint(129)),
       "Prefix length 129 out of range for 2001:db8::1"},
      // Values of the wrong kind.
      {Upd(phys + "state/ifindex", Value::String("5")), "'ifindex' needs a uint value"},
      {Upd(phys + "state/high-speed", Value::Uint(10)), "'high-speed' needs a int value"},
      {Upd(phys + "state/description", Value::Uint(1)), "'description' needs a string value"},
      {Upd(phys + "state/counters/in-octets", Value::Int(5)), "'in-octets' needs a uint value"},
  };
  for (const Case& c : cases) {
    auto st = state_.processSingleUpdate(c.update);
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
  }
  // None of them stored a counter, an index or an address.
  EXPECT_TRUE(Tick(cols_.get()).empty());
  auto doc = state_.TakeInterfaceData("");
  // Rows themselves are allowed to exist; what must not be found in them is an index or an address
  // from a refused update.
  for (const auto& [name, d] : *doc->InterfaceData) {
    EXPECT_TRUE(d.Index.empty()) << name;
    EXPECT_TRUE(d.Address.empty()) << name;
  }
}

// A refused update of any size is told by an excerpt: its first 64 bytes and its length.
TEST_F(UpdateStateTest, RefusalsQuoteAnExcerptOfTheUpdate) {
  const std::string name(100000, 'n');
  const std::string phys = "/interfaces/interface[name='" + name + "']/";
  struct Case {
    SensorUpdate update;
    std::string error;
  };
  // Stops just before the name's value. It covers the first 44 bytes of the quoted update, so 20
  // of the 64 that are shown come from the long name.
  const std::string start = R"("{systemId:\"\" key:/interfaces/interface[name=)";
  // In the last case the quoted text is the address with its own quotes: the opening quote and 63
  // letters make up the 64 bytes shown, and the 100000 letters with two quotes give the length
  // 100002.
  const Case cases[] = {
      {Upd(phys + "ifindex", Value::Uint(1)),
       "'ifindex' recieved; verifyStatePath failed; update: " + start},
      {Upd(phys + "state/ifindex", Value::String(std::string(100000, 'v'))),
       "'ifindex' needs a uint value; update: " + start},
      {Upd(std::string(kSub) + "ipv4/addresses/address[ip='" + name + "']/state/prefix-length",
           Value::Uint(24)),
       R"(Unparsable IP address: "')" + name.substr(0, 63) + "\"... [100002 bytes]"},
  };
  for (const Case& c : cases) {
    auto st = state_.processSingleUpdate(c.update);
    ASSERT_FALSE(st.has_value()) << c.error;
    const std::string text = st.error().What();
    EXPECT_TRUE(text.starts_with(c.error)) << text.substr(0, 200);
    // The fixed wording plus a 64-byte excerpt fits well under 200, while an uncut name or value
    // would add 100000. The failure messages are cut for the same reason.
    EXPECT_LT(text.size(), 200u) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with(" bytes]")) << text.substr(0, 200);
  }
}

TEST_F(UpdateStateTest, OtherLeavesAreIgnored) {
  // The string value is deliberate: the kind of a value matters just for leaves that are used, so
  // even an unused leaf below state/counters is accepted with text.
  for (const char* leaf : {"state/oper-status", "state/counters/carrier-transitions", "mtu"}) {
    Apply(Upd(std::string(kPhys) + leaf, Value::String("UP")));
  }
  // An ignored leaf must not create an interface row either, or the upload would list interfaces
  // with nothing known about them.
  EXPECT_EQ(state_.InterfaceCount(), 0u);
}

TEST_F(UpdateStateTest, UploadCarriesMetadataAndAddressesOnce) {
  const std::string phys = kPhys, sub = kSub;
  Apply(Upd(sub + "state/ifindex", Value::Uint(500)));
  Apply(Upd(sub + "state/description", Value::String("uplink")));
  Apply(Upd(phys + "state/high-speed", Value::Int(10000)));
  for (int round = 0; round < 2; ++round) {  // sent again every 5 minutes: listed once
    Apply(Upd(sub + "ipv4/addresses/address[ip='10.0.0.1']/state/prefix-length", Value::Uint(24)));
    Apply(Upd(sub + "ipv4/addresses/address[ip='10.0.0.2']/state/prefix-length", Value::Uint(31)));
    Apply(
        Upd(sub + "ipv6/addresses/address[ip='2001:db8::1']/state/prefix-length", Value::Uint(64)));
  }
  // IPv4-mapped form counts as IPv4; an IPv6-only interface takes its first address.
  Apply(
      Upd("/interfaces/interface[name='ge-0/0/0']/subinterfaces/subinterface[index='1']/ipv6/"
          "addresses/address[ip='::ffff:192.0.2.9']/state/prefix-length",
          Value::Uint(32)));
  Apply(
      Upd("/interfaces/interface[name='ge-0/0/0']/subinterfaces/subinterface[index='2']/ipv6/"
          "addresses/address[ip='2001:DB8:0:0:0:0:0:2']/state/prefix-length",
          Value::Uint(128)));

  auto doc = state_.TakeInterfaceData("router-1");
  EXPECT_EQ(doc->Manufacturer, "router-1");
  const client::api::InterfaceMap& m = *doc->InterfaceData;
  // The four are xe-0/0/1, xe-0/0/1.0, ge-0/0/0.1 and ge-0/0/0.2. A subinterface is listed in its
  // own right and does not bring its parent along: ge-0/0/0 is absent.
  ASSERT_EQ(m.size(), 4u);
  const client::api::InterfaceData& s = m.at("xe-0/0/1.0");
  EXPECT_EQ(s.Index, "500");
  // The interface name goes into Description, and the text the router sent as its description goes
  // into Alias.
  EXPECT_EQ(s.Description, "xe-0/0/1.0");
  EXPECT_EQ(s.Alias, "uplink");
  EXPECT_EQ(s.Address, "10.0.0.1");
  EXPECT_EQ(s.Netmask, "255.255.255.0");
  ASSERT_TRUE(s.AliasAddr.has_value());
  EXPECT_EQ(*s.AliasAddr,
            (std::vector<client::api::IPAddr>{{"10.0.0.2", "255.255.255.254"},
                                              {"2001:db8::1", "ffff:ffff:ffff:ffff::"}}));
  EXPECT_EQ(s.ExtraInfo->at("ifConnectorPresent"), "logical");
  const client::api::InterfaceData& p = m.at("xe-0/0/1");
  EXPECT_EQ(p.Speed, 10000u);
  EXPECT_EQ(p.ExtraInfo->at("ifConnectorPresent"), "physical");
  // The address came in under the ipv6 container, yet it is shown in dotted form and its length 32
  // is read as an IPv4 mask.
  EXPECT_EQ(m.at("ge-0/0/0.1").Address, "192.0.2.9");
  EXPECT_EQ(m.at("ge-0/0/0.1").Netmask, "255.255.255.255");
  // With a single address the alias list is unset, not present and empty.
  EXPECT_FALSE(m.at("ge-0/0/0.1").AliasAddr.has_value());
  // The router's long upper-case spelling is normalised to the short lower-case form.
  EXPECT_EQ(m.at("ge-0/0/0.2").Address, "2001:db8::2");
  EXPECT_EQ(m.at("ge-0/0/0.2").Netmask, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

  // The next period starts empty; the address lists stay.
  EXPECT_TRUE(state_.TakeInterfaceData("")->InterfaceData->empty());
  // A single metadata update brings the row back into the next upload, and the address is filled
  // in from the lists that were kept, without the router sending it again.
  Apply(Upd(sub + "state/description", Value::String("uplink")));
  EXPECT_EQ(state_.TakeInterfaceData("")->InterfaceData->at("xe-0/0/1.0").Address, "10.0.0.1");
}

// A router that sends ever new interface names leaves every table within its bounds, the least
// recently updated interfaces giving way; the newest keep their state.
TEST_F(UpdateStateTest, FreshNamesStayWithinTheTableBounds) {
  // The padding makes the names heavy enough to fill the tables. Each is at least 106 bytes with
  // its ".0", so 40000 of them take over 4,240,000 bytes, more than the 4,194,304 of the 4 MiB
  // tables. The 16 MiB tables overflow only if a row counts for more than about 419 bytes on
  // average, so lowering the pad or the number of names may leave them without evictions.
  const std::string pad(100, 'p');
  auto path = [&](int i) {
    return "/interfaces/interface[name='ge-" + std::to_string(i) + pad +
           "']/subinterfaces/subinterface[index='0']/";
  };
  constexpr int kNames = 40000;
  for (int i = 0; i < kNames; ++i) {
    const std::string sub = path(i);
    // Indexes start at 1, so the newest interface, number 39999, has ifindex 40000, which the
    // checks on the port and on Index rely on.
    Apply(Upd(sub + "state/ifindex", Value::Uint(static_cast<uint64_t>(i) + 1)));
    Apply(Upd(sub + "state/counters/in-octets", Value::Uint(1000)));
    Apply(Upd(sub + "state/description", Value::String("customer " + std::to_string(i))));
    Apply(Upd(sub + "ipv4/addresses/address[ip='10.0.0.1']/state/prefix-length", Value::Uint(24)));
  }
  const UpdateState::TableStats st = state_.tableStats();
  size_t bytes = 0;
  // The IPv6 table is left out because no IPv6 address was sent; it is checked to be empty below.
  for (const auto& [t, max] : {std::pair{st.counters, size_t{16} << 20},
                               {st.interfaces, size_t{16} << 20},
                               {st.name2idx, size_t{4} << 20},
                               {st.v4addresses, size_t{4} << 20}}) {
    EXPECT_LE(t.bytes, max);
    EXPECT_GT(t.evictions, 0u);
    // Each name takes one row in each of these tables, and its updates arrive together, so a row
    // is either still held or was pushed out once. A row pushed out and then created again would
    // raise the sum above the number of names.
    EXPECT_EQ(t.entries + t.evictions, size_t{kNames});
    bytes += t.bytes;
  }
  EXPECT_EQ(st.v6addresses.entries, 0u);
  EXPECT_LE(bytes, size_t{40} << 20);

  // The newest interface is whole: its next window gives a record with the delta.
  const std::string last = path(kNames - 1);
  std::stop_source stopped;
  stopped.request_stop();  // the queue cannot take a record for every interface
  // This tick is there just to make 1000 the basis. With the stop already requested it does not
  // wait for room in the queue, and it must leave no record behind, since the next Tick is
  // expected to drain exactly one.
  state_.sendAsBVF(queue_, cols_.get(), 1, stopped.get_token());
  Apply(Upd(last + "state/counters/in-octets", Value::Uint(1500)));
  auto got = Tick(cols_.get());
  ASSERT_EQ(got.size(), 1u);
  // 500 is 1500 - 1000, so the basis was taken over even though the tick before was stopped.
  EXPECT_EQ(CustomsOf(got.at(kNames)).at(100), std::make_pair('U', uint64_t{500}));
  auto doc = state_.TakeInterfaceData("r");
  EXPECT_EQ(doc->InterfaceData->size(), st.interfaces.entries);
  const client::api::InterfaceData& d = doc->InterfaceData->at("ge-39999" + pad + ".0");
  EXPECT_EQ(d.Address, "10.0.0.1");
  EXPECT_EQ(d.Index, "40000");
  // The oldest was pushed out of every table.
  EXPECT_FALSE(doc->InterfaceData->contains("ge-0" + pad + ".0"));

  // A name past 256 bytes is not kept.
  Apply(Upd("/interfaces/interface[name='" + std::string(300, 'x') + "']/state/ifindex",
            Value::Uint(9)));
  // Zero because the upload above emptied the table and the long name added no row. Apply passed,
  // so such a name is not an error for the caller; it shows only in the refused count.
  EXPECT_EQ(state_.InterfaceCount(), 0u);
  EXPECT_EQ(state_.tableStats().interfaces.refused, 1u);
}

// One message naming more interfaces than the tables hold pushes the interfaces known before it
// out: every row pushed out is counted on the meter, and the next record tick says how many, table
// by table, once.
TEST(UpdateStateEvictionTest, AMessageNamingTooManyInterfacesIsCountedAndSaid) {
  auto log = std::make_shared<platform::zlog::StringWriter>();
  auto metrics = std::make_shared<Metrics>();
  metrics->STIntEvictions =
      std::make_shared<common::metrics::DeferredMeter>("client_STInterfaceEvictions^test=flood");
  UpdateState state(Logger(log, kit::v1::logger::Level::kInfo), metrics);
  RecordQueue queue(100);
  auto cols = customs::NewCustomColumn(Columns());
  auto tick = [&] {
    state.sendAsBVF(queue, cols.get(), 1, {});
    std::vector<uint32_t> ports;
    while (auto r = queue.TryReceive()) ports.push_back((*r)->InputPort());
    return ports;
  };
  // The lines about rows pushed out, as JSON.
  auto pushedOut = [&] {
    std::vector<nlohmann::json> out;
    for (const std::string& line : log->Lines()) {
      // Exceptions are turned off, so a line that is not JSON gives a discarded value. The
      // is_object test has to come first, because value() throws on anything but an object.
      auto l = nlohmann::json::parse(line, nullptr, false);
      if (l.is_object() && l.value("m", "").find("pushed out") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  };
  auto apply = [&](const ::telemetry::OpenConfigData& m) {
    SplitMessage(m, Logger(log, kit::v1::logger::Level::kInfo), [&](SensorUpdate&& u) {
      // SplitMessage first delivers an update that has the system id and no key, which
      // processSingleUpdate would refuse, so it is passed over here.
      if (u.key) {
        EXPECT_TRUE(state.processSingleUpdate(u).has_value());
      }
      return true;
    });
  };

  ::telemetry::OpenConfigData good;
  for (const char* name : {"xe-0/0/1", "xe-0/0/2"}) {
    auto* kv = good.add_kv();
    kv->set_key("/interfaces/interface[name='" + std::string(name) + "']/state/ifindex");
    // Character 7 is the last digit of the name, so "xe-0/0/1" gets ifindex 1 and "xe-0/0/2" gets
    // 2, the ports expected from the tick.
    kv->set_uint_value(name[7] - '0');
    kv = good.add_kv();
    kv->set_key("/interfaces/interface[name='" + std::string(name) + "']/state/counters/in-octets");
    kv->set_uint_value(100);
  }
  apply(good);
  EXPECT_EQ(tick(), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(pushedOut().empty()) << log->Text();
  EXPECT_EQ(metrics->STIntEvictions->Count(), 0);

  constexpr uint64_t kFlood = 100000;
  ::telemetry::OpenConfigData flood;
  for (uint64_t i = 0; i < kFlood; ++i) {
    auto* kv = flood.add_kv();
    kv->set_key("/interfaces/interface[name='flood-" + std::to_string(i) +
                "']/state/counters/in-octets");
    kv->set_uint_value(i);
  }
  apply(flood);
  // Each name took a counter row and an interface row; what a table does not hold was pushed out.
  const UpdateState::TableStats held = state.tableStats();
  // Stops the test if nothing overflowed. It also keeps the unsigned subtractions below from
  // wrapping round.
  ASSERT_LT(held.counters.entries, kFlood);
  ASSERT_LT(held.interfaces.entries, kFlood);
  // The 2 stands for the good interfaces, which also had a row in each table. If a table held
  // 60000 rows, for example, 100002 - 60000 = 40002 would have been pushed out.
  const uint64_t counterRows = kFlood + 2 - held.counters.entries;
  const uint64_t interfaceRows = kFlood + 2 - held.interfaces.entries;
  // The flood sent no ifindex, so this table never filled and still has both good rows, although
  // their counters are gone.
  EXPECT_EQ(held.name2idx.entries, 2u);
  // The meter is already up to date here, before any further tick: rows are counted as they are
  // pushed out, and only the log line waits for the tick.
  EXPECT_EQ(static_cast<uint64_t>(metrics->STIntEvictions->Count()), counterRows + interfaceRows);

  // The good interfaces' counters are gone: no record for them, and the tick says why.
  EXPECT_TRUE(tick().empty());
  std::vector<nlohmann::json> lines = pushedOut();
  ASSERT_EQ(lines.size(), 1u) << log->Text();
  EXPECT_EQ(lines[0].value("l", ""), "warn");
  EXPECT_EQ(lines[0].value("m", ""),
            std::to_string(counterRows + interfaceRows) +
                " interface table rows pushed out since the last record tick to stay within the "
                "tables' bounds");
  EXPECT_EQ(lines[0].value("counters", uint64_t{0}), counterRows);
  EXPECT_EQ(lines[0].value("interfaces", uint64_t{0}), interfaceRows);
  // A table that lost nothing is left out of the line instead of being shown with 0.
  for (const char* none : {"ifindex", "v4addresses", "v6addresses"}) {
    EXPECT_FALSE(lines[0].contains(none)) << none;
  }

  // A tick with nothing pushed out since the last one says nothing of it.
  tick();
  // The log keeps its earlier lines, so a count still at 1 means that this tick added none.
  EXPECT_EQ(pushedOut().size(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(metrics->STIntEvictions->Count()), counterRows + interfaceRows);
}

TEST(SplitTest, SystemIdFirstThenPairsUnderThePrefix) {
  ::telemetry::OpenConfigData msg;
  msg.set_system_id("r1");
  auto add = [&msg](const std::string& key) {
    ::telemetry::KeyValue* kv = msg.add_kv();
    kv->set_key(key);
    return kv;
  };
  add("__prefix__")->set_str_value(kSub);
  add("state/ifindex")->set_uint_value(500);
  add("state/counters/in-octets")->set_uint_value(9);
  // The hex escape ends at the bracket, which is no hex digit, so the key holds the byte 0xff and
  // then an unterminated "[".
  add("bad\xff[")->set_uint_value(1);   // skipped with a warning
  add("__prefix__")->set_int_value(3);  // not text: the prefix becomes empty
  add("/interfaces/interface[name='a']/state/description")->set_str_value("d");

  auto log = std::make_shared<platform::zlog::StringWriter>();
  std::vector<SensorUpdate> got;
  EXPECT_TRUE(SplitMessage(msg, Logger(log), [&got](SensorUpdate&& u) {
    got.push_back(std::move(u));
    return true;
  }));
  // One update for the system id and three for usable pairs. The two prefix pairs only set the
  // prefix, and the bad key is dropped without ending the split.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].systemId, "r1");
  EXPECT_FALSE(got[0].key.has_value());
  EXPECT_EQ(platform::ocpath::ToString(*got[1].key),
            "/interfaces/interface[name='xe-0/0/1']/subinterfaces/subinterface[index='0']/state/"
            "ifindex");
  EXPECT_EQ(got[1].val.kind, Value::kUint);
  EXPECT_EQ(got[1].val.u, 500u);
  EXPECT_EQ(got[2].key->back().name, "in-octets");
  EXPECT_EQ(platform::ocpath::ToString(*got[3].key),
            "/interfaces/interface[name='a']/state/description");
  EXPECT_EQ(got[3].val.s, "d");
  // The key shown quoted and escaped (in the line's JSON text), once.
  EXPECT_THAT(log->Text(), HasSubstr(R"(StringToStructuredPath error on \")" + std::string(kSub) +
                                     R"(bad\\xff[\": )"));
  EXPECT_THAT(log->Text(), Not(HasSubstr("path " + std::string(kSub))));

  // A message without a system id still gives its (keyless) first update.
  ::telemetry::OpenConfigData empty;
  got.clear();
  SplitMessage(empty, Logger(log), [&got](SensorUpdate&& u) {
    got.push_back(std::move(u));
    return true;
  });
  ASSERT_EQ(got.size(), 1u);
  UpdateState state(Logger(log), nullptr);
  // Here the whole text is compared, which also fixes how an update with nothing set is written:
  // an empty system id, a nil key and no value.
  EXPECT_EQ(state.processSingleUpdate(got[0]).error().What(),
            R"(nil key received: "{systemId:\"\" key:<nil> val:none}")");
}

// Which asked paths a message serves: a pair serves a path when the path's element names begin
// the pair's full path, element by element, with the keys in brackets (which may hold "/", and an
// escaped "]") left out.
TEST(AskedPathsTest, APairServesThePathsItsElementsBeginWith) {
  // The position in this array is the bit number in the result of Served, so reordering the paths
  // changes the masks expected below.
  const std::string_view paths[] = {
      "/interfaces/interface/state/ifindex",                                            // 0
      "/interfaces/interface/state/counters",                                           // 1
      "/interfaces/interface/subinterfaces/subinterface/state/counters",                // 2
      "/interfaces/interface/subinterfaces/subinterface/ipv4/addresses/address/state",  // 3
  };
  const AskedPaths asked(paths);
  struct Case {
    const char* name;
    // A vector and not a map, since order matters: a prefix applies to the pairs that follow it,
    // and the prefix key may occur twice.
    std::vector<std::pair<std::string, std::string>> pairs;  // key, text value
    uint32_t served;
  };
  // In the mask 0b1100, for example, bits 2 and 3 are set: under the subinterface prefix,
  // state/counters/out-octets serves path 2 and the address leaf serves path 3. A key that is
  // malformed or matches nothing gives 0 rather than an error.
  const Case cases[] = {
      {"absolute key, a name with slashes",
       {{"/interfaces/interface[name='xe-0/0/1']/state/counters/in-octets", ""}},
       0b0010},
      {"the asked container itself",
       {{"/interfaces/interface[name='a']/state/counters", ""}},
       0b0010},
      {"relative keys under the prefix",
       {{"__prefix__", kSub},
        {"state/counters/out-octets", ""},
        {"ipv4/addresses/address[ip='192.0.2.1']/state/prefix-length", ""}},
       0b1100},
      {"a later prefix replaces the earlier",
       {{"__prefix__", kSub}, {"__prefix__", kPhys}, {"state/ifindex", ""}},
       0b0001},
      {"an escaped bracket and several keys in one element",
       {{R"(/interfaces/interface[name='a\]/b'][unit=0]/state/ifindex)", ""}},
       0b0001},
      {"a leaf not asked for", {{std::string(kPhys) + "state/high-speed", ""}}, 0},
      {"a name that only begins like an asked one",
       {{std::string(kPhys) + "state/ifindexes", ""}},
       0},
      {"shorter than any asked path", {{std::string(kPhys) + "state", ""}}, 0},
      {"no leading slash is the same path", {{"interfaces/interface/state/ifindex", ""}}, 0b0001},
      {"an unterminated bracket", {{"/interfaces/interface[name='a/state/ifindex", ""}}, 0},
      {"text after a bracket", {{"/interfaces/interface[name=a]x/state/ifindex", ""}}, 0},
      {"an empty element", {{"/interfaces//interface/state/ifindex", ""}}, 0},
      {"relative key without a prefix", {{"state/counters/in-octets", ""}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::telemetry::OpenConfigData msg;
    for (const auto& [key, text] : c.pairs) {
      ::telemetry::KeyValue* kv = msg.add_kv();
      kv->set_key(key);
      // Just the prefix pair needs its text. The other pairs get an arbitrary number, because
      // matching looks at keys and not at values.
      if (key == kPrefixKey) {
        kv->set_str_value(text);
      } else {
        kv->set_uint_value(1);
      }
    }
    EXPECT_EQ(asked.Served(msg), c.served);
  }
}

}  // namespace
}  // namespace client::st::gnmi
