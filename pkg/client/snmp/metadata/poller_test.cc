// The metadata poller: comparison modes and the text rules behind them, the interface diff, whole
// cycles against an agent in the test (download, poll, upload queue, the upload's answer) and the
// ticker on a hand-driven clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/client/snmp/metadata/fake_agent.h"
#include "pkg/client/snmp/metadata/poll.h"

namespace client::snmp::metadata {
namespace {

using namespace fake;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Checks the poller from its smallest rules up to whole cycles. The comparison tests need no
// device: BarePoller builds a poller with null collaborators, and table rows feed it pairs of
// texts or records. Tests of whole cycles use Cycle, which wires an agent, limiter, queue and
// meters to one poller and lets a test choose what the download returns. Data runs from the
// agent's rows through the poll and the diff into a queued request, whose handler a test calls to
// play the web API. The ticker tests wait for the sleeping task before they move the clock.
constexpr char kDescr[] = "1.3.6.1.2.1.2.2.1.2.";
constexpr char kAlias[] = "1.3.6.1.2.1.31.1.1.1.18.";
constexpr char kType[] = "1.3.6.1.2.1.2.2.1.3.";

// The null arguments stand where a session, limiter, download and queue would go, so this poller
// serves for methods that compare records and not for a poll. `company` is a parameter because one
// company id overrides the chosen comparison.
std::unique_ptr<Poller> BarePoller(const Log& log, const std::string& comparison,
                                   int64_t company = 100) {
  return NewPoller(company, false, false, nullptr, comparison, nullptr, nullptr, nullptr, log.l,
                   nullptr, false, {}, {});
}

// The text is matched by exact case: "NO_SPACES" falls back to MatcherAZ09Only with a warning,
// while an empty text takes the same default silently. LegacyQuellixCID turns "full" into
// MatcherNoSpaces, whereas company 100 keeps MatcherFull.
TEST(ComparisonTest, ModesFromText) {
  struct Case {
    std::string text;
    int64_t company;
    ComparisonMode want;
    bool warned;
  };
  const Case cases[] = {
      {"", 100, MatcherAZ09Only, false},
      {"az09_only", 100, MatcherAZ09Only, false},
      {"no_spaces", 100, MatcherNoSpaces, false},
      {"full", 100, MatcherFull, false},
      {"NO_SPACES", 100, MatcherAZ09Only, true},
      {"full", LegacyQuellixCID, MatcherNoSpaces, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.company));
    Log log;
    EXPECT_EQ(BarePoller(log, c.text, c.company)->comparison(), c.want);
    EXPECT_EQ(
        log.Has("Unrecognized comparison type " + c.text + ", defaulting to az09_only", "warn"),
        c.warned);
  }
  EXPECT_EQ(ComparisonString(7), "7");
  Log log;
  BarePoller(log, "full", LegacyQuellixCID);
  EXPECT_TRUE(log.Has("LegacyQuellixCID hardcoded comparison no_spaces", "info"));
  EXPECT_TRUE(log.Has("new Poller with comparison no_spaces", "info"));
}

// Numbers that are no valid character (0, the surrogate D800, 110000 above the Unicode limit, a
// long run of nines) become U+FFFD. A known name at the start is enough when ";" does not follow
// it, so "&notit;" gives the not sign and "it;". Text that forms no reference passes through
// unchanged, as "&unknown;" does.
TEST(HtmlUnescapeTest, References) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"A &amp; B", "A & B"},
      {"&lt;b&gt;", "<b>"},
      {"&#38;&#x26;&#X26;", "&&&"},
      {"&#169;", "\u00a9"},
      {"&Aacute;", "\u00c1"},
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&amp", "&"},                        // a legacy name without ";"
      {"&amplifier", "&lifier"},            // ... followed directly by text
      {"&notit;", "\u00acit;"},
      {"&#128;", "\u20ac"},  // a C1 control read as Windows-1252
      {"&#0;", "\ufffd"},
      {"&#xD800;", "\ufffd"},
      {"&#x110000;", "\ufffd"},
      {"&#99999999999999999999;", "\ufffd"},
      {"&unknown;", "&unknown;"},
      {"&", "&"},
      {"&#", "&#"},
      {"&#5", "&#5"},
      {"&#53", "5"},
      {"&#xz;", "&#xz;"},
      {"a & b", "a & b"},
      {"&&amp;", "&&"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HtmlUnescape(in), want) << in;
  // Only U+0020 is a space here.
  EXPECT_EQ(stripSpacesHtmlUnescape(" a \tb &amp; c "), "a\tb&c");
}

