/*
 * Runs the program's entry from argument list to exit code inside the test process and checks what
 * a user or supervisor would see: the code, the printed and logged text, the waits and the changes
 * to the environment. Most tests go through RunEntry, which swaps parts of a real Runtime for
 * recorders and turns the final exit into an exception, then hands back a RunResult. Many tests
 * give a setting that fails late, such as base port 80 or a client with too few settings, so that
 * a run stops by itself once the lines of interest are out. Tests that need a web API or log
 * collector start a FakeService on this machine and read back the requests it received. The last
 * test starts the built program through the shell instead, so its codes come from a real process
 * exit.
 */
#include "cmd/zyproxy/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "cmd/zyproxy/validate.h"
#include "pkg/schema/registry.h"
#include "pkg/version/version.h"
#include "schemas/start.h"
#include "schemas/tarvex/zyagent/v202401/package.h"
#include "test/fakes/fake_service.h"

namespace cmd::zyproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Thrown by the exit hook and caught in RunEntry. Main is declared noreturn, so an exception is
// the one way to get control back from it without ending the test process.
struct Exited {
  int code;
};

// Runs the entry in this process with a recorded environment, captured output and an exit that
// unwinds instead of ending the process.
struct RunResult {
  // Stays -1 until an exit is caught, a value that no test expects as a code.
  int code = -1;
  // Waits asked for through rt.sleep and through the Exiter land here together in call order, so a
  // start-up sleep comes before the wait of a fatal exit.
  std::vector<std::chrono::milliseconds> waits;
  std::string out, err;
  // Main works on this same object through rt.env, so variables it sets can be read here after the
  // run.
  MapEnv env;
};

