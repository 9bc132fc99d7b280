/*
 * Checks the control message, the flow-type mapping, the command reply and the flows-out query
 * against exact bytes and texts. The query tests run real TCP over loopback: OneShotServer accepts
 * one connection on its own thread and hands the socket to a callback that plays the client
 * process. Its destructor joins that thread, so a test that lets the callback write to a local
 * closes the server's scope before it reads the local.
 */
#include "pkg/common/proxyclient/proxyclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace common::proxyclient {
namespace {

// Taking ints lets character literals and numbers mix in one list; the iterator pair then narrows
// each value to a byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// Offsets 0-3 hold the prefix, 4-7 the message id 1, 8-15 the discarded count 5 and 16-23 the
// total 20, each number big-endian.
const std::vector<uint8_t> kSample =
    Bytes({'T', 'R', 'V', 'X', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 20});

TEST(ControlMessageTest, WrittenAndParsed) {
  auto written = DiscardedFlowMsg(5, 20);
  // Comparing with literal bytes pins the wire layout; a round trip alone would also pass if
  // writer and parser shared the same wrong byte order.
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), kSample);
  auto msg = ParseControlMessage(kSample);
  ASSERT_TRUE(msg);
  auto d = std::get<DiscardedFlowMessage>(*msg);
  EXPECT_EQ(d, (DiscardedFlowMessage{5, 20}));
  // 20 flows received less 5 dropped leaves 15 kept, so each kept flow stands for 20/15 flows.
  EXPECT_DOUBLE_EQ(d.GetSampleRate(), 20.0 / 15.0);
  // Counts above 2^63 travel unsigned.
  auto big = DiscardedFlowMsg(1, 0xfedcba9876543210);
  EXPECT_EQ(std::get<DiscardedFlowMessage>(*ParseControlMessage(big)).Total, 0xfedcba9876543210u);
}

// The first four cases each change one thing in the valid sample, so a rejection can be traced to
// that one check. The length must be exactly 24, not merely at least 24.
TEST(ControlMessageTest, NotControlMessages) {
  auto shorter = kSample;
  shorter.pop_back();
  auto longer = kSample;
  longer.push_back(0);
  auto type2 = kSample;
  // Byte 7 is the low byte of the big-endian message id, so this turns id 1 into id 2.
  type2[7] = 2;
  auto lower = kSample;
  lower[0] = 't';
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"23 bytes", shorter},
      {"25 bytes", longer},
      {"type 2", type2},
      {"other prefix", lower},
      {"7 bytes", Bytes({'T', 'R', 'V', 'X', 0, 0, 0})},
      {"empty", {}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(ParseControlMessage(bytes)) << name;
}

// Covers the edges of Total / (Total - Discarded). With 10 of 10 the divisor would be 0, and with
// 11 of 10 the unsigned difference would wrap to a huge number; both must give 1. In the last row
// the difference is 1, so the rate is the total itself, rounded to a double.
TEST(ControlMessageTest, SampleRate) {
  const struct {
    uint64_t discarded, total;
    double want;
  } cases[] = {
      {0, 0, 1},
      {0, 1000, 1},
      {10, 10, 1},
      {11, 10, 1},
      {5, 20, 20.0 / 15.0},
      {999, 1000, 1000},
      {UINT64_MAX - 1, UINT64_MAX, 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ((DiscardedFlowMessage{c.discarded, c.total}.GetSampleRate()), c.want)
        << c.discarded << "/" << c.total;
  }
}

TEST(FlowTypeTest, Mapping) {
  const std::pair<const char*, const char*> good[] = {
      {"netflow.v5", "v5"}, {"netflow.v9", "v9"}, {"ipfix", "ipfix"},
      {"sflow", "sflow"},   {"zyflow", "zyflow"}, {"internal", "internal"},
  };
  for (const auto& [proxy, client] : good) {
    auto got = ProxyFlowTypeToClientFlowType(ProxyFlowType(proxy));
    ASSERT_TRUE(got) << proxy;
    EXPECT_EQ(got->String(), client);
  }
  // Matching is exact and case-sensitive, and client-side names such as "v9" are not accepted as
  // proxy names.
  for (const char* bad : {"v9", "v5", "", "IPFIX", "netflow.v10"}) {
    auto got = ProxyFlowTypeToClientFlowType(ProxyFlowType(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().What(), std::string("unsupported ProxyFlowType: ") + bad);
  }
}

// The command is the text up to the first blank, so extra words are ignored, while a leading blank
// makes that first word empty and the command unknown. The error quotes the whole input, with
// quotes, tabs and control bytes escaped.
TEST(FlowsOutTest, CommandReplies) {
  const std::pair<std::string, std::string> cases[] = {
      {"total_flows_out", R"({"flowsOut":123})"},
      {"total_flows_out extra words", R"({"flowsOut":123})"},
      {"TOTAL_FLOWS_OUT", "Unknown command: \"TOTAL_FLOWS_OUT\"\n"},
      {" total_flows_out", "Unknown command: \" total_flows_out\"\n"},
      {"total_flows_outx", "Unknown command: \"total_flows_outx\"\n"},
      {"", "Unknown command: \"\"\n"},
      {"say \"hi\"\t\x01", "Unknown command: \"say \\\"hi\\\"\\t\\x01\"\n"},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(FlowsOutCommandReply(cmd, 123), want) << cmd;
}

// A missing field and a JSON null both decode to 0 without an error. A string, a fraction or
// 9223372036854775808, one past INT64_MAX, must fail rather than be converted or clipped.
TEST(FlowsOutTest, ReplyDecoding) {
  EXPECT_EQ(MarshalClientMetrics({-4}), R"({"flowsOut":-4})");
  const std::pair<std::string, int64_t> good[] = {
      {R"({"flowsOut":9223372036854775807})", INT64_MAX},
      {R"({"other":1})", 0},
      {R"( {"flowsOut":7} )", 7},
      {"null", 0},
  };
  for (const auto& [json, want] : good) {
    auto got = UnmarshalClientMetrics(json);
    ASSERT_TRUE(got) << json;
    EXPECT_EQ(got->FlowsOut, want);
  }
  for (const char* bad : {"", "{", "[]", R"({"flowsOut":"7"})", R"({"flowsOut":1.5})",
                          R"({"flowsOut":9223372036854775808})", "Unknown command: \"x\"\n"}) {
    EXPECT_FALSE(UnmarshalClientMetrics(bad)) << bad;
  }
}

// A one-shot TCP server on a loopback port that runs `serve` on its first connection.
class OneShotServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns, even if accept has not run yet.
  explicit OneShotServer(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The callback is copied into the thread, but fd_ is reached through `this`, so the object
    // must stay in place until the join.
    thread_ = std::thread([this, serve] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        ::close(c);
      }
    });
  }
  // On Linux the shutdown wakes an accept that is still waiting, so the join also ends when no
  // client ever connected. The descriptor is closed after the join because the thread may use it
  // until then.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// Does a single recv of at most 64 bytes, enough for the 16-byte command line. It returns an empty
// string on end of stream or error, and blocks until one of these happens.
std::string ReadSome(int fd) {
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, n) : std::string();
}