// getIsEquals gives three verdicts at once. For "R&D" against "R&amp;D" the reference has to be
// decoded before letters and digits are compared; the raw texts would set "RD" against "RampD" and
// report a change. The no-spaces rule leaves a tab in place, so "a\tb" and "ab" agree on az09Only
// alone.
TEST(ComparisonTest, ThreeAnswers) {
  struct Case {
    // `New` has a capital because `new` is a C++ keyword. A New that equals `initial` counts as
    // unchanged whatever `old` holds, as in the row "new", "changed", "new".
    std::string New, old, initial;
    IsEquals want;
  };
  const Case cases[] = {
      {"core-uplink-one", "core uplink one", "", {true, false, false}},
      {"R&D", "R&amp;D", "", {true, true, false}},
      {"a b", "ab", "", {true, true, false}},
      {"a\tb", "ab", "", {true, false, false}},
      {"new", "changed", "new", {true, true, true}},
      {"x", "y", "", {false, false, false}},
      {"", "", "", {true, true, true}},
  };
  for (const Case& c : cases) {
    const IsEquals e = getIsEquals({"Description", c.New, c.old, c.initial});
    EXPECT_EQ(e.az09Only, c.want.az09Only) << c.New << " / " << c.old;
    EXPECT_EQ(e.noSpaces, c.want.noSpaces) << c.New << " / " << c.old;
    EXPECT_EQ(e.full, c.want.full) << c.New << " / " << c.old;
  }
}

// The baseline for both sides of a comparison. The spaces in Description and the escaped "&amp;"
// in Alias let one small edit split az09_only from full.
api::InterfaceData Iface() {
  api::InterfaceData i;
  i.Index = "5";
  i.Address = "10.0.0.1";
  i.Netmask = "255.255.255.0";
  i.AliasAddr = std::vector<api::IPAddr>{{"10.0.0.2", "255.255.0.0"}};
  i.Speed = 1000;
  i.Type = 6;
  i.Description = "core uplink one";
  i.Alias = "R&amp;D";
  i.ExtraInfo = std::map<std::string, std::string>{{"ifMtu", "1500"}};
  return i;
}

