/*
 * Checks a session's requests, walks, value conversion, encoding and traps, mostly on a fake
 * socket and clock so that long timeouts pass without sleeping. A Fixture connects a real session
 * and then swaps in a FakeConn: what the session writes is recorded, may be answered at once
 * through the `agent` hook, and the next read takes the answer from `replies`. A read with nothing
 * queued moves the shared clock to the deadline, which is how an attempt times out. Walk tests put
 * an Agent behind that hook, while the stream tests use real sockets and real time.
 */
#include "mibwire/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <stdexcept>
#include <thread>

namespace mibwire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the logged lines in the order they arrive. Has compares a whole line, so an expected text
// must be complete, down to a trailing newline where the engine logs one.
struct Lines : Logger {
  void Print(std::string_view line) override { lines.emplace_back(line); }
  bool Has(std::string_view line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> lines;
};

// A clock that moves only when a read waits out its deadline.
struct FakeClock {
  // Starts well past the epoch, which is the value of a default time_point. A read that comes
  // before SetDeadline would therefore set the clock back 1000 hours instead of passing unnoticed.
  Clock::time_point now = Clock::time_point{} + 1000h;
};

// A socket that records what is written and answers from a script, or through `agent`.
class FakeConn : public Conn {
 public:
  explicit FakeConn(FakeClock* clock) : clock_(clock) {}

  // Records the message first, then lets the agent see it, so an answer is queued before the
  // session starts to read. An empty answer means silence; a hook may also push to `replies`
  // itself and return nothing, as WhichAnswersEndTheWait does.
  platform::Status Write(std::span<const uint8_t> data) override {
    written.emplace_back(data.begin(), data.end());
    if (agent) {
      Bytes answer = agent(written.back());
      if (!answer.empty()) replies.push_back(std::move(answer));
    }
    return platform::Ok();
  }
  // Hands out one queued reply per call, cut to the buffer as a datagram would be. With none
  // queued it sets the clock to the deadline before failing, so the session sees its time used up
  // when it next looks at its clock.
  platform::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (throw_on_read) throw std::runtime_error("boom");
    if (replies.empty()) {
      clock_->now = deadline_;  // the wait runs out
      return platform::Fail("read udp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
    }
    Bytes r = std::move(replies.front());
    replies.pop_front();
    const size_t n = std::min(r.size(), buf.size());
    std::copy_n(r.begin(), n, buf.begin());
    return n;
  }
  // Stores the wait relative to the fake clock, not the absolute deadline, so tests can compare
  // `waits` with plain durations such as 1s, 2s, 4s.
  platform::Status SetDeadline(Clock::time_point deadline) override {
    waits.push_back(deadline - clock_->now);
    deadline_ = deadline;
    return platform::Ok();
  }
  bool Stream() const override { return false; }

  std::vector<Bytes> written;
  std::deque<Bytes> replies;
  std::vector<Clock::duration> waits;
  std::function<Bytes(const Bytes&)> agent;
  bool throw_on_read = false;

 private:
  FakeClock* clock_;
  Clock::time_point deadline_;
};

// The header must be read first, because the payload is decoded from the cursor it returns. Names
// come back with a leading dot even when the request was made without one, so expectations on
// decoded names carry the dot.
SnmpPacket DecodeRequest(const Bytes& b) {
  SnmpPacket p;
  auto cursor = UnmarshalHeader(b, &p);
  EXPECT_TRUE(cursor) << cursor.error().What();
  auto s = UnmarshalPayload(b, *cursor, p);
  EXPECT_TRUE(s) << s.error().What();
  return p;
}

// Encodes a v2c response. The id decides whether the session takes it: tests either copy it from
// the decoded request or pass a fixed number that relies on the Fixture's seed.
Bytes Answer(uint32_t id, std::vector<SnmpPDU> vbs, SNMPError err = SNMPError::NoError) {
  SnmpPacket p;
  p.Version = SnmpVersion::Version2c;
  p.Community = "secret-community";
  p.PDUType = PDUType::GetResponse;
  p.RequestID = id;
  p.Error = err;
  p.Variables = std::move(vbs);
  return *MarshalMsg(p);
}

SnmpPDU Str(std::string name, std::string v) {
  return {std::move(name), Asn1BER::OctetString, std::move(v)};
}

// A session on a fake socket, numbered from a known seed.
struct Fixture {
  // Must stay declared before `conn`, whose initializer takes its address; members are initialized
  // in declaration order and destroyed in reverse.
  FakeClock clock;
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(&clock);
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  MibSession s;

