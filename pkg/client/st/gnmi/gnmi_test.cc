#include "pkg/client/st/gnmi/gnmi.h"

#include <gmock/gmock.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/legacy/metrics/counter.h"
#include "kit/legacy/metrics/meter.h"
#include "openconfig/authentication.grpc.pb.h"
#include "openconfig/telemetry.grpc.pb.h"
#include "pkg/common/metrics/named.h"
#include "platform/zlog/writer.h"

namespace client::st::gnmi {
namespace {

namespace lm = kit::legacy::metrics;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // bound of every wait for an event

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The base64 body of a one-block PEM text: its lines without the begin and end lines.
std::string Body(const std::string& pem) {
  std::string out;
  std::istringstream in(pem);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("-----", 0) == 0) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Files made once by the router tool's script with openssl.
struct Certs {
  std::string ca, other, serverCert, serverKey, clientCert, clientKey;
  std::string strayKey;  // a PKCS#1 key of another pair
};
const Certs& TestCerts() {
  static const Certs certs = [] {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("gnmi_test_" + std::to_string(::getpid()));
    std::string cmd =
        std::string(ZY_SOURCE_DIR) + "/test/tools/oc_router/mkcerts.sh " + dir.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Certs c{Slurp(dir / "ca.crt"),     Slurp(dir / "other.crt"),  Slurp(dir / "server.crt"),
            Slurp(dir / "server.key"), Slurp(dir / "client.crt"), Slurp(dir / "client.key"),
            Slurp(dir / "stray.key")};
    std::filesystem::remove_all(dir);
    return c;
  }();
  return certs;
}

// A stand-in for the router's telemetry and login services that records what it is asked and
// answers as scripted.
class Router {
 public:
  struct Script {
    bool loginResult = true;
    // Statuses that end successive subscriptions; past the list, a stream stays open (sending
    // what the test pushes) until it is cancelled.
    std::vector<grpc::Status> ends{};
    // What each of those subscriptions writes before its end.
    std::vector<std::vector<::telemetry::OpenConfigData>> sent{};
  };

  Router(Script script, bool tls, int port = 0) : script_(std::move(script)) {
    grpc::ServerBuilder b;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (tls) {
      grpc::SslServerCredentialsOptions o(
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      o.pem_root_certs = TestCerts().ca;
      o.pem_key_cert_pairs.push_back({TestCerts().serverKey, TestCerts().serverCert});
      creds = grpc::SslServerCredentials(o);
    }
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
    b.RegisterService(&login_);
    b.RegisterService(&telemetry_);
    server_ = b.BuildAndStart();
  }
  ~Router() { Shutdown(); }
  void Shutdown() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Up() const { return server_ != nullptr && port_ > 0; }

  // Streams `m` on the open subscription.
  void Push(const ::telemetry::OpenConfigData& m) {
    std::lock_guard lock(mu_);
    pending_.push_back(m);
    cv_.notify_all();
  }

  bool WaitSubscriptions(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return subs_.size() >= n; });
  }
  std::vector<::authentication::LoginRequest> Logins() {
    std::lock_guard lock(mu_);
    return logins_;
  }
  std::vector<::telemetry::SubscriptionRequest> Subscriptions() {
    std::lock_guard lock(mu_);
    return subs_;
  }

 private:
  class Login final : public ::authentication::Login::Service {
   public:
    explicit Login(Router* r) : r_(r) {}
    grpc::Status LoginCheck(grpc::ServerContext*, const ::authentication::LoginRequest* req,
                            ::authentication::LoginReply* reply) override {
      std::lock_guard lock(r_->mu_);
      r_->logins_.push_back(*req);
      reply->set_result(r_->script_.loginResult);
      return grpc::Status::OK;
    }
    Router* r_;
  };
  class Telemetry final : public ::telemetry::OpenConfigTelemetry::Service {
   public:
    explicit Telemetry(Router* r) : r_(r) {}
    grpc::Status telemetrySubscribe(grpc::ServerContext* ctx,
                                    const ::telemetry::SubscriptionRequest* req,
                                    grpc::ServerWriter<::telemetry::OpenConfigData>* w) override {
      std::unique_lock lock(r_->mu_);
      size_t n = r_->subs_.size();
      r_->subs_.push_back(*req);
      r_->cv_.notify_all();
      if (n < r_->script_.ends.size()) {
        if (n < r_->script_.sent.size()) {
          for (const auto& m : r_->script_.sent[n]) w->Write(m);
        }
        return r_->script_.ends[n];
      }
      // A sync response first, which carries no data.
      ::telemetry::OpenConfigData sync;
      sync.set_sync_response(true);
      w->Write(sync);
      while (!ctx->IsCancelled()) {
        r_->cv_.wait_for(lock, 20ms);
        while (!r_->pending_.empty()) {
          ::telemetry::OpenConfigData m = std::move(r_->pending_.front());
          r_->pending_.erase(r_->pending_.begin());
          lock.unlock();
          w->Write(m);
          lock.lock();
        }
      }
      return grpc::Status::CANCELLED;
    }
    Router* r_;
  };

