#include "pkg/zyproxy_client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "kit/legacy/metrics/registry.h"
#include "netflow/ipfix/log.h"
#include "netflow/netflow1/netflow1.h"
#include "pkg/common/tx/http/http.h"
#include "pkg/flow/ipfix2/test_wire.h"
#include "pkg/flow/sflow/notices.h"
#include "pkg/zyproxy/tagger/fake_api_test.h"
#include "pkg/zyproxy_client/test_ingest.h"
#include "platform/prometheus/exposition.h"
#include "platform/zlog/writer.h"
#include "test/fakes/dnsmasq.h"
#include "zyflow/batch.h"

namespace zyproxy_client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Captured {
  std::shared_ptr<platform::zlog::StringWriter> writer =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log{writer, platform::zlog::Level::kDebug};
  std::string All() const { return writer->Text(); }
};

TEST(CustomColumnsTest, Parsing) {
  struct Case {
    std::string text;
    customs::ColumnMap want;
    std::string listing;
    std::string error;
  };
  const Case cases[] = {
      {"APP=3,SITE=9", {{"APP", 3}, {"SITE", 9}}, " APP:3 SITE:9", ""},
      {"A=1,A=2", {{"A", 2}}, " A:1 A:2", ""},  // the later id wins, counted once
      {"A=1=x,junk,B=4", {{"A", 1}, {"B", 4}}, " A:1 B:4", ""},
      {"A=x", {}, "", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"A=", {}, "", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"A= 1", {}, "", "strconv.Atoi: parsing \" 1\": invalid syntax"},
      // Any 64-bit decimal integer is taken; the column keeps its low 32 bits.
      {"A=+7", {{"A", 7}}, " A:7", ""},
      {"A=-1", {{"A", 4294967295u}}, " A:4294967295", ""},
      {"A=4294967297", {{"A", 1}}, " A:1", ""},
      {"A=99999999999999999999",
       {},
       "",
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"a:1,b", {}, "", "coding error: zero custom columns from proxy: \"a:1,b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseCustomColumns(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().What(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->columns, c.want);
    EXPECT_EQ(got->listing, c.listing);
  }
}

TEST(ExtensibleColumnsTest, Element70BringsTheMplsSetLimitedToCustomColumns) {
  Captured cap;
  const customs::ColumnMap cols = {{"INT03", 103}, {"INT00", 100}, {"OTHER", 7}};
  auto mpls = ParseExtensibleColumns(R"({"0":{"70":"INT03","5":"OTHER"}})", cols, cap.log);
  ASSERT_TRUE(mpls);
  EXPECT_EQ(mpls->ColumnsByField(0, 70).size(), 1u);  // INT04 is not a custom column here
  EXPECT_EQ(mpls->ColumnsByField(0, 46).size(), 1u);
  EXPECT_TRUE(mpls->ColumnsByField(0, 5).empty());  // the old set's other columns are gone

  auto plain = ParseExtensibleColumns(R"({"0":{"5":"OTHER"}})", cols, cap.log);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ColumnsByField(0, 5).size(), 1u);

  EXPECT_EQ(ParseExtensibleColumns("{not json", cols, cap.log), nullptr);
  EXPECT_THAT(cap.All(), HasSubstr("Invalid extensible columns: {not json"));
}

TEST(STCredentialsTest, Settings) {
  char path[] = "/tmp/stcaXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "PEM", 3), 3);
  close(fd);
  const std::string full = R"("dest":"d:1","username":"u","password":"p","clientCert":"c",)"
                           R"("clientKey":"k")";
  struct Case {
    std::string text;
    std::string error;
    std::string dest{}, ca{}, dialout{};
    bool gen = false;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"{}", "", "", "", ""},
      {R"({"dialoutServer":"junos"})", "", "", "", "junos"},
      {R"({"a":"1","b":"2","c":"3","d":"4","e":"5"})", "expected at least 6 key/values; got 5"},
      {"{" + full + R"(,"caCert":"x","generateInterfaces":"TRUE"})", "", "d:1", "x", ""},
      {"{" + full + R"(,"caCertFile":")" + path + R"(","generateInterfaces":"true"})", "", "d:1",
       "PEM", "", true},
      {"{" + full + R"(,"caCert":"","x":"y"})", "key caCert/caCertFile in ST config is blank"},
      {R"({"dest":"","username":"u","password":"p","caCert":"a","clientCert":"c","clientKey":"k"})",
       "key dest in ST config is blank"},
      {"{" + full + R"(,"caCertFile":"/nonexistent/ca"})", "/nonexistent/ca"},
      {"[1]", "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = getSTCredentials(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().What(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->dest, c.dest);
    EXPECT_EQ(got->caCert, c.ca);
    EXPECT_EQ(got->dialoutServer, c.dialout);
    EXPECT_EQ(got->generateInterfaces, c.gen);
  }
  unlink(path);
}

TEST(ApiBaseTest, SchemeAndHostOfALongUrl) {
  EXPECT_EQ(ApiBase("https://api.example.com/api/internal/company/1/tags"),
            "https://api.example.com");
  EXPECT_EQ(ApiBase("https://api.example.com/api"), "https://api.example.com/api");
  EXPECT_EQ(ApiBase(""), "");
}

TEST(DeviceTest, DefaultsAndRefusals) {
  Captured cap;
  common::metrics::ClientLeaderMetrics leader;
  EXPECT_THAT(Device::New(cap.log, 1, "r", 2, "", 0, false, 10, 1, "v5", leader).error().What(),
              HasSubstr("invalid sample rate: 0"));
  for (int max : {0, -5}) {
    auto d = Device::New(cap.log, 100, "default", 110, "router", 10, false, max, 0, "v5", leader);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->maxFlowsPerMessage(), 10000);
    EXPECT_EQ((*d)->minMessagesPerBatch(), 1);
    EXPECT_EQ((*d)->baseID(), "100:default:110");
    EXPECT_EQ((*d)->metricsTags(), "^cid=100^device_subtype=router^did=110");
    EXPECT_EQ((*d)->SampleRateAdjustment(), 1.0);
    (*d)->metrics().Unregister();
  }
}

TEST(DeviceTest, ExtremeCountersAreDropped) {
  Captured cap;
  common::metrics::ClientLeaderMetrics leader;
  auto d = Device::New(cap.log, 1, "r", 77, "", 1, false, 10, 1, "v5", leader);
  ASSERT_TRUE(d);
  constexpr uint64_t kLimit = uint64_t{1} << 40;
  struct Case {
    uint64_t in_bytes, out_bytes, in_pkts, out_pkts;
    bool dropped;
  };
  const Case cases[] = {
      {kLimit, kLimit, kLimit, kLimit, false},
      {kLimit + 1, 0, 0, 0, true},
      {0, kLimit + 1, kLimit + 1, 0, true},  // logged with the OutBytes text
      {0, 0, 0, kLimit + 1, true},
  };
  for (const Case& c : cases) {
    auto r = zyflow::NewBVF();
    r->SetInBytes(c.in_bytes);
    r->SetOutBytes(c.out_bytes);
    r->SetInPkts(c.in_pkts);
    r->SetOutPkts(c.out_pkts);
    EXPECT_EQ((*d)->checkForCrazyValues(*r), c.dropped) << c.in_bytes << " " << c.out_pkts;
  }
  // Only the first drop is logged.
  EXPECT_EQ(testing::CountLines(*cap.writer, "dropping flow with an extreme"), 1u);
  EXPECT_THAT(cap.All(), HasSubstr("dropping flow with an extreme InBytes value 1099511627777"));
  (*d)->metrics().Unregister();
}

