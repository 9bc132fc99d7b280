// The capability server: gRPC on a Unix-domain socket, retried every 30 s until stopped.
//
// Each attempt (Serve) takes the socket path (from TARVEX_SERVER_SOCKET_PATH when none was
// given), clears a socket left at the path by an earlier run, listens there and serves the
// registered services on a fresh gRPC server until the server is stopped. RunWithRetry makes the
// first attempt at once and the next ones at the ticks of a 30 s ticker that keeps its phase (a
// tick that fell due during an attempt is taken at once); when the stop token is requested the
// running server stops gracefully and the loop returns the error of the last attempt.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "platform/result/result.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace zyagent_capability {

inline constexpr char kSocketPathEnv[] = "TARVEX_SERVER_SOCKET_PATH";
inline constexpr std::chrono::seconds kRetryPeriod{30};
// How long a graceful stop lets calls in progress finish before they are cancelled.
inline constexpr std::chrono::seconds kGracefulStopLimit{10};

// The bounds of the capability socket. Only the local host agent reaches it (a Unix socket), so
// they guard against a client that misbehaves, not against a flood: gRPC's own limits, set
// where gRPC takes them.
struct CapabilityLimits {
  // Calls at once on one connection: the agent makes a few at a time (metrics, a reload, a
  // profile, a test stream).
  int max_concurrent_streams = 32;
  // Threads serving calls at once; a call beyond them is answered RESOURCE_EXHAUSTED.
  int max_threads = 64;
  // Bytes the server's buffers may hold over every connection.
  size_t memory_bytes = 64u << 20;
  // The largest request: gRPC's own default, which the largest request (a configuration
  // bundle) stays well within.
  int max_receive_message_bytes = 4 << 20;
  // A connection that has not begun HTTP/2 (sent its settings) by then is closed.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // A connection without a call for this long is closed; the agent's channel dials again.
  std::chrono::milliseconds max_connection_idle{std::chrono::minutes(5)};
};

struct ServerOptions {
  std::string socket_path;  // empty: from the environment at the first attempt
  // Reads an environment variable; default getenv.
  std::function<std::string(const char*)> getenv{};
  kit::legacy::tick::Clock* clock = nullptr;  // default: the system clock
  // Called with the outcome of every attempt.
  std::function<void(const platform::Status&)> on_attempt{};
  CapabilityLimits limits{};
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a service to every attempt's gRPC server, in the order given; not owned, it must
  // outlive the server.
  void RegisterService(::grpc::Service* service);

  platform::Status RunWithRetry(std::stop_token stop);
  // One attempt: clear the path, listen and serve until stopped. A server that was stopped
  // already serves nothing and returns no error.
  platform::Status Serve();
  // Waits for `stop`, then stops the server gracefully.
  void StopWhenDone(std::stop_token stop);
  // Stops gracefully now; later attempts serve nothing.
  void GracefulStop();

  std::string SocketPath() const;

 private:
  platform::Status ClearPath(const std::string& path) const;

  ServerOptions options_;
  kit::legacy::tick::Clock* clock_;
  std::vector<::grpc::Service*> services_;
  mutable std::mutex mu_;
  std::string socket_path_;
  bool stopped_ = false;
  ::grpc::Server* current_ = nullptr;
};

// The loop of RunWithRetry: `attempt` at once, then at each tick of a `period` ticker started
// with the loop (a tick that fell due during an attempt is taken when it returns; the ticks
// beyond it are dropped), until `stop`. Returns the outcome of the last attempt.
platform::Status RetryLoop(std::stop_token stop, kit::legacy::tick::Clock& clock,
                           std::chrono::nanoseconds period,
                           const std::function<platform::Status()>& attempt);

// The errors of a path that cannot be cleared.
inline constexpr platform::ErrorKind kResetSocket{"failed to reset socket file"};

}  // namespace zyagent_capability