// Builds the argument list and the Runtime, runs Main until its exit hook throws, then collects
// the output. The variables in vars are the whole environment of the run; those of the test
// process are not passed in.
RunResult RunEntry(std::vector<std::string> args,
                   std::map<std::string, std::string, std::less<>> vars,
                   std::function<void(Runtime&)> tweak = nullptr) {
  RunResult r;
  r.env = MapEnv(std::move(vars));
  // open_memstream allocates these buffers and fills in pointer and length on a flush or close.
  // Until then they must not be read, and afterwards the caller has to free them.
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  // Starting from the real Runtime leaves whatever is not replaced below as in production, the
  // schema start-up among it.
  Runtime rt = ProcessRuntime();
  rt.env = &r.env;
  rt.out = out;
  rt.err = err;
  rt.sleep = [&r](std::chrono::milliseconds d, std::stop_token) { r.waits.push_back(d); };
  rt.new_session = [] {};
  // Stands in for the web API. One e-mail address is refused, and any other gets the id 5:edge:9,
  // which the tests see again as company 5, device name edge and device 9.
  rt.fetch_proxy_client_id = [](const Config& c, util::LogSink&) -> platform::Result<std::string> {
    if (c.api_email == "denied@example.com")
      return platform::Fail("HTTP error 401: Unauthenticated");
    return std::string("5:edge:9");
  };
  // The same wait constant as in production goes in, but the hook records it instead of waiting.
  // The exit hook throws, so the stack of Main unwinds and the destructors of its locals run
  // before RunEntry goes on.
  rt.exiter =
      Exiter(Exiter::Hooks{kFatalWait, [&r](std::chrono::milliseconds d) { r.waits.push_back(d); },
                           [](int code) { throw Exited{code}; }, out});
  // Runs after the defaults above are in place, so a test can replace any of them.
  if (tweak) tweak(rt);
  // Nothing leaves the machine: no log shipping or metrics unless a test asks for them (a later
  // value of a flag wins).
  args.insert(args.begin(), {"/usr/bin/zyproxy", "-logstash=DISABLE", "-metrics=none"});
  try {
    Main(args, rt);
  } catch (const Exited& e) {
    r.code = e.code;
  }
  // Closing comes before the copies below, because only a flush or close brings the buffer
  // pointers and lengths up to date.
  std::fclose(out);
  std::fclose(err);
  r.out.assign(out_buf, out_len);
  r.err.assign(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  return r;
}

// Enough to pass the credentials check, which otherwise ends a run with code 100, and an address
// that the identity stub accepts.
const std::vector<std::string> kCreds = {"-api_email=ops@example.com", "-api_token=tok"};

// Appends b after a, so where both give the same flag the value from b wins. The first list is
// taken by value, which leaves shared lists such as kCreds unchanged.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One row for each way out. In this table, flag errors end with 2 and no wait, while codes 10 and
// 100 come with the fatal wait and a message on standard output.
TEST(EntryTest, ExitCodes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    int code;
    // True expects exactly one wait of kFatalWait; false expects no wait at all.
    bool fatal_wait;
    std::string printed;  // expected on standard output (a part of it)
  };
  // With all three variables set the program counts as a capability. The row that uses them passes
  // no credential flags and still gets past the credentials check, ending with 10 rather than 100.
  const std::map<std::string, std::string, std::less<>> agent = {
      {"TARVEX_AGENT_ID", "a1"}, {"TARVEX_API_EMAIL", "a@example.com"}, {"TARVEX_API_TOKEN", "t"}};
  // Some rows sit right at a limit. Device id 4294967296 is 2^32, one more than 32 bits can hold,
  // and 0 is refused as well. Leaving out -client_id is accepted where giving an empty one is not.
  // The mode name is matched by exact case, so -type=Proxy runs as a client and stops at the
  // missing custom columns.
  const Case cases[] = {
      {"help", {"-h"}, {}, 0, false, ""},
      {"version", {"-v"}, {}, 0, false, "BVFAgent: "},
      {"unknown flag", {"-nosuch"}, {}, 2, false, ""},
      {"missing value", {"-port"}, {}, 2, false, ""},
      {"boolean with a word", {"-stdout=yes"}, {}, 2, false, ""},
      {"invalid log level",
       {"-log_level=verbose"},
       {},
       10,
       true,
       "Invalid log level: Unknown Level String: 'verbose', defaulting to NoLevel\n"},
      {"no credentials", {"-type=v9"}, {}, 100, true, kMissingCredentials},
      {"auto-create outside capability",
       With({"-type=v9", "-auto_create_devices"}, kCreds),
       {},
       10,
       true,
       "-auto_create_devices flag is only valid when running as a capability"},
      {"auto-create without plan as capability",
       {"-type=v9", "-auto_create_devices"},
       agent,
       10,
       true,
       "-auto_create_plan_id is required when -auto_create_devices is enabled"},
      {"zero sampling interval",
       With({"-type=v9", "-sampleInterval=0"}, kCreds),
       {},
       10,
       true,
       "-sampleInterval must be greater than 0, got 0"},
      {"refused identity",
       {"-api_email=denied@example.com", "-api_token=t"},
       {},
       10,
       true,
       "Invalid API information https://api.tarvex.com/api/internal: denied@example.com -> "
       "HTTP error 401: Unauthenticated"},
      {"empty client id",
       With({"-type=v9", "-client_id="}, kCreds),
       {},
       10,
       true,
       "Invalid Client ID"},
      {"client id without colons",
       With({"-type=v9", "-client_id=nocolons"}, kCreds),
       {},
       10,
       true,
       "Unable to parse company id from client: nocolons"},
      {"client id with a bad number",
       With({"-type=v9", "-client_id=x:a:1"}, kCreds),
       {},
       10,
       true,
       "Unable to parse company id from client: x:a:1"},
      {"client id with device id 0",
       With({"-type=v9", "-client_id=1:a:0"}, kCreds),
       {},
       10,
       true,
       "Unable to parse company id from client: 1:a:0"},
      {"client id with a device id beyond 32 bits",
       With({"-type=v9", "-client_id=1:a:4294967296"}, kCreds),
       {},
       10,
       true,
       "Unable to parse company id from client: 1:a:4294967296"},
      {"snmp test ends well whatever its outcome",
       With({"-type=v9", "-test_snmp"}, kCreds),
       {},
       0,
       false,
       ""},
      {"snmp test still needs credentials",
       {"-type=v9", "-test_snmp"},
       {},
       100,
       true,
       kMissingCredentials},
      {"client without custom columns",
       With({"-type=v9"}, kCreds),
       {},
       100,
       true,
       "coding error: empty custom columns"},
      {"Proxy in another case is a client type",
       With({"-type=Proxy"}, kCreds),
       {},
       100,
       true,
       "coding error: empty custom columns"},
      {"client construction",
       With({"-type=v9", "-custom_cols=a:1"}, kCreds),
       {},
       10,
       true,
       "Cannot start client after "},
      {"proxy construction",
       With({"-base_port=80"}, kCreds),
       {},
       10,
       true,
       "Cannot start proxy: base port 80 is outside valid range 1024-65534"},
      {"syslog unreachable",
       With({"-type=v9", "-syslog", "-custom_cols=a:1"}, kCreds),
       {},
       10,
       true,
       "Cannot set log name for program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A socket path that does not exist makes the -syslog row fail on any machine, whether or not
    // it runs a system log.
    RunResult r = RunEntry(c.args, c.env, [](Runtime& rt) { rt.syslog_path = "/nonexistent/log"; });
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.fatal_wait) {
      // Comparing the whole list also catches a second or an extra wait.
      EXPECT_EQ(r.waits, std::vector<std::chrono::milliseconds>{kFatalWait});
    } else {
      EXPECT_TRUE(r.waits.empty());
    }
    EXPECT_THAT(r.out, HasSubstr(c.printed));
  }
}

