#include "pkg/client/listen/http_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>

namespace client::listen {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A blocking byte stream over a connected socket, in the shape the HTTP parser and serializer
// read from and write to.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    iovec iov[16];
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) {
      ec = {};
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace

struct HttpListen::Conn {
  int fd = -1;  // -1 once closed; read and written under conns_mu_
  bool busy = false;
  bool done = false;
  std::string remote;
  std::jthread thread;
};

std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

void ServeMux::operator()(const HttpRequest& request, HttpResponse& response) const {
  auto it = routes_.find(request.Path());
  if (it == routes_.end()) {
    response.status = 404;
    response.body = "404 page not found\n";
    return;
  }
  it->second(request, response);
}

platform::Result<std::unique_ptr<HttpListen>> HttpListen::New(const std::string& host, int port,
                                                              const kit::v1::logger::Logger& log,
                                                              Options options) {
  const std::string address = host + ":" + std::to_string(port);
  auto l = kit::legacy::common::reuse::ReusableListener("tcp", address);
  if (!l) {
    return platform::Wrap("create reusable TCP listener",
                          platform::Error::Wrap("listen on " + address, l.error()));
  }
  auto keep_alive =
      std::make_unique<kit::legacy::common::reuse::TcpKeepAliveListener>(std::move(*l));
  return std::unique_ptr<HttpListen>(new HttpListen(std::move(keep_alive), log, options));
}

HttpListen::HttpListen(std::unique_ptr<kit::legacy::common::reuse::Listener> listener,
                       const kit::v1::logger::Logger& log, Options options)
    : listener_(std::move(listener)), addr_(listener_->Addr()), log_(log), options_(options) {}

HttpListen::~HttpListen() {
  Stop();
  listener_->Close();
}

platform::Status HttpListen::StartWithHandler(Handler handler) {
  std::lock_guard lock(mu_);
  if (closed_) return platform::Fail(ErrServerClosed);
  if (started_) return platform::Fail(ErrServerAlreadyStarted);
  if (!handler) return platform::Fail(ErrNilHandler);
  handler_ = std::move(handler);
  started_ = true;
  acceptor_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
  return platform::Ok();
}

void HttpListen::AcceptLoop(std::stop_token stop) {
  log_.Info().Msg("BVF Client HTTP listener starting");
  for (;;) {
    auto fd = listener_->Accept(stop);
    if (!fd) {
      if (stop.stop_requested()) {
        log_.Info().Msg("HttpListen.Start: HTTP listener server shut down");
        break;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for a moment: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      log_.Error()
          .Str("error", fd.error().What())
          .Msg("HttpListen.Start: Could not start HTTP listener");
      break;
    }
    std::lock_guard lock(conns_mu_);
    ReapLocked();
    if (conns_.size() >= options_.max_connections) {
      ::close(*fd);
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = *fd;
    conn->remote = PeerAddr(*fd);
    Conn* c = conn.get();
    conns_.push_back(std::move(conn));
    c->thread = std::jthread([this, c] { Serve(*c); });
  }
  log_.Info().Msg("BVF Client HTTP listener exiting");
}

void HttpListen::ReapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpListen::Serve(Conn& conn) {
  FdStream stream(conn.fd);
  boost::beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard lock(conns_mu_);
      if (shutting_down_) break;
      conn.busy = false;
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(options_.max_body_bytes);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      http::response<http::string_body> res{http::status::payload_too_large, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "request body too large\n";
      res.keep_alive(false);
      res.prepare_payload();
      http::write(stream, res, ec);
      break;
    }
    if (ec) break;
    {
      std::lock_guard lock(conns_mu_);
      conn.busy = true;
    }
    const auto& req = parser.get();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = req.body();
    request.remote = conn.remote;
    HttpResponse response;
    try {
      handler_(request, response);
    } catch (const std::exception& e) {
      log_.Error()
          .Str("error", e.what())
          .Str("path", std::string(request.Path()))
          .Msg("HTTP handler failed");
      response = HttpResponse{500, {}, "internal server error\n"};
    }
    http::response<http::string_body> res{static_cast<http::status>(response.status),
                                          req.version()};
    bool have_type = false;
    for (auto& [k, v] : response.headers) {
      if (EqualFold(k, "Content-Type")) have_type = true;
      res.insert(k, v);
    }
    if (!have_type) res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(response.body);
    bool keep = req.keep_alive();
    {
      std::lock_guard lock(conns_mu_);
      if (shutting_down_) keep = false;
    }
    res.keep_alive(keep);
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !keep) break;
  }
  std::lock_guard lock(conns_mu_);
  ::shutdown(conn.fd, SHUT_RDWR);
  ::close(conn.fd);
  conn.fd = -1;
  conn.done = true;
  conns_cv_.notify_all();
}

void HttpListen::Stop() {
  std::lock_guard lock(mu_);
  if (closed_ && !started_) return;
  log_.Info().Msg("BVF Client HTTP listener stopping");
  closed_ = true;
  if (!started_) return;
  acceptor_.request_stop();  // closes the listener, which ends the pending accept
  acceptor_.join();

  std::unique_lock conns_lock(conns_mu_);
  shutting_down_ = true;
  // Idle connections end now; busy ones after their reply.
  for (auto& c : conns_) {
    if (!c->busy && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  auto all_done = [this] {
    return std::all_of(conns_.begin(), conns_.end(), [](const auto& c) { return c->done; });
  };
  if (!conns_cv_.wait_for(conns_lock, options_.shutdown_timeout, all_done)) {
    log_.Error()
        .Str("error", "context deadline exceeded")
        .Msg("HttpListen.Stop: Could not gracefully shutdown http server");
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  std::list<std::unique_ptr<Conn>> conns = std::move(conns_);
  conns_.clear();
  conns_lock.unlock();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  started_ = false;
}

}  // namespace client::listen