// A reply or a command of 10 KB is named by a short excerpt and its length, never whole.
TEST(FlowsOutTest, LongInputsAreQuotedAsAnExcerpt) {
  const std::string z(10000, 'z');
  struct Case {
    const char* what;
    std::function<std::string()> text;
    std::string start;
    std::string length;
  };
  const Case cases[] = {
      {"reply that is not the DTO",
       [&] {
         OneShotServer server([&](int c) {
           ReadSome(c);
           // A send may take just part of the 10000 bytes, so the loop drops what was sent and
           // goes on with the rest. MSG_NOSIGNAL turns a connection closed by the querier into an
           // error return instead of a SIGPIPE that would end the test process.
           for (std::string_view rest = z; !rest.empty();) {
             const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
             if (n <= 0) break;
             rest.remove_prefix(static_cast<size_t>(n));
           }
         });
         auto dto = QueryFlowsOut(server.Address(), std::chrono::seconds(5));
         // An unexpected success gives an empty string, which then fails the check of the start
         // text.
         return dto ? std::string() : dto.error().Message();
       },
       "decoding response \"zzz", "\"... [10000 bytes] failed"},
      {"unknown command", [&] { return FlowsOutCommandReply(z, 1); }, "Unknown command: \"zzz",
       "\"... [10000 bytes]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.text();
    // Searching backwards from position 0 can match at the start alone, so this is a prefix check.
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    // The bound of 120 bytes is what shows that the 10000-byte input was cut; the length check
    // below shows that its full size is still reported.
    EXPECT_LE(text.size(), 120u) << text;
    EXPECT_NE(text.find(c.length), std::string::npos) << text;
  }
}

TEST(QueryFlowsOutTest, AsksAndDecodes) {
  // Declared outside the block so that it outlives the server thread, which writes to it. The join
  // at the end of the block makes the read after it free of a race.
  std::string got_cmd;
  {
    OneShotServer server([&](int c) {
      got_cmd = ReadSome(c);
      // As the health server does, the line feed ends the command and is not part of it.
      std::string reply = FlowsOutCommandReply(got_cmd.substr(0, got_cmd.find('\n')), 42);
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    auto dto = QueryFlowsOut(server.Address(), std::chrono::seconds(5));
    ASSERT_TRUE(dto) << dto.error().What();
    EXPECT_EQ(dto->FlowsOut, 42);
  }
  EXPECT_EQ(got_cmd, "total_flows_out\n");
}

TEST(QueryFlowsOutTest, Failures) {
  // A reply that is not the DTO.
  {
    OneShotServer server([](int c) {
      ReadSome(c);
      ::send(c, "GOOD\n", 5, MSG_NOSIGNAL);
    });
    auto dto = QueryFlowsOut(server.Address(), std::chrono::seconds(5));
    ASSERT_FALSE(dto);
    // The reply's line feed is shown as an escape, which keeps the error text on one line.
    EXPECT_EQ(dto.error().Message(), "decoding response \"GOOD\\n\" failed");
  }
  // A client that never answers: the deadline ends the read, and not before it (a caller that
  // saw time left would start another query).
  {
    // The connection stays open and silent, so the querier meets its deadline and not an end of
    // stream.
    OneShotServer server([](int c) {
      ReadSome(c);
      ReadSome(c);  // waits until the querier gives up and closes
    });
    const auto start = std::chrono::steady_clock::now();
    auto dto = QueryFlowsOut(server.Address(), std::chrono::milliseconds(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    ASSERT_FALSE(dto);
    EXPECT_EQ(dto.error().What(), "read response read failed: i/o timeout");
  }
  // Nobody listens.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The socket is bound but never listens, so a connection to its port is refused. It is kept open
  // until the query has finished so that no other process can take the port meanwhile.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto dto = QueryFlowsOut(address, std::chrono::seconds(1));
  ::close(fd);
  ASSERT_FALSE(dto);
  EXPECT_EQ(dto.error().Message(), "connecting to " + address + " failed");
}

}  // namespace
}  // namespace common::proxyclient