  explicit Fixture(bool with_logger = true) {
    s.Target = "127.0.0.1";
    s.Port = 9;  // nothing is sent there: the socket is swapped for the fake below
    s.Version = SnmpVersion::Version2c;
    s.Community = "secret-community";
    s.Timeout = 1s;
    if (with_logger) s.Logger = log;
    // Has to be set before Connect, which draws the seeds. The second draw, 99, seeds the request
    // id, and the number is advanced before use, so the first request of a Fixture carries id 100.
    // Tests that queue Answer(100, ...) depend on this.
    s.SetRandomSource([n = 0]() mutable { return ++n == 1 ? uint64_t{0xABCDEF12} : 99; });
    s.SetClock([this] { return clock.now; });
    auto st = s.Connect();
    EXPECT_TRUE(st) << st.error().What();
    // Swapped only after Connect, since Connect dials a socket of its own. For UDP that dial sends
    // no datagram, so the test needs nobody listening on the port.
    s.Conn = conn;
  }
  std::vector<uint32_t> RequestIds() const {
    std::vector<uint32_t> ids;
    for (const auto& w : conn->written) ids.push_back(DecodeRequest(w).RequestID);
    return ids;
  }
};

TEST(Send, RetriesWaitAndNumbering) {
  struct Case {
    const char* what;
    std::chrono::seconds timeout;
    int retries;
    bool exponential;
    std::vector<Clock::duration> waits;
    std::string error;
  } cases[] = {
      {"exponential", 1s, 3, true, {1s, 2s, 4s, 8s}, "Request timeout (after 3 retries)"},
      {"exponential from 2s", 2s, 3, true, {2s, 4s, 8s, 16s}, "Request timeout (after 3 retries)"},
      {"constant", 1s, 2, false, {1s, 1s, 1s}, "Request timeout (after 2 retries)"},
      {"negative retries send once", 1s, -1, true, {1s}, "Request timeout (after 0 retries)"},
      {"a timeout above the doubling's cap is kept",
       90s,
       2,
       true,
       {90s, 90s, 90s},
       "Request timeout (after 2 retries)"},
  };
  // Many retries: the doubling stops at a minute instead of overflowing.
  Case many{"exponential with 100 retries",       1s, 100, true, {1s, 2s, 4s, 8s, 16s, 32s},
            "Request timeout (after 100 retries)"};
  // Gives 101 waits for one send and 100 retries: the six listed ones, then 95 of 60s. The step
  // after 32s would be 64s, which kMaxAttemptTimeout cuts to 60s.
  many.waits.resize(101, 60s);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(many);
  for (const auto& c : all) {
    // A new Fixture per case restarts the numbering at 100 and the clock at its start, so the
    // cases don't depend on their order.
    Fixture f;
    f.s.Timeout = c.timeout;
    f.s.Retries = c.retries;
    f.s.ExponentialTimeout = c.exponential;
    auto got = f.s.Get({"1.3.6.1.2.1.1.1.0"});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().What(), c.error) << c.what;
    EXPECT_EQ(f.conn->waits, c.waits) << c.what;
    // One datagram per attempt, each with the next id after the seed's.
    std::vector<uint32_t> want_ids;
    for (size_t i = 0; i < c.waits.size(); ++i) want_ids.push_back(100 + i);
    EXPECT_EQ(f.RequestIds(), want_ids) << c.what;
  }
}

// The wait of an attempt is the smaller of its timeout and the time left in the context. With a
// 10s timeout and a 15s deadline the first attempt waits 10s and the second 5s; the remaining
// retries are then dropped. The error is the deadline's, not "Request timeout", even when no
// retries were left.
TEST(Send, ContextDeadlineCutsTheWaitsAndEndsTheRequest) {
  struct Case {
    const char* what;
    std::chrono::seconds deadline;  // from now
    int retries;
    std::vector<Clock::duration> waits;
  } cases[] = {
      {"inside the second attempt", 15s, 5, {10s, 5s}},
      {"inside the first attempt", 4s, 5, {4s}},
      {"inside the last attempt", 4s, 0, {4s}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.s.Timeout = 10s;
    f.s.Retries = c.retries;
    // An absolute time on the session's clock, which is the fake one here. A deadline taken from
    // the real steady clock would have no relation to the waits.
    f.s.Context.deadline = f.clock.now + c.deadline;
    auto got = f.s.Get({"1.3.6.1.2.1.1.1.0"});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().What(), "context deadline exceeded") << c.what;
    EXPECT_TRUE(got.error().Is(kDeadlineExceeded)) << c.what;
    EXPECT_EQ(f.conn->waits, c.waits) << c.what;
  }
}

TEST(Send, SeedsComeFromTheGeneratorInOrder) {
  // The first draw seeds the message id (31 bits), the second the request id, which wraps.
  MibSession s;
  s.Target = "127.0.0.1";
  s.Port = 9;
  s.Version = SnmpVersion::Version2c;
  s.Timeout = 1s;
  s.SetRandomSource([n = 0]() mutable { return ++n == 1 ? uint64_t{0xFFFFFFFF} : 0xFFFFFFFF; });
  ASSERT_TRUE(s.Connect());
  auto encoded = s.SnmpEncodePacket(PDUType::GetRequest, {{"1.3", Asn1BER::Null, {}}}, 0, 0);
  ASSERT_TRUE(encoded);
  // The request id is seeded with 0xFFFFFFFF and advanced before use, so the 32-bit counter wraps
  // and the first message carries 0.
  EXPECT_EQ(DecodeRequest(*encoded).RequestID, 0u);
}

