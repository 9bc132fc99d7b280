// The client's HTTP listener on its flow port number: a small HTTP/1.1 server over a reusable,
// keep-alive TCP listener, serving one handler until it is stopped.
//
// Connections are served by a small pool of threads (Boost.Asio), not a thread each. Every
// connection has an idle limit (waiting for the first byte of a request) and a deadline for the
// rest of the request and another for its answer (a peer that does not read is closed), bodies
// are capped (a larger one is answered 413 without being held), and connections are admitted
// through a platform::serve::Gate: at the bound the oldest connection waiting for a request (then
// the oldest whose request is still arriving) is closed to make room, so idle sockets can never
// lock out a request; one whose handler runs or whose answer is being sent is never closed for
// another. When accept runs out of descriptors the listener pauses and tries again, saying so in
// one line an interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/legacy/common/reuse/reuse.h"
#include "kit/v1/logger/logger.h"
#include "platform/result/result.h"

namespace client::listen {

inline constexpr platform::ErrorKind ErrServerClosed{"HTTP listener server closed"};
inline constexpr platform::ErrorKind ErrServerAlreadyStarted{
    "HTTP listener server already started"};
inline constexpr platform::ErrorKind ErrNilHandler{
    "HTTP listener cannot be started with a nil handler"};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;  // the peer's host:port

  // The path of the target, without its query.
  std::string_view Path() const;
  // The first value of `name` (compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Routes requests by exact path; other paths get 404 "404 page not found\n".
class ServeMux {
 public:
  void Handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }
  void operator()(const HttpRequest& request, HttpResponse& response) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

class HttpListen {
 public:
  struct Options {
    // Grace period of Stop for requests in progress.
    std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(60);
    // Largest request body taken; a larger one is answered 413.
    size_t max_body_bytes = 4u << 20;
    // Connections held at once. At the bound the one idle longest is closed for a new one; when
    // every connection has a request in progress, the new one is closed.
    size_t max_connections = 512;
    // How long a connection may wait for the first byte of a request.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
    // How long a request may take to arrive once its first byte has, and its reply to be sent.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
    // Threads that serve the connections.
    int threads = 2;
    // Connections held at once from one address; 0 for no share of its own.
    size_t per_source = 0;
    // SO_REUSEPORT on the listening socket, so that several processes can hold the port.
    bool reuse_port = true;
  };

  // Listens on host:port (with SO_REUSEPORT unless the options say otherwise); accepted
  // connections get keep-alive.
  static platform::Result<std::unique_ptr<HttpListen>> New(const std::string& host, int port,
                                                           const kit::v1::logger::Logger& log,
                                                           Options options);
  static platform::Result<std::unique_ptr<HttpListen>> New(const std::string& host, int port,
                                                           const kit::v1::logger::Logger& log) {
    return New(host, port, log, Options{});
  }
  ~HttpListen();

  // Starts serving with `handler`: ErrServerClosed after Stop, ErrServerAlreadyStarted when
  // already serving, ErrNilHandler without a handler.
  platform::Status StartWithHandler(Handler handler);
  // Stops accepting, closes idle connections, lets requests in progress finish within the grace
  // period and then closes the rest. No later start.
  void Stop();

  // The bound address as host:port.
  std::string Addr() const { return addr_; }
  // Connections held now.
  size_t Connections();
  // Accepts that failed for want of descriptors or memory, and connections refused at the bound
  // or their source's share.
  uint64_t AcceptFaults() const { return accept_faults_.load(); }
  uint64_t Refused();

  struct Server;

 private:
  HttpListen(std::unique_ptr<kit::legacy::common::reuse::Listener> listener,
             const kit::v1::logger::Logger& log, Options options);
  void AcceptLoop(std::stop_token stop);

  std::unique_ptr<kit::legacy::common::reuse::Listener> listener_;
  const std::string addr_;
  kit::v1::logger::Logger log_;
  const Options options_;

  std::mutex mu_;  // serialises StartWithHandler and Stop
  bool closed_ = false;
  bool started_ = false;
  std::shared_ptr<Server> server_;
  std::atomic<uint64_t> accept_faults_{0};
  std::jthread acceptor_;
};

}  // namespace client::listen
