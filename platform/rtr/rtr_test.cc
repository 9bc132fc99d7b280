#include "platform/rtr/rtr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace platform::rtr {
namespace {

using namespace std::chrono_literals;

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A router's end of a session: blocking socket reads bounded by a poll time-out.
class Router {
 public:
  explicit Router(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Router() { close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads exactly n bytes; fewer when the peer closes or 5 s pass without a byte.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the server closed or reset the connection within 5 s.
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char c;
    return read(fd_, &c, 1) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

Vrp V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t len, uint8_t max, uint32_t asn) {
  Vrp v;
  v.addr = {a, b, c, d};
  v.length = len;
  v.max_length = max;
  v.asn = asn;
  return v;
}

class RtrServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.session_id = 0x1234;
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    ASSERT_NE(server_->Port(), 0);
  }
  std::unique_ptr<Server> server_;
};

// 192.0.2.0/24-24 AS64500, and 2001:db8::/32-48 AS64501.
std::vector<Vrp> TwoVrps() {
  Vrp v6;
  v6.v6 = true;
  v6.addr = {0x20, 0x01, 0x0d, 0xb8};
  v6.length = 32;
  v6.max_length = 48;
  v6.asn = 64501;
  return {V4(192, 0, 2, 0, 24, 24, 64500), v6, V4(192, 0, 2, 0, 24, 24, 64500)};
}

TEST_F(RtrServerTest, ResetQueryAnswersTheWholeSetInEitherVersion) {
  server_->SetData(TwoVrps());
  struct Case {
    const char* name;
    std::string query;
    std::string answer;
  };
  const Case cases[] = {
      {"version 1", Unhex("01020000 00000008"),
       Unhex("01031234 00000008"
             "01040000 00000014 01181800 c0000200 0000fbf4"
             "01060000 00000020 01203000 20010db8 00000000 00000000 00000000 0000fbf5"
             "01071234 00000018 00000000 00000e10 00000258 00001c20")},
      {"version 0", Unhex("00020000 00000008"),
       Unhex("00031234 00000008"
             "00040000 00000014 01181800 c0000200 0000fbf4"
             "00060000 00000020 01203000 20010db8 00000000 00000000 00000000 0000fbf5"
             "00071234 0000000c 00000000")},
  };
  for (const Case& c : cases) {
    Router r(server_->Port());
    ASSERT_TRUE(r.connected());
    r.Send(c.query);
    EXPECT_EQ(Hex(r.Read(c.answer.size())), Hex(c.answer)) << c.name;
  }
}

TEST_F(RtrServerTest, SerialQueriesGetDifferencesOrACacheReset) {
  const Vrp a = V4(10, 0, 0, 0, 8, 24, 1);
  const Vrp b = V4(10, 1, 0, 0, 16, 16, 2);
  const Vrp c = V4(10, 2, 0, 0, 16, 16, 3);
  server_->SetData({a, b});     // serial 0
  server_->SetData({a, c});     // serial 1
  server_->SetData({a, c});     // unchanged: stays 1
  server_->SetData({a, b, c});  // serial 2
  ASSERT_EQ(server_->Serial(), 2u);
  const std::string eod2 = "01071234 00000018 00000002 00000e10 00000258 00001c20";
  struct Case {
    const char* name;
    std::string query;
    std::string answer;
  };
  const Case cases[] = {
      {"current serial: nothing new", "01011234 0000000c 00000002", "01031234 00000008" + eod2},
      // From 1 to 2: b comes back.
      {"one step", "01011234 0000000c 00000001",
       "01031234 00000008 01040000 00000014 01101000 0a010000 00000002" + eod2},
      // From 0 to 2: c announced; b withdrawn then announced again nets to nothing.
      {"two steps net out", "01011234 0000000c 00000000",
       "01031234 00000008 01040000 00000014 01101000 0a020000 00000003" + eod2},
      {"unknown serial", "01011234 0000000c 00000007", "01080000 00000008"},
      {"other session", "01014321 0000000c 00000002", "01080000 00000008"},
  };
  for (const Case& cs : cases) {
    Router r(server_->Port());
    ASSERT_TRUE(r.connected());
    r.Send(Unhex(cs.query));
    const std::string want = Unhex(cs.answer);
    EXPECT_EQ(Hex(r.Read(want.size())), Hex(want)) << cs.name;
  }
}

TEST_F(RtrServerTest, OnlyTheLatestDifferencesAreKept) {
  for (uint32_t asn = 1; asn <= 5; ++asn) server_->SetData({V4(10, 0, 0, 0, 8, 8, asn)});
  ASSERT_EQ(server_->Serial(), 4u);
  struct Case {
    uint32_t serial;
    bool reset;
  };
  for (const Case c : {Case{0, true}, Case{1, false}, Case{3, false}}) {
    Router r(server_->Port());
    std::string q = Unhex("01011234 0000000c");
    q += Unhex("000000") + static_cast<char>(c.serial);
    r.Send(q);
    const std::string head = r.Read(8);
    EXPECT_EQ(static_cast<uint8_t>(head[1]), c.reset ? kCacheReset : kCacheResponse)
        << "serial " << c.serial;
  }
}

TEST_F(RtrServerTest, MalformedOrUnexpectedPdusEndTheSessionWithAnErrorReport) {
  struct Case {
    const char* name;
    bool data;
    std::string pdu;
    uint8_t version;  // of the report
    uint16_t code;
  };
  const Case cases[] = {
      {"no data yet", false, "01020000 00000008", 1, kNoDataAvailable},
      {"newer version", true, "02020000 00000008", 1, kUnsupportedVersion},
      {"length above the bound", true, "01020000 00100000", 1, kCorruptData},
      {"length below a header", true, "01020000 00000004", 1, kCorruptData},
      {"reset query with a body", true, "01020000 0000000c 00000000", 1, kCorruptData},
      {"serial query without serial", true, "01010000 00000008", 1, kCorruptData},
      {"prefix from a router", true, "01040000 00000014 01181800 c0000200 0000fbf4", 1,
       kInvalidRequest},
      {"unknown type", true, "00630000 00000008", 0, kUnsupportedPduType},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.session_id = 7;
    Server s(o);
    ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
    if (c.data) s.SetData(TwoVrps());
    Router r(s.Port());
    r.Send(Unhex(c.pdu));
    const std::string head = r.Read(8);
    ASSERT_EQ(head.size(), 8u) << c.name;
    EXPECT_EQ(static_cast<uint8_t>(head[0]), c.version) << c.name;
    EXPECT_EQ(static_cast<uint8_t>(head[1]), kErrorReport) << c.name;
    EXPECT_EQ((static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]), c.code)
        << c.name;
    const uint32_t len = (static_cast<uint8_t>(head[6]) << 8) | static_cast<uint8_t>(head[7]);
    r.Read(len - 8);
    if (c.code != kNoDataAvailable) {
      EXPECT_TRUE(r.Closed()) << c.name;
    }
  }
}

