/*
 * Runs the registered gRPC services on a Unix socket and repeats the attempt on a fixed tick until
 * stopped. RunWithRetry starts a thread that turns the stop token into GracefulStop, then lets
 * RetryLoop call Serve, which clears the path, probes it and blocks while the server runs. mu_
 * guards the socket path, the stopped flag and the pointer to the running server, so a stop is
 * seen either before the server is built or through that pointer.
 */
#include "zyagent-capability/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zyagent-capability/env.h"
#include "zyagent-capability/exitcode.h"

namespace zyagent_capability {

namespace {

// Binds a Unix socket at `path` once to learn whether the listen can work, and why not; gRPC
// itself reports only that it failed.
platform::Status ProbeListen(const std::string& path) {
  auto fail = [&](const char* call, int err) {
    return platform::Wrap("listen unix " + path, SyscallError(call, err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the closing zero byte: with the 108 bytes Linux gives it, a path of
  // 107 fits and one of 108 is refused.
  if (path.size() >= sizeof(addr.sun_path)) return fail("bind", EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return platform::Ok();
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &kit::legacy::tick::SystemClock()),
      socket_path_(options_.socket_path) {
  if (!options_.getenv) options_.getenv = Getenv;
}

// This does not join a thread still inside Serve, which takes mu_ again after Wait; such a thread
// must have ended before destruction.
Server::~Server() { GracefulStop(); }

// Appended without mu_, so registration must be finished before a serving thread starts.
void Server::RegisterService(::grpc::Service* service) { services_.push_back(service); }

std::string Server::SocketPath() const {
  std::lock_guard lock(mu_);
  return socket_path_;
}

platform::Status Server::ClearPath(const std::string& path) const {
  auto fail = [](platform::Error cause) {
    return tl::unexpected(
        platform::Error::Wrap(kResetSocket.name, std::move(cause), &kResetSocket));
  };
  struct stat st {};
  // lstat judges the entry itself: a link to a socket is reported as not a socket and its target
  // is left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return platform::Ok();
    return fail(PathError("lstat", path, errno));
  }
  // Only a socket is ours to remove: any other entry (a directory, a file, a link) stays, as
  // the path may have been set to something that matters.
  if (S_ISDIR(st.st_mode)) return fail(PathError("remove", path, EISDIR));
  if (!S_ISSOCK(st.st_mode)) return fail(platform::Error("remove " + path + ": not a socket"));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(PathError("remove", path, errno));
  return platform::Ok();
}

platform::Status Server::Serve() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    // A path found once is kept; an empty answer is not, so the next attempt asks again.
    if (socket_path_.empty()) socket_path_ = options_.getenv(kSocketPathEnv);
    path = socket_path_;
  }
  if (path.empty()) return platform::Fail(std::string("missing ") + kSocketPathEnv);
  if (auto st = ClearPath(path); !st) return st;
  if (auto st = ProbeListen(path); !st) return st;

  std::unique_ptr<::grpc::Server> server;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that sets current_; otherwise a stop between the two would find
    // no server to shut down and Wait would go on blocking.
    if (stopped_) return platform::Ok();
    ::grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + path, ::grpc::InsecureServerCredentials());
    const CapabilityLimits& lim = options_.limits;
    ::grpc::ResourceQuota quota("zyagent-capability");
    quota.SetMaxThreads(lim.max_threads);
    quota.Resize(lim.memory_bytes);
    b.SetResourceQuota(quota);
    b.SetMaxReceiveMessageSize(lim.max_receive_message_bytes);
    b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, lim.max_concurrent_streams);
    b.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                         static_cast<int>(lim.handshake_timeout.count()));
    b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                         static_cast<int>(lim.max_connection_idle.count()));
    for (auto* s : services_) b.RegisterService(s);
    server = b.BuildAndStart();
    if (!server) return platform::Fail("listen unix " + path + ": the gRPC server did not start");
    current_ = server.get();
  }
  server->Wait();
  {
    // GracefulStop holds mu_ throughout Shutdown, so waiting for it here keeps the server alive
    // until that call has returned.
    std::lock_guard lock(mu_);
    current_ = nullptr;
  }
  server.reset();
  // The listener's socket file goes with the server; make sure of it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  return platform::Ok();
}

void Server::GracefulStop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (current_ != nullptr)
    current_->Shutdown(std::chrono::system_clock::now() + kGracefulStopLimit);
}

void Server::StopWhenDone(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  GracefulStop();
}

platform::Status RetryLoop(std::stop_token stop, kit::legacy::tick::Clock& clock,
                           std::chrono::nanoseconds period,
                           const std::function<platform::Status()>& attempt) {
  auto step = std::chrono::duration_cast<kit::legacy::tick::Clock::duration>(period);
  auto next_tick = clock.Now() + step;
  platform::Status last = attempt();  // the one-shot timer of zero delay
  for (;;) {
    if (stop.stop_requested()) return last;
    auto now = clock.Now();
    // A tick that falls exactly on now counts as due. After a first attempt of 95 s the second
    // starts at once, and the tick moves from 30 past 60 and 90 to 120, so the phase holds. This
    // needs a positive period, or the advance below would not end.
    if (next_tick > now) {
      if (!clock.SleepUntil(next_tick, stop)) return last;
      now = clock.Now();
    }
    while (next_tick <= now) next_tick += step;
    if (stop.stop_requested()) return last;
    last = attempt();
  }
}

platform::Status Server::RunWithRetry(std::stop_token stop) {
  // The loop returns once stop is requested, so joining this thread on exit waits for the graceful
  // stop to finish.
  std::jthread stopper([this, stop] { StopWhenDone(stop); });
  return RetryLoop(stop, *clock_, kRetryPeriod, [this] {
    platform::Status st = Serve();
    if (options_.on_attempt) options_.on_attempt(st);
    return st;
  });
}

}  // namespace zyagent_capability
