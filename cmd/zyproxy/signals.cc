#include "cmd/zyproxy/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>

namespace cmd::zyproxy {
namespace {

std::atomic<int> route_fd{-1};

// A byte on the routing pipe that is no signal number: it only wakes the reader.
constexpr unsigned char kWakeReader = 0;

extern "C" void RouteSignal(int signo) {
  int saved = errno;
  int fd = route_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

bool SignalInbox::PutSignal(int signo) {
  // Even a signal dropped for a full queue ends the waits of start-up.
  signalled_.request_stop();
  {
    std::lock_guard lock(mu_);
    if (signals_.size() >= kSignalQueueCapacity) return false;
    signals_.push_back(signo);
  }
  cv_.notify_all();
  return true;
}

bool SignalInbox::TryPutExit(int code) {
  {
    std::lock_guard lock(mu_);
    if (exit_capacity_ > 0 && exits_.size() >= exit_capacity_) return false;
    exits_.push_back(code);
  }
  cv_.notify_all();
  return true;
}

size_t SignalInbox::PendingSignals() const {
  std::lock_guard lock(mu_);
  return signals_.size();
}

SignalInbox::Item SignalInbox::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !exits_.empty() || !signals_.empty(); });
  if (!exits_.empty()) {
    int code = exits_.front();
    exits_.pop_front();
    return {true, code};
  }
  int signo = signals_.front();
  signals_.pop_front();
  return {false, signo};
}

SignalRouter::SignalRouter(std::initializer_list<int> signals, SignalInbox& inbox)
    : signals_(signals) {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  route_fd.store(pipe_[1]);
  for (int s : signals_) {
    struct sigaction sa {};
    sa.sa_handler = RouteSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(s, &sa, nullptr);
  }
  // The reader sleeps until a byte arrives: a routed signal, or the wake-up of the destructor.
  reader_ = std::jthread([this, &inbox](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (poll(&p, 1, -1) <= 0) continue;
      unsigned char b;
      while (read(pipe_[0], &b, 1) == 1) {
        if (b != kWakeReader) inbox.PutSignal(b);
      }
    }
  });
}

SignalRouter::~SignalRouter() {
  for (int s : signals_) std::signal(s, SIG_DFL);
  route_fd.store(-1);
  if (reader_.joinable()) {
    reader_.request_stop();
    const unsigned char wake = kWakeReader;
    // Fails only when the pipe is full, and then the reader has bytes to wake for anyway.
    [[maybe_unused]] const ssize_t n = write(pipe_[1], &wake, 1);
    reader_.join();
  }
  for (int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
}

std::string SignalDescription(int signo) {
  switch (signo) {
    case SIGQUIT:
      return "quit";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(signo);
  }
}

void TriggerShutdown(SignalInbox& inbox, util::LogSink& log, const std::string& reason) {
  if (inbox.TryPutExit(0)) {
    log.LogAlways(util::LogLevel::kWarn, "shutdown triggered", {{"reason", reason}});
  } else {
    log.Log(util::LogLevel::kWarn, "shutdown already triggered");
  }
}

void RunProxySignalLoop(SignalInbox& inbox, util::LogSink& log) {
  while (true) {
    SignalInbox::Item item = inbox.Next();
    if (item.is_exit) break;
    std::string desc = SignalDescription(item.value);
    log.Log(util::LogLevel::kInfo, "Processing signal: " + desc);
    TriggerShutdown(inbox, log, "received signal " + desc);
  }
  log.LogAlways(util::LogLevel::kWarn, "proxy process shutting down");
}

int RunClientSignalLoop(SignalInbox& inbox, util::LogSink& log,
                        const std::function<void()>& toggle_profiling) {
  while (true) {
    SignalInbox::Item item = inbox.Next();
    if (item.is_exit) return item.value;
    log.Log(util::LogLevel::kInfo, "Processing signal: " + SignalDescription(item.value));
    switch (item.value) {
      case SIGQUIT:
      case SIGINT:
      case SIGTERM:
        inbox.TryPutExit(0);
        break;
      case SIGUSR1:
        inbox.TryPutExit(60);
        break;
      case SIGUSR2:
        if (toggle_profiling) toggle_profiling();
        break;
      default:
        break;
    }
  }
}

}  // namespace cmd::zyproxy