TEST_F(RtrServerTest, ASessionKeepsItsVersion) {
  server_->SetData(TwoVrps());
  Router r(server_->Port());
  r.Send(Unhex("00011234 0000000c 00000000"));
  const std::string want = Unhex("00031234 00000008 00071234 0000000c 00000000");
  EXPECT_EQ(Hex(r.Read(want.size())), Hex(want));
  r.Send(Unhex("01020000 00000008"));
  const std::string head = r.Read(8);
  ASSERT_EQ(head.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(head[1]), kErrorReport);
  EXPECT_EQ(static_cast<uint8_t>(head[3]), kUnexpectedVersion);
}

TEST_F(RtrServerTest, NotifyReachesRoutersThatHaveQueried) {
  server_->SetData({V4(10, 0, 0, 0, 8, 8, 1)});
  Router r(server_->Port());
  r.Send(Unhex("01020000 00000008"));
  ASSERT_EQ(r.Read(8 + 20 + 24).size(), 52u);
  server_->SetData({V4(10, 0, 0, 0, 8, 8, 2)});
  server_->Notify();
  EXPECT_EQ(Hex(r.Read(12)), "010012340000000c00000001");
}

TEST(RtrSplitHostPortTest, Addresses) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8282", true, "127.0.0.1", 8282},
      {"[::1]:323", true, "::1", 323},
      {":3323", true, "", 3323},
      {"::1:323", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
    }
  }
}

TEST(RtrServerCloseTest, CloseEndsSessionsAndFreesThePort) {
  Server s({});
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  Router r(s.Port());
  ASSERT_TRUE(r.connected());
  for (int i = 0; i < 500 && s.Connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.Connections(), 1u);
  s.Close();
  EXPECT_TRUE(r.Closed());
  EXPECT_EQ(s.Connections(), 0u);
  s.Close();
}

}  // namespace
}  // namespace platform::rtr