// An answer that is dropped doesn't end the attempt: reading goes on until a usable one arrives or
// the deadline passes. That is why the dropped cases end in a timeout after one write, and why a
// good answer queued behind an undecodable one still succeeds. In the first case the second
// attempt has id 101 but an answer to 100 is taken, so ids of earlier attempts of the same request
// remain valid.
TEST(Send, WhichAnswersEndTheWait) {
  struct Case {
    const char* what;
    // Replies queued before each attempt's read; the second list comes after the first times out.
    std::vector<std::function<Bytes()>> first, second;
    int retries;
    bool ok;
    size_t attempts;
  };
  const SnmpPDU vb = Str(".1.3.6.1.2.1.1.5.0", "r1");
  Case cases[] = {
      {"answer to attempt 1 arrives in attempt 2",
       {},
       {[&] { return Answer(100, {vb}); }},
       1,
       true,
       2},
      {"foreign id dropped", {[&] { return Answer(5, {vb}); }}, {}, 0, false, 1},
      {"id 0 taken", {[&] { return Answer(0, {vb}); }}, {}, 0, true, 1},
      {"undecodable then good",
       {[] {
          return Bytes{0x30, 0x01};
        },
        [&] { return Answer(100, {vb}); }},
       {},
       0,
       true,
       1},
      {"no varbinds dropped", {[&] { return Answer(100, {}); }}, {}, 0, false, 1},
      {"bad value dropped",
       {[] {
         return Bytes{0x30, 0x1A, 0x02, 0x01, 0x01, 0x04, 0x00, 0xA2, 0x13, 0x02,
                      0x01, 0x64, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x08,
                      0x30, 0x06, 0x06, 0x01, 0x2B, 0x40, 0x05, 0x01};
       }},
       {},
       0,
       false,
       1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.s.Retries = c.retries;
    for (const auto& r : c.first) f.conn->replies.push_back(r());
    int writes = 0;
    f.conn->agent = [&](const Bytes&) -> Bytes {
      // The second write is the second attempt, so these replies are in the queue before its read,
      // and the first attempt has already timed out on an empty queue.
      if (++writes == 2) {
        for (const auto& r : c.second) f.conn->replies.push_back(r());
      }
      return {};
    };
    auto got = f.s.Get({"1.3.6.1.2.1.1.5.0"});
    EXPECT_EQ(got.has_value(), c.ok) << c.what << (got ? "" : ": " + got.error().What());
    if (got) {
      ASSERT_EQ(got->Variables.size(), 1u) << c.what;
      // Str puts the value in as a std::string, but decoding yields an octet string as Bytes, so
      // the comparison has to use that kind.
      EXPECT_EQ(got->Variables[0].Value, Value(Bytes{'r', '1'})) << c.what;
    } else {
      EXPECT_EQ(got.error().What(), "Request timeout (after 0 retries)") << c.what;
    }
    EXPECT_EQ(f.conn->written.size(), c.attempts) << c.what;
  }
}

TEST(Send, RequestFailuresBeforeAndAround) {
  Fixture f;
  f.s.MaxOids = 60;
  // One more than MaxOids. The refusal comes before anything is written; after the pop_back below,
  // exactly 60 names pass and travel in a single message.
  std::vector<std::string> oids(61, "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(f.s.Get(oids).error().What(), "oid count (61) is greater than MaxOids (60)");
  EXPECT_TRUE(f.conn->written.empty());
  oids.pop_back();
  f.conn->agent = [](const Bytes& req) {
    return Answer(DecodeRequest(req).RequestID, {Str(".1.3", "x")});
  };
  ASSERT_TRUE(f.s.Get(oids));
  ASSERT_EQ(f.conn->written.size(), 1u);
  EXPECT_EQ(DecodeRequest(f.conn->written[0]).Variables.size(), 60u);

  // A name that can't be parsed fails while the message is being encoded, so the agent set above
  // doesn't come into play.
  EXPECT_EQ(f.s.Get({"1.3.x"}).error().What(),
            "marshal: unable to parse OID: strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_EQ(
      f.s.Set({{"1.3", Asn1BER::Counter32, uint32_t{1}}}).error().What(),
      "ERR:mibwire currently only supports SNMP SETs for Integers, IPAddress and OctetStrings");

  // The fake throws before it looks at its replies, and the session turns the exception into an
  // error rather than letting it leave Get. The agent stays installed, which the cancellation
  // check at the end relies on.
  f.conn->throw_on_read = true;
  EXPECT_EQ(f.s.Get({"1.3"}).error().What(), "recover: boom");

  MibSession none;
  EXPECT_EQ(none.Get({"1.3"}).error().What(),
            "&MibSession.Conn is missing. Provide a connection or use Connect()");
  MibSession negative;
  negative.MaxOids = -1;
  EXPECT_EQ(negative.Connect().error().What(), "MaxOids cannot be less than 0");
  // The v3 settings are checked in a fixed order: security model, then presence of the parameters,
  // then the protocols the level calls for. Each step below repairs one setting so that the next
  // check is the one that fails.
  MibSession v3;
  v3.Version = SnmpVersion::Version3;
  EXPECT_EQ(v3.Connect().error().What(),
            "The SNMPV3 User Security Model is the only SNMPV3 security model currently "
            "implemented");
  v3.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
  EXPECT_EQ(v3.Connect().error().What(), "SNMPV3 SecurityParameters must be set");
  auto usm = std::make_shared<UsmSecurityParameters>();
  v3.SecurityParameters = usm;
  v3.MsgFlags = SnmpV3MsgFlags::AuthNoPriv;
  // The session shares this object through the pointer assigned above, so filling in the user name
  // here still reaches it.
  usm->UserName = "u";
  EXPECT_EQ(v3.Connect().error().What(), "SecurityParameters.AuthenticationProtocol is required");
  MibSession bad_host;
  // The .invalid top-level domain is reserved and doesn't resolve. Just the start of the message
  // is compared, because the resolver's own text after it differs between systems.
  bad_host.Target = "no-such-host.invalid";
  bad_host.Port = 161;
  bad_host.Timeout = 1s;
  EXPECT_TRUE(bad_host.Connect().error().What().starts_with(
      "error establishing connection to host: dial udp no-such-host.invalid:161:"));

  std::stop_source stop;
  f.s.Context.stop = stop.get_token();
  stop.request_stop();
  // With the throw turned off and the agent still answering, this request would succeed if the
  // stop token were ignored, so the error can be put down to the cancellation.
  f.conn->throw_on_read = false;
  EXPECT_EQ(f.s.Get({"1.3"}).error().What(), "context canceled");
}

TEST(Send, DebugLinesNeverShowTheCommunity) {
  Fixture f;
  f.conn->agent = [](const Bytes& req) {
    return Answer(DecodeRequest(req).RequestID, {Str(".1.3", "x")});
  };
  ASSERT_TRUE(f.s.Get({"1.3"}));
  EXPECT_TRUE(f.log->Has("SEND INIT"));
  EXPECT_TRUE(f.log->Has("Parsed community *****"));
  // The number is the length of the encoded answer in octets, so it changes with the community,
  // name or value that Answer and Str put in.
  EXPECT_TRUE(f.log->Has("GET RESPONSE OK: 47"));
  for (const auto& l : f.log->lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  // Starts false so that a log without a SENDING PACKET line fails too. If there are several such
  // lines, the last one decides.
  bool sending = false;
  for (const auto& l : f.log->lines) {
    if (l.starts_with("SENDING PACKET: ")) sending = l.find("Community:\"*****\"") != l.npos;
  }
  EXPECT_TRUE(sending);

  Fixture quiet(false);  // without a logger the engine writes nothing
  // No agent is set, so the request runs into its timeout; on the way the session passes its debug
  // calls with a null Logger, which must not be dereferenced.
  EXPECT_FALSE(quiet.s.Get({"1.3"}));
  EXPECT_TRUE(quiet.log->lines.empty());
}

TEST(Receive, StreamHoldingMoreThanTheBufferIsRefused) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const int bufsize = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  MibSession s;
  s.Version = SnmpVersion::Version2c;
  s.Timeout = 5s;
  s.Conn = ConnFromFd(fds[0], true);
  // The answer, far more than one buffer, is queued whole before the request goes out, so the
  // first read finds the buffer full however the machine schedules a writing peer.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);  // a send buffer too small fails, not hangs
  // 70,000 octets against a receive buffer of kRxBufSize, 65,535. On a stream a full buffer means
  // the message may go on, so the session refuses it instead of decoding a cut one.
  std::vector<char> big(70000, 0x30);
  size_t done = 0;
  while (done < big.size()) {
    const ssize_t n = write(fds[1], big.data() + done, big.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  auto got = s.Get({"1.3"});
  // The peer end stays open until Get returns; closing it earlier would make the session's own
  // write fail before it reached the read.
  close(fds[1]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "response buffer too small");
}

TEST(Receive, StreamThatKeepsClosingEndsTheRequest) {
  // A TCP peer that accepts and closes at once: each end of stream redials and repeats the
  // attempt, but only Retries + 1 times, so the request ends instead of looping.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the system picks a free one at bind; getsockname below reads it back
  // for the session to dial.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<int> accepted{0};
  // Declared after `listener` and `accepted`, which it captures by reference. If a later ASSERT
  // returns early, the jthread is destroyed first and its destructor stops and joins the loop.
  std::jthread peer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener, POLLIN, 0};
      // The short poll lets the loop notice a stop request within about 50 ms, where a bare accept
      // could block for good.
      if (poll(&p, 1, 50) != 1) continue;
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        ++accepted;
        char buf[512];
        pollfd q{fd, POLLIN, 0};
        // Takes the request off the socket before closing. Closing with unread data can reset the
        // connection, and the session would then see a reset instead of the end of stream this
        // test is about.
        if (poll(&q, 1, 2000) == 1) (void)!read(fd, buf, sizeof buf);
        close(fd);
      }
    }
  });
  MibSession s;
  s.Target = "127.0.0.1";
  s.Port = ntohs(addr.sin_port);
  s.Transport = "tcp";
  s.Version = SnmpVersion::Version2c;
  s.Timeout = 5s;
  s.Retries = 0;
  ASSERT_TRUE(s.Connect());
  auto got = s.Get({"1.3"});
  // The thread is stopped and joined before the listener is closed, so it can't poll or accept on
  // a descriptor that is gone or already reused.
  peer.request_stop();
  peer.join();
  close(listener);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "EOF");
  // The first connection and one redial; the second end of stream counts as the failed attempt.
  EXPECT_EQ(accepted.load(), 2);
}