TEST(DeviceTest, DeviceIdStamping) {
  Captured cap;
  common::metrics::ClientLeaderMetrics leader;
  struct Case {
    std::string subtype;
    uint32_t carried, want;
  };
  const Case cases[] = {
      {"router", 0, 77}, {"router", 5, 77}, {"zymetrics", 0, 77}, {"zymetrics", 5, 5}};
  for (const Case& c : cases) {
    auto d = Device::New(cap.log, 1, "r", 77, c.subtype, 1, false, 10, 1, "v5", leader);
    ASSERT_TRUE(d);
    auto r = zyflow::NewBVF();
    r->SetDeviceId(c.carried);
    (*d)->maybeSetDeviceId(*r);
    EXPECT_EQ(r->DeviceId(), c.want) << c.subtype << " " << c.carried;
    (*d)->metrics().Unregister();
  }
}

ClientConfig BaseConfig(const kit::v1::logger::Logger& log) {
  ClientConfig c;
  c.l = log;
  c.flowType = "v5";
  c.host = "127.0.0.1";
  c.port = 0;
  c.clientID = "100:default:110";
  c.sampleRate = 10;
  c.customCols = "APP=3";
  c.destinationURL = "http://127.0.0.1:9";
  return c;
}

TEST(NewZyproxyClientTest, RefusedSettings) {
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> set;
    std::string error;
  };
  const Case cases[] = {
      {"client id", [](ClientConfig& c) { c.clientID = "x"; }, "parse client id failed: x, "},
      {"sample rate", [](ClientConfig& c) { c.sampleRate = 0; },
       "could not make initial device: invalid sample rate: 0"},
      {"column id", [](ClientConfig& c) { c.customCols = "A=b"; }, "invalid syntax"},
      {"mask file", [](ClientConfig& c) { c.ipMaskFile = "/nonexistent/m"; },
       "create IP Masker failed: /nonexistent/m, failed to open \"/nonexistent/m\""},
      {"dns without internal blocks", [](ClientConfig& c) { c.resolvIP = "127.0.0.1:53"; },
       "couldn't create resolver: neither internal nor private IPs specified"},
      {"dns address", [](ClientConfig& c) { c.resolvIP = "internal:ns:53"; },
       "couldn't create resolver: Invalid local resolver (bad ip address): ns:53"},
      {"layer-2 SAP tagger",
       [](ClientConfig& c) {
         c.snmpConfig.IP = "10.0.0.1";
         c.deviceSubtype = "nokialayer2";
         c.tagURL = "http://h\x01/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags";
       },
       "couldn't create L2 SAP tagger: failed to join URL path: "},
      {"dial-out from st_v1", [](ClientConfig& c) { c.stV1 = R"({"dialoutServer":"junos"})"; },
       "couldn't create dialout server: APP_PROTOCOL not set"},
      {"dial-out target", [](ClientConfig& c) { c.dialoutServer = "IOS"; },
       "couldn't create dialout server: Invalid dialout target: IOS. supported ones: "
       "junos|ios|auto"},
      {"dial-out without APP_PROTOCOL", [](ClientConfig& c) { c.dialoutServer = "ios"; },
       "couldn't create dialout server: APP_PROTOCOL not set"},
      {"expo without APP_PROTOCOL", [](ClientConfig& c) { c.httpUDR = "127.0.0.1:0"; },
       "failed setting up expo http listener: APP_PROTOCOL not set"},
      {"expo address",
       [](ClientConfig& c) {
         c.customCols = "APP_PROTOCOL=1";
         c.httpUDR = "127.0.0.1";
       },
       "failed setting up expo http listener: address 127.0.0.1: missing port in address"},
      {"tsdb without APP_PROTOCOL", [](ClientConfig& c) { c.tsdbUDR = "127.0.0.1:0"; },
       "failed setting up tsdb listener: APP_PROTOCOL not set"},
      {"tsdb address", [](ClientConfig& c) { c.tsdbUDR = "127.0.0.1"; },
       "failed setting up tsdb listener: listen 127.0.0.1: missing port"},
      {"unknown type", [](ClientConfig& c) { c.flowType = "v7"; },
       "couldn't start UDP listener: unknown flow type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap;
    ClientConfig cfg = BaseConfig(cap.log);
    c.set(cfg);
    auto got = NewZyproxyClient(cfg);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().What(), HasSubstr(c.error));
  }
}

// -st_v1 (or BV_ST_V1) holds a password: a syntax error names its place, in the error and in the
// client's log, and never what was read.
TEST(STCredentialsTest, SyntaxErrorsHideThePassword) {
  constexpr char kMarker[] = "s3cr3tPW";
  const std::string head = R"({"dest":"d:1","username":"u","password":")";
  struct Case {
    std::string text;
    const char* place;
  };
  const Case cases[] = {
      {head + kMarker + R"(\q"})", "line 1, column 51"},
      {head + kMarker + "\x07\"}", "line 1, column 50"},
      {head + kMarker, "line 1, column 50"},
      {"{\"dest\":\"d:1\",\n\"password\":" + std::string(kMarker) + "}", "line 2, column 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    auto got = getSTCredentials(c.text);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().What(), HasSubstr(c.place));
    EXPECT_THAT(got.error().What(), Not(HasSubstr("s3cr")));
  }
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.stV1 = cases[0].text;
  auto client = NewZyproxyClient(cfg);
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_THAT(cap.All(), HasSubstr("STv1: Error parsing ST configuration"));
  EXPECT_THAT(cap.All(), HasSubstr("syntax error at line 1, column 51"));
  EXPECT_THAT(cap.All(), Not(HasSubstr("s3cr")));
}