// Both a bad flag and a request for help print the usage on standard error. The bad flag is named
// first on a line of its own, while help shows no error line.
TEST(EntryTest, UsageGoesToStandardError) {
  RunResult bad = RunEntry({"-nosuch"}, {});
  EXPECT_THAT(bad.err,
              HasSubstr("flag provided but not defined: -nosuch\nUsage of /usr/bin/zyproxy:\n"));
  EXPECT_THAT(bad.err, HasSubstr("  -api_pass string\n"));
  EXPECT_EQ(bad.out, "");
  RunResult help = RunEntry({"-help"}, {});
  EXPECT_THAT(help.err, HasSubstr("Usage of /usr/bin/zyproxy:\n"));
  EXPECT_THAT(help.err, Not(HasSubstr("not defined")));
}

// Cuts the output at its first newline and compares both parts in full. The second part keeps its
// closing newline, so a third line would fail the comparison.
TEST(EntryTest, VersionPrintsTwoLines) {
  RunResult r = RunEntry({"-v"}, {});
  std::string first = r.out.substr(0, r.out.find('\n'));
  // If the output held no newline, this start would lie past its end and substr would throw, which
  // also fails the test.
  std::string second = r.out.substr(first.size() + 1);
  EXPECT_EQ(first, "BVFAgent: " + ::version::GetVersionString());
  // The user-agent base carries the build date in its RFC 2822 form.
  EXPECT_EQ(second, "User Agent Base: " + ::version::GetUserAgentBase() + "\n");
}

// Takes level names in any mix of cases as well as plain numbers. A refused level would end the
// run with 10; reaching 100 shows that start-up went on past the level check.
TEST(EntryTest, LogLevelsAcceptedWithoutRegardToCase) {
  for (const char* level : {"DEBUG", "Info", "panic", "", "-1", "127"}) {
    RunResult r = RunEntry(With({"-type=v9", std::string("-log_level=") + level}, kCreds), {});
    EXPECT_EQ(r.code, 100) << level;  // got as far as the client's custom columns
    EXPECT_THAT(r.out, Not(HasSubstr("Invalid log level"))) << level;
  }
}

// Turning logging off must not hide why the program ended. The comparison is exact, so the bare
// message and its newline are the whole of standard output, with no JSON line around it.
TEST(EntryTest, DisabledLevelStillPrintsTheFatalMessage) {
  RunResult r = RunEntry({"-type=v9", "-log_level=disabled"}, {});
  EXPECT_EQ(r.code, 100);
  EXPECT_EQ(r.out, std::string(kMissingCredentials) + "\n");
  EXPECT_EQ(r.err, "");
}

// The JSON line whose message is `m`.
nlohmann::json LineWithMessage(const std::string& out, const std::string& m) {
  // Gives the first match, or a JSON null when there is none, so callers test is_object or is_null
  // before they read fields.
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Plain text lines may stand among the JSON ones. With exceptions turned off, such a line
    // parses to a discarded value and is skipped. The object check has to come before value(),
    // which throws on any other JSON type.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("m", "") == m) return j;
  }
  return nullptr;
}