// The two modes part on the hyphenated description and the unescaped alias; in the other rows they
// agree. Extra information is judged from the new side: a key that just the old record has is
// ignored, and a key that just the new one has counts as a change unless its value is empty.
TEST(InterfacesAreEqualTest, ComparedFields) {
  struct Case {
    std::string name;
    std::function<void(api::InterfaceData& New, api::InterfaceData& old)> change;
    bool az09, full;
  };
  const std::vector<Case> cases = {
      {"same", [](auto&, auto&) {}, true, true},
      {"speed equals the initial speed",
       [](auto& n, auto& o) {
         // The new speed 1000 differs from the old 10 but matches InitialSpeed, and that is enough
         // for no change.
         o.Speed = 10;
         o.InitialSpeed = 1000;
       },
       true, true},
      {"speed changed", [](auto& n, auto&) { n.Speed = 10; }, false, false},
      {"old has an extra key more", [](auto&, auto& o) { (*o.ExtraInfo)["isAbove"] = "7"; }, true,
       true},
      {"new has an extra key more", [](auto& n, auto&) { (*n.ExtraInfo)["isAbove"] = "7"; }, false,
       false},
      {"new has an empty extra key more", [](auto& n, auto&) { (*n.ExtraInfo)["x"] = ""; }, true,
       true},
      {"extra value changed", [](auto& n, auto&) { (*n.ExtraInfo)["ifMtu"] = "9000"; }, false,
       false},
      {"alias address netmask", [](auto& n, auto&) { (*n.AliasAddr)[0].Netmask = "255.0.0.0"; },
       false, false},
      {"alias address count", [](auto& n, auto&) { n.AliasAddr.reset(); }, false, false},
      {"address", [](auto& n, auto&) { n.Address = "10.0.0.9"; }, false, false},
      {"netmask", [](auto& n, auto&) { n.Netmask = "255.0.0.0"; }, false, false},
      {"index", [](auto& n, auto&) { n.Index = "6"; }, false, false},
      {"extended RD", [](auto& n, auto&) { n.VrfExtRD = 9; }, false, false},
      {"type", [](auto& n, auto&) { n.Type = 24; }, false, false},
      {"fields not compared",
       [](auto& n, auto&) {
         // A difference in these four fields alone is no change, although VrfExtRD, in the row
         // "extended RD", does count.
         n.VrfName = "blue";
         n.VrfRD = "1:1";
         n.Network = "x";
         n.TopNexthopASNs = std::vector<api::TopValue>{{1, 2, 3}};
       },
       true, true},
      {"description with hyphens", [](auto& n, auto&) { n.Description = "core-uplink-one"; }, true,
       false},
      {"description equals the initial one",
       [](auto& n, auto& o) {
         n.Description = "first";
         o.InitialDesc = "first";
       },
       true, true},
      {"alias unescaped", [](auto& n, auto&) { n.Alias = "R&D"; }, true, false},
      {"alias changed", [](auto& n, auto&) { n.Alias = "Sales"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::InterfaceData n = Iface(), o = Iface();
    c.change(n, o);
    Log log;
    // The new record goes first. The order matters because an extra key is judged differently on
    // the two sides: swapped arguments would turn the "isAbove" rows round.
    EXPECT_EQ(BarePoller(log, "az09_only")->InterfacesAreEqual(n, o), c.az09);
    EXPECT_EQ(BarePoller(log, "full")->InterfacesAreEqual(n, o), c.full);
    EXPECT_TRUE(BarePoller(log, "no_spaces")->comparison() == MatcherNoSpaces);
  }
}

TEST(InterfacesAreEqualTest, DiscrepancyWarningAndOrder) {
  api::InterfaceData n = Iface(), o = Iface();
  n.Description = "core-uplink-one";
  o.Alias = "other";
  Log log;
  auto p = BarePoller(log, "full");
  // This method takes the old record first, the reverse of InterfacesAreEqual; the warning
  // confirms it by printing n's hyphenated text after "new:".
  EXPECT_FALSE(p->descriptionAndAliasMatch(o, n));
  auto warnings = log.Messages("warn");
  // The alias is not looked at after the description failed.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "discrepancy in {name:Description new:core-uplink-one old:core uplink one initial:}, "
            "isEqualAz09Only:true isEqualNoSpaces:false isEqualFull:false "
            "interfaceMetadataComparison:full");
}

// Four interfaces cover the outcomes of the diff: 5 is equal on both sides and is left out, 6
// differs in speed and 7 is new, so both are sent, and 8 exists just in the old record and goes to
// the deleted map.
TEST(FilterDeviceDataTest, AddsChangesAndDeletes) {
  Log log;
  auto p = BarePoller(log, "");
  auto New = std::make_shared<api::DeviceData>(api::NewDeviceData());
  New->Manufacturer = "box";
  api::DeviceData old = api::NewDeviceData();
  api::InterfaceData same = Iface(), changed = Iface(), added = Iface(), gone = Iface();
  changed.Index = "6";
  added.Index = "7";
  gone.Index = "8";
  (*New->InterfaceData)["5"] = same;
  (*New->InterfaceData)["6"] = changed;
  (*New->InterfaceData)["7"] = added;
  (*old.InterfaceData)["5"] = same;
  auto oldChanged = changed;
  // Just the old copy gets speed 1, so the result must hold the new record with speed 1000;
  // returning the old one would fail the map comparison.
  oldChanged.Speed = 1;
  (*old.InterfaceData)["6"] = oldChanged;
  (*old.InterfaceData)["8"] = gone;
  // Set on the old side alone, to show that the filter does not carry the old system group into
  // the upload.
  old.DeviceMetricsMetadata.emplace().SysName = "name";

  auto out = p->filterDeviceData(New, &old);
  EXPECT_EQ(out->Manufacturer, "box");
  ASSERT_TRUE(out->InterfaceData && out->InterfaceDataDeleted);
  EXPECT_EQ(*out->InterfaceData, (api::InterfaceMap{{"6", changed}, {"7", added}}));
  EXPECT_EQ(*out->InterfaceDataDeleted, (api::InterfaceMap{{"8", gone}}));
  EXPECT_FALSE(out->DeviceMetricsMetadata);
  // Without an old record the new one itself.
  EXPECT_EQ(p->filterDeviceData(New, nullptr), New);
}

// ---- whole polls and cycles ----

std::vector<SnmpPDU> SmallDevice(const std::string& sysDescr = "Generic Router 1.0") {
  // Other tests count on exactly these two interfaces, 1 and 2: the first poll expects a gauge of
  // 2, and the deadline tests add their rows from index 3 up.
  return {
      S("1.3.6.1.2.1.1.1.0", sysDescr),          O("1.3.6.1.2.1.1.2.0", ".1.3.6.1.4.1.8072.3.2.10"),
      S("1.3.6.1.2.1.1.4.0", "ops@example.com"), S("1.3.6.1.2.1.1.5.0", "edge-1"),
      S("1.3.6.1.2.1.1.6.0", "rack 7"),          I("1.3.6.1.2.1.1.7.0", 72),
      S(std::string(kDescr) + "1", "lo"),        S(std::string(kDescr) + "2", "eth0"),
      S(std::string(kAlias) + "1", ""),          S(std::string(kAlias) + "2", "uplink"),
      I(std::string(kType) + "1", 24),           I(std::string(kType) + "2", 6),
  };
}

// One poller with the parts it needs, within a test's reach. The order of members matters: `log`
// refers into the device and the tracker uses its logger, so the device comes first. The poller
// comes last, so that it is destroyed before the session, tracker and queue whose addresses it was
// given.
struct Cycle {
  // Raised for each Cycle built, which gives the meters names such as "^cid=1^did=1" and then
  // "^cid=1^did=2". It is a plain int, so cycles must be built on one thread.
  static inline int instances = 0;
  Device d;
  Log& log = d.log;
  interface_limiter::InterfaceTracker tracker;
  api::APIQueue queue{10};
  // Meters of their own: two cycles may be alive at once.
  common::metrics::ClientSnmpMetrics meters =
      common::metrics::NewClientSnmpMetrics("^cid=1^did=" + std::to_string(++instances));
  std::optional<api::DeviceData> download;  // none: the download fails
  int downloads = 0;
  std::unique_ptr<Poller> p;

  // `keep` is how many interfaces the limiter lets through; 500 is far above the two of the small
  // device, so nothing is dropped unless a test passes a lower number.
  explicit Cycle(const std::vector<SnmpPDU>& rows, int64_t keep = 500, bool forceHuawei = false)
      : d(rows), tracker(keep, d.log.l) {
    // Built in the body, once the members it points to exist. The lambda reads `download` at call
    // time, so a test can set it after the Cycle is constructed.
    p = NewPoller(100, false, forceHuawei, nullptr, "", &d.s, &tracker,
                  [this](std::stop_token) -> platform::Result<api::DeviceData> {
                    ++downloads;
                    if (!download) return platform::Fail("connection refused");
                    return *download;
                  },
                  d.log.l, &queue, false, meters, {}, {&d.clock, nullptr});
  }
  ~Cycle() { meters.Unregister(); }

  // Runs one cycle and takes what it queued.
  std::shared_ptr<api::APIRequest> Run() {
    // pollInterfaces queues its request before it returns, so a receive that does not wait is
    // enough. With nothing queued the result is null, which the caller must check before reading
    // the body.
    EXPECT_TRUE(p->pollInterfaces({}));
    auto r = queue.TryReceive();
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }
  static nlohmann::json Body(const std::shared_ptr<api::APIRequest>& r) {
    return nlohmann::json::parse(r->JSONData);
  }
  int64_t Gauge(const common::metrics::GaugePtr& g) { return g->Value(); }
};

// The keys come out in text order, because nlohmann's default object is an ordered map, so
// ElementsAre can name them in sequence. A value that is no object gives an empty list.
std::vector<std::string> Keys(const nlohmann::json& m) {
  std::vector<std::string> out;
  if (m.is_object()) {
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
  }
  return out;
}

TEST(PollSNMPMetadataTest, FirstPollSendsEverythingAndTheSystemGroup) {
  Cycle c(SmallDevice());
  auto got = c.p->PollSNMPMetadata(nullptr);
  ASSERT_TRUE(got) << got.error().What();
  auto j = nlohmann::json::parse(*api::MarshalDeviceData(**got));
  EXPECT_EQ(j["manufacturer"], "Generic Router 1.0");
  EXPECT_THAT(Keys(j["interface_data"]), ElementsAre("1", "2"));
  EXPECT_EQ(j["interface_data"]["2"]["desc"], "eth0");
  EXPECT_EQ(j["interface_data"]["2"]["alias"], "uplink");
  // An empty object and not an absent field: a missing key would read as null here, which is not
  // equal to {}.
  EXPECT_EQ(j["interface_data_delete"], nlohmann::json::object());
  EXPECT_EQ(
      j["device_metrics_metadata"],
      nlohmann::json::parse(R"({"sys_name":"edge-1","sys_object_id":".1.3.6.1.4.1.8072.3.2.10",
                "sys_descr":"Generic Router 1.0","sys_location":"rack 7",
                "sys_contact":"ops@example.com","sys_services":72})"));
  EXPECT_EQ(c.Gauge(c.meters.SnmpIntTotal), 2);
  EXPECT_EQ(c.Gauge(c.meters.SnmpIntChanged), 2);
  EXPECT_EQ(c.Gauge(c.meters.SnmpIntDeleted), 0);
  EXPECT_TRUE(c.log.Has(
      "Interface Filter -- reduced 2 to 2 interfaces new/changed, 0 deleted, 0 of those from "
      "limit-related churn",
      "info"));
}

// The device stays the same and the last upload is edited instead. Storing "downlink" for
// interface 2 makes the device's "uplink" look like a change, and storing an interface 9 makes it
// look deleted.
TEST(PollSNMPMetadataTest, DiffAgainstTheLastUpload) {
  struct Case {
    std::string name;
    int64_t keep;
    std::function<void(api::DeviceData&)> edit;  // of the last upload
    std::vector<std::string> changed, deleted;
    // Deletions owed to the limiter alone: 1 when it drops interface 2, but 0 for interface 9,
    // which the device does not report.
    int64_t churn;
  };
  const std::vector<Case> cases = {
      {"identical", 500, [](api::DeviceData&) {}, {}, {}, 0},
      {"an interface the device lacks",
       500,
       [](api::DeviceData& d) { (*d.InterfaceData)["9"] = Iface(); },
       {},
       {"9"},
       0},
      {"a changed alias",
       500,
       [](api::DeviceData& d) { (*d.InterfaceData)["2"].Alias = "downlink"; },
       {"2"},
       {},
       0},
      // The limiter keeps "1" (shorter id, no traffic anywhere); "2" goes though the device has it.
      {"dropped by the limiter", 1, [](api::DeviceData&) {}, {}, {"2"}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cycle c(SmallDevice(), k.keep);
    // Supplies the manufacturer of the last upload. Its interfaces are not used, since with `keep`
    // at 1 this poll may lack one of the two; they come from a second Cycle without a tight limit.
    auto first = c.p->PollSNMPMetadata(nullptr);
    ASSERT_TRUE(first) << first.error().What();
    api::DeviceData last = api::NewDeviceData();
    last.Manufacturer = (*first)->Manufacturer;
    // What the web API would hold after the first full upload of both interfaces.
    Cycle full(SmallDevice());
    *last.InterfaceData = *(*full.p->PollSNMPMetadata(nullptr))->InterfaceData;
    k.edit(last);
    auto got = c.p->PollSNMPMetadata(&last);
    ASSERT_TRUE(got) << got.error().What();
    std::vector<std::string> changed, deleted;
    for (const auto& [id, _] : *(*got)->InterfaceData) changed.push_back(id);
    for (const auto& [id, _] : *(*got)->InterfaceDataDeleted) deleted.push_back(id);
    EXPECT_EQ(changed, k.changed);
    EXPECT_EQ(deleted, k.deleted);
    EXPECT_EQ(c.Gauge(c.meters.SnmpIntChurn), k.churn);
    EXPECT_EQ(c.Gauge(c.meters.SnmpIntDeleted), static_cast<int64_t>(k.deleted.size()));
  }
}

// The second row sends sysDescr and sysObjectID as integers: both stay unset, while name, contact
// and services of the same group are kept.
TEST(PollSNMPMetadataTest, SystemGroupFields) {
  struct Case {
    std::string name;
    std::vector<SnmpPDU> group;  // replaces the device's system group
    std::optional<api::DeviceMetricsMetadata> want;
  };
  api::DeviceMetricsMetadata onlyName;
  onlyName.SysName = "edge-1";
  api::DeviceMetricsMetadata integerDescr;
  integerDescr.SysName = "edge-1";
  integerDescr.SysContact = "ops";
  integerDescr.SysServices = 4;
  const std::vector<Case> cases = {
      {"only sysName", {S("1.3.6.1.2.1.1.5.0", "edge-1")}, onlyName},
      {"sysDescr as an Integer",
       {I("1.3.6.1.2.1.1.1.0", 7), S("1.3.6.1.2.1.1.4.0", "ops"), S("1.3.6.1.2.1.1.5.0", "edge-1"),
        G("1.3.6.1.2.1.1.7.0", 4), I("1.3.6.1.2.1.1.2.0", 1)},
       integerDescr},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<SnmpPDU> rows;
    for (const auto& r : SmallDevice()) {
      if (!r.Name.starts_with(".1.3.6.1.2.1.1.")) rows.push_back(r);
    }
    rows.insert(rows.end(), k.group.begin(), k.group.end());
    Device d(rows);
    auto got = GetDeviceMetadata(d.s, d.log.l);
    // A group with no rows is not an error: the call succeeds with an empty optional and leaves an
    // info line.
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, k.want);
    if (!k.want) {
      EXPECT_TRUE(d.log.Has("SNMP Device Metadata: No data received", "info"));
    }
  }
}

// The system group goes out with each upload until one is answered with status 200 and a body that
// can be read. The status 500, the dropped request and the unreadable body each lead the next
// cycle to carry it again.
TEST(PollInterfacesTest, SystemGroupUntilAnUploadIsTaken) {
  Cycle c(SmallDevice());
  // An empty record, not a missing one, so the cycle gets past the download. As it stays empty,
  // both interfaces still differ in the last run, which uploads them without the system group.
  c.download = api::NewDeviceData();
  auto carries = [](const std::shared_ptr<api::APIRequest>& r) {
    return Cycle::Body(r).contains("device_metrics_metadata");
  };
  const std::string url = "https://api.example.com/api/internal/company/1/device/2/tags/snmp";

  auto r = c.Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "snmp");
  EXPECT_EQ(r->Method, "PUT");
  EXPECT_TRUE(carries(r));
  r->ResponseHandler(url, 500, "oops");  // refused: the group goes out again
  EXPECT_FALSE(c.p->gotDeviceMetadata());

  r = c.Run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(carries(r));
  r->Dropped();  // given up by the writer: again
  r = c.Run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(carries(r));
  r->ResponseHandler(url, 200, "not json");  // an answer that does not read: again
  r = c.Run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(carries(r));
  r->ResponseHandler(url, 200, R"({"added":2,"removed":0})");
  EXPECT_TRUE(c.p->gotDeviceMetadata());

  r = c.Run();
  ASSERT_TRUE(r);
  EXPECT_FALSE(carries(r));
  EXPECT_EQ(c.downloads, 5);
}

