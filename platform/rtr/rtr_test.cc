/*
 * Runs the server inside the test process and talks to it over loopback TCP as a router would,
 * comparing the bytes that come back with PDUs written out in hex. A test sets the data, connects
 * a Router, sends a query built by Unhex and reads the reply. Serials count from 0 at the first
 * SetData and move with each changed set, so the expected bytes depend on how many sets came
 * before. Protocol tests share a fixture with default limits, while the bounds tests build their
 * own server through Bounded. The server works on its own task, so tests wait for a reply, a
 * closed socket or WaitFor before they trust connection counts.
 */
#include "platform/rtr/rtr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The check is nested because a compiler without __has_feature could not parse the call if it
// stood on the same line as the defined() test.
#define RTR_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro. A compiler that satisfies both checks defines the
// name twice with the same value, which the preprocessor accepts.
#define RTR_TEST_ASAN 1
#endif
#ifdef RTR_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include "platform/serve/serve_testing.h"

namespace platform::rtr {
namespace {

using namespace std::chrono_literals;
using namespace platform::serve::testing;

// Takes each byte as unsigned char, since a negative char shifted right would index before the
// digit table. Byte 0xfb gives digits[15] and digits[11], so "fb".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Drops spaces first, so PDUs can be written in groups of four bytes, then turns each pair of
// digits into one byte: "0102 0000" gives four bytes. An odd last digit is ignored, and a pair
// that does not start with a hex digit makes std::stoi throw, which fails the test.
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
  // `rcvbuf` shrinks the receive buffer (before connecting) for a router that does not read;
  // `from` names the loopback address the router connects from (127.0.0.1 when null).
  explicit Router(uint16_t port, int rcvbuf = 0, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The size has to be set before connect, because the window offered to the server is settled
    // during the handshake.
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // Leaves connected_ false when the source address cannot be bound; the destructor still closes
    // the socket.
    if (from != nullptr && BindSource(fd_, from) != 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Router() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // The socket blocks, so write waits until the kernel has taken everything, and a short count is
  // a failure. The ASSERT returns from Send alone: the calling test is marked as failed but runs
  // on.
  void Send(std::string_view bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads exactly n bytes; fewer when the peer closes or 5 s pass without a byte.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // The 5 s start again with each chunk, so they bound the silence between bytes and not the
      // whole read. A large answer may take longer in total.
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      // Never asks for more than is still missing, so bytes of a following PDU stay in the socket
      // for the next Read.
      ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the server closed or reset the connection within 5 s.
  bool Closed() { return DrainUntilClosed(fd_, 5s).closed; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The assignment to addr zeroes the 12 bytes after the address. Vrp compares the whole array, so
// two values for the same prefix are equal only if those bytes agree.
Vrp V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t len, uint8_t max, uint32_t asn) {
  Vrp v;
  v.addr = {a, b, c, d};
  v.length = len;
  v.max_length = max;
  v.asn = asn;
  return v;
}

// Fixes the session id at 0x1234, because a random one could not be written into the expected
// bytes. Port 0 lets the kernel choose a free port, which Port() then reports. The server starts
// without data, so each test calls SetData before it queries.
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
  // The list returned below holds the IPv4 entry twice on purpose: the answers expected from it
  // carry a single IPv4 prefix PDU, which shows that SetData merged the two.
  Vrp v6;
  v6.v6 = true;
  v6.addr = {0x20, 0x01, 0x0d, 0xb8};
  v6.length = 32;
  v6.max_length = 48;
  v6.asn = 64501;
  return {V4(192, 0, 2, 0, 24, 24, 64500), v6, V4(192, 0, 2, 0, 24, 24, 64500)};
}

// Checks the full answer byte for byte: Cache Response, one PDU per payload, End of Data. That
// makes 8 + 20 + 32 + 24 = 84 bytes in version 1 and 72 in version 0, whose End of Data is 12
// bytes long because it lacks the three timers.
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
    // A session is bound to the version of its first query, so each case needs its own connection.
    Router r(server_->Port());
    ASSERT_TRUE(r.connected());
    r.Send(c.query);
    EXPECT_EQ(Hex(r.Read(c.answer.size())), Hex(c.answer)) << c.name;
  }
}

// Shows that a serial query gets the net change since its serial, and a Cache Reset when the
// server cannot work one out. The four SetData calls yield serials 0, 1 and 2, as the third
// repeats the current set.
TEST_F(RtrServerTest, SerialQueriesGetDifferencesOrACacheReset) {
  const Vrp a = V4(10, 0, 0, 0, 8, 24, 1);
  const Vrp b = V4(10, 1, 0, 0, 16, 16, 2);
  const Vrp c = V4(10, 2, 0, 0, 16, 16, 3);
  server_->SetData({a, b});     // serial 0
  server_->SetData({a, c});     // serial 1
  server_->SetData({a, c});     // unchanged: stays 1
  server_->SetData({a, b, c});  // serial 2
  ASSERT_EQ(server_->Serial(), 2u);
  // End of Data for serial 2, which closes each incremental answer below. A Cache Reset stands
  // alone, with no End of Data after it.
  const std::string eod2 = "01071234 00000018 00000002 00000e10 00000258 00001c20";
  struct Case {
    const char* name;
    std::string query;
    std::string answer;
  };
  // The last case asks for the current serial 2 but under session 0x4321. It still gets a reset,
  // because a serial means nothing outside the session that issued it.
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
  // Every round changes the AS number, so each set differs and the serial runs from 0 to 4. With
  // the default keep_diffs of 3, the steps 1 to 2, 2 to 3 and 3 to 4 remain.
  for (uint32_t asn = 1; asn <= 5; ++asn) server_->SetData({V4(10, 0, 0, 0, 8, 8, asn)});
  ASSERT_EQ(server_->Serial(), 4u);
  struct Case {
    uint32_t serial;
    bool reset;
  };
  // Serial 1 is the oldest that the kept steps can bring up to 4. Serial 0 would need the dropped
  // step from 0 to 1, so it gets a reset.
  for (const Case c : {Case{0, true}, Case{1, false}, Case{3, false}}) {
    Router r(server_->Port());
    std::string q = Unhex("01011234 0000000c");
    // Puts the serial into the last byte of the big-endian field, which works for values up to
    // 255.
    q += Unhex("000000") + static_cast<char>(c.serial);
    r.Send(q);
    const std::string head = r.Read(8);
    // The PDU type in byte 1 tells the two outcomes apart, so the rest of the answer is left
    // unread.
    EXPECT_EQ(static_cast<uint8_t>(head[1]), c.reset ? kCacheReset : kCacheResponse)
        << "serial " << c.serial;
  }
}

// Each case gets its own server, since one needs a server without data and the others must have
// it, or the missing data could be the reason for the report.
TEST_F(RtrServerTest, MalformedOrUnexpectedPdusEndTheSessionWithAnErrorReport) {
  struct Case {
    const char* name;
    bool data;
    std::string pdu;
    uint8_t version;  // of the report
    uint16_t code;
  };
  // The report uses the router's version where the server speaks it, as in the last case with 0,
  // and the server's own 1 when asked for version 2. The length above the bound is 0x00100000, or
  // 1,048,576 bytes, against a limit of 4096; it is refused on the header alone, as no body is
  // sent.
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
    // In an error report, bytes 2 and 3 hold the error code in network order, where other PDUs
    // carry the session id.
    EXPECT_EQ((static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]), c.code)
        << c.name;
    // Takes the low two of the four length bytes, which is enough for a report below 64 KiB.
    const uint32_t len = (static_cast<uint8_t>(head[6]) << 8) | static_cast<uint8_t>(head[7]);
    r.Read(len - 8);
    // Missing data is a passing state and not a router's mistake, so nothing is required here
    // about the session ending.
    if (c.code != kNoDataAvailable) {
      EXPECT_TRUE(r.Closed()) << c.name;
    }
  }
}

