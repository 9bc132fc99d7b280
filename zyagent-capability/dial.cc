/*
 * Turns a "host:port" text into a connected TCP socket. DialContext checks the address, takes the
 * IP from a literal or asks the resolver, builds the socket addresses and passes them one by one
 * to ConnectOne until one connects. A single context, derived from the caller's with the connect
 * time-out, covers the lookup and the attempts together, so a slow first address leaves less time
 * for the next. The descriptor travels in a UniqueFd, which closes the socket of a failed attempt.
 */
#include "zyagent-capability/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zyagent_capability {
namespace {

using Clock = std::chrono::steady_clock;
// The longest poll before the context is looked at again, so about the delay with which a cancel
// is noticed.
constexpr std::chrono::milliseconds kConnectSlice{10};

// Connects one socket to `addr`, waiting in short slices so that the context's end is noticed.
platform::Result<UniqueFd> ConnectOne(const platform::context::Context& ctx, const sockaddr* sa,
                                      socklen_t len, std::chrono::seconds keep_alive) {
  // Non-blocking from the start, so that connect returns at once with EINPROGRESS and the loop
  // below can watch the context while waiting.
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return platform::Fail(std::string("socket: ") + std::strerror(errno));
  if (keep_alive.count() > 0) {
    int on = 1;
    int secs = static_cast<int>(keep_alive.count());
    setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  if (::connect(fd.get(), sa, len) != 0) {
    if (errno != EINPROGRESS) return platform::Fail(std::string("connect: ") + std::strerror(errno));
    while (true) {
      if (auto err = ctx.Err()) return platform::Fail(*err);
      pollfd p{fd.get(), POLLOUT, 0};
      int slice = static_cast<int>(kConnectSlice.count());
      // The cast drops the fraction of a millisecond, hence the added 1: with 3.7 ms left the poll
      // lasts 4 ms and ends past the deadline. A deadline already past gives 0, because poll takes
      // a negative time-out as an endless wait.
      if (auto dl = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
        slice = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(slice, left.count() + 1)));
      }
      const int n = ::poll(&p, 1, slice);
      if (n < 0 && errno != EINTR) return platform::Fail(std::string("poll: ") + std::strerror(errno));
      if (n > 0) break;
    }
    // A writable socket only says that the attempt is over; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t l = sizeof soerr;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &l);
    if (soerr != 0) return platform::Fail(std::string("connect: ") + std::strerror(soerr));
  }
  // The caller gets the socket in blocking mode; non-blocking served the connect alone.
  const int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // On a self-move, Reset would close the very descriptor that the object has to keep.
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The port is returned as text and not checked here: "h:" gives an empty port, which DialContext
// refuses. In "[::1]:443" the bracket closes at index 4, so the host is the 3 characters from
// index 1 and the port starts at index 6. Without brackets a second colon is an error, as "::1"
// does not show where a host would end.
platform::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  const std::string text(hp);
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) {
      return platform::Fail("address " + text + ": missing ']' in address");
    }
    if (close + 1 >= hp.size() || hp[close + 1] != ':') {
      return platform::Fail("address " + text + ": missing port in address");
    }
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    return platform::Fail("address " + text + ": missing port in address");
  }
  if (hp.find(':') != colon) return platform::Fail("address " + text + ": too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool ParseIP(std::string_view text, bool* is_v4, std::string* canonical) {
  const std::string t(text);
  in_addr a4{};
  in6_addr a6{};
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1) {
    *is_v4 = true;
    inet_ntop(AF_INET, &a4, out, sizeof out);
  } else if (inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      *is_v4 = true;
      inet_ntop(AF_INET, &a6.s6_addr[12], out, sizeof out);
    } else {
      *is_v4 = false;
      inet_ntop(AF_INET6, &a6, out, sizeof out);
    }
  } else {
    // Both outputs stay untouched here, so a caller may read them only after a true result.
    return false;
  }
  *canonical = out;
  return true;
}

PlainDialer::PlainDialer(PlainDialerOptions options) : options_(std::move(options)) {
  if (!options_.resolver) options_.resolver = std::make_shared<DnsResolver>();
}

platform::Result<UniqueFd> PlainDialer::DialContext(const platform::context::Context& parent,
                                                    std::string_view network,
                                                    std::string_view address) {
  const std::string net(network);
  const std::string prefix = "dial " + net + " " + std::string(address) + ": ";
  if (net != "tcp" && net != "tcp4" && net != "tcp6") {
    return platform::Fail("dial " + net + ": unknown network " + net);
  }
  auto hp = SplitHostPort(address);
  if (!hp) return platform::Fail("dial " + net + ": " + hp.error().What());
  const auto& [host, port_text] = *hp;
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  // The parse must reach the end of the text, so "80x" and service names such as "http" fail. The
  // empty text needs its own test, since strtol would read it as a valid 0.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return platform::Fail("dial " + net + ": address " + std::string(address) + ": invalid port");
  }
  auto [ctx, cancel] = parent.WithTimeout(options_.connect_timeout);
  // Calls the cancel function on each way out of the dial, early failures included.
  struct Cancel {
    platform::context::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};

  AddrList addrs;
  bool v4 = false;
  std::string canonical;
  if (host.empty()) {
    addrs = {net == "tcp6" ? "::1" : "127.0.0.1"};
  } else if (ParseIP(host, &v4, &canonical)) {
    addrs = {canonical};
  } else {
    auto found = options_.resolver->LookupHost(ctx, host);
    if (!found) return platform::Fail("dial " + net + ": " + found.error().What());
    addrs = std::move(*found);
  }
  // IPv4 first for "tcp"; one family only for "tcp4" and "tcp6".
  std::vector<std::pair<sockaddr_storage, socklen_t>> targets;
  for (int pass = 0; pass < 2; ++pass) {
    const bool want_v4 = pass == 0;
    if ((want_v4 && net == "tcp6") || (!want_v4 && net == "tcp4")) continue;
    for (const auto& a : addrs) {
      if (!ParseIP(a, &v4, &canonical) || v4 != want_v4) continue;
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (v4) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, canonical.c_str(), &s->sin_addr);
        len = sizeof(sockaddr_in);
      } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, canonical.c_str(), &s->sin6_addr);
        len = sizeof(sockaddr_in6);
      }
      targets.emplace_back(ss, len);
    }
  }
  if (targets.empty()) return platform::Fail(prefix + "no suitable address found");
  platform::Error last("no address tried");
  for (const auto& [ss, len] : targets) {
    auto fd = ConnectOne(ctx, reinterpret_cast<const sockaddr*>(&ss), len, options_.keep_alive);
    if (fd) return fd;
    last = fd.error();
    // The attempts share this context, so once it has ended a further one would fail at its first
    // wait. The message reports the last attempt's error only.
    if (ctx.Done()) break;
  }
  return platform::Fail(prefix + last.What());
}

std::shared_ptr<Dialer> NewOptimalDialer() {
  return std::make_shared<PlainDialer>(PlainDialerOptions{});
}

}  // namespace zyagent_capability