// An agent over a sorted table that answers GET, GETNEXT and GETBULK like a real one, with hooks
// for misbehaving.
struct Agent {
  // Ordered by CompareOids rather than as text, because GETNEXT relies on OID order: upper_bound
  // of the asked name is then the row that follows it.
  std::map<std::string, SnmpPDU, bool (*)(const std::string&, const std::string&)> table{
      [](const std::string& a, const std::string& b) { return CompareOids(a, b) < 0; }};
  std::vector<SnmpPacket> requests;
  std::function<std::optional<std::vector<SnmpPDU>>(const SnmpPacket&)> override_answer;
  SNMPError error = SNMPError::NoError;

  // The key and the row's own name are the same string. Adding a name a second time leaves the
  // first row in place.
  void Add(std::string name, std::string v) { table.emplace(name, Str(name, std::move(v))); }
  Bytes operator()(const Bytes& raw) {
    SnmpPacket req = DecodeRequest(raw);
    requests.push_back(req);
    const std::string asked = req.Variables.at(0).Name;
    std::vector<SnmpPDU> out;
    // An override that returns nullopt falls through to the table. `error` is put into the answer
    // either way, so it can accompany rows that are otherwise good.
    if (override_answer) {
      if (auto o = override_answer(req)) return Answer(req.RequestID, *o, error);
    }
    if (req.PDUType == PDUType::GetRequest) {
      auto it = table.find(asked);
      out.push_back(it != table.end() ? it->second : SnmpPDU{asked, Asn1BER::NoSuchInstance, {}});
    } else {
      // GETNEXT is handled as a bulk of one row. Past the last row the agent adds a single
      // EndOfMibView and stops; it carries the asked name, or the name of the last row sent if
      // there was one.
      const int reps = req.PDUType == PDUType::GetBulkRequest ? req.MaxRepetitions : 1;
      auto it = table.upper_bound(asked);
      for (int i = 0; i < reps; ++i, ++it) {
        if (it == table.end()) {
          out.push_back({i == 0 ? asked : out.back().Name, Asn1BER::EndOfMibView, {}});
          break;
        }
        out.push_back(it->second);
      }
    }
    return Answer(req.RequestID, out, error);
  }
};