// The OpenConfig subscriber of -st_v1 runs under the component "ST", outlives Close and ends
// with the client object; a CA text that does not load stops it before any dial.
TEST(NewZyproxyClientTest, OpenConfigSubscriber) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("client_test_certs_" + std::to_string(::getpid()));
  std::string cmd = std::string(ZY_SOURCE_DIR) + "/test/tools/oc_router/mkcerts.sh " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Nothing listens at the destination: the subscriber pauses after its first dial, until it
  // is stopped.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string dest = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  nlohmann::json st = {{"dest", dest},
                       {"username", "u"},
                       {"password", "p"},
                       {"caCertFile", (dir / "ca.crt").string()},
                       {"clientCertFile", (dir / "client.crt").string()},
                       {"clientKeyFile", (dir / "client.key").string()}};
  {
    Captured cap;
    ClientConfig cfg = BaseConfig(cap.log);
    cfg.stV1 = st.dump();
    cfg.gnmiOptions.sleep = [](std::chrono::nanoseconds, std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return false;
    };
    auto got = NewZyproxyClient(cfg);
    ASSERT_TRUE(got) << got.error().What();
    const std::string failed = "subscribe: Dial error, try #1; sleeping 1m0s";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cap.All().find(failed) == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool tagged = false;
    for (const std::string& line : cap.writer->Lines()) {
      if (line.find(failed) != std::string::npos) {
        tagged = line.find("\"component\":\"ST\"") != std::string::npos;
      }
    }
    EXPECT_TRUE(tagged) << cap.All();
    (*got)->Close();
    EXPECT_THAT(cap.All(), Not(HasSubstr("Subscribe loop exited")));
    got->reset();
    EXPECT_THAT(cap.All(), HasSubstr("100:default:110: Subscribe loop exited"));
  }
  {
    Captured cap;
    ClientConfig cfg = BaseConfig(cap.log);
    st.erase("caCertFile");
    st["caCert"] = "bm90IGEgY2VydGlmaWNhdGU=";
    cfg.stV1 = st.dump();
    auto got = NewZyproxyClient(cfg);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_THAT(cap.All(), HasSubstr("OpenST error: Could not append the caCert"));
    EXPECT_EQ((*got)->device().metrics().STErrors->Count(), 1);
    EXPECT_THAT(cap.All(), Not(HasSubstr("dialing")));
  }
  std::filesystem::remove_all(dir);
}

// A web API that takes connections and never answers: it accepts them and holds them open.
class SilentApi {
 public:
  SilentApi() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    task_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          std::lock_guard lock(mu_);
          held_.push_back(c);
          cv_.notify_all();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  ~SilentApi() {
    task_.request_stop();
    task_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string TagURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) +
           "/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags";
  }
  // Waits (bounded) for a first connection.
  bool AwaitConnection() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_.empty(); });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  std::jthread task_;
};

// The steps of construction that wait on the web API, with a web API that never answers and
// the agent's HTTP client, which has no limit of its own: each wait ends at the API limit, and a
// stop of the start ends it at once and construction with it.
TEST(NewZyproxyClientTest, WaitsOnASilentWebApiAreBounded) {
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> set;
    std::string limit_error;  // empty: the client is built when the limit ends the wait
    std::string limit_log;    // what the step logged
  };
  const Case cases[] = {
      {"layer-2 SAP dimensions",
       [](ClientConfig& c) {
         c.snmpConfig.IP = "127.0.0.1";  // polling fails to start, the tagger does not
         c.deviceSubtype = "nokialayer2";
       },
       "", "couldn't ensure L2 SAP dimensions, but continuing regardless"},
      {"dial-out interfaces",
       [](ClientConfig& c) {
         c.customCols = "APP_PROTOCOL=1";
         c.dialoutServer = "ios";
       },
       "couldn't create dialout server: ", ""},
      {"tsdb interfaces",
       [](ClientConfig& c) {
         c.customCols = "APP_PROTOCOL=1";
         c.tsdbUDR = "127.0.0.1:0";
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool stop_it : {false, true}) {
      SCOPED_TRACE(stop_it ? "stopped" : "limit");
      // Declared first, so that a failed check lets the stand-in go (and with it the waits)
      // before the construction is waited for.
      std::future<platform::Result<std::unique_ptr<Client>>> built;
      SilentApi api;
      Captured cap;
      ClientConfig cfg = BaseConfig(cap.log);
      c.set(cfg);
      cfg.tagURL = api.TagURL();
      cfg.apiHttpClient =
          std::make_shared<common::tx::http::RoundTripper>(common::tx::http::TransportOptions{});
      cfg.apiTimeout = stop_it ? std::chrono::minutes(10) : std::chrono::milliseconds(300);
      std::stop_source start;
      cfg.stop = start.get_token();
      built = std::async(std::launch::async, [cfg] { return NewZyproxyClient(cfg); });
      if (stop_it) {
        ASSERT_TRUE(api.AwaitConnection());
        start.request_stop();
      }
      ASSERT_EQ(built.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      auto got = built.get();
      if (stop_it) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(ErrorStartStopped)) << got.error().What();
        continue;
      }
      if (!c.limit_error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().What(), HasSubstr(c.limit_error));
      } else {
        ASSERT_TRUE(got) << got.error().What();
        (*got)->Close();
      }
      if (!c.limit_log.empty()) {
        EXPECT_THAT(cap.All(), HasSubstr(c.limit_log));
      }
    }
  }
}

// SNMP settings that cannot be used leave the client running without SNMP polling.
TEST(NewZyproxyClientTest, SnmpThatCannotStartIsNotFatal) {
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.snmpConfig.IP = "127.0.0.1";  // neither a community nor v3 credentials
  auto got = NewZyproxyClient(cfg);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_THAT(cap.All(), HasSubstr("Not starting L2 SAP tagger isAgent:true subtype:"));
  EXPECT_THAT(cap.All(), HasSubstr("SNMP disabled"));
  EXPECT_THAT(cap.All(), HasSubstr("failed to initialize SNMP Polling: SNMP credentials "
                                   "(community/v3) and server IP must be set"));
  (*got)->Close();
}

TEST(NewZyproxyClientTest, FlowTypes) {
  struct Case {
    std::string type;
    std::string snmp_ip;  // zyflow starts no SNMP, so an address is not refused
    bool exit_low_traffic;
  };
  for (const Case& c :
       {Case{"v5", "", true}, Case{"sflow", "", true}, Case{"v9", "", true},
        Case{"ipfix", "", true}, Case{"internal", "", false}, Case{"zyflow", "10.0.0.1", true}}) {
    SCOPED_TRACE(c.type);
    Captured cap;
    ClientConfig cfg = BaseConfig(cap.log);
    cfg.flowType = c.type;
    cfg.snmpConfig.IP = c.snmp_ip;
    cfg.exitLowTraffic = true;
    auto got = NewZyproxyClient(cfg);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ((*got)->exitLowTraffic(), c.exit_low_traffic);
    EXPECT_EQ((*got)->destinationURL(), "http://127.0.0.1:9/bvf");
    EXPECT_THAT(cap.All(), HasSubstr("adding 1 custom columns:  APP:3"));
    // The constructor has built the metric-ingest descriptions, all of them.
    ASSERT_NE((*got)->influxSet(), nullptr);
    EXPECT_EQ((*got)->influxSet()->Kinds().size(), 12u);
    const client::metrics_ingest::mapper::Mapper* mapper = (*got)->device().influxMapper();
    ASSERT_NE(mapper, nullptr);
    EXPECT_EQ(mapper->Maps().size(), 11u);
    EXPECT_EQ(mapper->CustomNameToId().count("APP"), 1u);
    (*got)->Close();
    EXPECT_THAT(cap.All(), HasSubstr("No outstanding buffered message after Close"));
  }
}