// The first query fixes version 0: the router already holds serial 0, so it gets an empty
// difference of 8 + 12 bytes. The reset query that follows is valid by itself and fails only
// because it says version 1.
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
  // Reading the whole answer (8 + 20 + 24 bytes) proves that the server has handled the query.
  // Without this wait, Notify could run while the session still counts as one that has not
  // queried.
  ASSERT_EQ(r.Read(8 + 20 + 24).size(), 52u);
  server_->SetData({V4(10, 0, 0, 0, 8, 8, 2)});
  server_->Notify();
  // Version 1, type 0, session 0x1234, length 12, serial 1: the second set moved the serial on
  // from 0.
  EXPECT_EQ(Hex(r.Read(12)), "010012340000000c00000001");
}

TEST(RtrSplitHostPortTest, Addresses) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // An IPv6 host needs brackets, since in "::1:323" the port cannot be told from the last group of
  // the address. Port 65536 is one more than 16 bits hold, and "80x" shows that the port must be
  // digits to the end.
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
  // connect succeeds as soon as the kernel has queued the connection, which may be before the
  // server's task accepts it, so the count can still be 0 at this point.
  WaitFor([&] { return s.Connections() != 0; });
  ASSERT_EQ(s.Connections(), 1u);
  s.Close();
  EXPECT_TRUE(r.Closed());
  EXPECT_EQ(s.Connections(), 0u);
  // A second Close must do nothing, and the destructor follows it.
  s.Close();
}

