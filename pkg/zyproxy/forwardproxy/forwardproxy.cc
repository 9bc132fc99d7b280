/*
 * Runs a forward proxy that lets clients open CONNECT tunnels to one allowed target and its
 * subdomains, directly or through an upstream HTTP proxy. StartForwardProxy checks the settings,
 * binds the listener and starts one thread, on which the accept loop and the connection handlers
 * run. Each accepted socket passes a gate for admission, has its request head read and checked,
 * and ends in a short plain-text answer or in two byte pumps, one for each direction. Connection
 * state belongs to that thread and needs no lock; the mutex guards just the count of unanswered
 * requests and the flag that Shutdown uses.
 */
#include "pkg/zyproxy/forwardproxy/forwardproxy.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/util/redact.h"
#include "platform/rtr/rtr.h"
#include "platform/serve/accept.h"
#include "platform/zlog/throttle.h"

namespace zyproxy::forwardproxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Content-Length counts the bytes of the body, and "Connection: close" matches what follows: the
// connection is closed once the answer is out.
std::string Answer(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// At most the first 100 bytes of what a client sent, for a line or an answer.
std::string Excerpt(std::string_view s) {
  constexpr size_t kMax = 100;
  // 100 bytes come back unchanged; 101 bytes become the first 100 plus "...", 103 in all.
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" gives 19, 22, 5, 46,
// so "TWFu". The casts to uint8_t matter, since a negative char would spread its sign bit over the
// other bytes.
std::string Base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One or two bytes are left: the missing ones count as zero bits and '=' fills the group up to
  // four, so "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit; Unescape relies on the negative
// value to tell them apart.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX: "%40" is 4 * 16 + 0 = 64, '@'. A '%' without two hex digits after it, as in "%4" or
// "%zz", is kept as it stands rather than rejected.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An upstream proxy: where to connect and the credentials to present.
struct Upstream {
  std::string host;
  // Decimal text, the form in which the resolver takes a port.
  std::string port;
  std::string authorization;  // "Basic ..." or empty
};

// Reads "http://[user[:password]@]host[:port][/]" (the scheme may be left out).
platform::Result<Upstream> ParseUpstream(std::string_view text) {
  std::string_view rest = text;
  if (const size_t p = rest.find("://"); p != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, p);
    if (scheme != "http")
      return platform::Fail("unsupported proxy scheme \"" + std::string(scheme) + "\"");
    rest.remove_prefix(p + 3);
  }
  // Only a lone trailing slash is accepted. The search runs before the credentials are split off,
  // so a '/' inside a password has to be written %2F.
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return platform::Fail("proxy URL has a path");
    rest = rest.substr(0, slash);
  }
  Upstream up;
  // The last '@' ends the credentials, so "u:p@ss@host:3128" gives "u:p@ss" and "host:3128". They
  // are unescaped before encoding because the header carries the real characters, not their URL
  // form.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    up.authorization = "Basic " + Base64(Unescape(rest.substr(0, at)));
    rest.remove_prefix(at + 1);
  }
  std::string host_port(rest);
  // Port 80 is added when there is no colon, or when the colons belong to a bare bracketed IPv6
  // address: "[::1]" becomes "[::1]:80". An empty rest has no colon, so front() and back() are not
  // reached; it becomes ":80" and fails below for its empty host.
  if (host_port.find(':') == std::string::npos ||
      (host_port.front() == '[' && host_port.back() == ']')) {
    host_port += ":80";
  }
  auto split = platform::rtr::SplitHostPort(host_port);
  if (!split || split->first.empty()) return platform::Fail("invalid proxy address");
  up.host = split->first;
  up.port = std::to_string(split->second);
  return up;
}

}  // namespace

// "example.com" becomes "example.com:443", while text that already has a colon is kept. Empty
// input would turn into ":443", so the caller has to test for it first.
std::string AllowedTarget(std::string_view allow_connect) {
  std::string out(allow_connect);
  if (out.find(':') == std::string::npos) out += ":443";
  return out;
}