TEST(EntryTest, FinalLinesCarryTheContextOfTheMode) {
  // Port 80 is refused only when the proxy is constructed, after the mode's logger is up, so this
  // one run shows start-up lines, context lines and the fatal line.
  RunResult proxy = RunEntry(With({"-stdout", "-base_port=80"}, kCreds), {});
  EXPECT_EQ(proxy.code, 10);
  auto running = LineWithMessage(proxy.out, "Running in Zyproxy Proxy mode");
  ASSERT_TRUE(running.is_object()) << proxy.out;
  EXPECT_EQ(running["l"], "info");
  // The stubbed identity 5:edge:9 taken apart: company 5, name edge, device 9.
  EXPECT_EQ(running["company_id"], 5);
  EXPECT_EQ(running["device_id"], 9);
  EXPECT_EQ(running["device_name"], "edge");
  EXPECT_EQ(running["name"], "zyproxy-proxy");
  EXPECT_EQ(running["binary_name"], "/usr/bin/zyproxy");
  EXPECT_TRUE(running["pid"].is_number());
  EXPECT_TRUE(running["t"].is_number());
  EXPECT_THAT(running["caller"].get<std::string>(), HasSubstr("entry.cc:"));
  // The same context appears a second time as text, with one key=value pair to a line.
  EXPECT_THAT(running["kvs"].get<std::string>(), HasSubstr("company_id=5\ndevice_id=9"));
  auto fatal = LineWithMessage(
      proxy.out, "Cannot start proxy: base port 80 is outside valid range 1024-65534");
  ASSERT_TRUE(fatal.is_object());
  EXPECT_EQ(fatal["l"], "panic");
  EXPECT_THAT(fatal["caller"].get<std::string>(), HasSubstr("entry.cc:"));
  // The closing bracket in the expected text pins these two as the last tags of the list; the 9 is
  // the device id from the stubbed identity.
  EXPECT_THAT(proxy.out, HasSubstr(" proxyid=zyproxy zyproxydid=9]"));
  // Start-up lines before the final logger carry no time or context.
  auto region = proxy.out.substr(0, proxy.out.find('\n'));
  // Searching backwards from position 0 can only match at the very start, so this is a starts-with
  // test. With the level as first key and the message right after it, no time or context can stand
  // between them.
  EXPECT_EQ(region.rfind("{\"l\":\"info\",\"m\":\"Using \\\"\\\" region: ", 0), 0u) << region;

  // The id is split at its outer colons: 3 is the company, 4 the device, and r1:core between them
  // the name.
  RunResult client = RunEntry(
      With({"-type=sflow", "-custom_cols=a:1", "-client_id=3:r1:core:4", "-stdout"}, kCreds), {});
  auto tags = LineWithMessage(client.out, "Setting tags: [ver=" + ::version::VersionTag() +
                                              " ft=sflow dt=agent level=primary]");
  ASSERT_TRUE(tags.is_object()) << client.out;
  EXPECT_EQ(tags["company_id"], 3);
  EXPECT_EQ(tags["device_id"], 4);
  EXPECT_EQ(tags["device_name"], "r1:core");  // a name may hold colons
  EXPECT_EQ(tags["name"], "zyproxy-client");
}

