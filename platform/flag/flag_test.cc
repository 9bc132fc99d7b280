/*
 * Checks the flag set from the outside: accepted and rejected command lines, the help outcome, the
 * usage text, the record of set flags and the limits of the number parsers. Most tests register
 * the same six flags through Register, bound to a fresh Values, then parse and compare the
 * variables, the remaining arguments or the exact error text. The last test calls the parsers
 * directly, without a flag set.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::flag {
namespace {

struct Values {
  bool verbose = false;
  bool on = true;
  std::string host;
  int64_t port = 0;
  uint64_t rate = 0;
  double speed = 0;
};

// The flag set keeps pointers into v, so v has to outlive fs; the tests ensure this by declaring
// Values first.
void Register(FlagSet& fs, Values& v) {
  fs.Bool(&v.verbose, "v", false, "Version");
  fs.Bool(&v.on, "realtime", true, "Obsolete");
  fs.String(&v.host, "host", "0.0.0.0", "Host to listen for flow on");
  fs.Int(&v.port, "port", 9995, "Port to listen for flow on");
  fs.Uint(&v.rate, "sample_rate", 0, "sample rate");
  fs.Float(&v.speed, "active_max_speed", 0, "Cap");
}

TEST(FlagSetTest, AcceptedCommandLines) {
  // Each row holds the arguments, the expected value of five flags, and what Args() should return.
  // Flags a row does not mention must still show their defaults.
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    bool on;
    std::string host;
    int64_t port;
    uint64_t rate;
    std::vector<std::string> rest;
  };
  // The number rows cover each way of choosing a base: "0x10" is 16, "0b101" is 5, "010" is octal
  // 8, and "-1_000" shows that a decimal number may contain underscores too.
  const Case cases[] = {
      {{}, false, true, "0.0.0.0", 9995, 0, {}},
      {{"-v"}, true, true, "0.0.0.0", 9995, 0, {}},
      {{"--v=false", "-realtime=0"}, false, false, "0.0.0.0", 9995, 0, {}},
      {{"-host", "10.0.0.1", "-port=1"}, false, true, "10.0.0.1", 1, 0, {}},
      // A value after a space is taken even when it looks like a flag.
      {{"-host", "-v"}, false, true, "-v", 9995, 0, {}},
      {{"-host="}, false, true, "", 9995, 0, {}},
      {{"-port", "0x10", "-sample_rate=0b101"}, false, true, "0.0.0.0", 16, 5, {}},
      {{"-port=010"}, false, true, "0.0.0.0", 8, 0, {}},
      {{"-port=-1_000"}, false, true, "0.0.0.0", -1000, 0, {}},
      {{"-port=+7"}, false, true, "0.0.0.0", 7, 0, {}},
      // A boolean does not take the next argument: parsing stops at it.
      {{"-v", "false", "-port=1"}, true, true, "0.0.0.0", 9995, 0, {"false", "-port=1"}},
      {{"-port=2", "--", "-v"}, false, true, "0.0.0.0", 2, 0, {"-v"}},
      {{"-port=2", "-", "-v"}, false, true, "0.0.0.0", 2, 0, {"-", "-v"}},
      {{"extra", "-v"}, false, true, "0.0.0.0", 9995, 0, {"extra", "-v"}},
      {{"-port=1", "-port=3"}, false, true, "0.0.0.0", 3, 0, {}},
      {{"-sample_rate=18446744073709551615"},
       false,
       true,
       "0.0.0.0",
       9995,
       18446744073709551615ull,
       {}},
      {{"-host=a=b"}, false, true, "a=b", 9995, 0, {}},
  };
  for (const Case& c : cases) {
    // Adds the arguments to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Values v;
    FlagSet fs("zyproxy");
    Register(fs, v);
    auto st = fs.Parse(c.args);
    // A failed ASSERT leaves the whole test, so later rows do not run; the EXPECT lines below
    // report and carry on.
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(v.verbose, c.verbose);
    EXPECT_EQ(v.on, c.on);
    EXPECT_EQ(v.host, c.host);
    EXPECT_EQ(v.port, c.port);
    EXPECT_EQ(v.rate, c.rate);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages are compared in full, so changing their wording in flag.cc breaks these rows. "09"
  // fails because the leading zero selects octal, and 9223372036854775808 is one above the int64_t
  // maximum. "-v=" fails because an explicit empty value is not replaced by "true".
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port=1_"}, "invalid value \"1_\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=09"}, "invalid value \"09\" for flag -port: parse error"},
      {{"-port= 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-sample_rate=-1"}, "invalid value \"-1\" for flag -sample_rate: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-active_max_speed=fast"},
       "invalid value \"fast\" for flag -active_max_speed: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Values v;
    FlagSet fs("zyproxy");
    Register(fs, v);
    auto st = fs.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kParse));
    EXPECT_EQ(st.error().What(), c.error);
  }
}

TEST(FlagSetTest, HelpIsItsOwnOutcome) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    Values v;
    FlagSet fs("zyproxy");
    Register(fs, v);
    // "-nosuch" would be a kParse error, so getting kHelp shows that parsing stopped at the help
    // flag.
    auto st = fs.Parse({"-port=1", arg, "-nosuch"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kHelp)) << arg;
    EXPECT_FALSE(st.error().Is(kParse));
  }
}

TEST(FlagSetTest, UsageListsFlagsSortedWithTypesAndNonZeroDefaults) {
  Values v;
  FlagSet fs("/usr/bin/zyproxy");
  Register(fs, v);
  // Covers three rules at once: the back-quoted word replaces "string" as the value name, the
  // quotes vanish from the text, and the second line gets the same indent as the first.
  std::string help_with_quote = "Pass `mode`\nsecond line";
  std::string mode;
  // Registered last but expected between host and port, which shows the sorting; the inner quote
  // must come out escaped in the printed default.
  fs.String(&mode, "m", "x\"y", help_with_quote);
  std::ostringstream out;
  fs.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of /usr/bin/zyproxy:\n"
            "  -active_max_speed float\n"
            "    \tCap\n"
            "  -host string\n"
            "    \tHost to listen for flow on (default \"0.0.0.0\")\n"
            "  -m mode\n"
            "    \tPass mode\n"
            "    \tsecond line (default \"x\\\"y\")\n"
            "  -port int\n"
            "    \tPort to listen for flow on (default 9995)\n"
            "  -realtime\n"
            "    \tObsolete (default true)\n"
            "  -sample_rate uint\n"
            "    \tsample rate\n"
            "  -v\tVersion\n");
}

TEST(FlagSetTest, TracksWhatTheCommandLineSet) {
  Values v;
  FlagSet fs("zyproxy");
  Register(fs, v);
  // The port is given twice: it is listed once, at its first position ahead of "v".
  ASSERT_TRUE(fs.Parse({"-port=5", "-v", "-port=6"}));
  EXPECT_EQ(fs.Actual(), (std::vector<std::string>{"port", "v"}));
  EXPECT_TRUE(fs.WasSet("v"));
  EXPECT_FALSE(fs.WasSet("host"));
  // Set goes through the same SetValue as the command line, so it writes the bound variable.
  ASSERT_TRUE(fs.Set("host", "h"));
  EXPECT_EQ(v.host, "h");
  // A malformed value and an unknown name both come back as errors instead of aborting.
  EXPECT_FALSE(fs.Set("port", "x"));
  EXPECT_FALSE(fs.Set("nosuch", "x"));
}

TEST(ParseNumbersTest, Limits) {
  // The magnitude 2^63 is allowed only behind a minus sign; one more is out of range.
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt("-9223372036854775809"));
  EXPECT_EQ(*ParseInt("0o17"), 15);
  EXPECT_EQ(*ParseInt("0"), 0);
  // This is 2^64, one above the largest uint64_t.
  EXPECT_FALSE(ParseUint("18446744073709551616"));
  EXPECT_EQ(*ParseFloat("1_000.5"), 1000.5);
  // strtod stops after the "1", and the leftover "e" makes the text a parse error.
  EXPECT_FALSE(ParseFloat("1e"));
  EXPECT_FALSE(ParseFloat(""));
}

}  // namespace
}  // namespace platform::flag