// Lines the server logs, for counting.
struct Lines {
  // The mutex and the list are shared with the sink, so a log function still held by a server
  // stays valid whichever of the two objects is destroyed first. The lock is needed because the
  // server's task appends while the test counts.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::function<void(std::string_view)> Sink() {
    return [mu = mu, lines = lines](std::string_view l) {
      std::lock_guard lock(*mu);
      lines->emplace_back(l);
    };
  }
  size_t Count() {
    std::lock_guard lock(*mu);
    return lines->size();
  }
};

// A version 1 Reset Query, 8 bytes long. Tests repeat it back to back to queue many queries in one
// write.
const std::string kReset = Unhex("01020000 00000008");
// The answer to kReset with the one VRP 10.0.0.0/8-8 AS1 at serial 0, session 0x1234.
const std::string kOneVrpAnswer = Unhex(
    "01031234 00000008 01040000 00000014 01080800 0a000000 00000001"
    "01071234 00000018 00000000 00000e10 00000258 00001c20");

// Replaces the limits as a whole: a field that a test does not name takes the default of
// serve::Limits and not the value from ServerOptions::DefaultLimits.
ServerOptions Bounded(serve::Limits limits, Lines* lines = nullptr) {
  ServerOptions o;
  o.session_id = 0x1234;
  o.limits = limits;
  if (lines != nullptr) o.log = lines->Sink();
  return o;
}

TEST(RtrServerBoundsTest, AnIdleFloodAboveTheCapLeavesRoomForARouter) {
  // The 60 s idle time-out keeps deadlines out of the result: within the test, an idle session
  // ends because a newcomer needs its place.
  Server s(Bounded({.max_connections = 8, .idle_timeout = 60s}));
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  s.SetData({V4(10, 0, 0, 0, 8, 8, 1)});
  // A router that has queried before the flood keeps its session.
  Router early(s.Port());
  early.Send(kReset);
  ASSERT_EQ(Hex(early.Read(kOneVrpAnswer.size())), Hex(kOneVrpAnswer));
  std::vector<std::unique_ptr<Router>> idle;
  // The early router and the first 7 idle peers fill the 8 places, so the other 33 each push out
  // an older idle one. The fresh router then needs one more place, hence at least 33 evictions.
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Router>(s.Port()));
  Router fresh(s.Port());
  fresh.Send(kReset);
  EXPECT_EQ(Hex(fresh.Read(kOneVrpAnswer.size())), Hex(kOneVrpAnswer));
  // Asks for changes since the current serial 0 and gets an empty difference, which shows that the
  // early session is still open after the flood.
  early.Send(Unhex("01011234 0000000c 00000000"));
  const std::string nothing_new =
      Unhex("01031234 00000008 01071234 00000018 00000000 00000e10 00000258 00001c20");
  EXPECT_EQ(Hex(early.Read(nothing_new.size())), Hex(nothing_new));
  // Every idle peer past the cap made room by ending an older idle one.
  EXPECT_GE(s.GateStats().evicted, 33u);
  EXPECT_LE(s.Connections(), 8u);
}