// Faults that the decoding libraries report through process-wide hooks are counted under the
// client's device while it runs, and no longer once it has closed.
TEST(ClientTest, DecoderHooksCountUnderTheDevice) {
  Captured cap;
  auto got = NewZyproxyClient(BaseConfig(cap.log));
  ASSERT_TRUE(got) << got.error().What();
  const std::string tags = "^cid=100^device_subtype=^did=110";
  auto meter = [](const std::string& name) {
    return std::dynamic_pointer_cast<kit::legacy::metrics::Meter>(kit::legacy::metrics::Get(name));
  };
  auto count = [&](const std::string& name) -> int64_t {
    auto m = meter(name);
    return m ? m->Count() : -1;
  };

  flow::sflow::CurrentNotices().UndefinedHeaderProtocol(99);
  flow::sflow::CurrentNotices().UndefinedHeaderProtocol(99);
  netflow::netflow1::HeaderLog()->LogOnceAndUpdateMetric("bad header");
  netflow::ipfix::WriteAlways(netflow::ipfix::AlwaysLine::kFailed, [] { return "x"; });
  EXPECT_EQ(count("client_SflowUndefinedHeaderProtocol" + tags), 2);
  EXPECT_EQ(count("client_Netflow1Headers" + tags), 1);
  EXPECT_EQ(count("client_IpfixSubTemplateFailed" + tags), 1);
  EXPECT_THAT(cap.All(), HasSubstr("undefined headerProtocol = 99"));
  auto failed = meter("client_IpfixSubTemplateFailed" + tags);
  ASSERT_TRUE(failed);

  (*got)->Close();
  got->reset();
  const uint64_t before = flow::sflow::DefaultUndefinedHeaderProtocolCount();
  flow::sflow::CurrentNotices().UndefinedHeaderProtocol(99);
  EXPECT_EQ(flow::sflow::DefaultUndefinedHeaderProtocolCount(), before + 1);
  netflow::ipfix::WriteAlways(netflow::ipfix::AlwaysLine::kFailed, [] { return "x"; });
  EXPECT_EQ(failed->Count(), 1);
}

// Interface data queued on the client's upload queue reaches the web API through its writer task,
// under the client's ids and credentials.
TEST(ClientTest, InterfaceUploadsGoThroughTheWriterTask) {
  zyproxy::tagger::testing::FakeApi api;
  const std::string path = "/api/internal/company/100/device/110/tags/snmp";
  api.Answer(path, {200, R"({"added":1,"removed":0})"});
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.tagURL = api.Root() + "/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags";
  cfg.apiEmail = "ops@example.com";
  cfg.apiPassword = "tok";
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  (*c)->StartInterfaceUploads();
  (*c)->StartInterfaceUploads();  // once only
  auto d = std::make_shared<client::api::DeviceData>(client::api::NewDeviceData());
  (*d->InterfaceData)["1"].Index = "1";
  std::promise<bool> done;
  ASSERT_TRUE(client::api::SendInterfaceData("SNMP", d, (*c)->apiChan(), cap.log,
                                             [&](bool ok) { done.set_value(ok); }));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path(), path);
  EXPECT_THAT(cap.All(), HasSubstr("SNMP: Uploaded Info. Count: Sent 1, Added 1, Removed 0"));
  (*c)->Close();
  // After Close nothing more is taken.
  EXPECT_FALSE(client::api::SendInterfaceData("SNMP", d, (*c)->apiChan(), cap.log));
}

TEST(ClientTest, ControlMessagesReplaceTheMultiplier) {
  Captured cap;
  auto c = NewZyproxyClient(BaseConfig(cap.log));
  ASSERT_TRUE(c) << c.error().What();
  struct Case {
    uint64_t discarded, total;
    double want;
  };
  const Case cases[] = {
      {250, 1000, 1000.0 / 750}, {0, 1000, 1},   {1000, 1000, 1}, {0, 0, 1},
      {2000, 1000, 1},           {500, 1000, 2},  // replaces, never compounds
  };
  for (const Case& k : cases) {
    (*c)->handleControlMessage(common::proxyclient::DiscardedFlowMessage{k.discarded, k.total});
    EXPECT_DOUBLE_EQ((*c)->device().SampleRateAdjustment(), k.want)
        << k.discarded << "/" << k.total;
  }
  (*c)->Close();
}

// A client that is silent longer than its limit asks to leave, once.
TEST(ClientTest, LowTrafficCallsTheExitHook) {
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.exitLowTraffic = true;
  cfg.lowTrafficDuration = std::chrono::milliseconds(20);
  cfg.lowTrafficCheck = std::chrono::milliseconds(5);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  cfg.onLowTraffic = [&] {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  };
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE((*c)->Run());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls > 0; }));
  }
  (*c)->Close();
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(cap.All(), HasSubstr("Starting low traffic loop @ 20ms. Exit if no traffic"));
  EXPECT_THAT(cap.All(), HasSubstr("Exiting due to low traffic: udp 0.000000 http 0.000000"));
}