TEST(PollInterfacesTest, FailedStepsEndTheCycle) {
  {
    Cycle c(SmallDevice());  // the download fails
    EXPECT_FALSE(c.p->pollInterfaces({}));
    EXPECT_EQ(c.queue.Size(), 0u);
    EXPECT_TRUE(
        c.log.Has("Issue getting SNMP getting old interfaces -- connection refused", "error"));
    // A failed download is no SNMP error, so the meter stays at 0; in the next block the poll
    // itself fails and counts 1.
    EXPECT_EQ(c.meters.SnmpErrors->Count(), 0);
  }
  {
    // The device answers for sysDescr but has no interface rows. The poll treats this as a failure
    // and not as a device with zero interfaces.
    Cycle c({S("1.3.6.1.2.1.1.1.0", "no interfaces")});
    c.download = api::NewDeviceData();
    EXPECT_FALSE(c.p->pollInterfaces({}));
    EXPECT_EQ(c.queue.Size(), 0u);
    EXPECT_TRUE(c.log.HasPrefix("poll failure: ", "warn"));
    EXPECT_EQ(c.meters.SnmpErrors->Count(), 1);
  }
}

TEST(PollSNMPMetadataTest, TooMuchFromTheDeviceFailsThePollWhole) {
  // What the web API holds: both interfaces of the small device. A poll whose walk stops at its
  // bound, or that runs into its deadline, must not pass for the device's whole table (the diff
  // would delete what it cut off).
  struct Case {
    std::string name;
    std::function<void(Cycle&)> set;
    std::string error;
    std::string line;   // the throttled warning
    bool failure_line;  // the cycle adds a "poll failure" line of its own
  };
  const std::vector<Case> cases = {
      {"a walk at its bound", [](Cycle& c) { c.d.s.MaxWalkRows = 1; },
       "failed polling interface metadata for ifDescr (stopping all other polls): walk of "
       ".1.3.6.1.2.1.2.2.1.2 stopped at its bound of 1 rows",
       "SNMP snmpbulkwalk of OID 1.3.6.1.2.1.2.2.1.2 dropped: walk of .1.3.6.1.2.1.2.2.1.2 "
       "stopped at its bound of 1 rows. SNMP settings retries 0, timeout 1 secs, max "
       "repetitions 10, non repeaters 0, max oids 60.",
       true},
      // Three thousand descriptions at a minute an answer of ten: the walk would take five hours.
      {"the deadline",
       [](Cycle& c) {
         auto& mib = c.d.conn->mibs["public"];
         for (int i = 3; i < 3003; ++i) {
           auto row = S(std::string(kDescr) + std::to_string(i), "x");
           mib[Arcs(row.Name)] = row;
         }
         c.d.conn->answerCost = 1min;
       },
       "SNMP metadata poll stopped at its deadline of 3h0m0s: context deadline exceeded",
       "SNMP metadata poll stopped at its deadline of 3h0m0s", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cycle c(SmallDevice());
    api::DeviceData last = api::NewDeviceData();
    {
      Cycle full(SmallDevice());
      *last.InterfaceData = *(*full.p->PollSNMPMetadata(nullptr))->InterfaceData;
    }
    // A precondition: both interfaces must be stored, or a table cut short would have nothing to
    // delete and the cases would prove little.
    ASSERT_EQ(last.InterfaceData->size(), 2u);
    c.download = last;
    k.set(c);
    const auto start = c.d.now;
    auto got = c.p->PollSNMPMetadata(&last);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), k.error);
    EXPECT_TRUE(c.log.Has(k.line, "warn"));
    EXPECT_FALSE(c.d.s.Context.deadline.has_value());  // a later request has no deadline
    if (c.d.conn->answerCost > 0s) {
      // Exactly three hours of the agent's time, so the poll neither gives up early nor runs on
      // past its deadline.
      EXPECT_EQ(c.d.now - start, 3h);
    }
    EXPECT_TRUE(c.d.clock.Sleeps().empty());  // no pause of the walk ladder
    // The cycle around it uploads nothing.
    EXPECT_FALSE(c.p->pollInterfaces({}));
    EXPECT_EQ(c.queue.Size(), 0u);
    EXPECT_EQ(c.log.HasPrefix("poll failure: ", "warn"), k.failure_line);
  }
}