// Matches a suffix that begins at a label boundary. With "example.com:443" allowed,
// "api.example.com:443" passes, "badexample.com:443" fails on the 'd' before the suffix, and
// "example.com:80" fails because the port is part of the comparison. An empty rule allows nothing.
bool TargetAllowed(std::string_view allowed, std::string_view target) {
  if (allowed.empty() || target.size() < allowed.size()) return false;
  if (target.substr(target.size() - allowed.size()) != allowed) return false;
  // A rule with a leading dot brings its own boundary: ".example.com:443" matches subdomains but
  // not the shorter "example.com:443".
  if (target.size() == allowed.size() || allowed.front() == '.') return true;
  return target[target.size() - allowed.size() - 1] == '.';
}

void forwardProxyLogger::Printf(std::string_view text) const {
  l_.Info().Msg("[fwdproxy] " + name_ + ": " + std::string(text));
}

class ForwardProxy::Impl {
 public:
  // Members are initialized in the order they are declared: printf_ copies from l_ because the
  // parameter is already moved from, gate_ and pause_ read options_, and the acceptor and timer
  // need io_. Keep those declarations in that order.
  Impl(kit::v1::logger::Logger l, std::string allowed, std::optional<Upstream> upstream,
       Options options)
      : l_(std::move(l)),
        printf_(l_, "forward proxy"),
        allowed_(std::move(allowed)),
        upstream_(std::move(upstream)),
        options_(options),
        gate_(options_.limits),
        pause_([this](const std::string& error,
                      uint64_t suppressed) { Counted("cannot accept: " + error, suppressed); },
               options_.accept_pause),
        acceptor_(io_),
        accept_timer_(io_) {}

  class Conn;

  // Each step runs only while `ec` is clear, so the first failure is the one reported. The host
  // must be an IP literal or empty, as make_address does not look up names.
  platform::Status Listen(const std::string& address) {
    auto split = platform::rtr::SplitHostPort(address);
    if (!split) return platform::Fail(split.error());
    error_code ec;
    auto ip = split->first.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                   : asio::ip::make_address(split->first, ec);
    if (ec) return platform::Fail("listen tcp " + address + ": " + ec.message());
    tcp::endpoint ep(ip, split->second);
    acceptor_.open(ep.protocol(), ec);
    // An empty host listens on the IPv6 wildcard, and turning v6_only off lets IPv4 clients in on
    // the same socket. Serve turns their mapped addresses back into plain IPv4.
    if (!ec && split->first.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    // Has to come before bind: it lets a restarted process take the port again while old
    // connections linger in TIME_WAIT.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      return platform::Fail("listen tcp " + address + ": " + ec.message());
    }
    // Read back from the socket, because a request for port 0 leaves the choice to the kernel.
    port_ = acceptor_.local_endpoint().port();
    return platform::Ok();
  }