  Script script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::authentication::LoginRequest> logins_;
  std::vector<::telemetry::SubscriptionRequest> subs_;
  std::vector<::telemetry::OpenConfigData> pending_;
  Login login_{this};
  Telemetry telemetry_{this};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

std::shared_ptr<Metrics> NewMetrics() {
  auto m = std::make_shared<Metrics>();
  m->STErrors = lm::NewMeter();
  m->STSeen = std::make_shared<common::metrics::NamedGauge>("client_STSeen", lm::NewGauge());
  m->STIntTotal =
      std::make_shared<common::metrics::NamedGauge>("client_STInterfaceTotal", lm::NewGauge());
  m->STIntChanged =
      std::make_shared<common::metrics::NamedGauge>("client_STInterfaceChanged", lm::NewGauge());
  return m;
}

// A port where nothing listens.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One counter of one interface, its name and counter in the key itself.
::telemetry::OpenConfigData Counter(const std::string& name, uint64_t value) {
  ::telemetry::OpenConfigData m;
  m.set_system_id("router-1");
  auto* kv = m.add_kv();
  kv->set_key("/interfaces/interface[name='" + name + "']/state/counters/in-octets");
  kv->set_uint_value(value);
  return m;
}

// A message whose key-value pair is no message: a varint cut short.
::telemetry::OpenConfigData Unparsable() {
  ::telemetry::OpenConfigData m = Counter("xe-0/0/9", 1);
  m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(7, "\x08\xff");
  return m;
}

::telemetry::OpenConfigData Sync() {
  ::telemetry::OpenConfigData m;
  m.set_sync_response(true);
  return m;
}

class SubscriberTest : public ::testing::Test {
 protected:
  Settings Plain(const Router& r, std::string user = "u", std::string pass = "p") {
    Settings s;
    s.deviceId = "100:r1:110";
    s.server = r.Address();
    s.username = std::move(user);
    s.password = std::move(pass);
    return s;
  }
  // Bare base64 bodies for the CA and the PKCS#1 key, a whole block for the certificate.
  Settings Mutual(const Router& r) {
    Settings s = Plain(r);
    s.caCert = Body(TestCerts().ca);
    s.clientCert = TestCerts().clientCert;
    s.clientKey = Body(TestCerts().clientKey);
    return s;
  }
  Options Opts() {
    Options o;
    o.sleep = [this](std::chrono::nanoseconds d, std::stop_token) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      return sleep_ ? sleep_(sleeps_.size()) : false;
    };
    o.recordTicks = recordTicks_;
    o.uploadTicks = uploadTicks_;
    o.now_nano = [] { return int64_t{1700000000000000000}; };
    o.clock = clock_;
    return o;
  }
  std::unique_ptr<ST> Run(const Settings& s) {
    return RunST(s, records_, uploads_, cols_, metrics_,
                 Logger(log_, kit::v1::logger::Level::kDebug), Opts());
  }
  bool WaitLog(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      if (log_->Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits for a line whose message holds `text`.
  bool WaitMessage(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string& line : log_->Lines()) {
        auto l = nlohmann::json::parse(line, nullptr, false);
        if (!l.is_discarded() && l.is_object() &&
            l.value("m", "").find(text) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  std::shared_ptr<platform::zlog::StringWriter> log_ =
      std::make_shared<platform::zlog::StringWriter>();
  std::shared_ptr<Metrics> metrics_ = NewMetrics();
  std::shared_ptr<RecordQueue> records_ = std::make_shared<RecordQueue>(100);
  std::shared_ptr<client::api::APIQueue> uploads_ = std::make_shared<client::api::APIQueue>(10);
  std::shared_ptr<const customs::CustomColumn> cols_ = customs::NewCustomColumn(
      {{"APP_PROTOCOL", 1}, {"INT00", 20}, {"INT64_00", 100}, {"INT64_02", 102}});
  std::shared_ptr<kit::legacy::tick::TickQueue> recordTicks_ =
      std::make_shared<kit::legacy::tick::TickQueue>();
  std::shared_ptr<kit::legacy::tick::TickQueue> uploadTicks_ =
      std::make_shared<kit::legacy::tick::TickQueue>();
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<bool(size_t)> sleep_;  // given the number of sleeps so far
  kit::legacy::tick::Clock* clock_ = nullptr;
};

TEST_F(SubscriberTest, MutualTLSLoginSubscriptionRecordsAndUpload) {
  Router router({}, /*tls=*/true);
  ASSERT_TRUE(router.Up());
  Settings s = Mutual(router);
  s.generateInterfaces = true;
  auto st = Run(s);
  ASSERT_NE(st, nullptr) << log_->Text();
  ASSERT_TRUE(router.WaitSubscriptions(1)) << log_->Text();
  EXPECT_EQ(metrics_->STSeen->Value(), 1);

  auto logins = router.Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user_name(), "u");
  EXPECT_EQ(logins[0].password(), "p");
  EXPECT_EQ(logins[0].client_id(), "100:r1:110");
  ::telemetry::SubscriptionRequest want;
  for (const auto& [path, ms] : std::vector<std::pair<std::string, uint32_t>>{
           {"/interfaces/interface/state/ifindex", 300000},
           {"/interfaces/interface/state/description", 300000},
           {"/interfaces/interface/subinterfaces/subinterface/state/ifindex", 300000},
           {"/interfaces/interface/subinterfaces/subinterface/state/description", 300000},
           {"/interfaces/interface/subinterfaces/subinterface/ipv4/addresses/address/state",
            300000},
           {"/interfaces/interface/subinterfaces/subinterface/ipv6/addresses/address/state",
            300000},
           {"/interfaces/interface/state/counters", 30000},
           {"/interfaces/interface/subinterfaces/subinterface/state/counters", 30000}}) {
    ::telemetry::Path* p = want.add_path_list();
    p->set_path(path);
    p->set_sample_frequency(ms);
  }
  // Exactly these paths with these frequencies, and nothing else set.
  ::telemetry::SubscriptionRequest got = router.Subscriptions()[0];
  std::vector<std::string> got_paths, want_paths;
  for (const auto& p : got.path_list()) got_paths.push_back(p.SerializeAsString());
  for (const auto& p : want.path_list()) want_paths.push_back(p.SerializeAsString());
  EXPECT_THAT(got_paths, UnorderedElementsAreArray(want_paths));
  got.clear_path_list();
  EXPECT_EQ(got.ByteSizeLong(), 0u);

  const std::string sub =
      "/interfaces/interface[name='xe-0/0/1']/subinterfaces/subinterface[index='0']/";
  auto message = [&](uint64_t octets, uint64_t errors) {
    ::telemetry::OpenConfigData m;
    m.set_system_id("router-1");
    auto* kv = m.add_kv();
    kv->set_key("__prefix__");
    kv->set_str_value(sub);
    kv = m.add_kv();
    kv->set_key("state/ifindex");
    kv->set_uint_value(500);
    kv = m.add_kv();
    kv->set_key("state/counters/in-octets");
    kv->set_uint_value(octets);
    kv = m.add_kv();
    kv->set_key("state/counters/in-errors");
    kv->set_uint_value(errors);
    kv = m.add_kv();
    kv->set_key("ipv4/addresses/address[ip='10.0.0.1']/state/prefix-length");
    kv->set_uint_value(24);
    return m;
  };
  router.Push(message(1000, 7));
  ASSERT_TRUE(WaitLog("counter in-errors: value: 7")) << log_->Text();
  recordTicks_->TryPut({});
  auto first = records_->ReceiveFor(kWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->InputPort(), 500u);
  EXPECT_EQ((*first)->AppProtocol(), 6u);
  EXPECT_EQ((*first)->InBytes(), 0u);
  EXPECT_EQ((*first)->Custom().Len(), 3);  // APP_PROTOCOL, in-octets 0, in-errors 0
  EXPECT_EQ(metrics_->STIntChanged->Value(), 1);

  router.Push(message(1000 + 4294967301ull, 7 + 4294967301ull));
  ASSERT_TRUE(WaitLog("value: 4294967308")) << log_->Text();
  recordTicks_->TryPut({});
  auto second = records_->ReceiveFor(kWait);
  ASSERT_TRUE(second.has_value());
  std::map<uint32_t, std::pair<int, uint64_t>> customs;
  for (int i = 0; i < (*second)->Custom().Len(); ++i) {
    zyflow::Custom c = (*second)->Custom().At(i);
    customs[c.Id()] = c.Value().Which() == zyflow::CUSTOMVALUE_UINT32VAL
                          ? std::pair<int, uint64_t>{32, c.Value().Uint32Val()}
                          : std::pair<int, uint64_t>{64, c.Value().Uint64Val()};
  }
  EXPECT_EQ(customs, (std::map<uint32_t, std::pair<int, uint64_t>>{
                         {1, {32, 6}}, {20, {32, 5}}, {100, {64, 4294967301ull}}}));
  EXPECT_EQ(metrics_->STIntTotal->Value(), 1);

  uploadTicks_->TryPut({});
  auto req = uploads_->ReceiveFor(kWait);
  ASSERT_TRUE(req.has_value());
  auto j = nlohmann::json::parse((*req)->JSONData);
  EXPECT_EQ(j["manufacturer"], "router-1");
  const auto& i = j["interface_data"]["xe-0/0/1.0"];
  EXPECT_EQ(i["address"], "10.0.0.1");
  EXPECT_EQ(i["netmask"], "255.255.255.0");
  EXPECT_EQ(i["index"], "500");
  EXPECT_EQ(i["extra_info"]["ifConnectorPresent"], "logical");
  // The debug line before the upload shows the document that went out.
  bool logged = false;
  for (const std::string& line : log_->Lines()) {
    auto l = nlohmann::json::parse(line, nullptr, false);
    logged |= !l.is_discarded() && l.is_object() &&
              l.value("m", "") == "Send ST API info about devices: " + (*req)->JSONData;
  }
  EXPECT_TRUE(logged) << log_->Text();
  EXPECT_EQ(metrics_->STErrors->Count(), 0);
  EXPECT_THAT(log_->Text(), HasSubstr("Connected 100:r1:110 to " + router.Address()));
  EXPECT_THAT(log_->Text(), HasSubstr("ST API -- running every 3h0m0s"));
}

// A router that streams bad updates without end: the subscriber counts each one and writes a
// few short lines about them.
TEST_F(SubscriberTest, AStreamOfBadUpdatesWritesFewShortLines) {
  Router router({}, /*tls=*/false);
  auto st = Run(Plain(router));
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(router.WaitSubscriptions(1)) << log_->Text();
  ::telemetry::OpenConfigData m;
  m.set_system_id("router-1");
  auto* kv = m.add_kv();
  kv->set_key("__prefix__");
  kv->set_str_value("/interfaces/interface[name='" + std::string(1000, 'x') + "']/");
  for (int i = 0; i < 10; ++i) {
    kv = m.add_kv();
    kv->set_key("ifindex");  // not under state/
    kv->set_uint_value(i);
    kv = m.add_kv();
    kv->set_key("state/ifindex");
    kv->set_str_value(std::string(1000, 'v'));  // not a number
  }
  constexpr int kMessages = 100, kBad = 20;  // 2,000 bad updates
  // One at a time, so that none is dropped for want of room.
  for (int n = 1; n <= kMessages; ++n) {
    router.Push(m);
    auto end = std::chrono::steady_clock::now() + kWait;
    while (metrics_->STErrors->Count() < n * kBad && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(metrics_->STErrors->Count(), n * kBad);
  }
  st.reset();
  std::vector<std::string> lines = log_->Lines();
  EXPECT_LE(lines.size(), 100u);
  size_t bad_lines = 0;
  for (const std::string& line : lines) {
    if (line.find("ifindex") == std::string::npos) continue;
    ++bad_lines;
    EXPECT_LT(line.size(), 400u) << line;
    EXPECT_THAT(line, HasSubstr(" bytes]")) << line;
  }
  // One line of the kind, and one more for every back-off interval the run took.
  EXPECT_GE(bad_lines, 1u);
  EXPECT_LE(bad_lines, 5u);
}

// A message the subscriber cannot take as it is costs that message only: the stream goes on and
// the router's next message is processed.
TEST_F(SubscriberTest, AMessageThatDoesNotParseCostsOnlyItself) {
  const ::telemetry::OpenConfigData garbage = Unparsable();
  struct Case {
    const char* name;
    ::telemetry::OpenConfigData bad;
    const char* shown;  // the line the bad message gives
    int errors;
  };
  const Case cases[] = {
      {"interface name not UTF-8", Counter("xe-\xff", 5),
       R"(Interface "xe-\xff"(0): counter in-octets: value: 5)", 0},
      {"key-value pair cut short", garbage, "Dropping a streamed message that does not parse", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    metrics_ = NewMetrics();
    Router router({}, /*tls=*/false);
    auto st = Run(Plain(router));
    ASSERT_NE(st, nullptr);
    ASSERT_TRUE(router.WaitSubscriptions(1)) << log_->Text();
    // One at a time, so that none is dropped for want of room.
    router.Push(c.bad);
    EXPECT_TRUE(WaitMessage(c.shown)) << log_->Text();
    router.Push(Counter("xe-0/0/1", 7));
    ASSERT_TRUE(WaitMessage(R"(Interface "xe-0/0/1"(0): counter in-octets: value: 7)"))
        << log_->Text();
    EXPECT_EQ(metrics_->STErrors->Count(), c.errors);
    EXPECT_EQ(router.Subscriptions().size(), 1u);
    EXPECT_TRUE(Sleeps().empty());
    st.reset();
  }
}

// However a stream ends, the subscriber says why and dials again after a pause that doubles
// while streams end without data, up to the pause between failed dials; an authorization
// failure ends it.
TEST_F(SubscriberTest, HowAStreamEndsDecidesTheRedial) {
  const grpc::Status busy(grpc::StatusCode::UNAVAILABLE, "router busy");
  const std::vector<grpc::Status> ok9(9, grpc::Status::OK);
  struct Case {
    const char* name;
    std::vector<grpc::Status> ends;
    std::vector<std::vector<::telemetry::OpenConfigData>> sent;
    // The pauses taken; the last one ends the subscriber. None: it ends by itself.
    std::vector<std::chrono::nanoseconds> pauses;
    int errors;
    std::string line;
  };
  const Case cases[] = {
      {"authorization failed",
       {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Authorization failed")},
       {},
       {},
       1,
       "rpc error: code = Unauthenticated desc = Authorization failed"},
      {"other status",
       {busy, busy, busy},
       {},
       {1s, 2s, 4s},
       3,
       R"(Telemetry stream of 100:r1:110 ended: rpc error: code = Unavailable desc = "router busy", without data; dialling again in 1s)"},
      {"clean ends without data",
       ok9,
       {},
       {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s},
       0,
       "Telemetry stream of 100:r1:110 ended: the router closed it, without data; dialling "
       "again in 1s"},
      // A sync response is no data; a counter is, and the next pause is the first one again.
      {"data resets the pause",
       std::vector<grpc::Status>(5, grpc::Status::OK),
       {{Sync()}, {}, {Sync(), Counter("xe-0/0/1", 1)}, {}, {}},
       {1s, 2s, 1s, 2s, 4s},
       0,
       "Telemetry stream of 100:r1:110 ended: the router closed it, without data; dialling "
       "again in 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    metrics_ = NewMetrics();
    {
      std::lock_guard lock(mu_);
      sleeps_.clear();
    }
    const size_t pauses = c.pauses.size();
    sleep_ = [pauses](size_t n) { return n < pauses; };
    Router router({.ends = c.ends, .sent = c.sent}, /*tls=*/false);
    auto st = Run(Plain(router));
    ASSERT_NE(st, nullptr);
    ASSERT_TRUE(st->WaitDone(kWait)) << log_->Text();
    EXPECT_EQ(Sleeps(), c.pauses);
    // One subscription (and login) a pause, and none after the last.
    const size_t subs = std::max<size_t>(1, pauses);
    EXPECT_EQ(router.Subscriptions().size(), subs);
    EXPECT_EQ(router.Logins().size(), subs);
    EXPECT_EQ(metrics_->STErrors->Count(), c.errors);
    EXPECT_TRUE(WaitMessage(c.line)) << log_->Text();
    st.reset();
  }
}

// Messages as a Juniper router streams them: the interface (and subinterface) in "__prefix__",
// the leaves under it.
::telemetry::OpenConfigData UnderPrefix(const std::string& prefix, const std::string& key,
                                        uint64_t value) {
  ::telemetry::OpenConfigData m;
  m.set_system_id("router-1");
  auto* kv = m.add_kv();
  kv->set_key("__prefix__");
  kv->set_str_value(prefix);
  kv = m.add_kv();
  kv->set_key(key);
  kv->set_uint_value(value);
  return m;
}
const std::string kXe1 = "/interfaces/interface[name='xe-0/0/1']/";
const std::string kXe1Sub0 = kXe1 + "subinterfaces/subinterface[index='0']/";

// A stream is cancelled once none of the paths it asks for has come within its own sample
// interval and 5 minutes (5m30s for the 30 s counters, 10 minutes for the 5-minute metadata),
// with a line that says so, and dialled again under the pause rule. A router that keeps any path
// within its bound keeps its stream, however late each message comes within it; a message of a
// path it does not ask for, or one that does not parse, moves no bound. The watch of the next
// stream counts from its own start and ends with the subscriber.
TEST_F(SubscriberTest, AStreamIsEndedOnlyWhenEveryPathItAsksForIsOverdue) {
  struct Push {
    std::chrono::seconds at;
    ::telemetry::OpenConfigData message;
    bool parses = true;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    // The deadlines the watch sleeps to, from the stream's start; the stream ends at the last.
    std::vector<std::chrono::seconds> deadlines;
    std::string line;
  };
  const std::string bounds =
      ": none of the paths it asks for came within its sample interval and 5m0s (5m30s for the "
      "30s paths, 10m0s for the 5m0s paths)";
  const Case cases[] = {
      {"silent",
       {},
       {600s},
       "Telemetry stream of 100:r1:110 ended: no update for 10m0s" + bounds +
           ", without data; dialling again in 1s"},
      // A router that sends only the 5-minute paths, and each 5 s late (the first, too: it
      // sends nothing at subscribe), keeps its stream for 25 minutes, until it stops.
      {"only the 5-minute paths, each 5 s late",
       {{305s, UnderPrefix(kXe1, "state/ifindex", 501)},
        {610s,
         UnderPrefix(kXe1Sub0, "ipv4/addresses/address[ip='192.0.2.1']/state/prefix-length", 24)},
        {915s, UnderPrefix(kXe1Sub0, "state/ifindex", 502)}},
       {600s, 905s, 1210s, 1515s},
       "Telemetry stream of 100:r1:110 ended: no update for 10m0s" + bounds +
           ", 3 messages that did not parse dropped; dialling again in 1s"},
      // Counters keep the stream past the metadata's bound while each comes within 5m30s of
      // the last; after the last, the stream ends 5m30s later, not 10 minutes.
      {"only the counters, 310 s apart",
       {{280s, UnderPrefix(kXe1, "state/counters/in-octets", 1)},
        {590s, UnderPrefix(kXe1Sub0, "state/counters/in-octets", 2)},
        {900s, UnderPrefix(kXe1, "state/counters/out-octets", 3)}},
       {600s, 920s, 1230s},
       "Telemetry stream of 100:r1:110 ended: no update for 5m30s" + bounds +
           ", 3 messages that did not parse dropped; dialling again in 1s"},
      {"a path it does not ask for, a message that does not parse",
       {{200s, UnderPrefix(kXe1, "state/mtu", 9000)}, {400s, Unparsable(), false}},
       {600s},
       "Telemetry stream of 100:r1:110 ended: no update for 10m0s" + bounds +
           ", 3 messages that did not parse dropped; dialling again in 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    metrics_ = NewMetrics();
    {
      std::lock_guard lock(mu_);
      sleeps_.clear();
    }
    sleep_ = [](size_t) { return true; };
    kit::legacy::tick::FakeClock clock;
    const auto start = clock.Now();
    clock_ = &clock;
    Router router({}, /*tls=*/false);
    auto st = Run(Plain(router));
    ASSERT_NE(st, nullptr);
    ASSERT_TRUE(router.WaitSubscriptions(1)) << log_->Text();
    size_t pushed = 0;
    int64_t unparsable = 0;
    for (std::chrono::seconds deadline : c.deadlines) {
      EXPECT_EQ(clock.AwaitSleeper() - start, deadline);
      for (; pushed < c.pushes.size() && c.pushes[pushed].at < deadline; ++pushed) {
        const Push& p = c.pushes[pushed];
        clock.Advance(start + p.at - clock.Now());
        EXPECT_EQ(clock.AwaitSleeper() - start, deadline);
        // A message that does not parse after it: once the reader has counted that one, it has
        // read the message before.
        router.Push(p.message);
        router.Push(Unparsable());
        unparsable += p.parses ? 1 : 2;
        auto end = std::chrono::steady_clock::now() + kWait;
        while (metrics_->STErrors->Count() < unparsable && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(metrics_->STErrors->Count(), unparsable) << log_->Text();
      }
      EXPECT_EQ(router.Subscriptions().size(), 1u);
      EXPECT_THAT(log_->Text(), Not(HasSubstr("ended")));
      clock.Advance(start + deadline - clock.Now());
    }
    ASSERT_TRUE(router.WaitSubscriptions(2)) << log_->Text();
    EXPECT_TRUE(WaitMessage(c.line)) << log_->Text();
    EXPECT_EQ(Sleeps(), std::vector<std::chrono::nanoseconds>{1s});
    // The next stream is watched from its own start.
    EXPECT_EQ(clock.AwaitSleeper() - start, c.deadlines.back() + 600s);
    st.reset();
    clock_ = nullptr;
  }
}

TEST_F(SubscriberTest, LoginRefusedOrSkipped) {
  {
    Router router({.loginResult = false}, /*tls=*/false);
    auto st = Run(Plain(router));
    ASSERT_NE(st, nullptr);
    ASSERT_TRUE(st->WaitDone(kWait));
    EXPECT_THAT(log_->Text(), HasSubstr("loginCheckJunos failed"));
    EXPECT_EQ(router.Logins().size(), 1u);
    EXPECT_TRUE(router.Subscriptions().empty());
    EXPECT_TRUE(Sleeps().empty());
  }
  {
    // A user name without a password: no login, straight to the subscription.
    Router router({}, /*tls=*/false);
    auto st = Run(Plain(router, "u", ""));
    ASSERT_TRUE(router.WaitSubscriptions(1));
    EXPECT_TRUE(router.Logins().empty());
  }
}

TEST_F(SubscriberTest, DialBackOffAndItsResetAfterASuccess) {
  const int port = FreePort();
  std::unique_ptr<Router> router;
  // After the sixth failed dial the router comes up; the test takes it down again once
  // subscribed. The stream's end gives the seventh pause, the failed dial after it the eighth,
  // which ends the subscriber.
  sleep_ = [&](size_t n) {
    if (n == 6) router = std::make_unique<Router>(Router::Script{}, false, port);
    return n < 8;
  };
  Settings s;
  s.deviceId = "100:r1:110";
  s.server = "127.0.0.1:" + std::to_string(port);
  auto st = Run(s);
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(WaitLog("Connected 100:r1:110")) << log_->Text();
  ASSERT_TRUE(router && router->WaitSubscriptions(1));
  router->Shutdown();
  ASSERT_TRUE(st->WaitDone(kWait)) << log_->Text();
  EXPECT_THAT(Sleeps(), ElementsAre(60s, 60s, 60s, 60s, 60s, 300s, 1s, 60s));
  EXPECT_THAT(log_->Text(),
              HasSubstr("subscribe: Dial error, try #1; sleeping 1m0s: error: 100:r1:110 dialing "
                        "127.0.0.1:" +
                        std::to_string(port) + ", timeout 0s: error "));
  EXPECT_THAT(log_->Text(), HasSubstr("try #6; sleeping 5m0s"));
  EXPECT_THAT(log_->Text(), Not(HasSubstr("try #7")));
  EXPECT_THAT(log_->Text(), HasSubstr("100:r1:110: Subscribe loop exited"));
}

TEST_F(SubscriberTest, TLSTextsThatCannotBeUsedStopBeforeAnyDial) {
  Router router({}, /*tls=*/true);
  const Certs& c = TestCerts();
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string error;
  };
  const Case cases[] = {
      // Partial sets would dial in plaintext and send the password in the clear.
      {"no CA", "", c.clientCert, c.clientKey,
       "TLS needs caCert, clientCert and clientKey; missing: caCert"},
      {"only CA", c.ca, "", "",
       "TLS needs caCert, clientCert and clientKey; missing: clientCert clientKey"},
      {"no key", c.ca, c.clientCert, "",
       "TLS needs caCert, clientCert and clientKey; missing: clientKey"},
      {"bad CA", "bm90IGEgY2VydGlmaWNhdGU=", c.clientCert, c.clientKey,
       "Could not append the caCert"},
      {"bad key", c.ca, c.clientCert, "bm90IGEga2V5", "tls: failed to parse private key"},
      {"key of another pair", c.ca, c.clientCert, c.strayKey,
       "tls: private key does not match public key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log_->Clear();
    metrics_ = NewMetrics();
    Settings s = Plain(router);
    s.caCert = k.ca;
    s.clientCert = k.cert;
    s.clientKey = k.key;
    EXPECT_EQ(Run(s), nullptr);
    EXPECT_THAT(log_->Text(), HasSubstr("OpenST error: " + k.error));
    EXPECT_THAT(log_->Text(), Not(HasSubstr("dialing")));
    EXPECT_EQ(metrics_->STErrors->Count(), 1);
  }
  EXPECT_TRUE(router.Logins().empty());
  EXPECT_TRUE(router.Subscriptions().empty());
}

TEST_F(SubscriberTest, ARouterCertificateFromAnotherCAIsAFailedDial) {
  Router router({}, /*tls=*/true);
  Settings s = Mutual(router);
  s.caCert = TestCerts().other;
  sleep_ = [](size_t) { return false; };
  auto st = Run(s);
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->WaitDone(kWait));
  EXPECT_THAT(Sleeps(), ElementsAre(60s));
  EXPECT_TRUE(router.Logins().empty());
}

TEST(PemTest, WrapsBodiesAndWholeBlocksAlike) {
  const std::string want = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----";
  const char* same[] = {
      "QUJD",
      "QUJD\n",
      "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----",
      "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
      "-----BEGIN CERTIFICATE-----QUJD-----END CERTIFICATE-----",
  };
  for (const char* text : same) EXPECT_EQ(mkPEM("CERTIFICATE", text), want) << text;
  // A block of another type is kept inside; a chain keeps its inner end and begin lines.
  EXPECT_EQ(mkPEM("RSA PRIVATE KEY", "-----BEGIN PRIVATE KEY-----\nQUJD"),
            "-----BEGIN RSA PRIVATE KEY-----\n-----BEGIN PRIVATE KEY-----\nQUJD\n"
            "-----END RSA PRIVATE KEY-----");
  EXPECT_EQ(mkPEM("CERTIFICATE",
                  "-----BEGIN CERTIFICATE-----\nQQ==\n-----END CERTIFICATE-----\n"
                  "-----BEGIN CERTIFICATE-----\nQg==\n-----END CERTIFICATE-----\n"),
            "-----BEGIN CERTIFICATE-----\nQQ==\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\nQg==\n-----END CERTIFICATE-----");
  EXPECT_EQ(mkPEM("CERTIFICATE", ""), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
}

TEST(PemTest, ChainOfCertificatesLoadsEveryOne) {
  const Certs& c = TestCerts();
  auto m = LoadTLS(c.ca + c.other, c.clientCert, c.clientKey);
  ASSERT_TRUE(m.has_value()) << m.error().What();
  size_t n = 0;
  for (size_t at = 0; (at = m->roots.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  EXPECT_EQ(n, 2u);
}

TEST(UploadTickerTest, FirstTickFallsBetweenSixAndTwelvePercent) {
  kit::legacy::tick::FakeClock clock;
  for (auto [pick, want] :
       std::vector<std::pair<int, std::chrono::nanoseconds>>{{0, 648s}, {-1, 1296s - 1ns}}) {
    Options o;
    o.clock = &clock;
    o.random = [pick = pick](int64_t n) { return pick < 0 ? n - 1 : pick; };
    auto t = NewUploadTicker(o);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)->jitter(), want);
  }
}

}  // namespace
}  // namespace client::st::gnmi