TEST(PollSNMPMetadataTest, AnEarlierDeadlineOfTheCallerHolds) {
  // Three thousand descriptions at a minute an answer of ten: the walk would take five hours. A
  // deadline the caller put on the session ends the poll when it comes before the poll's own; the
  // caller names it (no line of the poll's), and the session holds it again afterwards.
  struct Case {
    std::string name;
    std::chrono::hours callers;  // after the start
    std::chrono::hours ended;    // after the start
    std::string error;
    bool line;
  };
  const Case cases[] = {
      {"the caller's first", 1h, 1h, "context deadline exceeded", false},
      {"the poll's own first", 5h, 3h,
       "SNMP metadata poll stopped at its deadline of 3h0m0s: context deadline exceeded", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cycle c(SmallDevice());
    auto& mib = c.d.conn->mibs["public"];
    for (int i = 3; i < 3003; ++i) {
      auto row = S(std::string(kDescr) + std::to_string(i), "x");
      mib[Arcs(row.Name)] = row;
    }
    c.d.conn->answerCost = 1min;
    const auto start = c.d.now;
    // An absolute time on the session. The poll works under the earlier of this and its own three
    // hours: 1h ends it at 1h, while 5h leaves the 3h in force.
    c.d.s.Context.deadline = start + k.callers;
    auto got = c.p->PollSNMPMetadata(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), k.error);
    EXPECT_TRUE(got.error().Is(mibwire::kDeadlineExceeded));
    EXPECT_EQ(c.d.now - start, k.ended);
    EXPECT_EQ(c.log.HasPrefix("SNMP metadata poll stopped at its deadline", "warn"), k.line);
    EXPECT_EQ(c.d.s.Context.deadline, start + k.callers);
  }
}