  void Accept() {
    // The owner joins the serving task before the state goes, so `this` outlives every handler.
    acceptor_.async_accept([this](error_code ec, tcp::socket s) {
      // Not accepting again is what ends the loop once Shutdown has closed the acceptor.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        Serve(std::move(s));
      } else if (!platform::serve::IsAcceptRetry(ec.value())) {
        // Out of descriptors or memory (or a fault of the listener itself): wait, then try
        // again; the connection waits in the backlog meanwhile.
        ++accept_faults_;
        accept_timer_.expires_after(pause_.OnFault(ec.value()));
        accept_timer_.async_wait([this](error_code ec) {
          // The wait may already have ended successfully when Shutdown cancels the timer, so the
          // acceptor is checked as well.
          if (!ec && acceptor_.is_open()) Accept();
        });
        return;
      }
      Accept();
    });
  }

  // A line that clients can set off: at most one a kind an interval, with the count held back.
  void Throttled(platform::zlog::Throttle& throttle, const std::string& text) {
    if (auto held = throttle.Pass()) Counted(text, *held);
  }
  void Counted(const std::string& text, uint64_t suppressed) {
    printf_.Printf(
        suppressed == 0 ? text : text + " (" + std::to_string(suppressed) + " more suppressed)");
  }

  // Defined below Conn, since creating one needs the complete type.
  void Serve(tcp::socket s);

  // The count changes on the io thread while Shutdown waits on it from another, hence the lock.
  // Each call needs exactly one RequestDone, or Shutdown keeps waiting; Conn::counted_ keeps the
  // pair matched.
  void RequestStarted() {
    std::lock_guard lock(mu_);
    ++in_progress_;
  }
  void RequestDone() {
    std::lock_guard lock(mu_);
    --in_progress_;
    cv_.notify_all();
  }

  kit::v1::logger::Logger l_;
  forwardProxyLogger printf_;
  std::string allowed_;
  std::optional<Upstream> upstream_;
  Options options_;
  platform::serve::Gate gate_;
  platform::serve::AcceptPause pause_;
  // Atomic, like port_, so the accessors can read it from other threads without a lock.
  std::atomic<uint64_t> accept_faults_{0};
  platform::zlog::Throttle refused_log_, target_log_, unreachable_log_, upstream_log_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_timer_;
  std::atomic<uint16_t> port_{0};
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int in_progress_ = 0;  // requests read but not yet answered or tunnelled
  // Guarded by mu_; set once, by the first Shutdown.
  bool shut_ = false;
  // Weak, so that the list does not keep finished connections alive.
  std::vector<std::weak_ptr<Conn>> conns_;  // io thread only
};