std::vector<std::string> Names(const std::vector<SnmpPDU>& pdus) {
  std::vector<std::string> out;
  for (const auto& p : pdus) out.push_back(p.Name);
  return out;
}

TEST(Walk, RootsLeavesAndBulkEnds) {
  Agent agent;
  agent.Add(".1.3.6.1.2.1.1.1.0", "descr");
  agent.Add(".1.3.6.1.2.1.1.3.0", "uptime");
  agent.Add(".1.3.6.1.2.1.2.1.0", "ifnumber");
  agent.Add(".1.3.6.1.2.1.2.2.1.1.1", "1");
  agent.Add(".1.3.6.1.2.1.2.2.1.1.2", "2");
  agent.Add(".1.3.6.1.2.1.2.2.1.2.1", "lo");
  agent.Add(".1.3.6.1.2.1.2.2.1.2.2", "eth0");
  agent.Add(".1.3.6.1.2.1.20.1.0", "other");
  agent.Add(".1.3.6.1.4.1.1.0", "enterprise");
  // What a walk of an empty or "." root should give: the rows under .1.3.6.1.2.1, without the
  // enterprise row. GETNEXT takes 9 requests for these 8 rows, the ninth returning the enterprise
  // row, which lies outside and ends the walk.
  const std::vector<std::string> mib2 = {".1.3.6.1.2.1.1.1.0",     ".1.3.6.1.2.1.1.3.0",
                                         ".1.3.6.1.2.1.2.1.0",     ".1.3.6.1.2.1.2.2.1.1.1",
                                         ".1.3.6.1.2.1.2.2.1.1.2", ".1.3.6.1.2.1.2.2.1.2.1",
                                         ".1.3.6.1.2.1.2.2.1.2.2", ".1.3.6.1.2.1.20.1.0"};
  // The four rows under .1.3.6.1.2.1.2.2. In bulks of 3 the first answer brings three of them; the
  // second asks after the third name and brings the fourth plus a row outside, so two requests are
  // enough. A bulk of 50 covers everything in one.
  const std::vector<std::string> if_table(mib2.begin() + 3, mib2.begin() + 7);
  struct Case {
    const char* what;
    PDUType type;
    const char* root;
    uint8_t reps;
    std::vector<std::string> want;
    std::vector<PDUType> sent;
  } cases[] = {
      {"empty root", PDUType::GetNextRequest, "", 0, mib2,
       std::vector<PDUType>(9, PDUType::GetNextRequest)},
      {"dot root by bulk",
       PDUType::GetBulkRequest,
       ".",
       5,
       mib2,
       {PDUType::GetBulkRequest, PDUType::GetBulkRequest}},
      {"root without leading dot", PDUType::GetNextRequest, "1.3.6.1.2.1.2.2", 0, if_table,
       std::vector<PDUType>(5, PDUType::GetNextRequest)},
      {"bulk continues from the last name",
       PDUType::GetBulkRequest,
       ".1.3.6.1.2.1.2.2",
       3,
       if_table,
       {PDUType::GetBulkRequest, PDUType::GetBulkRequest}},
      {"bulk passing the end",
       PDUType::GetBulkRequest,
       ".1.3.6.1.2.1.2.2",
       50,
       if_table,
       {PDUType::GetBulkRequest}},
      {"leaf root",
       PDUType::GetNextRequest,
       ".1.3.6.1.2.1.1.3.0",
       0,
       {".1.3.6.1.2.1.1.3.0"},
       {PDUType::GetNextRequest, PDUType::GetRequest}},
      {"leaf root by bulk",
       PDUType::GetBulkRequest,
       ".1.3.6.1.2.1.1.3.0",
       0,
       {".1.3.6.1.2.1.1.3.0"},
       {PDUType::GetBulkRequest, PDUType::GetRequest}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A copy per case, so `requests` starts empty and counts the messages of this walk alone.
    Agent a = agent;
    // Passed by reference, since std::function would otherwise store its own copy and the requests
    // recorded there would not show up in `a`.
    f.conn->agent = std::ref(a);
    f.s.MaxRepetitions = c.reps;
    auto got = f.s.WalkAllBy(c.type, c.root);
    EXPECT_FALSE(got.error) << c.what << ": " << got.error->What();
    EXPECT_EQ(Names(got.pdus), c.want) << c.what;
    std::vector<PDUType> sent;
    for (const auto& r : a.requests) sent.push_back(r.PDUType);
    EXPECT_EQ(sent, c.sent) << c.what;
    // The same text is logged for GETNEXT walks. The count includes the final GET that a leaf root
    // needs: nothing lies below a leaf, so the walk fetches the leaf itself, which makes two
    // requests.
    EXPECT_TRUE(f.log->Has(fmt::format("BulkWalk completed in {} requests", c.sent.size())))
        << c.what;
    if (c.type == PDUType::GetBulkRequest) {
      // A MaxRepetitions of 0 in the session is replaced by kDefaultMaxRepetitions, 50, before the
      // request is encoded.
      EXPECT_EQ(a.requests[0].MaxRepetitions, c.reps == 0 ? 50 : c.reps) << c.what;
    }
  }
}

// A name must be greater than the one before it, across answers as well as inside one, or an agent
// could keep a walk going round. The offending row is not handed to the callback: for b followed
// by a, the names hold b and the error names a. With the check off, the cycle a, b, a, b ends
// because the fifth answer lies outside the root.
TEST(Walk, AgentsThatStepBackOrStop) {
  const std::string root = ".1.3.6.1.2.1.2.2";
  const std::string a = root + ".1.1.1", b = root + ".1.1.2", out = ".1.3.6.1.2.1.3.1";
  struct Case {
    const char* what;
    bool no_check;
    std::function<std::vector<SnmpPDU>(const SnmpPacket&, int)> answer;  // request number from 0
    std::string error;
    std::vector<std::string> names;
  } cases[] = {
      {"repeat of the asked OID",
       false,
       [&](const SnmpPacket& r, int n) {
         return std::vector{Str(n == 0 ? a : r.Variables[0].Name, "x")};
       },
       "OID not increasing: " + a,
       {a}},
      {"cycle A B A",
       false,
       [&](const SnmpPacket&, int n) { return std::vector{Str(n % 2 ? b : a, "x")}; },
       "OID not increasing: " + a,
       {a, b}},
      {"step back inside one bulk answer",
       false,
       [&](const SnmpPacket&, int) {
         return std::vector{Str(b, "x"), Str(a, "y")};
       },
       "OID not increasing: " + a,
       {b}},
      {"cycle allowed with c until it leaves",
       true,
       [&](const SnmpPacket&, int n) {
         return std::vector{Str(n >= 4 ? out : n % 2 ? b : a, "x")};
       },
       "",
       {a, b, a, b}},
      {"first answer NoSuchName",
       false,
       [&](const SnmpPacket&, int) { return std::vector{Str(a, "x")}; },
       "",
       {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    Agent agent;
    int n = 0;
    agent.override_answer = [&](const SnmpPacket& r) -> std::optional<std::vector<SnmpPDU>> {
      return c.answer(r, n++);
    };
    // The case is picked by its description, so renaming it means changing both places. Its answer
    // holds a valid row next to the error status; the walk must end without an error and without
    // handing that row on.
    if (std::string(c.what) == "first answer NoSuchName") agent.error = SNMPError::NoSuchName;
    f.conn->agent = std::ref(agent);
    if (c.no_check) f.s.AppOpts["c"] = "";
    std::vector<std::string> names;
    auto st = f.s.WalkBy(PDUType::GetNextRequest, root + ".1", [&](const SnmpPDU& p) {
      names.push_back(p.Name);
      return platform::Ok();
    });
    EXPECT_EQ(st ? "" : st.error().What(), c.error) << c.what;
    EXPECT_EQ(names, c.names) << c.what;
  }
}

TEST(Walk, CallbackErrorAndUnsupportedType) {
  Fixture f;
  Agent agent;
  agent.Add(".1.3.6.1.2.1.1.1.0", "descr");
  f.conn->agent = std::ref(agent);
  // An error from the callback stops the walk and comes back unchanged, with no text added.
  auto st = f.s.Walk("1.3.6.1.2.1.1",
                     [](const SnmpPDU&) { return platform::Status(platform::Fail("stop here")); });
  EXPECT_EQ(st.error().What(), "stop here");
  // 163 is 0xA3, the tag of a SetRequest PDU; a walk accepts just the GETNEXT and GETBULK types.
  EXPECT_EQ(f.s.WalkBy(PDUType::SetRequest, "1.3", [](const SnmpPDU&) { return platform::Ok(); })
                .error()
                .What(),
            "Unsupported request type: 163");
}

// A bound is reported when a further row would pass it, not when it is reached. So 100 rows in
// bulks of 10 take 11 requests, and a column of exactly 100 rows ends well because the eleventh
// answer is EndOfMibView. By bytes, four rows make 4,088 and a fifth would make 5,110, above
// 5,000. By default, 1,028 bulks of 255 give 262,140 rows, and request 1,029 brings the last four
// and the one too many.
TEST(Walk, AgentsThatNeverEndStopAtTheBounds) {
  // An agent whose column goes on strictly increasing, each row `value_size` octets of value; it
  // answers `per_answer` rows to each request (or as many as a GETBULK asked for), and ends its
  // column only after 20,000 rows, far past every bound below but the default one.
  const std::string root = ".1.3.6.1.2.1.2.2.1.2";
  struct Case {
    const char* what;
    PDUType type;
    uint8_t reps;
    int per_answer;  // 0: as many as asked for
    // Set to 40 against 10 asked for, this checks that surplus rows are left unused: the second
    // request still asks after row 10, not row 40.
    size_t value_size;
    int64_t max_rows, max_bytes;  // 0: the session's default
    int end;                      // the last row of the agent's column
    std::string error;
    size_t rows;
    size_t requests;
    std::string second_asked;  // the name the second request asks after
  } cases[] = {
      {"getnext", PDUType::GetNextRequest, 0, 1, 1, 100, 0, 20000,
       "walk of .1.3.6.1.2.1.2.2.1.2 stopped at its bound of 100 rows", 100, 101, root + ".1"},
      {"getbulk", PDUType::GetBulkRequest, 10, 0, 1, 100, 0, 20000,
       "walk of .1.3.6.1.2.1.2.2.1.2 stopped at its bound of 100 rows", 100, 11, root + ".10"},
      {"getbulk answered with four times what was asked", PDUType::GetBulkRequest, 10, 40, 1, 100,
       0, 20000, "walk of .1.3.6.1.2.1.2.2.1.2 stopped at its bound of 100 rows", 100, 11,
       root + ".10"},
      // 1,022 octets a row (a 22-octet name and 1,000 of value): four fit in 5,000.
      {"large values", PDUType::GetBulkRequest, 10, 0, 1000, 0, 5000, 20000,
       "walk of .1.3.6.1.2.1.2.2.1.2 stopped at its bound of 5000 bytes", 4, 1, ""},
      {"a table right at the bound ends well", PDUType::GetBulkRequest, 10, 0, 1, 100, 0, 100, "",
       100, 11, root + ".10"},
      {"the default bound", PDUType::GetBulkRequest, 255, 0, 1, 0, 0, 300000,
       "walk of .1.3.6.1.2.1.2.2.1.2 stopped at its bound of 262144 rows", 262144, 1029,
       root + ".255"},
  };
  for (const auto& c : cases) {
    Fixture f(false);  // without the debug lines of a quarter million rows
    Agent agent;
    agent.override_answer = [&](const SnmpPacket& r) -> std::optional<std::vector<SnmpPDU>> {
      const std::string& asked = r.Variables[0].Name;
      // Reads the row number back from the asked name, so the agent needs no state between
      // requests. The root itself counts as row 0, which makes row 1 the first answer.
      int at = asked.starts_with(root + ".") ? std::stoi(asked.substr(root.size() + 1)) : 0;
      const int n = c.per_answer > 0                       ? c.per_answer
                    : r.PDUType == PDUType::GetBulkRequest ? r.MaxRepetitions
                                                           : 1;
      std::vector<SnmpPDU> out;
      for (int i = 0; i < n; ++i) {
        if (++at > c.end) {
          out.push_back({asked, Asn1BER::EndOfMibView, {}});
          break;
        }
        out.push_back(Str(fmt::format("{}.{}", root, at), std::string(c.value_size, 'v')));
      }
      return out;
    };
    f.conn->agent = std::ref(agent);
    f.s.MaxRepetitions = c.reps;
    f.s.MaxWalkRows = c.max_rows;
    f.s.MaxWalkBytes = c.max_bytes;
    size_t rows = 0;
    bool in_order = true;
    auto st = f.s.WalkBy(c.type, root, [&](const SnmpPDU& p) {
      // Rows are counted inside the comparison, so after the first name out of order the count
      // stands still and the check of `rows` below may fail along with `in_order`.
      in_order = in_order && p.Name == fmt::format("{}.{}", root, ++rows);
      return platform::Ok();
    });
    EXPECT_EQ(st ? "" : st.error().What(), c.error) << c.what;
    if (!c.error.empty()) EXPECT_TRUE(!st && st.error().Is(kWalkTooLarge)) << c.what;
    EXPECT_EQ(rows, c.rows) << c.what;
    EXPECT_TRUE(in_order) << c.what;
    EXPECT_EQ(agent.requests.size(), c.requests) << c.what;
    if (agent.requests.size() > 1) {
      EXPECT_EQ(agent.requests[1].Variables[0].Name, c.second_asked) << c.what;
    }
  }
}

// A text has to parse as a whole: "4x" gives 0, not 4. The same 64 one-bits give 2^64 - 1 as
// uint64_t but -1 as Uint, so the kind held in the Value matters, not just its bits.
TEST(Values, ToBigInt) {
  struct Case {
    Value v;
    __int128 want;
  } cases[] = {
      {std::string("-42"), -42},
      {std::string("4x"), 0},
      {std::string(""), 0},
      {uint64_t{0xFFFFFFFFFFFFFFFF}, (__int128{1} << 64) - 1},
      {Uint{0xFFFFFFFFFFFFFFFF}, -1},  // a platform-width unsigned is read as signed 64-bit
      {Int{-7}, -7},
      {uint32_t{4000000000}, 4000000000},
      {uint8_t{200}, 200},
      {Bytes{1, 2}, 0},
      {2.5, 0},
      {std::monostate{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ToBigInt(c.v) == c.want) << GoSyntax(c.v);
  }
}

TEST(Packets, EncodeAndDecodeWithoutSending) {
  MibSession s;
  s.Version = SnmpVersion::Version2c;
  s.Community = "public";
  // Numbering advances before use, so 41 here makes the encoded message carry 42. No Connect is
  // needed, because encoding and decoding don't touch the connection.
  s.SetRequestID(41);
  auto bytes = s.SnmpEncodePacket(PDUType::GetBulkRequest, {{"1.3.6", Asn1BER::Null, {}}}, 0, 10);
  ASSERT_TRUE(bytes);
  auto p = s.SnmpDecodePacket(*bytes);
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->RequestID, 42u);
  EXPECT_EQ(p->MaxRepetitions, 10);
  EXPECT_EQ(p->Community, "public");
  EXPECT_EQ(s.SnmpDecodePacket(Bytes{0x31, 0x00}).error().What(),
            "Unable to decode packet header: invalid packet header");
  // The header takes up the whole message: the cursor stands at 7 of 7 octets, so the failure is
  // reported for the body and not for the header.
  EXPECT_EQ(s.SnmpDecodePacket(Bytes{0x30, 0x05, 0x02, 0x01, 0x01, 0x04, 0x00}).error().What(),
            "Unable to decode packet body: no PDU: packet length 7 cursor 7");
}

// The trap is completed step by step so that the next check in SendTrap is the one that fails. No
// agent or reply is set up, so the successful send also shows that SendTrap doesn't wait for an
// answer.
TEST(Traps, SendChecksAndV2Prefix) {
  Fixture f;
  SnmpTrap trap;
  EXPECT_EQ(SendTrap(f.s, trap).error().What(), "SendTrap requires at least 1 PDU");
  // The value is a platform-width Uint; for TimeTicks just a uint32_t is accepted, even though 5
  // would fit.
  trap.Variables.push_back({"1.3.6.1.2.1.1.3.0", Asn1BER::TimeTicks, Uint{5}});
  EXPECT_EQ(SendTrap(f.s, trap).error().What(), "SendTrap TimeTick must be uint32");
  trap.Variables[0] = {"1.3.6.1.6.3.1.1.4.1.0", Asn1BER::ObjectIdentifier,
                       std::string("1.3.6.1.6.3.1.1.5.1")};
  ASSERT_TRUE(SendTrap(f.s, trap));
  ASSERT_EQ(f.conn->written.size(), 1u);
  SnmpPacket sent = DecodeRequest(f.conn->written[0]);
  EXPECT_EQ(sent.PDUType, PDUType::SNMPv2Trap);
  // One variable went in and two come out: the list didn't begin with a TimeTicks variable, so
  // SendTrap put sysUpTime in front, as SNMPv2 traps require. The caller's trap is const and keeps
  // its single variable.
  ASSERT_EQ(sent.Variables.size(), 2u);
  EXPECT_EQ(sent.Variables[0].Name, ".1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(sent.Variables[0].Type, Asn1BER::TimeTicks);
  EXPECT_EQ(sent.Variables[1].Name, ".1.3.6.1.6.3.1.1.4.1.0");

  // The same trap was fine for v2c; a v1 Trap PDU also has enterprise and agent address fields,
  // which are checked in that order.
  f.s.Version = SnmpVersion::Version1;
  EXPECT_EQ(SendTrap(f.s, trap).error().What(), "SendTrap for SNMPV1 requires an Enterprise OID");
  trap.Enterprise = "1.3.6.1.4.1.8072";
  EXPECT_EQ(SendTrap(f.s, trap).error().What(), "SendTrap for SNMPV1 requires an Agent Address");
  f.s.Version = static_cast<SnmpVersion>(2);
  EXPECT_EQ(SendTrap(f.s, trap).error().What(), "SendTrap doesn't support 3");

  // The datagram is longer than its header says, 3 octets against 2. The caller just gets an empty
  // result, so the reason can be found in the debug log alone.
  EXPECT_FALSE(UnmarshalTrap(f.s, Bytes{0x30, 0x00, 0x00}));
  EXPECT_TRUE(f.log->Has("UnmarshalTrap: error verifying packet sanity: Got 3 Expected: 2\n"));
}

}  // namespace
}  // namespace mibwire