TEST(PollSNMPMetadataTest, AddressTableAtItsBoundIsNotWalkedAgain) {
  // The address table runs past the bound the interface columns stay within: it is dropped (the
  // poll goes on without it, as after any failure of that table) and not walked a second time.
  const std::string table = "1.3.6.1.2.1.4.34.1.3.";
  auto rows = SmallDevice();
  for (int i = 1; i <= 5; ++i) rows.push_back(I(table + "1.4.10.0.0." + std::to_string(i), 2));
  Cycle c(rows);
  c.d.s.MaxWalkRows = 3;
  auto got = c.p->PollSNMPMetadata(nullptr);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(c.log.Has(
      "ipAddressTable attempt failed: walk failed for 1.3.6.1.2.1.4.34.1.3/ipAddressIfIndex (bulk "
      "and walk): walk of .1.3.6.1.2.1.4.34.1.3 stopped at its bound of 3 rows",
      "warn"));
  std::vector<PDUType> kinds;
  // A request may name the column itself or a row below it, so both forms are collected. The
  // substr drops the closing dot of `table` for the first form.
  for (const auto& [kind, name] : c.d.conn->requests) {
    if (name.starts_with("." + table) || name == "." + table.substr(0, table.size() - 1)) {
      kinds.push_back(kind);
    }
  }
  // One bulk request and no second attempt with single steps: the five rows already pass the
  // bound.
  EXPECT_EQ(kinds, std::vector<PDUType>{PDUType::GetBulkRequest});
}