// The limit main raised is said once, in the mode's own logger, in both modes.
TEST(EntryTest, BothModesSayTheDescriptorLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The name of each row doubles as the logger name expected in the line, which shows that the
  // mode's own logger wrote it.
  const Case cases[] = {
      {"zyproxy-proxy", With({"-stdout", "-base_port=80"}, kCreds)},
      {"zyproxy-client",
       With({"-type=sflow", "-custom_cols=a:1", "-client_id=3:r1:core:4", "-stdout"}, kCreds)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunEntry(c.args, {}, [](Runtime& rt) {
      // The limit before differs from the limit after, so a line that reported the old value as
      // the new one would fail.
      rt.fd_limit = platform::serve::FdLimit{.before = 1024, .after = 524288, .hard = 524288};
    });
    auto line = LineWithMessage(r.out, "Open files limit (RLIMIT_NOFILE)");
    ASSERT_TRUE(line.is_object()) << r.out;
    EXPECT_EQ(line["before"], 1024);
    EXPECT_EQ(line["after"], 524288);
    EXPECT_EQ(line["hard"], 524288);
    EXPECT_EQ(line["name"], c.name);
  }
  // Not raised (a test's runtime): no line.
  RunResult quiet = RunEntry(With({"-stdout", "-base_port=80"}, kCreds), {});
  EXPECT_EQ(quiet.out.find("Open files limit"), std::string::npos);
}

// The environment alone decides here: each row also passes the credential flags, and only those
// with the agent's three variables log the line.
TEST(EntryTest, CapabilityModeSaysItUsesTheAgentClient) {
  const std::map<std::string, std::string, std::less<>> agent = {
      {"TARVEX_AGENT_ID", "a1"}, {"TARVEX_API_EMAIL", "a@example.com"}, {"TARVEX_API_TOKEN", "t"}};
  const std::map<std::string, std::string, std::less<>> none;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Refers to one of the two maps above, so both must live as long as the table.
    const std::map<std::string, std::string, std::less<>>& env;
    bool said;
  };
  const Case cases[] = {
      {"proxy as capability", {"-stdout", "-base_port=80"}, agent, true},
      {"client as capability", {"-type=v9", "-custom_cols=a:1", "-stdout"}, agent, true},
      {"proxy", {"-stdout", "-base_port=80"}, none, false},
      {"client", {"-type=v9", "-custom_cols=a:1", "-stdout"}, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunEntry(With(c.args, kCreds), c.env);
    auto line =
        LineWithMessage(r.out, "Running as capability, using agent HTTP client for metrics");
    if (!c.said) {
      EXPECT_TRUE(line.is_null()) << r.out;
      continue;
    }
    ASSERT_TRUE(line.is_object()) << r.out;
    EXPECT_EQ(line["l"], "info");
  }
}

// The value of -sleep is in milliseconds. The first wait is that sleep and the second belongs to
// the fatal exit after construction fails, so the sleep comes before construction.
TEST(EntryTest, ClientSleepsBeforeConstruction) {
  RunResult r = RunEntry(With({"-type=v9", "-custom_cols=a:1", "-sleep=250"}, kCreds), {});
  // Has to be an ASSERT, as the lines below index into the list and must not run when it is
  // shorter.
  ASSERT_EQ(r.waits.size(), 2u);
  EXPECT_EQ(r.waits[0], std::chrono::milliseconds(250));
  EXPECT_EQ(r.waits[1], kFatalWait);
}

// The proxy address goes into the environment with its password intact, since it is needed there
// to connect, while the log shows xxxxx in place of the password.
TEST(EntryTest, LocalProxyReachesTheEnvironment) {
  RunResult r = RunEntry(
      With({"-type=v9", "-custom_cols=a:1", "-local_proxy=http://u:pw@p:1", "-stdout"}, kCreds),
      {});
  EXPECT_EQ(r.env.Get("HTTP_PROXY"), "http://u:pw@p:1");
  EXPECT_EQ(r.env.Get("BV_HTTP_LOCAL_PROXY"), "http://u:pw@p:1");
  EXPECT_THAT(r.out, HasSubstr("Using local proxy: http://u:xxxxx@p:1"));
  EXPECT_THAT(r.out, Not(HasSubstr(":pw@")));
  EXPECT_THAT(r.out, Not(HasSubstr("Unable to parse local proxy")));

  // A text that does not parse is still handed on, but is not used and is logged masked.
  RunResult bad = RunEntry(
      With({"-type=v9", "-custom_cols=a:1", "-local_proxy=http://u:pw4Tq9zK@%zz", "-stdout"},
           kCreds),
      {});
  // The two characters after the percent sign are not hex digits, so the text is no valid URL. The
  // variable still gets it unchanged.
  EXPECT_EQ(bad.env.Get("BV_HTTP_LOCAL_PROXY"), "http://u:pw4Tq9zK@%zz");
  auto line =
      LineWithMessage(bad.out, "Unable to parse local proxy to url. No local proxy will be used.");
  ASSERT_TRUE(line.is_object()) << bad.out;
  EXPECT_EQ(line["l"], "error");
  EXPECT_EQ(line["local_proxy_str"], "http://u:xxxxx@%zz");
  // The parser's error quotes the address, so it has to be masked too and not only the field next
  // to it.
  EXPECT_THAT(line["error"].get<std::string>(), HasSubstr("parse http://u:xxxxx@%zz: "));
  EXPECT_THAT(bad.out, Not(HasSubstr("Using local proxy")));
  // This password is long and unusual enough to search for by itself anywhere in the output,
  // whatever form the address takes there.
  EXPECT_THAT(bad.out, Not(HasSubstr("pw4Tq9zK")));
}

// The -logstash value given here comes after the one from RunEntry and so replaces it. The word
// disable switches shipping off in any case and also with more text behind it.
TEST(EntryTest, LogShipping) {
  using test::fakes::FakeService;
  // Answers 200 to a POST on any path, so shipping succeeds wherever the logs are sent.
  auto collector = FakeService::Start(
      FakeService::Kind::kWebApi,
      {{"routes", {{{"method", "POST"}, {"path", "/*"}, {"responses", {{{"status", 200}}}}}}}});
  ASSERT_TRUE(collector) << collector.error().What();
  struct Case {
    std::string logstash;
    bool ships;
    std::string line;
  };
  const Case cases[] = {
      {(*collector)->BaseUrl(), true, "Create logstash tee"},
      {"disable", false, "Logs to logstash disabled"},
      {"Disabled", false, "Logs to logstash disabled"},
      {"DISABLED_NOW", false, "Logs to logstash disabled"},
  };
  // The collector keeps its requests from row to row, so each row is checked against the count
  // before it. The first row expects 0 + 1 = 1, and each later one 1 + 0 = 1.
  size_t before = 0;
  for (const Case& c : cases) {
    RunResult r = RunEntry(
        With({"-type=v9", "-custom_cols=a:1", "-logstash=" + c.logstash, "-stdout"}, kCreds), {});
    EXPECT_THAT(r.out, HasSubstr("\"m\":\"" + c.line + "\"")) << c.logstash;
    auto reqs = (*collector)->Requests();
    ASSERT_EQ(reqs.size(), before + (c.ships ? 1 : 0)) << c.logstash;
    if (c.ships) {
      // Every line of the final logger is shipped as written, the fatal one included.
      EXPECT_EQ(reqs.back().path, "/agents/v202204/logs");
      // The body is a JSON array whose entries hold one piece of log text each under "log". They
      // are joined so that the checks don't depend on how the lines were divided.
      auto batch = nlohmann::json::parse(reqs.back().body);
      std::string all;
      for (const auto& e : batch) all += e.at("log").get<std::string>();
      EXPECT_THAT(all, HasSubstr("\"m\":\"Setting tags: "));
      EXPECT_THAT(all, HasSubstr("\"name\":\"zyproxy-client\""));
    }
    before = reqs.size();
  }
}

// A stop signal ends the proxy with code 0 after a pause of 1 s; its logs have been shipped
// before that pause begins.
TEST(EntryTest, ProxyShipsItsLogsBeforeThePauseAtItsEnd) {
  using test::fakes::FakeService;
  auto collector = FakeService::Start(
      FakeService::Kind::kWebApi,
      {{"routes", {{{"method", "POST"}, {"path", "/*"}, {"responses", {{{"status", 200}}}}}}}});
  ASSERT_TRUE(collector) << collector.error().What();
  // Joins the log text the collector has received up to the moment of the call. It also serves as
  // the web API in this test, so requests on other paths are left out.
  auto shipped = [&] {
    std::string all;
    for (const auto& req : (*collector)->Requests()) {
      if (req.path != "/agents/v202204/logs") continue;
      for (const auto& e : nlohmann::json::parse(req.body)) all += e.at("log").get<std::string>();
    }
    return all;
  };
  std::vector<std::chrono::milliseconds> pauses;
  std::string shipped_at_pause;
  // The stop signal, once the proxy routes its signals (before that SIGTERM would end the test).
  std::jthread stopper([](std::stop_token st) {
    // Gives up after 6000 tries 10 ms apart, about a minute, so a proxy that never sets its
    // handler does not keep this thread polling for ever.
    for (int i = 0; i < 6000 && !st.stop_requested(); ++i) {
      // With no new action given, sigaction only reports the current one. Signal handling is
      // shared by the whole process, so this thread sees the handler that the proxy installs from
      // another.
      struct sigaction now {};
      sigaction(SIGTERM, nullptr, &now);
      if (now.sa_handler != SIG_DFL) {
        raise(SIGTERM);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Port 0 lets the system pick a free port, so the test cannot clash with one in use. The
  // identity still comes from the stub, as only the sleep is replaced.
  RunResult r =
      RunEntry(With({"-stdout", "-host=127.0.0.1", "-port=0", "-healthcheck=off",
                     "-api=" + (*collector)->BaseUrl() + "/api/internal",
                     "-servers=http://127.0.0.1:9", "-logstash=" + (*collector)->BaseUrl()},
                    kCreds),
               {}, [&](Runtime& rt) {
                 // Takes the place of the recorder in RunEntry, so the pause is noted in pauses
                 // and not in r.waits. The shipped text is captured inside the call, because
                 // reading it after the run could not tell logs sent before the pause from logs
                 // sent after it.
                 rt.sleep = [&](std::chrono::milliseconds d, std::stop_token) {
                   pauses.push_back(d);
                   shipped_at_pause = shipped();
                 };
               });
  // Matters when the run ended before any signal was sent: without the request, the join would
  // wait until the polling gives up.
  stopper.request_stop();
  stopper.join();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_THAT(shipped_at_pause, HasSubstr("\"m\":\"proxy process shutting down\""));
  EXPECT_THAT(r.out, HasSubstr("\"m\":\"Processing signal: terminated\""));
}

TEST(EntryTest, BothModesSetTheMetricsDestination) {
  // The proxy sets its metrics destination before it builds itself; a base port out of range
  // then ends the run, as a client's empty settings end its own.
  const std::vector<std::string> modes[] = {{"-stdout", "-base_port=80"},
                                            {"-type=v9", "-custom_cols=a:1", "-stdout"}};
  for (const auto& mode : modes) {
    // The ftp scheme is not supported, so the destination is first announced and then refused. The
    // refusal is logged as an error and does not itself end the run.
    RunResult r = RunEntry(With(With(mode, kCreds), {"-metrics=influx:ftp://u:pw@10.0.0.5"}), {});
    // The whole user part is masked here, name and password alike, while the local proxy address
    // keeps its user name.
    auto set = LineWithMessage(r.out, "Setting metrics: influx:ftp://*****@10.0.0.5");
    ASSERT_TRUE(set.is_object()) << r.out;
    EXPECT_EQ(set["prefix"], "[BVF] ");
    auto refused =
        LineWithMessage(r.out, "Only HTTP|TCP|UDP endpoint for influx currently supported");
    ASSERT_TRUE(refused.is_object()) << r.out;
    EXPECT_EQ(refused["l"], "error");
    EXPECT_THAT(r.out, Not(HasSubstr(":pw@")));
  }
}

TEST(EntryTest, ProxyModeAsksTheWebApiForItsIdentity) {
  using test::fakes::FakeService;
  auto fake = FakeService::Start(FakeService::Kind::kWebApi);
  ASSERT_TRUE(fake) << fake.error().What();
  std::string api = (*fake)->BaseUrl() + "/api/internal";
  struct Case {
    nlohmann::json script;
    std::string printed;
  };
  // The first script supplies an identity, so that run gets as far as the refused base port. The
  // other two fail in the lookup itself, and for status 500 the message carries the response body
  // in brackets.
  const Case cases[] = {
      {{{"identity",
         {{"company_id", "5"}, {"zyproxy_device_id", "9"}, {"zyproxy_device_name", "edge"}}}},
       "Cannot start proxy: "},
      {{{"routes", {{{"path", "/api/internal/zyproxy"}, {"responses", {{{"status", 401}}}}}}}},
       "Invalid API information " + api + ": ops@example.com -> failed to get zyproxy info from " +
           api + "/zyproxy: HTTP error 401: Unauthenticated"},
      {{{"routes",
         {{{"path", "/api/internal/zyproxy"},
           {"responses", {{{"status", 500}, {"body", "down"}}}}}}}},
       "Invalid API information " + api + ": ops@example.com -> failed to get zyproxy info from " +
           api + "/zyproxy: HTTP error: status code 500 (down)"},
  };
  for (const Case& c : cases) {
    (*fake)->SetScript(c.script);
    // Puts back the real lookup that RunEntry replaced, so the request really goes to the fake web
    // API.
    RunResult r = RunEntry(
        With({"-api=" + api, "-stdout", "-base_port=80"}, kCreds), {},
        [](Runtime& rt) { rt.fetch_proxy_client_id = ProcessRuntime().fetch_proxy_client_id; });
    EXPECT_EQ(r.code, 10);
    EXPECT_THAT(r.out, HasSubstr(c.printed));
  }
  auto reqs = (*fake)->Requests();
  // Three runs and three requests in all: each run asks once, and a failed answer, even a 500, is
  // not tried again.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/internal/zyproxy");
  EXPECT_EQ(reqs[0].Header("X-BV-Auth-Email"), "ops@example.com");
  EXPECT_EQ(reqs[0].Header("X-BV-Auth-API-Token"), "tok");
  // Only its presence is checked, as the value depends on the machine running the test.
  EXPECT_TRUE(reqs[0].Header("X-BV-Agent-Hostname").has_value());
  EXPECT_THAT(*reqs[0].Header("User-Agent"), HasSubstr(": /zyproxy AGENT"));
  EXPECT_EQ(reqs[0].Header("X-BV-Agent-ID"), "");
}

// With -bootstrap_devices the proxy reads the listed devices from the web API before it runs on;
// a list it cannot read, or one that holds no device, ends it with code 10.
TEST(EntryTest, BootstrapDeviceListThatCannotServeEndsTheProxy) {
  using test::fakes::FakeService;
  auto fake = FakeService::Start(FakeService::Kind::kWebApi);
  ASSERT_TRUE(fake) << fake.error().What();
  const std::string api = (*fake)->BaseUrl() + "/api/internal";
  struct Case {
    std::string name;
    nlohmann::json script;
    std::string devices;  // -bootstrap_devices
    std::string printed;
    std::string path;  // a request it made
  };
  // The lists are spelled out with array() because nlohmann::json reads a brace list made up of
  // pairs that start with a string as an object.
  nlohmann::json refused = nlohmann::json::object();
  refused["routes"] = nlohmann::json::array(
      {{{"path", "/api/internal/devices"},
        {"responses", nlohmann::json::array({{{"status", 500}, {"body", "down"}}})}}});
  // The value 0 makes the proxy ask for the company's device list, while 12,13 is looked up device
  // by device. Expecting the request for 13 shows that not finding 12 did not stop the search.
  const Case cases[] = {
      {"list unreadable", refused, "0", "Error validating info at " + api + ": ",
       "/api/internal/devices"},
      {"company without devices", nlohmann::json::object(), "0",
       "Error validating info: (no device found)\n", "/api/internal/devices"},
      {"listed devices unknown", nlohmann::json::object(), "12,13",
       "Error validating info: (no device found)\n", "/api/internal/device/13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*fake)->SetScript(c.script);
    RunResult r = RunEntry(With({"-api=" + api, "-host=127.0.0.1", "-port=0", "-healthcheck=off",
                                 "-bootstrap_devices=" + c.devices},
                                kCreds),
                           {});
    EXPECT_EQ(r.code, 10) << r.out;
    EXPECT_EQ(r.waits, std::vector<std::chrono::milliseconds>{kFatalWait});
    EXPECT_THAT(r.out, HasSubstr(c.printed));
    const auto reqs = (*fake)->Requests();
    EXPECT_TRUE(
        std::any_of(reqs.begin(), reqs.end(), [&](const auto& q) { return q.path == c.path; }));
  }
}

// The schema start-up runs ahead of the flags, so even -v prints nothing when it fails. The
// message goes to standard error, and the exit with code 1 has no wait.
TEST(EntryTest, SchemaStartFailureEndsAtOnce) {
  RunResult r = RunEntry({"-v"}, {}, [](Runtime& rt) {
    rt.start_schemas = [] {
      // A registry of its own keeps the broken start away from the process-wide one that other
      // tests use.
      schema::Registry registry;
      return schemas::StartInto(registry, schemas::StartOptions{.bad_pattern = true});
    };
  });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Pattern initialization failed: invalid pattern\n");
  EXPECT_EQ(r.out, "");  // nothing after it: not even the version
  EXPECT_TRUE(r.waits.empty());
}

// The process's schema start-up registers every package's files and compiles their REST path
// patterns itself, before anything reads the registry.
TEST(EntryTest, ProcessSchemaStartRegistersFilesAtOnce) {
  namespace agent = schemas::tarvex::zyagent::v202401;
  // RunEntry leaves this step in place, so it runs again for each entry run in the same process
  // and has to succeed on a repeat too.
  ASSERT_TRUE(ProcessRuntime().start_schemas());
  // The file handles are set by the registration steps alone.
  EXPECT_TRUE(agent::File_tarvex_zyagent_v202401_agent_proto);
  EXPECT_TRUE(agent::File_tarvex_zyagent_v202401_capability_proto);
  const schema::Registry& registry = schema::Registry::Global();
  EXPECT_NE(registry.FindFile("tarvex/zyagent/v202401/agent.proto"), nullptr);
  EXPECT_NE(registry.FindFile("tarvex/alerting/backend/v0/alertproto/alert.proto"), nullptr);
  std::vector<std::string> patterns;
  for (const schema::NamedPattern& p : registry.Patterns()) patterns.push_back(p.name);
  // Only a few names are required, so packages may add patterns without breaking the test.
  EXPECT_THAT(patterns,
              ::testing::IsSupersetOf({"pattern_AgentService_GetAgent_0", "pattern_Alarms_List_0",
                                       "pattern_SavedFilters_Delete_0"}));
}

// The real program: parse failures and the version end at once with their codes.
TEST(ProgramTest, ImmediateExits) {
  // The path of the built program, set as a macro by the build.
  std::string program = ZY_PROGRAM;
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {{{"-nosuch"}, 2}, {{"-h"}, 0}, {{"-v"}, 0}, {{"-port", "x"}, 2}};
  for (const Case& c : cases) {
    std::string cmd = program;
    // Single quotes keep each argument one word for the shell, so an argument listed above must
    // not contain a single quote itself.
    for (const auto& a : c.args) cmd += " '" + a + "'";
    cmd += " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    // system returns a wait status and not the exit code: on Linux, code 2 comes back as 512. The
    // code may be read from it only once a normal exit is confirmed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code) << cmd;
  }
}

}  // namespace
}  // namespace cmd::zyproxy
