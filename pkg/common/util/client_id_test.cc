/*
 * Tests the client id, URL and logging helpers by exact values and error texts. ParseDeviceId and
 * BaseURL run over tables in which an empty error marks a row that must succeed.
 * GetClientIDExternal is checked by feeding its text back to the parser, and Atoi through the
 * number errors that ParseDeviceId passes on. The logging helpers write into a StringWriter, whose
 * text is then compared.
 */
#include "pkg/common/util/client_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace common::util {
namespace {

using ::testing::HasSubstr;

// A fixed IDable. The constructor takes the name before the device id, in the order of the client
// id text, while the members are declared in another order.
struct Device : IDable {
  int64_t company, device;
  std::string name;
  Device(int64_t c, std::string n, int64_t d) : company(c), device(d), name(std::move(n)) {}
  int64_t CompanyID() const override { return company; }
  int64_t DeviceID() const override { return device; }
  std::string DeviceName() const override { return name; }
};

TEST(ParseDeviceIdTest, Table) {
  // The company, name and device of a row are compared only when its error is empty.
  struct Case {
    std::string text;
    int64_t company;
    std::string name;
    uint32_t device;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"100:default:110", 100, "default", 110, ""},
      {"1::2", 1, "", 2, ""},
      {"1:a:b:2", 1, "a:b", 2, ""},  // colon in the name
      {"+5:x:4294967295", 5, "x", 4294967295u, ""},
      {"1:a", 0, "", 0, "Invalid device id: 1:a"},
      {"1", 0, "", 0, "Invalid device id: 1"},
      {"", 0, "", 0, "Invalid device id: "},
      {":a:2", 0, "", 0, "Invalid device id: :a:2"},
      {"x:a:2", 0, "", 0, R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"1:a:y", 0, "", 0, R"(strconv.Atoi: parsing "y": invalid syntax)"},
      {"1:a:2:x", 0, "", 0, R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"1:a:", 0, "", 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"1:a:4294967297", 0, "", 0, "Invalid device id: 1:a:4294967297"},  // not cut to 32 bits
      {"1:a:-1", 0, "", 0, "Invalid device id: 1:a:-1"},
      {"1:a:0", 0, "", 0, "Invalid device id: 1:a:0"},
      {"0:a:2", 0, "", 0, "Invalid company id: 0:a:2"},
      {"-3:a:2", 0, "", 0, "Invalid company id: -3:a:2"},
      {"99999999999999999999:a:2", 0, "", 0,
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    auto got = ParseDeviceId(c.text);
    if (c.error.empty()) {
      // Has to be an ASSERT: after a failed parse there is no value for the next lines to read.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().What();
      EXPECT_EQ(got->company_id, c.company) << c.text;
      EXPECT_EQ(got->device_name, c.name) << c.text;
      EXPECT_EQ(got->device_id, c.device) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

TEST(ClientIdTest, WriteThenParseRoundTripsNamesWithColons) {
  // Holds because the ids contain no colon: "100:edge:router:1:110" is cut at its first and last
  // colon, which leaves "edge:router:1".
  for (const std::string name : {"default", "", "edge:router:1", "a b"}) {
    Device d(100, name, 110);
    auto parsed = ParseDeviceId(GetClientIDExternal(d));
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(parsed->device_name, name);
    EXPECT_EQ(parsed->company_id, 100);
    EXPECT_EQ(parsed->device_id, 110u);
  }
}

TEST(BaseURLTest, Table) {
  struct Case {
    std::string in;
    std::string want;
    std::string error;
  };
  // The expected errors end in a blank, since the message format has one after the cause; trimming
  // it breaks the comparison.
  const Case cases[] = {
      {"https://api.example.com:8443/v5/devices?x=1", "https://api.example.com:8443", ""},
      {"HTTP://user:pw@h/x", "http://h", ""},
      {"/only/a/path", "", ""},
      {"relative/path", "",
       R"(cannot extract base URL from "relative/path": parse "relative/path": invalid URI for request )"},
      {"", "", R"(cannot extract base URL from "": parse "": empty url )"},
      {":x", "", R"(cannot extract base URL from ":x": parse ":x": missing protocol scheme )"},
  };
  for (const Case& c : cases) {
    auto got = BaseURL(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

TEST(LoggingHelpersTest, DecorateAndLogStartStop) {
  auto out = std::make_shared<platform::zlog::StringWriter>();
  platform::zlog::Logger base(out);
  Device d(100, "default", 110);
  platform::zlog::Logger log = DecorateWithDeviceInfo(d, base);
  log.Info().Msg("x");
  // Whole-line equality also fixes the order of the fields, and that both ids are written as JSON
  // numbers.
  EXPECT_EQ(out->Text(),
            R"({"l":"info","client_id":"100:default:110","company_id":100,"device_id":110,)"
            R"("device_name":"default","m":"x"})"
            "\n");
  // Empties the writer so that the line count below covers only LogStartStop.
  out->Clear();
  bool ran = false;
  // The operation throws to show two things at once: the exception reaches the caller, and the
  // DONE line is still written.
  EXPECT_THROW(LogStartStop(
                   "c.packerDone.Wait()",
                   [&] {
                     ran = true;
                     throw std::runtime_error("boom");
                   },
                   base),
               std::runtime_error);
  EXPECT_TRUE(ran);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The raw strings use the delimiter x because the logged name ends in a parenthesis followed by
  // a quote, which would close a plain raw string early.
  EXPECT_EQ(lines[0], R"x({"l":"info","util_component":"LogStartStop",)x"
                      R"x("operation_name":"c.packerDone.Wait()",)x"
                      R"x("m":"[LogStartStop] CALL c.packerDone.Wait()"})x");
  // The elapsed time differs from run to run, so the line is matched in two pieces around it.
  EXPECT_THAT(lines[1], HasSubstr(R"x("operation_name":"c.packerDone.Wait()","elapsed_ms":)x"));
  EXPECT_THAT(lines[1], HasSubstr(R"x("m":"[LogStartStop] DONE c.packerDone.Wait()"})x"));
}

}  // namespace
}  // namespace common::util