TEST(PollSNMPMetadataTest, HuaweiKeysBeforeTheDiff) {
  // A Huawei box below version 5: the web API holds its 16-bit indexes.
  const std::string table = std::string(SNMP_Huawei_16bit_index_OID) + ".";
  // In the index table the row's index is the 16-bit number and its value the 32-bit one: row 5
  // holds 67108869, which is 67108864 + 5, so that interface is uploaded under "5".
  auto rows = std::vector<SnmpPDU>{
      S("1.3.6.1.2.1.1.1.0",
        "Huawei Versatile Routing Platform Software VRP (R) software, "
        "Version 3.10"),
      S(std::string(kDescr) + "67108869", "GE0/0/5"),
      S(std::string(kAlias) + "67108869", "five"),
      S(std::string(kDescr) + "67108870", "GE0/0/6"),
      S(std::string(kAlias) + "67108870", "six"),
      I(table + "5", 67108869),
      I(table + "6", 67108870),
  };
  Cycle c(rows);
  auto first = c.p->PollSNMPMetadata(nullptr);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_THAT(Keys(nlohmann::json::parse(*api::MarshalDeviceData(**first))["interface_data"]),
              ElementsAre("5", "6"));
  EXPECT_EQ((*(*first)->InterfaceData)["5"].Index, "5");
  // The same interfaces polled again against what the first upload left: nothing changed.
  auto again = c.p->PollSNMPMetadata(first->get());
  ASSERT_TRUE(again) << again.error().What();
  // Empty because the re-keying runs before the diff. In the other order 67108869 would look new
  // and 5 deleted.
  EXPECT_THAT(*(*again)->InterfaceData, IsEmpty());
  EXPECT_THAT(*(*again)->InterfaceDataDeleted, IsEmpty());

  // A table that cannot be walked fails the poll.
  Cycle broken(std::vector<SnmpPDU>(rows.begin(), rows.begin() + 5), 500, /*forceHuawei=*/true);
  // The agent leaves requests for this OID unanswered, so the walk ends in an error and not in an
  // empty table.
  broken.d.conn->silent.push_back("." + std::string(SNMP_Huawei_16bit_index_OID));
  auto failed = broken.p->PollSNMPMetadata(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().What(),
              HasSubstr("error applying huawei 16-bit fix (forced:true, required:true): "));
}