// One client connection: its request head, then either an answer or a tunnel.
class ForwardProxy::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Both sockets, the resolver and the timer share the one io_context. A connection lives as long
  // as a pending handler holds a shared_ptr to it.
  Conn(Impl& p, tcp::socket s)
      : p_(p), client_(std::move(s)), upstream_(p.io_), resolver_(p.io_), timer_(p.io_) {}

  // The request head's first bytes have the idle limit to come, and the whole head the request
  // limit from then on.
  void Start() {
    Arm(p_.gate_.limits().idle_timeout);
    // Waits for readability without taking any bytes, so the switch from idle limit to request
    // limit happens before the head is read.
    client_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->Close();
      if (self->slot_) self->slot_->Set(platform::serve::Gate::Phase::kReading);
      self->Arm(self->p_.gate_.limits().request_timeout);
      asio::async_read_until(self->client_,
                             asio::dynamic_buffer(self->head_, self->p_.options_.max_head),
                             "\r\n\r\n", [self](error_code ec, size_t n) { self->OnHead(ec, n); });
    });
  }

  // A connection refused at the gate: a short answer if the socket takes it at once, then
  // closed.
  void Refuse() {
    // MSG_DONTWAIT keeps a full socket from stalling the other connections on this thread, and
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. A failed send is
    // ignored, as the connection closes anyway.
    static const std::string answer =
        Answer(503, "Service Unavailable", "too many connections, try again later");
    (void)!::send(client_.native_handle(), answer.data(), answer.size(),
                  MSG_DONTWAIT | MSG_NOSIGNAL);
    Close();
  }

  // Leaves the gate, then closes both sockets; io thread.
  void Close() {
    // May run more than once for a connection, since closing aborts pending operations whose
    // handlers can call it again. The repeat does no harm: the slot is empty, the sockets are
    // closed and counted_ is false.
    slot_.reset();
    error_code ignored;
    // cancel() cannot recall a timer handler that is already queued with success; the new
    // generation makes that handler do nothing.
    ++timer_generation_;
    timer_.cancel();
    resolver_.cancel();
    client_.close(ignored);
    upstream_.close(ignored);
    if (counted_) {
      counted_ = false;
      p_.RequestDone();
    }
  }

 private:
  // Closes everything when `d` passes before the next Arm (a wait that was re-armed since it
  // began does nothing, even when its end was already due).
  void Arm(std::chrono::milliseconds d) {
    // If wait 4 has expired but its handler is still queued when Arm runs again, the generation
    // becomes 5 and the old handler sees the mismatch. The weak pointer keeps the timer from
    // prolonging the connection's life.
    const uint64_t generation = ++timer_generation_;
    timer_.expires_after(d);
    timer_.async_wait([w = weak_from_this(), generation](error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (self && self->timer_generation_ == generation) self->Close();
    });
  }

  void OnHead(error_code ec, size_t n) {
    // async_read_until reports not_found when the buffer reaches max_head without a blank line.
    if (ec == asio::error::not_found) {
      return Reply(Answer(431, "Request Header Fields Too Large", "request head too large"));
    }
    if (ec) return Close();
    // From here Shutdown waits for this request, until the tunnel stands or Close runs.
    counted_ = true;
    p_.RequestStarted();
    const std::string_view head(head_.data(), n);
    const size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    // Without the test, npos + 1 would wrap to 0 and restart the search. "CONNECT example.com:443
    // HTTP/1.1" has its spaces at 7 and 23, which leaves a target of 23 - 7 - 1 = 15 characters.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Reply(Answer(400, "Bad Request", "bad request"));
    const std::string_view method = line.substr(0, sp1);
    target_ = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    early_ = head_.substr(n);  // bytes the client sent after its head
    if (method != "CONNECT") {
      // A target that starts with '/' is the form sent to an ordinary web server, so the client is
      // not using this as a proxy; it gets a different answer from a plain HTTP proxy request.
      if (!target_.empty() && target_.front() == '/') {
        return Reply(Answer(500, "Internal Server Error", kNotAProxyRequest));
      }
      return Reply(Answer(403, "Forbidden", kHttpRefused));
    }
    // Checked before any name is resolved or connection made, and against the same string that
    // AskUpstream passes on.
    if (!TargetAllowed(p_.allowed_, target_)) {
      p_.Throttled(p_.target_log_, "refused CONNECT to " + Excerpt(target_));
      return Reply(Answer(403, "Forbidden", std::string(kHttpsRefused) + p_.allowed_));
    }
    auto split = platform::rtr::SplitHostPort(target_);
    if (!split || split->first.empty()) return Reply(Answer(400, "Bad Request", "bad target"));
    std::string host = split->first;
    std::string port = std::to_string(split->second);
    // Only the address to dial changes; target_ still names the requested host and goes into the
    // upstream's CONNECT.
    if (p_.upstream_) {
      host = p_.upstream_->host;
      port = p_.upstream_->port;
    }
    // One limit covers resolving, connecting and the whole exchange with an upstream proxy, as
    // nothing re-arms the timer before Established or Reply. When it runs out, the client is
    // closed without an answer.
    Arm(p_.options_.connect_timeout);
    resolver_.async_resolve(
        host, port, [self = shared_from_this()](error_code ec, tcp::resolver::results_type r) {
          if (ec) return self->Unreachable(ec);
          asio::async_connect(self->upstream_, r, [self](error_code ec, const tcp::endpoint&) {
            if (ec) return self->Unreachable(ec);
            if (self->p_.upstream_) return self->AskUpstream();
            self->Established();
          });
        });
  }

  void AskUpstream() {
    std::string req = "CONNECT " + target_ + " HTTP/1.1\r\nHost: " + target_ + "\r\n";
    if (!p_.upstream_->authorization.empty()) {
      req += "Proxy-Authorization: " + p_.upstream_->authorization + "\r\n";
    }
    req += "\r\n";
    // The write refers to the bytes without copying them, so they have to live in a member until
    // it completes.
    out_ = std::move(req);
    asio::async_write(
        upstream_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
          if (ec) return self->Unreachable(ec);
          asio::async_read_until(
              self->upstream_, asio::dynamic_buffer(self->up_head_, self->p_.options_.max_head),
              "\r\n\r\n", [self](error_code ec, size_t n) {
                if (ec) return self->Unreachable(ec);
                const std::string_view status(self->up_head_.data(), n);
                // "HTTP/1.x 200 ..."
                if (status.size() < 12 || status.substr(9, 3) != "200") {
                  self->p_.Throttled(self->p_.upstream_log_,
                                     "upstream refused CONNECT to " + Excerpt(self->target_));
                  return self->Reply(
                      Answer(502, "Bad Gateway", "upstream proxy refused the tunnel"));
                }
                // Bytes behind the upstream's head already belong to the tunnel; Established sends
                // them to the client.
                self->up_early_ = self->up_head_.substr(n);
                self->Established();
              });
        });
  }

  // The cause goes to the log only; the client is told just which target failed.
  void Unreachable(error_code ec) {
    p_.Throttled(p_.unreachable_log_, "cannot reach " + Excerpt(target_) + ": " + ec.message());
    Reply(Answer(502, "Bad Gateway", "cannot reach " + Excerpt(target_)));
  }

  void Established() {
    // Sent in one write, so the early upstream bytes reach the client right after the 200 and
    // ahead of anything the pump reads later.
    out_ = "HTTP/1.1 200 OK\r\n\r\n" + up_early_;
    Arm(p_.gate_.limits().write_timeout);
    asio::async_write(client_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->Close();
                        // The tunnel stands: the request is answered, and the tunnel is ended
                        // to make room only for a newcomer whose address holds fewer places.
                        if (self->counted_) {
                          // A standing tunnel no longer counts as a request, so Shutdown does not
                          // wait for it to end.
                          self->counted_ = false;
                          self->p_.RequestDone();
                        }
                        if (self->slot_) {
                          self->slot_->Set(platform::serve::Gate::Phase::kEstablished);
                        }
                        self->Arm(self->p_.options_.tunnel_idle);
                        // The early client bytes must be written before this direction's pump
                        // starts, or later bytes could overtake them or mix with them. The shared
                        // buffer lives as long as the write's handler; the other direction need
                        // not wait.
                        if (!self->early_.empty()) {
                          auto buf = std::make_shared<std::string>(std::move(self->early_));
                          asio::async_write(self->upstream_, asio::buffer(*buf),
                                            [self, buf](error_code ec, size_t) {
                                              if (ec) return self->Close();
                                              self->Pump(self->client_, self->upstream_, self->a_);
                                            });
                        } else {
                          self->Pump(self->client_, self->upstream_, self->a_);
                        }
                        self->Pump(self->upstream_, self->client_, self->b_);
                      });
  }

  // Moves one direction: a read, a full write, then the next read. Because the buffer is not read
  // into again before its write ends, a slow receiver also slows the sender. The references point
  // into this Conn, which the handlers keep alive.
  void Pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    from.async_read_some(asio::buffer(buf),
                         [self = shared_from_this(), &from, &to, &buf](error_code ec, size_t n) {
                           if (ec) {
                             // One side finished: pass the end on, and close when both have.
                             error_code ignored;
                             to.shutdown(tcp::socket::shutdown_send, ignored);
                             // A client that has finished sending brings this to 1 and can still
                             // receive; the end of the other direction makes it 2 and closes both
                             // sockets.
                             if (++self->ended_ == 2) self->Close();
                             return;
                           }
                           self->Arm(self->p_.options_.tunnel_idle);
                           // Bytes either way keep the tunnel from being the one silent the
                           // longest; no lock taken.
                           if (self->slot_) self->slot_->Touch();
                           asio::async_write(to, asio::buffer(buf.data(), n),
                                             [self, &from, &to, &buf](error_code ec, size_t) {
                                               if (ec) return self->Close();
                                               self->Pump(from, to, buf);
                                             });
                         });
  }

  // The write's result is ignored because the connection closes either way. Close also releases
  // the request count, so Shutdown waits until the answer has been written or has failed.
  void Reply(std::string answer) {
    out_ = std::move(answer);
    Arm(p_.gate_.limits().write_timeout);
    asio::async_write(client_, asio::buffer(out_), [self = shared_from_this()](error_code, size_t) {
      error_code ignored;
      self->client_.shutdown(tcp::socket::shutdown_send, ignored);
      self->Close();
    });
  }

  Impl& p_;
  tcp::socket client_;
  tcp::socket upstream_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::string head_;
  std::string target_;
  std::string early_;
  std::string up_head_;
  std::string up_early_;
  // Holds the upstream request and later the answer to the client, one write after the other.
  std::string out_;
  // One buffer for each direction, as both pumps run at the same time.
  std::array<char, 16384> a_{};
  std::array<char, 16384> b_{};
  int ended_ = 0;
  bool counted_ = false;
  uint64_t timer_generation_ = 0;

 public:
  // Its place in the gate; left before the sockets close (Close, or destruction: it is
  // declared after them).
  std::optional<platform::serve::Gate::Slot> slot_;
};