// Both places belong to routers that have queried, and the 20 newcomers come from the same host.
// That host's 2 sessions are not more than the 3 it would have with a newcomer, so each newcomer
// is refused.
TEST(RtrServerBoundsTest, RoutersThatHaveQueriedAreNeverEndedForANewcomer) {
  Lines lines;
  Server s(Bounded({.max_connections = 2, .idle_timeout = 60s}, &lines));
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  s.SetData({V4(10, 0, 0, 0, 8, 8, 1)});
  Router a(s.Port()), b(s.Port());
  for (Router* r : {&a, &b}) {
    r->Send(kReset);
    ASSERT_EQ(r->Read(kOneVrpAnswer.size()).size(), kOneVrpAnswer.size());
  }
  std::vector<std::unique_ptr<Router>> late;
  for (int i = 0; i < 20; ++i) late.push_back(std::make_unique<Router>(s.Port()));
  // Waiting for each close means that the server has dealt with the whole batch before the
  // refusals and log lines are counted.
  for (auto& r : late) EXPECT_TRUE(r->Closed());
  EXPECT_EQ(s.GateStats().refused, 20u);
  EXPECT_EQ(lines.Count(), 1u) << "one line an interval for refusals";
  s.SetData({V4(10, 0, 0, 0, 8, 8, 2)});
  s.Notify();
  EXPECT_EQ(Hex(a.Read(12)), "010012340000000c00000001");
  EXPECT_EQ(Hex(b.Read(12)), "010012340000000c00000001");
}

// Follows the share rule until it stops giving way: a session that has queried is ended only while
// its host holds more places than the newcomer's host would.
TEST(RtrServerBoundsTest, OneHostHoldingTheCapMakesRoomForAnotherHostsRouter) {
  Server s(Bounded({.max_connections = 4, .idle_timeout = 60s}));
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  s.SetData({V4(10, 0, 0, 0, 8, 8, 1)});
  const std::string serial = Unhex("01011234 0000000c 00000000");
  const std::string nothing_new =
      Unhex("01031234 00000008 01071234 00000018 00000000 00000e10 00000258 00001c20");
  // One host queries on every place and then some, then goes silent but for its first session.
  std::vector<std::unique_ptr<Router>> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(std::make_unique<Router>(s.Port()));
    if (i < 4) {
      flood.back()->Send(serial);
      ASSERT_EQ(Hex(flood.back()->Read(nothing_new.size())), Hex(nothing_new)) << i;
    }
  }
  for (int i = 4; i < 6; ++i) EXPECT_TRUE(flood[i]->Closed()) << "its own host's share is full";
  // This query makes flood[0] the most recently active session, so flood[1] is now the one silent
  // the longest and the first to go.
  flood[0]->Send(serial);
  ASSERT_EQ(Hex(flood[0]->Read(nothing_new.size())), Hex(nothing_new));

  // Routers of other hosts are served, each in the place of the flood's session silent the
  // longest, until every host holds one place: a lockout takes as many hosts as places.
  std::vector<std::unique_ptr<Router>> routers;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    SCOPED_TRACE(from);
    routers.push_back(std::make_unique<Router>(s.Port(), 0, from));
    ASSERT_TRUE(routers.back()->connected());
    routers.back()->Send(kReset);
    EXPECT_EQ(Hex(routers.back()->Read(kOneVrpAnswer.size())), Hex(kOneVrpAnswer));
  }
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(flood[i]->Closed()) << i;
  Router late(s.Port(), 0, "127.0.0.5");
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(late.Closed()) << "every host holds one place";
  flood[0]->Send(serial);
  EXPECT_EQ(Hex(flood[0]->Read(nothing_new.size())), Hex(nothing_new));
  EXPECT_EQ(s.GateStats().evicted, 3u);
}

