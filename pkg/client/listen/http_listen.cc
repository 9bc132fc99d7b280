#include "pkg/client/listen/http_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <exception>
#include <list>

#include "platform/serve/accept.h"
#include "platform/serve/fd_io.h"
#include "platform/serve/gate.h"
#include "platform/zlog/throttle.h"

namespace client::listen {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = net::ip::tcp;

// Bytes a connection reads ahead of the parser; the request head must fit in it.
constexpr size_t kReadBufferLimit = 64 * 1024;
constexpr size_t kHeaderLimit = 16 * 1024;
// A connection waiting for a request reads its first bytes into this much room.
constexpr size_t kFirstRead = 1024;
// After refusing a body, how long its remaining bytes are read and dropped so that the peer sees
// the reply rather than a reset.
constexpr std::chrono::seconds kLingerLimit{2};
// The most of a request's path a log line quotes.
constexpr size_t kPathExcerpt = 64;

using Gate = platform::serve::Gate;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The peer's address as host:port, and its host as the gate counts it (a link-local one with
// its zone); an IPv4 peer of a dual-stack socket is named by its IPv4 address.
struct Peer {
  std::string addr;
  std::string host;
};

Peer PeerOf(int fd) { return {platform::serve::PeerText(fd), platform::serve::PeerSource(fd)}; }

int Family(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_INET;
  return ss.ss_family;
}

}  // namespace

class HttpListenSession;
using Session = HttpListenSession;

// The serving side: the threads, the handler, the gate and the connections held.
struct HttpListen::Server {
  Server(Handler h, const Options& o, const kit::v1::logger::Logger& l)
      : handler(std::move(h)),
        options(o),
        log(l),
        gate(platform::serve::Limits{.max_connections = std::max<size_t>(1, o.max_connections),
                                     .per_source = o.per_source,
                                     .idle_timeout = o.idle_timeout,
                                     .request_timeout = o.read_timeout,
                                     .write_timeout = o.read_timeout}),
        work(net::make_work_guard(ioc)) {}

  void Forget(Session* session);

  const Handler handler;
  const Options options;
  kit::v1::logger::Logger log;
  Gate gate;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::vector<std::jthread> threads;
  // Lines a peer can set off, one an interval each.
  platform::zlog::Throttle refused_log;
  platform::zlog::Throttle handler_log;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Session>> sessions;  // guarded by mu
  bool shutting_down = false;                    // guarded by mu
};

// One connection, served on a strand of its own.
class HttpListenSession : public std::enable_shared_from_this<HttpListenSession> {
 public:
  enum class State { kIdle, kReading, kHandling, kWriting };

  HttpListenSession(HttpListen::Server& server, tcp::socket socket, std::string remote)
      : server_(server), stream_(std::move(socket)), remote_(std::move(remote)) {}

  void Start() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // Admitted by the gate: the session's place there, held until its descriptor is closed.
  void Admitted(Gate::Slot slot) { slot_.emplace(std::move(slot)); }