void ForwardProxy::Impl::Serve(tcp::socket s) {
  error_code ec;
  const tcp::endpoint peer = s.remote_endpoint(ec);
  if (ec) return;  // gone already; the socket closes here
  asio::ip::address ip = peer.address();
  // An IPv4 client on the dual-stack listener shows up as ::ffff:a.b.c.d. Unwrapping it gives the
  // gate the plain IPv4 form to count by.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  auto c = std::make_shared<Conn>(*this, std::move(s));
  // The gate may end the connection from its lock: the close runs on this thread.
  auto slot = gate_.Admit(ip.to_string(), [this, w = std::weak_ptr<Conn>(c)] {
    // Close gives up the slot and so goes back to the gate, which must not happen inside the
    // gate's own callback. The weak pointer makes a late call harmless once the connection is
    // gone.
    asio::post(io_, [w] {
      if (auto c = w.lock()) c->Close();
    });
  });
  if (!slot) {
    Throttled(refused_log_, "refused a connection: at the cap or its address's share (" +
                                std::to_string(gate_.GetStats().open) + " open)");
    return c->Refuse();
  }
  // Set before Start, whose handlers report their phase through the slot.
  c->slot_.emplace(std::move(*slot));
  // Drops the entries of finished connections at each admission, which keeps the list from growing
  // without end.
  std::erase_if(conns_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
  conns_.push_back(c);
  c->Start();
}

// Shutdown joins the thread, which uses impl_ by reference, before the state goes. After an
// earlier Shutdown this call returns at once.
ForwardProxy::~ForwardProxy() { Shutdown(this); }

// Also 0 when listening failed, since the port is stored as Listen's last step.
uint16_t ForwardProxy::Port() const { return impl_ ? impl_->port_.load() : 0; }
platform::serve::Gate::Stats ForwardProxy::GateStats() const {
  return impl_ ? impl_->gate_.GetStats() : platform::serve::Gate::Stats{};
}
uint64_t ForwardProxy::AcceptFaults() const { return impl_ ? impl_->accept_faults_.load() : 0; }

// Returns null only when allow_connect is empty. A failed listen still gives an object, whose
// thread logs the error and ends; its Port() stays 0.
std::unique_ptr<ForwardProxy> StartForwardProxy(std::string_view http_proxy,
                                                std::string_view allow_connect,
                                                std::string_view outgoing_proxy,
                                                const kit::v1::logger::Logger& l, Options options) {
  const std::string allowed = allow_connect.empty() ? std::string() : AllowedTarget(allow_connect);
  if (allowed.empty()) {
    l.Error().Msgf("Failed to compile allowConnect {}: {}", allowed, "empty allowed target");
    return nullptr;
  }
  std::string chain(outgoing_proxy);
  std::optional<Upstream> upstream;
  if (!chain.empty()) {
    auto up = ParseUpstream(chain);
    if (!up) {
      l.Error().Msgf("Error setting chained proxy {}: {}", util::RedactUrlPassword(chain),
                     up.error().What());
      // An unusable setting is treated like an absent one, so the environment is tried next.
      chain.clear();
    } else {
      upstream = *up;
      l.Info().Msgf("Set chained proxy: {}", util::RedactUrlPassword(chain));
    }
  }
  if (chain.empty()) {
    const char* env = std::getenv("HTTPS_PROXY");
    // The upper-case name wins; the lower-case one is read when the first is unset or empty. If
    // neither gives an upstream, targets are dialled directly.
    if (env == nullptr || *env == '\0') env = std::getenv("https_proxy");
    if (env != nullptr && *env != '\0') {
      if (auto up = ParseUpstream(env)) {
        upstream = *up;
      } else {
        l.Error().Msgf("Error setting chained proxy {}: {}", util::RedactUrlPassword(env),
                       up.error().What());
      }
    }
  }
  std::unique_ptr<ForwardProxy> fp(new ForwardProxy());
  fp->impl_ = std::make_shared<ForwardProxy::Impl>(l, allowed, upstream, options);
  auto& impl = *fp->impl_;
  l.Info().Msgf("Starting forward proxy to {}, via {}", allowed, http_proxy);
  // Runs on the caller's thread, so the port is known by the time this function returns.
  auto st = impl.Listen(std::string(http_proxy));
  impl.thread_ = std::jthread([&impl, st, l] {
    if (!st) {
      l.Error().Msgf("forward proxy exited prematurely: {}", st.error().What());
      return;
    }
    l.Info().Msg("forward proxy listening");
    // Queued before run(), which would return at once if it had no work.
    impl.Accept();
    impl.io_.run();
    l.Info().Msg("forward proxy exited");
  });
  return fp;
}

// Stops in two stages: accepting ends first and counted requests finish, then the remaining
// connections, tunnels included, are closed and the thread is joined.
void Shutdown(ForwardProxy* proxy) {
  if (proxy == nullptr || !proxy->impl_) return;
  auto& impl = *proxy->impl_;
  {
    std::lock_guard lock(impl.mu_);
    // A second caller returns without waiting for the first to finish.
    if (impl.shut_) return;
    impl.shut_ = true;
  }
  impl.l_.Info().Msg("forward proxy shutting down");
  // Posted because the acceptor and its timer are used on the io thread and are not safe to touch
  // from two threads at once.
  asio::post(impl.io_, [&impl] {
    error_code ignored;
    impl.acceptor_.close(ignored);
    impl.accept_timer_.cancel();
  });
  {
    // Requests being answered finish; their own time limits bound the wait.
    std::unique_lock lock(impl.mu_);
    impl.cv_.wait(lock, [&] { return impl.in_progress_ == 0 || impl.io_.stopped(); });
  }
  asio::post(impl.io_, [&impl] {
    impl.gate_.Close();
    for (auto& w : impl.conns_) {
      if (auto c = w.lock()) c->Close();
    }
    // Comes last in the handler, because handlers still queued after stop() do not run; the
    // connections are closed before it.
    impl.io_.stop();
  });
  if (impl.thread_.joinable()) impl.thread_.join();
}

std::shared_ptr<common::tx::http::RoundTripper> MakeDefaultRoundTripper(
    std::string_view proxy_url) {
  common::tx::http::TransportOptions o;
  o.dial_timeout = common::tx::http::API_TIMEOUT();
  o.keep_alive = std::chrono::seconds(60);
  o.tls_timeout = std::chrono::seconds(10);
  o.idle_conn_timeout = std::chrono::seconds(300);
  o.http1_only = true;
  o.proxy_url = std::string(proxy_url);
  // Leaves proxy_url as the only proxy setting here, so the HTTPS_PROXY that StartForwardProxy
  // reads for its upstream does not reroute this transport.
  o.proxy_from_environment = false;
  return std::make_shared<common::tx::http::RoundTripper>(std::move(o));
}

}  // namespace zyproxy::forwardproxy