// Each case shortens one limit to 200 or 300 ms and sets the idle limits it does not test to 60 s,
// so that the session's end can be put down to the limit under test.
TEST(RtrServerBoundsTest, DeadlinesEndSessionsThatStall) {
  struct Case {
    const char* name;
    serve::Limits limits;
    std::chrono::milliseconds established_idle;
    // What the router sends: nothing, half a serial query, a reset query whose answer it then
    // reads, or reset queries whose answers it does not read.
    enum { kSilent, kHalfAPdu, kQueryThenSilent, kQueryNoRead } peer;
  };
  const Case cases[] = {
      {"silent before its first PDU", {.idle_timeout = 200ms}, 60s, Case::kSilent},
      {"a PDU that never ends",
       {.idle_timeout = 60s, .request_timeout = 200ms},
       60s,
       Case::kHalfAPdu},
      {"silent after its query", {.idle_timeout = 60s}, 200ms, Case::kQueryThenSilent},
      {"does not read its answer",
       {.idle_timeout = 60s, .write_timeout = 300ms},
       60s,
       Case::kQueryNoRead},
  };
  std::vector<Vrp> many;
  for (uint32_t i = 0; i < 50000; ++i) {
    many.push_back(V4(10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 24, 24, i));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = Bounded(c.limits);
    o.established_idle = c.established_idle;
    Server s(o);
    ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
    s.SetData(c.peer == Case::kQueryNoRead ? many : std::vector<Vrp>{V4(10, 0, 0, 0, 8, 8, 1)});
    Router r(s.Port(), c.peer == Case::kQueryNoRead ? 4096 : 0);
    // The session must be seen open first, or the wait for 0 connections below could succeed
    // before the server has accepted anything.
    ASSERT_TRUE(WaitFor([&] { return s.Connections() == 1; }));
    switch (c.peer) {
      case Case::kSilent:
        break;
      case Case::kHalfAPdu:
        // Sends 10 of the 12 bytes that the header announces, so the PDU has begun and the request
        // limit applies, not the idle one.
        r.Send(Unhex("01011234 0000000c 0000"));
        break;
      case Case::kQueryThenSilent:
        r.Send(kReset);
        ASSERT_EQ(r.Read(kOneVrpAnswer.size()).size(), kOneVrpAnswer.size());
        break;
      case Case::kQueryNoRead: {
        // More megabyte answers than the kernel's buffers take.
        std::string queries;
        // Each answer takes 8 + 50,000 * 20 + 24 = 1,000,032 bytes, so the 20 queries ask for
        // about 20 MB and the server's writes must stall.
        for (int i = 0; i < 20; ++i) queries += kReset;
        r.Send(queries);
        break;
      }
    }
    EXPECT_TRUE(WaitFor([&] { return s.Connections() == 0; }));
    // The gate has to get its place back too, or ended sessions would go on counting against the
    // cap.
    EXPECT_EQ(s.GateStats().open, 0u);
  }
}