  // Ends the connection from any thread; its pending work ends with an error.
  void Close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
    });
  }

  // Guarded by the server's lock.
  State state = State::kIdle;
  std::list<std::shared_ptr<Session>>::iterator pos;

 private:
  const HttpListen::Options& options() const { return server_.options; }

  // What the gate may do with a connection in `s`: one waiting for a request is the first to
  // make room, one whose request is arriving the next; while its handler runs or its answer is
  // sent it is ended only for a newcomer whose address holds fewer connections (its write
  // deadline bounds a peer that does not read).
  static Gate::Phase PhaseOf(State s) {
    switch (s) {
      case State::kIdle:
        return Gate::Phase::kWaiting;
      case State::kReading:
        return Gate::Phase::kReading;
      case State::kHandling:
      case State::kWriting:
        break;
    }
    return Gate::Phase::kEstablished;
  }

  // Sets the state; false when the server is shutting down or the gate ended the session.
  bool Enter(State s) {
    slot_->Set(PhaseOf(s));
    {
      std::lock_guard lock(server_.mu);
      state = s;
      if (server_.shutting_down) return false;
    }
    return !slot_->Ending();
  }

  void WaitForRequest() {
    if (!Enter(State::kIdle)) return Finish();
    if (buffer_.size() > 0) return ReadRequest();  // the next request came with the last one
    buffer_.shrink_to_fit();
    stream_.expires_after(options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->Finish();
                              self->buffer_.commit(n);
                              self->ReadRequest();
                            });
  }

  void ReadRequest() {
    if (!Enter(State::kReading)) return Finish();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(options().max_body_bytes);
    stream_.expires_after(options().read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (ec == http::error::body_limit) return Refuse();
    if (ec) return Finish();
    const bool serving = Enter(State::kHandling);
    const auto& req = parser_->get();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(parser_->get().body());
    request.remote = remote_;
    HttpResponse response;
    try {
      server_.handler(request, response);
    } catch (const std::exception& e) {
      if (auto line = server_.handler_log.At(server_.log, platform::zlog::Level::kError)) {
        line->Str("error", e.what())
            .Str("path", std::string(request.Path().substr(0, kPathExcerpt)))
            .Msg("HTTP handler failed");
      }
      response = HttpResponse{500, {}, "internal server error\n"};
    }
    res_ = {};
    res_.result(static_cast<unsigned>(response.status));
    res_.version(req.version());
    bool have_type = false;
    for (auto& [k, v] : response.headers) {
      if (EqualFold(k, "Content-Type")) have_type = true;
      res_.insert(k, v);
    }
    if (!have_type) res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = std::move(response.body);
    const bool keep = req.keep_alive() && serving;
    parser_.reset();
    res_.keep_alive(keep);
    res_.prepare_payload();
    Write(keep);
  }

  // While an answer is going out, a close (its deadline passed, the gate ended the connection)
  // resets the connection instead of leaving what is queued for the peer in the kernel.
  void AbortOnClose(bool abort) {
    error_code ignored;
    stream_.socket().set_option(net::socket_base::linger(abort, 0), ignored);
  }

  void Write(bool keep) {
    Enter(State::kWriting);
    AbortOnClose(true);
    stream_.expires_after(options().read_timeout);
    http::async_write(stream_, res_, [self = shared_from_this(), keep](error_code ec, size_t) {
      self->res_ = {};
      if (!ec) self->AbortOnClose(false);
      if (ec || !keep) return self->Finish();
      self->WaitForRequest();
    });
  }

  // A body over the cap: 413, then the rest of what the peer sends is read and dropped for a
  // short while, so that it reads the reply instead of a reset, and the connection ends.
  void Refuse() {
    parser_.reset();
    buffer_.clear();
    res_ = {};
    res_.result(http::status::payload_too_large);
    res_.version(11);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = "request body too large\n";
    res_.keep_alive(false);
    res_.prepare_payload();
    Enter(State::kWriting);
    AbortOnClose(true);
    stream_.expires_after(options().read_timeout);
    http::async_write(stream_, res_, [self = shared_from_this()](error_code ec, size_t) {
      self->res_ = {};
      if (ec) return self->Finish();
      self->AbortOnClose(false);
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.expires_after(std::min<std::chrono::steady_clock::duration>(
          kLingerLimit, self->options().read_timeout));
      self->Enter(State::kReading);  // what is drained may be ended for another
      self->Drain();
    });
  }

  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kFirstRead * 8),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->Finish();
                              self->Drain();
                            });
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    slot_.reset();  // before the descriptor is closed: the gate may end it until then
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    server_.Forget(this);
  }

  HttpListen::Server& server_;
  beast::tcp_stream stream_;
  const std::string remote_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::optional<Gate::Slot> slot_;  // set before Start, then only on the session's strand
  bool finished_ = false;           // only on the session's strand
};

