// The client's HTTP listener on its flow port number: a small HTTP/1.1 server over a reusable,
// keep-alive TCP listener, serving one handler until it is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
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
    size_t max_body_bytes = 64u << 20;
    // Connections served at once; further ones are closed on accept.
    size_t max_connections = 1024;
  };

  // Listens on host:port with SO_REUSEPORT; accepted connections get keep-alive.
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

 private:
  struct Conn;
  HttpListen(std::unique_ptr<kit::legacy::common::reuse::Listener> listener,
             const kit::v1::logger::Logger& log, Options options);
  void AcceptLoop(std::stop_token stop);
  void Serve(Conn& conn);
  void ReapLocked();

  std::unique_ptr<kit::legacy::common::reuse::Listener> listener_;
  const std::string addr_;
  kit::v1::logger::Logger log_;
  const Options options_;
  Handler handler_;

  std::mutex mu_;  // serialises StartWithHandler and Stop
  bool closed_ = false;
  bool started_ = false;
  std::jthread acceptor_;

  std::mutex conns_mu_;  // guards conns_ and shutting_down_
  std::condition_variable conns_cv_;
  std::list<std::unique_ptr<Conn>> conns_;
  bool shutting_down_ = false;
};

}  // namespace client::listen