// The ingest asks for an hour's pause; Close does not wait for it: the batch is tried once more
// and counted lost.
TEST(ClientTest, CloseEndsASendersPause) {
  testing::FakeIngest ingest;
  const testing::FakeIngest::Reply busy{503, {{"Retry-After", "3600"}}};
  ingest.Script({busy, busy});
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.destinationURL = ingest.Url("");
  cfg.dumpInt = 10;
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE((*c)->Run());
  zyflow::Record r = zyflow::NewBVF();
  r->SetIpv4SrcAddr(0x0A000001u);
  ASSERT_TRUE((*c)->snmpBVF().Send(std::move(r)));
  // The sender logs the pause just before it begins.
  for (int i = 0; i < 2000 && cap.All().find("Retrying in ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_THAT(cap.All(), HasSubstr("Retrying in 1m0s"));
  auto closed = std::async(std::launch::async, [&] { (*c)->Close(); });
  // Far less than the pause (capped at the upload time-out, 60 s) and still ample for a close.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ingest.Requests().size(), 2u);
  EXPECT_THAT(cap.All(), HasSubstr("runHttpSender: giving up POST at close"));
  EXPECT_THAT(cap.All(), HasSubstr("runHttpSender: left behind at close"));
}

// An ingest that takes connections and never answers: Close ends within the upload grace (here
// 1 s) and its last line counts every batch and record that did not leave.
TEST(ClientTest, CloseWithAnIngestThatNeverAnswersIsBoundedAndCountsTheLoss) {
  testing::StalledIngest ingest;
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.destinationURL = ingest.BaseUrl();
  cfg.dumpInt = 10;
  cfg.numHttpSenders = 2;
  cfg.uploadGrace = std::chrono::seconds(1);
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE((*c)->Run());
  constexpr int kRecords = 7;
  for (int i = 0; i < kRecords; ++i) {
    zyflow::Record r = zyflow::NewBVF();
    r->SetIpv4SrcAddr(0x0A000001u + static_cast<uint32_t>(i));
    ASSERT_TRUE((*c)->snmpBVF().Send(std::move(r)));
  }
  ASSERT_TRUE(ingest.AwaitConnection(std::chrono::seconds(20)));
  auto closed = std::async(std::launch::async, [&] { (*c)->Close(); });
  const bool ended = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ingest.Shut();  // lets a close that would never end reach its end, so the test can
  EXPECT_TRUE(ended) << "Close outlived the upload grace";
  closed.wait();
  const auto lines = cap.writer->Lines();
  ASSERT_FALSE(lines.empty());
  const std::string last = lines.back();
  EXPECT_THAT(last, HasSubstr("No outstanding buffered message after Close"));
  // Each record is counted once: dropped, or in flight when its request was out at the grace's
  // end (the ingest takes connections, so at least the batch a sender waited on was).
  const Client::Dropped dropped = (*c)->DroppedAtClose();
  EXPECT_GE(dropped.batches + dropped.batches_in_flight, 1);
  EXPECT_LE(dropped.batches + dropped.batches_in_flight, kRecords);
  EXPECT_GE(dropped.batches_in_flight, 1);
  EXPECT_EQ(dropped.records + dropped.records_in_flight, kRecords);
  // The summary line carries the same counts, as numbers.
  for (const auto& [name, value] : std::vector<std::pair<std::string, int64_t>>{
           {"batches_dropped", dropped.batches},
           {"records_dropped", dropped.records},
           {"batches_in_flight", dropped.batches_in_flight},
           {"records_in_flight", dropped.records_in_flight}}) {
    EXPECT_THAT(last,
                ::testing::ContainsRegex("\"" + name + "\":" + std::to_string(value) + "[,}]"));
  }
}

// A client with a mask file uploads addresses of a listed block cut to the mask, and those of an
// excluded block as they came.
TEST(ClientTest, MasksAddressesBeforeUpload) {
  char path[] = "/tmp/maskfileXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "24,96\n10.0.0.0/8\n!10.1.0.0/16\n";
  testing::FakeIngest ingest;
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.destinationURL = ingest.Url("");
  cfg.dumpInt = 10;
  cfg.ipMaskFile = path;
  auto c = NewZyproxyClient(cfg);
  unlink(path);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_THAT(cap.All(), HasSubstr("Added masks: v4=24, v6=96"));
  // The masker's lines carry its prefix field.
  for (const std::string& line : cap.writer->Lines()) {
    if (line.find("Added masks") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("\"prefix\":\"masker\"")) << line;
    }
  }
  EXPECT_THAT(cap.All(), HasSubstr("Excluding Masking From: 10.1.0.0/16"));
  EXPECT_THAT(cap.All(), HasSubstr("Added 2 CIDRs to check"));
  ASSERT_TRUE((*c)->Run());
  zyflow::Record r = zyflow::NewBVF();
  r->SetIpv4SrcAddr(0x0A020304u);  // 10.2.3.4
  r->SetIpv4DstAddr(0x0A010203u);  // 10.1.2.3
  ASSERT_TRUE((*c)->snmpBVF().Send(std::move(r)));
  for (int i = 0; i < 2000 && ingest.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (*c)->Close();
  const auto requests = ingest.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto batch = zyflow::ReadPackedBatch(std::string_view(requests[0].body).substr(80));
  ASSERT_TRUE(batch) << batch.error().What();
  ASSERT_EQ(batch->Msgs().Len(), 1);
  EXPECT_EQ(batch->Msgs().At(0).Ipv4SrcAddr(), 0x0A020300u);
  EXPECT_EQ(batch->Msgs().At(0).Ipv4DstAddr(), 0x0A010203u);
}

// With -dns, the addresses of uploaded flow are resolved through the given server on a check
// tick, internal ones only, and the names go to the web API as populators of both dimensions.
TEST(ClientTest, DnsTaggerPostsPopulatorsAfterCheckTick) {
  auto dns = ::test::fakes::Dnsmasq::Start({"--ptr-record=3.2.1.10.in-addr.arpa,host-a.example",
                                            "--ptr-record=8.8.8.8.in-addr.arpa,dns.example"});
  ASSERT_NE(dns, nullptr) << "dnsmasq did not start";
  zyproxy::tagger::testing::FakeApi api;
  testing::FakeIngest ingest;
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.destinationURL = ingest.Url("");
  cfg.dumpInt = 10;
  cfg.tagURL = api.Root() + "/api/internal/company/100/device/110/tags";
  cfg.resolvIP = "internal:127.0.0.1:" + std::to_string(dns->port());
  cfg.dnsCheckPeriod = std::chrono::milliseconds(400);
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE((*c)->Run());
  zyflow::Record r = zyflow::NewBVF();
  r->SetIpv4SrcAddr(0x0A010203u);  // 10.1.2.3
  r->SetIpv4DstAddr(0x08080808u);
  ASSERT_TRUE((*c)->snmpBVF().Send(std::move(r)));
  ASSERT_TRUE(api.WaitFor(2)) << cap.All();
  (*c)->Close();
  std::vector<std::string> paths;
  for (const auto& req : api.Requests()) {
    paths.emplace_back(req.Path());
    EXPECT_THAT(req.body, HasSubstr(R"({"value":"host-a.example","criteria":[{"direction":)"));
    EXPECT_THAT(req.body, HasSubstr(R"("addr":["10.1.2.3"]}]}]})"));
  }
  EXPECT_THAT(paths, ::testing::ElementsAre(
                         "/api/internal/batch/customdimensions/tv_dst_dns_hostname/populators",
                         "/api/internal/batch/customdimensions/tv_src_dns_hostname/populators"));
  EXPECT_THAT(dns->Log(), HasSubstr("query[PTR] 3.2.1.10.in-addr.arpa"));
  EXPECT_THAT(dns->Log(), ::testing::Not(HasSubstr("8.8.8.8.in-addr.arpa")));
}

// A NetFlow v5 datagram of one record whose source address is `src`.
std::vector<uint8_t> OneRecordV5(uint32_t src) {
  std::vector<uint8_t> d;
  auto u8 = [&](uint8_t v) { d.push_back(v); };
  auto u16 = [&](uint16_t v) { u8(static_cast<uint8_t>(v >> 8)), u8(static_cast<uint8_t>(v)); };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v));
  };
  u16(5), u16(1), u32(100000), u32(1700000000), u32(0), u32(src), u8(0), u8(0), u16(0);
  u32(src), u32(0xC0A80001u), u32(0), u16(1), u16(2), u32(3), u32(300), u32(90000), u32(99000);
  u16(1024), u16(443), u8(0), u8(0x18), u8(6), u8(0), u16(64512), u16(64513), u8(24), u8(24);
  u16(0);
  return d;
}