// ---- the ticker and the loop ----

TEST(PollTickerTest, DelaysAndTicks) {
  // Equal bounds leave a single delay. A maximum below the minimum is reported as an error and not
  // swapped.
  EXPECT_EQ(*pollJitter(std::chrono::seconds(3), std::chrono::seconds(3), nullptr),
            std::chrono::seconds(3));
  auto bad = pollJitter(std::chrono::seconds(3), std::chrono::seconds(2), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "max delay is less than min delay for PollTicker");

  const Clock::time_point start{std::chrono::hours(500000)};
  kit::legacy::tick::FakeClock clock(start);
  std::vector<int64_t> asked;
  // Halves the range it is asked for, which puts a delay in the middle: 800ms + 400ms / 2 is 1s,
  // and 1h + 2h / 2 is 2h. The recorded arguments are the widths in nanoseconds, both drawn when
  // the ticker is made.
  auto half = [&asked](int64_t n) {
    asked.push_back(n);
    return n / 2;
  };
  auto t = NewPollTicker(std::chrono::hours(3), 800ms, 1200ms, std::chrono::hours(1),
                         std::chrono::hours(3), clock, half);
  ASSERT_TRUE(t);
  EXPECT_THAT(asked, ElementsAre(400'000'000, 7'200'000'000'000));
  // AwaitSleeper returns the time the waiting task will wake at. It comes before each Advance, so
  // the task is in its wait when the clock moves.
  EXPECT_EQ(clock.AwaitSleeper(), start + 1s);
  clock.Advance(1s);
  EXPECT_EQ((*t)->C.Receive(), start + 1s);
  EXPECT_EQ(clock.AwaitSleeper(), start + 1s + std::chrono::hours(2));
  clock.Advance(std::chrono::hours(2));
  EXPECT_EQ((*t)->C.Receive(), start + 1s + std::chrono::hours(2));
  // The two random delays are used up, so the period of 3h applies from here: 2h + 3h is 5h, then
  // 8h.
  EXPECT_EQ(clock.AwaitSleeper(), start + 1s + std::chrono::hours(5));
  // A tick waits while the previous one is not taken: no tick is lost or doubled.
  clock.Advance(std::chrono::hours(3));
  EXPECT_EQ(clock.AwaitSleeper(), start + 1s + std::chrono::hours(8));
  clock.Advance(std::chrono::hours(3));
  // Ticks carry the time they were due, not the time they are read: the clock already stands at 8h
  // when the 5h tick is taken.
  EXPECT_EQ((*t)->C.Receive(), start + 1s + std::chrono::hours(5));
  EXPECT_EQ((*t)->C.Receive(), start + 1s + std::chrono::hours(8));
  (*t)->Stop();  // ends the task in its wait
}

TEST(StartLoopTest, FirstCycleAfterAboutOneSecondAndStop) {
  for (bool low : {false, true}) {
    SCOPED_TRACE(low);
    Log log;
    kit::legacy::tick::FakeClock clock(Clock::time_point{std::chrono::hours(500000)});
    std::atomic<int> downloads{0};
    // The null session, limiter and queue are not reached, because the failing download ends the
    // cycle first.
    auto p = NewPoller(100, false, false, nullptr, "", nullptr, nullptr,
                       [&](std::stop_token) -> platform::Result<api::DeviceData> {
                         ++downloads;
                         return platform::Fail("down");
                       },
                       log.l, nullptr, low, {}, {}, {&clock, [](int64_t n) { return n / 2; }});
    // Declared last, so that even without the explicit stop below it would be joined before the
    // poller, clock and log it uses are destroyed.
    std::jthread loop([&](std::stop_token st) { p->StartLoop(st); });
    EXPECT_EQ(clock.AwaitSleeper(), clock.Now() + 1s);
    // The ticker's task may reach its wait before the loop logs its start line.
    const char* start_line = low ? "starting SNMP poll with initial 800ms-1.2s and "
                                   "1h0m0s-6h0m0s delay, then every 6h0m0s"
                                 : "starting SNMP poll with initial 800ms-1.2s and "
                                   "1h0m0s-3h0m0s delay, then every 3h0m0s";
    // Waits in real time, at most 1000 times 5ms or about five seconds; moving the fake clock
    // would not help another thread reach its log line.
    for (int i = 0; i < 1000 && !log.Has(start_line, "info"); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(log.Has(start_line, "info"));
    clock.Advance(1s);
    // Once the ticker is in its next wait the first tick is out. The loop's thread may still need
    // a moment to act on it, hence the polling below.
    clock.AwaitSleeper();
    for (int i = 0; i < 1000 && downloads == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(downloads, 1);
    loop = {};  // stop and join: the ticker's wait ends
  }
}

}  // namespace
}  // namespace client::snmp::metadata
