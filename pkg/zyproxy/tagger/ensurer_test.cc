/*
 * Tests how the internal-network list is settled, against a fake web API on loopback. One table
 * drives Ensure through NewNetworkEnsurerWithURL and checks the result, the error text and whether
 * the service was asked at all. A second table feeds malformed bodies straight to
 * ParseNetworkClassResponse, without HTTP. The last test runs SettleTagging and checks the order
 * of the requests it makes. Each test builds its own FakeApi, so recorded requests do not mix.
 */
#include "pkg/zyproxy/tagger/ensurer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zyproxy/tagger/fake_api_test.h"
#include "platform/zlog/writer.h"

namespace zyproxy::tagger {
namespace {

using ::testing::HasSubstr;

// Used both to register the answer and to build the URL under test, so the two agree.
constexpr char kPath[] = "/network_class/v202109alpha1/network_class";
// Compared in full with the error from Ensure, so a change of the wording there must be made here
// too.
const char kLongError[] =
    "no IP list found for tagging, either:\n"
    "a) omit '-dns' flag (i.e. disable tagging)\n"
    "b) any combination of c, d and e\n"
    "c) include \"internal\" in '-dns' flag\n"
    "d) specify IP list via '-my_network' flag\n"
    "e) configure \"Internal IPs\" list in Portal->Settings->Network Classification";

// Covers each way to the list: the flag alone, a merge, the "internal:" marker, nothing at all,
// and failures of the service.
TEST(NetworkEnsurerTest, Cases) {
  struct Case {
    std::string name, my_network, dns;
    int status;
    std::string body;
    // Whether exactly one request must reach the service; false means none may.
    bool asks;
    std::string want;   // the list, split and sorted
    std::string error;  // empty: no error
  } cases[] = {
      {"flag list as is", "10.0.0.0/8", "127.0.0.1:53", 200, "", false, "10.0.0.0/8", ""},
      {"merged with the service", "NetClass,10.0.0.0/8", "127.0.0.1:53", 200,
       R"({"networkClass":{"internalIps":["192.0.2.0/24","10.0.0.0/8"],"usePrivateAsns":true,)"
       R"("cloudSubnets":[{"type":"CLOUD_TYPE_AWS","subnets":["198.51.100.0/24"]}]}})",
       true, "10.0.0.0/8,192.0.2.0/24", ""},
      {"field names with underscores", "netclass", "", 200,
       R"({"network_class":{"internal_ips":["192.0.2.0/24"],"cloud_subnets":[{"type":1}]}})", true,
       "192.0.2.0/24", ""},
      {"internal marker alone", "", "internal:127.0.0.1:53", 200, "", false, "", ""},
      {"nothing anywhere", "", "127.0.0.1:53", 200, "{}", true, "", kLongError},
      {"service 404", "", "127.0.0.1:53", 404, "gone", true, "",
       "API invoke failure: non-2xx status code: 404(404 Not Found)"},
      {"service 418", "", "127.0.0.1:53", 418, "", true, "",
       "API invoke failure: non-2xx status code: 418(418 I'm a teapot)"},
      {"service 425", "", "127.0.0.1:53", 425, "", true, "",
       "API invoke failure: non-2xx status code: 425(425 Too Early)"},
      {"service 507", "", "127.0.0.1:53", 507, "", true, "",
       "API invoke failure: non-2xx status code: 507(507 Insufficient Storage)"},
      // A code without a standard reason is stated by its number alone.
      {"service 599", "", "127.0.0.1:53", 599, "", true, "",
       "API invoke failure: non-2xx status code: 599(599)"},
      {"unknown field", "NETCLASS", "", 200, R"({"networkClass":{"internalIPs":[]}})", true, "",
       "API invoke failure: parse response body failed: NetworkClass: unknown field "
       "\"internalIPs\""},
      {"bad enum", "NETCLASS", "", 200,
       R"({"networkClass":{"cloudSubnets":[{"type":"CLOUD_TYPE_OCI"}]}})", true, "",
       "API invoke failure: parse response body failed: CloudType: invalid value"},
  };
  // A fresh server for each case, so the request count starts at zero.
  for (const Case& c : cases) {
    testing::FakeApi api;
    api.Answer(kPath, {c.status, c.body});
    auto e = NewNetworkEnsurerWithURL(c.my_network, c.dns, {"US", "", "ops@example.com", "tok"},
                                      api.Root() + kPath);
    auto got = e->Ensure();
    // Checked before the error branch, so failing cases also prove whether the service was asked.
    EXPECT_EQ(api.Requests().size(), c.asks ? 1u : 0u) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The full text is compared, which also pins the prefixes added on the way up from the
      // parser to Ensure.
      EXPECT_EQ(got.error().What(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    std::vector<std::string> parts;
    // Splits the list at commas. The condition on got is there for the empty list, which must give
    // no parts rather than one empty part.
    for (size_t start = 0; !got->empty();) {
      const size_t comma = got->find(',', start);
      parts.push_back(got->substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Sorted so that the check depends on the entries and not on the order in which Ensure joins
    // them.
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : ",") + p;
    EXPECT_EQ(joined, c.want) << c.name;
    if (c.asks) {
      // Index 0 is valid here, since the count of one was expected above. The headers show that
      // the email and token from the params reach the request.
      const auto r = api.Requests()[0];
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.Header("X-BV-Auth-Email"), "ops@example.com");
      EXPECT_EQ(r.Header("X-BV-Auth-API-Token"), "tok");
    }
  }
}

// Answers of the service that are no message of its kind are refused, never half-read.
TEST(NetworkEnsurerTest, MalformedAnswers) {
  // Each body breaks one rule of the parser: syntax, object or list shape, element type, unknown
  // field, or a field given in both spellings.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "syntax error: "},
      {"[1]", "GetNetworkClassResponse: not an object"},
      {R"({"networkClass":{"internalIps":"10.0.0.0/8"}})", "internalIps: not a list"},
      {R"({"networkClass":{"internalIps":[1]}})", "internalIps: not a string"},
      {R"({"networkClass":{"usePrivateAsns":"yes"}})", "usePrivateAsns: not a bool"},
      {R"({"networkClass":{"cloudSubnets":[{"kind":1}]}})", "CloudSubnet: unknown field \"kind\""},
      {R"({"networkClass":{"internalIps":[],"internal_ips":[]}})",
       "NetworkClass: field internalIps given twice"},
      {R"({"networkClass":[]})", "NetworkClass: not an object"},
  };
  for (const auto& [body, error] : cases) {
    auto got = ParseNetworkClassResponse(body);
    ASSERT_FALSE(got) << body;
    // Only a part is matched, because the JSON library adds its own text after "syntax error: ".
    EXPECT_THAT(got.error().What(), HasSubstr(error)) << body;
  }
  // The counterpart of the cases above: a null message is accepted and gives an empty list.
  auto empty = ParseNetworkClassResponse(R"({"networkClass":null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// At proxy start-up with -dns: the dimension listing, the two creations, then the list.
TEST(SettleTaggingTest, EnsuresDimensionsThenSettlesTheList) {
  testing::FakeApi api;
  // The company has no dimensions yet, so both must be created. The creation requests get no
  // registered answer and so the fake's default one.
  api.Answer("/api/internal/customdimensions", {200, R"({"customDimensions":[]})"});
  auto w = std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log(w, platform::zlog::Level::kDebug);
  TaggingSettings s;
  s.tagURL = api.Root() + "/api/internal/company/1/device/2/tags";
  s.email = "ops@example.com";
  s.token = "tok";
  // A plain list without "netclass" keeps Ensure from calling the region's real API host, so only
  // the dimension requests go out.
  s.myNetwork = "10.0.0.0/8";
  s.dns = "127.0.0.1:53";
  auto got = SettleTagging(s, log);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, "10.0.0.0/8");
  const auto requests = api.Requests();
  // One listing and one creation for each of the two entries in COL_DESC_HOSTS. ASSERT stops the
  // test here, before the indexing below could go out of range.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + std::string(requests[0].Path()),
            "GET /api/internal/customdimensions");
  EXPECT_EQ(requests[1].method + " " + std::string(requests[1].Path()),
            "POST /api/internal/customdimension");
  EXPECT_EQ(requests[2].method + " " + std::string(requests[2].Path()),
            "POST /api/internal/customdimension");
  EXPECT_THAT(w->Text(), HasSubstr("created 2 custom dimensions for this company"));
}

}  // namespace
}  // namespace zyproxy::tagger