// Heap bytes in use by the process.
size_t HeapInUse() {
#ifdef RTR_TEST_ASAN
  // The sanitizer replaces malloc, so the C library's own statistics would not show these
  // allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(RtrServerBoundsTest, ARouterThatQueriesWithoutReadingHoldsOneSharedAnswer) {
  // A megabyte answer; 1,200 reset queries behind each other from a router that never reads.
  // Answered one by one into a queue, they would hold over a gigabyte.
  std::vector<Vrp> many;
  for (uint32_t i = 0; i < 50000; ++i) {
    many.push_back(V4(10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 24, 24, i));
  }
  Server s(Bounded({.idle_timeout = 60s, .write_timeout = 2s}));
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  s.SetData(many);
  {
    // The answer is encoded once, here, and shared by every later reset query.
    Router reader(s.Port());
    reader.Send(kReset);
    ASSERT_EQ(reader.Read(8 + 50000 * 20 + 24).size(), 8u + 50000 * 20 + 24);
  }
  ASSERT_TRUE(WaitFor([&] { return s.Connections() == 0; }));
  // Measured after the shared answer exists and the reader's session has gone, so the growth
  // counted below belongs to the flooding router.
  const size_t before = HeapInUse();
  Router flood(s.Port(), 4096);
  std::string queries;
  for (int i = 0; i < 1200; ++i) queries += kReset;
  flood.Send(queries);
  size_t peak = before;
  // Reads the heap at each poll until the number of sessions reaches the wanted value, and so
  // catches a peak that is gone again by the end.
  auto sample = [&](size_t open) {
    return WaitFor([&] {
      peak = std::max(peak, HeapInUse());
      return s.Connections() == open;
    });
  };
  // Waits for the session to open first; otherwise the next wait for 0 sessions would return at
  // once with nothing measured.
  ASSERT_TRUE(sample(1));
  // The server gives the router up once it has taken nothing for the write limit.
  EXPECT_TRUE(sample(0));
  peak = std::max(peak, HeapInUse());
  // The bound of 16 MiB has room for about 16 copies of the answer, far below the 1,200 asked for.
  // The peak starts at the first measurement and only rises, so the unsigned subtraction cannot
  // wrap.
  EXPECT_LT(peak - before, size_t{16} << 20) << "heap grew by " << (peak - before) << " bytes";
}

TEST(RtrServerBoundsTest, RunningOutOfDescriptorsPausesAcceptingAndThenGoesOn) {
  Lines lines;
  Server s(Bounded({.max_connections = 8, .idle_timeout = 60s}, &lines));
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  s.SetData({V4(10, 0, 0, 0, 8, 8, 1)});
  // The server's thread has served sessions and closed them before descriptors run out; two in
  // turn, so that the first one's teardown is over.
  for (int i = 0; i < 2; ++i) {
    {
      Router warm(s.Port());
      warm.Send(kReset);
      ASSERT_EQ(warm.Read(kOneVrpAnswer.size()).size(), kOneVrpAnswer.size());
    }
    ASSERT_TRUE(WaitFor([&] { return s.Connections() == 0; }));
  }
  // Taken after the warm-up, so that lines logged for those sessions do not count towards the
  // stretch without descriptors.
  const size_t lines_before = lines.Count();
  // The router's socket is made now and connects once every descriptor is in use, so that its
  // connection waits in the backlog.
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  OutOfDescriptors out(waiting, s.Port());
  const FaultStretch stretch = CountAcceptFaults([&] { return s.AcceptFaults(); });
  // Counted before the descriptors come back, so lines logged once accepting resumes stay out of
  // the figure.
  const size_t fault_lines = lines.Count() - lines_before;
  ASSERT_TRUE(out.Restore());
  ASSERT_EQ(out.connected(), 0);
  EXPECT_TRUE(stretch.faulted);
  // Paused between tries (a spinning loop makes hundreds of thousands in that time).
  EXPECT_LT(stretch.faults_later - stretch.faults, 50u);
  EXPECT_EQ(fault_lines, 1u) << "one line for the whole stretch";
  // Uses the connection that waited through the whole stretch, without connecting again. An answer
  // on it shows that the accept loop went on by itself.
  ASSERT_EQ(::send(waiting, kReset.data(), kReset.size(), 0), 8);
  const std::string got = DrainUntilClosed(waiting, 10s, kOneVrpAnswer.size()).bytes;
  EXPECT_EQ(Hex(got), Hex(kOneVrpAnswer));
  ::close(waiting);
}

}  // namespace
}  // namespace platform::rtr