void HttpListen::Server::Forget(Session* session) {
  std::lock_guard lock(mu);
  sessions.erase(session->pos);
  cv.notify_all();
}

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
  auto l = options.reuse_port ? kit::legacy::common::reuse::ReusableListener("tcp", address)
                              : kit::legacy::common::reuse::Listen("tcp", address);
  if (!l) {
    return platform::Wrap(
        options.reuse_port ? "create reusable TCP listener" : "create TCP listener",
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

size_t HttpListen::Connections() {
  std::lock_guard start_lock(mu_);
  auto server = server_;
  if (!server) return 0;
  std::lock_guard lock(server->mu);
  return server->sessions.size();
}

uint64_t HttpListen::Refused() {
  std::lock_guard start_lock(mu_);
  return server_ ? server_->gate.GetStats().refused : 0;
}

platform::Status HttpListen::StartWithHandler(Handler handler) {
  std::lock_guard lock(mu_);
  if (closed_) return platform::Fail(ErrServerClosed);
  if (started_) return platform::Fail(ErrServerAlreadyStarted);
  if (!handler) return platform::Fail(ErrNilHandler);
  server_ = std::make_shared<Server>(std::move(handler), options_, log_);
  for (int i = 0; i < std::max(1, options_.threads); ++i) {
    server_->threads.emplace_back([s = server_.get()] {
      for (;;) {
        try {
          s->ioc.run();
          return;
        } catch (const std::exception& e) {
          s->log.Error().Str("error", e.what()).Msg("HTTP listener task failed");
        }
      }
    });
  }
  started_ = true;
  acceptor_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
  return platform::Ok();
}

void HttpListen::AcceptLoop(std::stop_token stop) {
  log_.Info().Msg("BVF Client HTTP listener starting");
  Server& server = *server_;
  platform::serve::AcceptPause pause([this](const std::string& error, uint64_t suppressed) {
    auto line = log_.Error();
    if (suppressed > 0) line.Int("suppressed", static_cast<int64_t>(suppressed));
    line.Str("error", error).Msg("HttpListen.Start: out of descriptors, accepting paused");
  });
  for (;;) {
    auto fd = listener_->Accept(stop);
    const int err = errno;
    if (!fd) {
      if (stop.stop_requested()) {
        log_.Info().Msg("HttpListen.Start: HTTP listener server shut down");
        break;
      }
      if (fd.error().Is(kit::legacy::common::reuse::kAcceptOutOfResources)) {
        // The connection waits in the backlog while others close; a pause, not a spin.
        ++accept_faults_;
        const auto wait = pause.OnFault(platform::serve::IsOutOfResources(err) ? err : EMFILE);
        // A plain condition variable: nothing here may need a descriptor, none being left.
        std::mutex m;
        std::condition_variable cv;
        std::stop_callback wake(stop, [&] {
          std::lock_guard lock(m);
          cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait_for(lock, wait, [&] { return stop.stop_requested(); });
        continue;
      }
      if (platform::serve::IsAcceptRetry(err)) continue;  // only that connection was lost
      log_.Error()
          .Str("error", fd.error().What())
          .Msg("HttpListen.Start: Could not start HTTP listener");
      break;
    }
    const Peer peer = PeerOf(*fd);
    tcp::socket socket(net::make_strand(server.ioc));
    error_code ec;
    socket.assign(Family(*fd) == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
    if (ec) {
      ::close(*fd);
      continue;
    }
    auto session = std::make_shared<Session>(server, std::move(socket), peer.addr);
    {
      std::lock_guard lock(server.mu);
      if (server.shutting_down) continue;  // the session closes its socket as it goes
    }
    auto slot = server.gate.Admit(peer.host, [weak = std::weak_ptr<Session>(session)] {
      if (auto s = weak.lock()) s->Close();
    });
    if (!slot) {
      // At the bound with every connection busy, or the source over its share: closed as the
      // session goes.
      if (auto line = server.refused_log.At(log_, platform::zlog::Level::kWarn)) {
        line->Int("open", static_cast<int64_t>(server.gate.GetStats().open))
            .Msg("HttpListen: connection refused at the connection bound or its source's share");
      }
      continue;
    }
    session->Admitted(std::move(*slot));
    {
      std::lock_guard lock(server.mu);
      server.sessions.push_back(session);
      session->pos = std::prev(server.sessions.end());
    }
    session->Start();
  }
  log_.Info().Msg("BVF Client HTTP listener exiting");
}

void HttpListen::Stop() {
  std::lock_guard lock(mu_);
  if (closed_ && !started_) return;
  log_.Info().Msg("BVF Client HTTP listener stopping");
  closed_ = true;
  if (!started_) return;
  acceptor_.request_stop();  // shuts the listener down, which ends the pending accept
  acceptor_.join();

  Server& server = *server_;
  {
    std::unique_lock sessions_lock(server.mu);
    server.shutting_down = true;
    // Connections waiting for a request end now; the others after their reply.
    for (auto& s : server.sessions) {
      if (s->state == Session::State::kIdle) s->Close();
    }
    if (!server.cv.wait_for(sessions_lock, options_.shutdown_timeout,
                            [&] { return server.sessions.empty(); })) {
      log_.Error()
          .Str("error", "context deadline exceeded")
          .Msg("HttpListen.Stop: Could not gracefully shutdown http server");
      sessions_lock.unlock();
      server.gate.Close();  // ends every connection still held
      sessions_lock.lock();
      server.cv.wait(sessions_lock, [&] { return server.sessions.empty(); });
    }
  }
  server.work.reset();
  server.ioc.stop();
  server.threads.clear();  // joins
  server_.reset();
  started_ = false;
}

}  // namespace client::listen