// A loopback port number free for both UDP and TCP at the time of asking, or 0.
uint16_t FreeUdpAndTcpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t len = sizeof a;
    const bool got = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    const int udp = got ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
    const bool both = udp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (udp >= 0) close(udp);
    if (tcp >= 0) close(tcp);
    if (both) return ntohs(a.sin_port);
  }
  return 0;
}

// Datagrams that wait in the socket before the client reads: its first reads come back full, so
// the reading task hands them to decode tasks of their own for a while, then decodes itself again
// at the short read. Every record still reaches the ingest service, stamped with the device, and
// Close waits for the last of them, also when it comes while the decode tasks are still busy. The
// same where the receive buffer is the host's default, too small for the reader to pause: the
// room for handed reads is then resident and reads are handed on sooner. And the same for NetFlow
// v9, whose decoder takes the datagrams in order (the template first) on one task at a time: the
// reading task decodes again only once the task it handed reads to has caught up.
TEST(ClientTest, RecordsOfABackedUpSocketAllArrive) {
  for (const char* flow_type : {"v5", "v9"})
    for (const bool small_buffer : {false, true})
      for (const bool close_at_once : {false, true}) {
        SCOPED_TRACE(flow_type);
        SCOPED_TRACE(close_at_once ? "closed at once" : "closed after the uploads");
        SCOPED_TRACE(small_buffer ? "default receive buffer" : "receive buffer granted");
        const bool v9 = std::string(flow_type) == "v9";
        const int sender = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The client takes the port number for its flow socket (UDP) and its HTTP listener (TCP).
        to.sin_port = htons(FreeUdpAndTcpPort());
        ASSERT_NE(to.sin_port, 0);
        testing::FakeIngest ingest;
        Captured cap;
        ClientConfig cfg = BaseConfig(cap.log);
        cfg.flowType = flow_type;
        cfg.port = ntohs(to.sin_port);
        cfg.destinationURL = ingest.Url("");
        cfg.dumpInt = 10;
        // As the kernel reports the default of net.core.rmem_default (212,992), or a buffer that
        // lets the reader pause.
        cfg.udpJudgedReceiveBuffer = small_buffer ? 425984 : 1 << 30;
        auto c = NewZyproxyClient(cfg);
        ASSERT_TRUE(c) << c.error().What();
        EXPECT_EQ((*c)->ResidentHandOffBytes(),
                  small_buffer ? kHandOffChunks * kHandOffChunkBytes : 0);
        // Full reads past the backlog mark, then a short one; small datagrams, so that even the
        // smallest receive buffer a system grants holds them all.
        const int kDatagrams =
            (kBacklogReads + 2) * static_cast<int>(client::listen::kReadBatch) + 10;
        auto send = [&](const std::vector<uint8_t>& d) {
          ASSERT_EQ(
              sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
        };
        using flow::ipfix2::testing::Rec;
        using flow::ipfix2::testing::V9Builder;
        if (v9)
          send(V9Builder(3, 10000, 1700000000).Template(256, {{8, 4}, {12, 4}, {1, 4}}).Finish());
        for (int i = 0; i < kDatagrams; ++i) {
          const uint32_t src = 0x0A000000u + static_cast<uint32_t>(i);
          send(v9 ? V9Builder(3, 10000, 1700000000)
                        .Data(256, Rec().U32(src).U32(0xC0A80001u).U32(300))
                        .Finish()
                  : OneRecordV5(src));
        }
        close(sender);
        // The meters are the device's, named after it: counted from here on.
        const int64_t total_before = (*c)->device().metrics().UDPTotal->Count();
        const auto& taken = *(*c)->device().metrics().UDPPkts;
        const int64_t taken_before = taken.Count();
        ASSERT_TRUE((*c)->Run());
        auto uploaded = [&] {
          std::vector<std::pair<uint32_t, uint32_t>> records;  // source address, device id
          for (const auto& req : ingest.Requests()) {
            auto batch = zyflow::ReadPackedBatch(std::string_view(req.body).substr(80));
            if (!batch) continue;
            for (int i = 0; i < batch->Msgs().Len(); ++i) {
              records.emplace_back(batch->Msgs().At(i).Ipv4SrcAddr(),
                                   batch->Msgs().At(i).DeviceId());
            }
          }
          return records;
        };
        if (close_at_once) {
          // As soon as the reading task has taken a read or two.
          for (int i = 0; i < 1000 && taken.Count() == taken_before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        } else {
          for (int i = 0; i < 1000 && uploaded().size() < static_cast<size_t>(kDatagrams); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
        (*c)->Close();
        auto records = uploaded();
        // What the socket still held at the close is read then, as much as a queue would hold.
        ASSERT_EQ(records.size(), static_cast<size_t>(kDatagrams));
        std::sort(records.begin(), records.end());
        for (int i = 0; i < kDatagrams; ++i) {
          EXPECT_EQ(records[i].first, 0x0A000000u + static_cast<uint32_t>(i));
          EXPECT_EQ(records[i].second, 110u);
        }
        EXPECT_EQ((*c)->device().metrics().UDPTotal->Count() - total_before, kDatagrams);
        EXPECT_EQ((*c)->Backlogs().Total(), 0u);
      }
}

// A peer that starts a request on the client's HTTP listener and never finishes it holds Close
// for a second at most, not for the listener's read limit (10 s).
TEST(ClientTest, CloseIsNotHeldByAnUnfinishedRequest) {
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.port = FreeUdpAndTcpPort();
  ASSERT_NE(cfg.port, 0);
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE((*c)->Run());
  const int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(cfg.port));
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // A whole request first, answered: the listener serves the connection. Then the start of a
  // second one, whose body never comes.
  const std::string first = "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(peer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::string reply;
  char buf[512];
  while (reply.find("OK") == std::string::npos) {
    const ssize_t n = read(peer, buf, sizeof buf);
    ASSERT_GT(n, 0) << reply;
    reply.append(buf, static_cast<size_t>(n));
  }
  const std::string second = "POST /hc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab";
  ASSERT_EQ(write(peer, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  auto closed = std::async(std::launch::async, [&] { (*c)->Close(); });
  const bool ended = closed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  close(peer);  // lets a close that waits for the request reach its end, so the test can
  EXPECT_TRUE(ended) << "Close waited for the peer's request";
  closed.wait();
}

// Datagrams that find the flow socket's receive buffer full are lost in the kernel; the client
// counts them on client_UDPDrops and shows them in its status, once a datagram read after them
// has brought the socket's count.
// A free port for a client's flow socket on loopback, and a socket that sends it one-record
// NetFlow v5 datagrams.
struct FlowPort {
  FlowPort() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(FreeUdpAndTcpPort());
  }
  ~FlowPort() { close(sender); }
  bool Ok() const { return sender >= 0 && to.sin_port != 0; }
  int Port() const { return ntohs(to.sin_port); }
  bool Send() const {
    const auto d = OneRecordV5(0x0A000001u);
    return sendto(sender, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(d.size());
  }
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
};

TEST(ClientTest, DatagramsLostOnAFullSocketAreCountedAndShown) {
  FlowPort port;
  ASSERT_TRUE(port.Ok());
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.port = port.Port();
  cfg.udpReceiveBuffer = 1;  // the kernel grants its smallest buffer: a few datagrams
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  int64_t sent = 0;
  auto send = [&] {
    ASSERT_TRUE(port.Send());
    ++sent;
  };
  // The burst comes before the client reads anything.
  for (int i = 0; i < 200; ++i) send();
  const auto& taken = *(*c)->device().metrics().UDPPkts;
  const int64_t taken_before = taken.Count();
  ASSERT_TRUE((*c)->Run());
  auto wait_taken_beyond = [&](int64_t n) {
    for (int i = 0; i < 200 && taken.Count() <= n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return taken.Count() > n;
  };
  // What the buffer held comes in one read; one more datagram read after it brings the count of
  // those lost before it.
  ASSERT_TRUE(wait_taken_beyond(taken_before));
  const int64_t held = taken.Count();
  bool closed_count = false;
  for (int attempt = 0; attempt < 20 && !closed_count; ++attempt) {
    send();
    closed_count = wait_taken_beyond(held);
  }
  ASSERT_TRUE(closed_count);
  const int64_t received = taken.Count() - taken_before;
  const int64_t lost = sent - received;
  EXPECT_GT(lost, 0);
  EXPECT_EQ(common::metrics::DeferredMeter(
                "client_UDPDrops" + common::metrics::MkCidDidTags(int64_t{100}, int64_t{110}))
                .Count(),
            lost);
  EXPECT_THAT((*c)->GetStatus(), HasSubstr("* UdpDrops: " + std::to_string(lost) + "\n"));
  (*c)->Close();
}

// The reader's pauses and the drops during them reach the status. The reader's clock is the
// test's, its pauses judged on a buffer of 1 GiB (20 ms pauses) while the real one is small: a
// steady stream of 1,000 datagrams a second of that clock lets it pause, and a flood sent once
// the stream's last datagrams were taken lands in a pause. Whether it does is up to the
// scheduler: the round is played again, its drops forgotten, until one does.
TEST(ClientTest, ReadPausesAndTheirDropsAreShown) {
  FlowPort port;
  ASSERT_TRUE(port.Ok());
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.port = port.Port();
  cfg.udpReceiveBuffer = 64 << 10;
  cfg.udpJudgedReceiveBuffer = 1 << 30;
  std::atomic<std::chrono::milliseconds> clock{std::chrono::hours(1)};
  cfg.udpReaderNow = [&] { return platform::zlog::Throttle::Clock::time_point(clock.load()); };
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) port.Send();
  };
  const auto& taken = *(*c)->device().metrics().UDPPkts;
  ASSERT_TRUE((*c)->Run());
  auto field = [&](const std::string& name) -> int64_t {
    const std::string status = (*c)->GetStatus();
    const auto at = status.find(name + ": ");
    return at == std::string::npos ? -1 : std::stoll(status.substr(at + name.size() + 2));
  };
  const int64_t taken_before = taken.Count();
  int64_t sent = 0;
  for (int round = 0; round < 8 && field("DroppedDuringPauses") <= 0; ++round) {
    SCOPED_TRACE(round);
    // The drops of the round before (which end the pauses) are forgotten.
    clock = clock.load() + std::chrono::hours(3);
    const int64_t dropped = field("UdpDrops");  // every one told by the round before's markers
    for (int slot = 0; slot < 120; ++slot) {
      send(10);
      sent += 10;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (taken.Count() - taken_before + dropped < sent &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ASSERT_EQ(taken.Count() - taken_before + dropped, sent);
      clock = clock.load() + std::chrono::milliseconds(10);
    }
    EXPECT_GT(field("UdpReadPauses"), 0);
    send(400);  // far more than the buffer holds
    sent += 400;
    // Markers until every datagram is taken or counted dropped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken.Count() - taken_before + field("UdpDrops") < sent &&
           std::chrono::steady_clock::now() < until) {
      send(1);
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(taken.Count() - taken_before + field("UdpDrops"), sent);
  }
  EXPECT_GT(field("DroppedDuringPauses"), 0);
  EXPECT_LE(field("DroppedDuringPauses"), field("UdpDrops"));
  (*c)->Close();
}

}  // namespace
}  // namespace zyproxy_client

namespace zyproxy_client {
namespace {

int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

TEST(SameListenAddressTest, Table) {
  EXPECT_TRUE(SameListenAddress("127.0.0.1:9000", "127.0.0.1", 9000));
  EXPECT_TRUE(SameListenAddress(":9000", "127.0.0.1", 9000));
  EXPECT_TRUE(SameListenAddress("127.0.0.1:9000", "0.0.0.0", 9000));
  EXPECT_FALSE(SameListenAddress("127.0.0.1:9001", "127.0.0.1", 9000));
  EXPECT_FALSE(SameListenAddress("127.0.0.2:9000", "127.0.0.1", 9000));
  EXPECT_FALSE(SameListenAddress("127.0.0.1:0", "127.0.0.1", 0));
}

// On the client's own address "/expo" and "/hc" are served by one listener: every connection
// answers both, and a posted "SNMP" family reaches the ingest service as a record of the device.
TEST(ClientTest, ExpoSharesTheClientsPort) {
  testing::FakeIngest ingest;
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.flowType = "zyflow";
  cfg.port = FreeTcpPort();
  ASSERT_NE(cfg.port, 0);
  cfg.httpUDR = "127.0.0.1:" + std::to_string(cfg.port);
  cfg.customCols = "APP_PROTOCOL=1,INT64_00=20,INT00=10";
  cfg.destinationURL = ingest.Url("");
  cfg.dumpInt = 10;
  cfg.sampleRateMetric = 100;
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE((*c)->Run());
  EXPECT_THAT(cap.All(), HasSubstr("Expo CLIENT HTTP listener bound on " + cfg.httpUDR + "/expo"));

  namespace tx = common::tx::http;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    tx::RoundTripper fresh{tx::TransportOptions{}};  // a connection of its own
    tx::Request hc;
    hc.url = "http://" + cfg.httpUDR + "/hc";
    auto h = fresh.RoundTrip(hc);
    ASSERT_TRUE(h) << h.error().What();
    EXPECT_EQ(h->status, 200);
    tx::Request post;
    post.method = "POST";
    post.url = "http://" + cfg.httpUDR + "/expo";
    post.body = i == 0 ? "# TYPE snmp counter\nsnmp{port=\"3\",name=\"ifHCInOctets\"} 10\n"
                         "snmp{port=\"3\",name=\"ifInErrors\"} 2\n"
                       : "# TYPE udr gauge\nudr 1\n";  // answered, converted to nothing
    auto e = fresh.RoundTrip(post);
    ASSERT_TRUE(e) << e.error().What();
    EXPECT_EQ(e->status, 200);
    EXPECT_EQ(e->body, "GOOD");
  }
  for (int i = 0; i < 2000 && ingest.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (*c)->Close();
  const auto requests = ingest.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto batch = zyflow::ReadPackedBatch(std::string_view(requests[0].body).substr(80));
  ASSERT_TRUE(batch) << batch.error().What();
  ASSERT_EQ(batch->Msgs().Len(), 1);
  const zyflow::BVF r = batch->Msgs().At(0);
  EXPECT_EQ(r.DeviceId(), 110u);
  EXPECT_EQ(r.AppProtocol(), 5u);
  EXPECT_EQ(r.InputPort(), 3u);
  EXPECT_EQ(r.InBytes(), 1000u);
  EXPECT_EQ(r.Custom().Len(), 3);
  const std::string log = cap.All();
  for (const char* line :
       {"Expo Client HTTP listener stopping", "Expo Halted", "Expo Client HTTP listener exiting"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // Start logs this line itself (the dispatcher logs "Expo Started" from its own task).
  EXPECT_LT(log.find("Expo Client HTTP listener polling"), log.find("Running SNMP processor"));
}

// A family "/expo" drops is counted by reason on the device's meter, shown on "/metrics" (with
// the other reason at 0) and in the status answer. One family of two million empty metrics (4 MB
// on the wire) decodes to far more than the receiver's 32 MiB budget.
TEST(ClientTest, ExpoDropsShowOnMetricsAndInTheStatus) {
  Captured cap;
  ClientConfig cfg = BaseConfig(cap.log);
  cfg.port = FreeTcpPort();
  ASSERT_NE(cfg.port, 0);
  cfg.httpUDR = "127.0.0.1:" + std::to_string(cfg.port);
  cfg.customCols = "APP_PROTOCOL=1,INT64_00=20,INT00=10";
  auto registry = std::make_shared<platform::prometheus::Registry>();
  auto page = std::make_shared<platform::prometheus::Handler>(registry, nullptr, nullptr);
  cfg.metricsRegisterer = registry;
  cfg.metricsHandler = [page](const client::listen::HttpRequest&, client::listen::HttpResponse& w) {
    auto reply = page->Serve();
    w.status = reply.status;
    w.headers.emplace_back("Content-Type", reply.content_type);
    w.body = std::move(reply.body);
  };
  auto c = NewZyproxyClient(cfg);
  ASSERT_TRUE(c) << c.error().What();
  ASSERT_TRUE((*c)->Run());
  EXPECT_THAT((*c)->GetStatus(), HasSubstr("\n* ExpoDrops: QueueFull: 0 OverBudget: 0\n"));

  std::string family = "\x0a\x01x";                                        // name "x"
  for (int i = 0; i < 2000000; ++i) family += std::string("\x22\x00", 2);  // an empty metric
  std::string varint;
  for (size_t n = family.size();; n >>= 7) {
    varint += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    if (n <= 0x7f) break;
  }
  namespace tx = common::tx::http;
  tx::RoundTripper http{tx::TransportOptions{}};
  tx::Request post;
  post.method = "POST";
  post.url = "http://" + cfg.httpUDR + "/expo";
  post.AddHeader("Content-Type",
                 "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                 "encoding=delimited");
  post.body = varint + family;
  auto e = http.RoundTrip(post);
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_EQ(e->status, 200);
  EXPECT_EQ(e->body, "GOOD");

  tx::Request get;
  get.url = "http://" + cfg.httpUDR + "/metrics";
  auto m = http.RoundTrip(get);
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->status, 200);
  EXPECT_THAT(m->body, HasSubstr("\nclient_ExpoDrops{reason=\"over_budget\"} 1\n"));
  EXPECT_THAT(m->body, HasSubstr("\nclient_ExpoDrops{reason=\"queue_full\"} 0\n"));
  EXPECT_EQ((*c)->device().metrics().ExpoDrops.OverBudget->Count(), 1);
  EXPECT_THAT((*c)->GetStatus(), HasSubstr("\n* ExpoDrops: QueueFull: 0 OverBudget: 1\n"));
  (*c)->Close();
}

// The SNMP and telemetry processors put the records that come together into one group instead
// of a group (and its whole arena) per record: what is queued at once, and what follows within
// the gathering time, up to a group's records.
TEST(GatherRecordsTest, RecordsThatComeTogetherShareAGroup) {
  auto record = [](uint32_t n) {
    zyflow::Record r = zyflow::NewBVF();
    r->SetIpv4SrcAddr(n);
    return r;
  };
  struct Case {
    const char* name;
    size_t queued;             // records in the queue before the first call
    size_t later;              // records sent by another task after the first call, then the close
    bool close;                // the queue closed before the first call (after the queued records)
    std::vector<size_t> want;  // group sizes, in turn, before the end
  };
  const Case cases[] = {
      {"a backlog in groups of 128", 300, 0, true, {128, 128, 44}},
      {"a trickle joins the first record", 1, 40, false, {41}},
      {"closed and empty", 0, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordQueue queue(1000);
    for (size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(queue.Send(record(static_cast<uint32_t>(i))));
    if (c.close) queue.Close();
    std::jthread producer;
    if (!c.close) {
      producer = std::jthread([&] {
        for (size_t i = 0; i < c.later; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          queue.Send(record(static_cast<uint32_t>(1000 + i)));
        }
        queue.Close();
      });
    }
    std::vector<size_t> got;
    std::vector<uint32_t> order;
    std::vector<zyflow::Record> out;
    // A gathering time far beyond the trickle: the close, not the clock, ends the group.
    while (GatherRecords(queue, kGroupRecords, std::chrono::seconds(60), {}, out)) {
      got.push_back(out.size());
      for (const auto& r : out) order.push_back(r->Ipv4SrcAddr());
    }
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "records keep their order";
  }
}

// The gathering ends at its time and on a stop, with what it has.
TEST(GatherRecordsTest, GatheringEndsAtItsTimeAndOnAStop) {
  RecordQueue queue(10);
  std::vector<zyflow::Record> out;
  ASSERT_TRUE(queue.Send(zyflow::NewBVF()));
  ASSERT_TRUE(GatherRecords(queue, kGroupRecords, std::chrono::milliseconds(1), {}, out));
  EXPECT_EQ(out.size(), 1u);

  std::stop_source stop;
  ASSERT_TRUE(queue.Send(zyflow::NewBVF()));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  ASSERT_TRUE(GatherRecords(queue, kGroupRecords, std::chrono::hours(1), stop.get_token(), out));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(GatherRecords(queue, kGroupRecords, std::chrono::hours(1), stop.get_token(), out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zyproxy_client
