/*
 * Translates flow types, packs and unpacks a binary message about discarded flows, and exchanges a
 * flows-out count as JSON over TCP. FlowsOutCommandReply builds the text of the answering side.
 * QueryFlowsOut is the asking side: it dials, sends the command line, reads until the peer closes
 * and gives the text to UnmarshalClientMetrics. The socket is non-blocking, so each send and
 * receive first goes through WaitFor, with one deadline for the whole exchange.
 */
#include "pkg/common/proxyclient/proxyclient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/gotext/quote.h"

namespace common::proxyclient {
namespace {

using platform::gotext::QuoteExcerpt;

// Takes the highest byte first: 01 02 gives 0x0102. With `n` above 8 the first bytes would be
// shifted out.
uint64_t ReadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void WriteBE(uint8_t* p, uint64_t v, size_t n) {
  // Filled from the last byte backwards: 0x0102 in 4 bytes becomes 00 00 01 02. Bits that do not
  // fit into `n` bytes are dropped.
  for (size_t i = n; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

using Clock = std::chrono::steady_clock;

// Closes its descriptor at the end of the scope, which covers the early returns of QueryFlowsOut.
// It cannot be copied, since two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

platform::Error Errno(int err) { return platform::Error(std::strerror(err)); }

// Milliseconds left until `deadline`, at least 0.
int MillisLeft(Clock::time_point deadline) {
  // Rounded up: a wait of the whole milliseconds below what is left ends before the deadline, and
  // its caller, seeing time left, would start another.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // poll takes a negative time-out as a wait without end, so a deadline that has passed must
  // become 0.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or `deadline` passes.
platform::Status WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    // An error or hang-up on the descriptor counts as ready too; the caller meets it in its next
    // call on the socket.
    if (n > 0) return platform::Ok();
    if (n == 0) return platform::Fail("i/o timeout");
    // After a signal the loop polls again with the time that is left, so interruptions do not
    // extend the deadline.
    if (errno != EINTR) return platform::Fail(Errno(errno));
  }
}

platform::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  // The last colon divides host and port, so an IPv6 host keeps its own: "[::1]:80" gives "::1"
  // and "80".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return platform::Fail("missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(host, address.substr(colon + 1));
}

// Connects a non-blocking TCP socket to `address` within `limit`.
platform::Result<int> Dial(const std::string& address, std::chrono::milliseconds limit) {
  auto hp = SplitHostPort(address);
  if (!hp) return platform::Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":80", becomes null, for which getaddrinfo gives the loopback addresses
  // as AI_PASSIVE is not set.
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  if (int rc = ::getaddrinfo(host, hp->second.c_str(), &hints, &res); rc != 0) {
    return platform::Fail(gai_strerror(rc));
  }
  // One deadline serves all addresses, so a slow one leaves less time for those after it.
  const auto deadline = Clock::now() + limit;
  // Overwritten by each failure, so the caller sees that of the last address tried.
  platform::Error last("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Errno(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    if (errno == EINPROGRESS) {
      if (auto w = WaitFor(fd, POLLOUT, deadline); !w) {
        last = w.error();
      } else {
        // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          ::freeaddrinfo(res);
          return fd;
        }
        last = Errno(err);
      }
    } else {
      last = Errno(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return platform::Fail(last);
}

}  // namespace

platform::Result<ClientFlowType> ProxyFlowTypeToClientFlowType(const ProxyFlowType& t) {
  if (t == kProxyNetflowV5) return kClientV5;
  if (t == kProxyNetflowV9) return kClientV9;
  // These carry over with their text unchanged; a type outside the list is an error and is not
  // passed through.
  for (const auto* same : {&kProxyIpfix, &kProxySflow, &kProxyZyflow, &kProxyInternal}) {
    if (t == *same) return ClientFlowType(t.String());
  }
  return platform::Fail("unsupported ProxyFlowType: " + t.String());
}

double DiscardedFlowMessage::GetSampleRate() const {
  // Keeps the subtraction below from reaching 0 or wrapping around. With Total 100 and Discarded
  // 75 the rate is 100 / 25 = 4.
  if (Total <= Discarded) return 1;
  return static_cast<double>(Total) / static_cast<double>(Total - Discarded);
}

std::array<uint8_t, kControlMessageLen> DiscardedFlowMsg(uint64_t discarded, uint64_t total) {
  std::array<uint8_t, kControlMessageLen> out{};
  // The prefix stands at byte 0, the id at 4, the discarded count at 8 and the total at 16,
  // numbers with the highest byte first. ParseControlMessage reads the same offsets, so both must
  // change together.
  std::copy(prefix.begin(), prefix.end(), out.begin());
  WriteBE(out.data() + 4, discardedFlowMsgId, 4);
  WriteBE(out.data() + 8, discarded, 8);
  WriteBE(out.data() + 16, total, 8);
  return out;
}

std::optional<ControlMessage> ParseControlMessage(std::span<const uint8_t> d) {
  // The prefix and the id lie in the first 8 bytes, so this must precede both reads; the exact
  // length is checked before the counts are read.
  if (d.size() < 8) return std::nullopt;
  if (!std::equal(prefix.begin(), prefix.end(), d.begin())) return std::nullopt;
  if (ReadBE(d.data() + 4, 4) != discardedFlowMsgId) return std::nullopt;
  if (d.size() != kControlMessageLen) return std::nullopt;
  return DiscardedFlowMessage{ReadBE(d.data() + 8, 8), ReadBE(d.data() + 16, 8)};
}

std::string MarshalClientMetrics(const ClientMetricsDTO& dto) {
  return "{\"flowsOut\":" + std::to_string(dto.FlowsOut) + "}";
}

platform::Result<ClientMetricsDTO> UnmarshalClientMetrics(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return platform::Fail("invalid JSON");
  ClientMetricsDTO dto;
  // A null document, like a missing or null flowsOut below, is no error and leaves the DTO at its
  // defaults.
  if (doc.is_null()) return dto;
  if (!doc.is_object()) return platform::Fail("JSON value is not an object");
  auto it = doc.find("flowsOut");
  if (it == doc.end() || it->is_null()) return dto;
  // A number with a fraction or an exponent is floating point to the parser, so 5.0 is refused.
  if (!it->is_number_integer()) return platform::Fail("flowsOut is not an integer");
  // 9223372036854775808 is one above INT64_MAX: it parses as an unsigned integer but does not fit
  // the signed field.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
    return platform::Fail("flowsOut overflows a 64-bit integer");
  }
  dto.FlowsOut = it->get<int64_t>();
  return dto;
}

std::string FlowsOutCommandReply(std::string_view command, int64_t flows_out) {
  // Only the text before the first space is compared, so arguments are ignored. A trailing line
  // feed would count as part of the word.
  const std::string_view first = command.substr(0, command.find(' '));
  if (first == kTotalFlowsOutCommand) return MarshalClientMetrics({flows_out});
  return "Unknown command: " + QuoteExcerpt(command) + "\n";
}

platform::Result<ClientMetricsDTO> QueryFlowsOut(const std::string& address,
                                                 std::chrono::milliseconds timeout) {
  auto fd = Dial(address, std::chrono::seconds(1));
  if (!fd) return platform::Wrap("connecting to " + address + " failed", fd.error());
  Fd conn(*fd);
  // Starts once the connection stands and covers sending and receiving together; connecting has
  // its own limit of one second.
  const auto deadline = Clock::now() + timeout;

  // The line feed ends the command at once; without it the health server waits for its line
  // time-out before it answers.
  const std::string line = std::string(kTotalFlowsOutCommand) + "\n";
  std::string_view cmd = line;
  while (!cmd.empty()) {
    if (auto w = WaitFor(conn.get(), POLLOUT, deadline); !w) {
      return platform::Wrap("command write failed", w.error());
    }
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(conn.get(), cmd.data(), cmd.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return platform::Wrap("command write failed", Errno(errno));
    }
    // A send may take only part of the line; the loop goes on with the rest.
    if (n > 0) cmd.remove_prefix(static_cast<size_t>(n));
  }

  std::string reply;
  char buf[512];
  for (;;) {
    if (auto w = WaitFor(conn.get(), POLLIN, deadline); !w) {
      return platform::Wrap("read response read failed", w.error());
    }
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    // The reply carries no length, so the peer's close marks its end.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return platform::Wrap("read response read failed", Errno(errno));
    }
    reply.append(buf, static_cast<size_t>(n));
    // Bounds the memory a peer can make this side use to 1 MiB plus at most one buffer of 512
    // bytes.
    if (reply.size() > 1 << 20) {
      return platform::Fail("read response read failed: reply too long");
    }
  }
  auto dto = UnmarshalClientMetrics(reply);
  if (!dto) {
    return platform::Wrap("decoding response " + QuoteExcerpt(reply) + " failed", dto.error());
  }
  return dto;
}

}  // namespace common::proxyclient
