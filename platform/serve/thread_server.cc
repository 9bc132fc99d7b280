/*
 * Runs one accept thread, which admits connections through the gate and starts a worker thread for
 * each one admitted. That thread alone adds, joins and erases workers; a worker reports back
 * through its done flag, set last. The gate ends a connection by shutting its socket down, which
 * makes the handler's blocked reads and writes return, while closing the descriptor stays with the
 * server. Stop only wakes and joins the accept thread, which closes the gate and joins the workers
 * on its way out.
 */
#include "platform/serve/thread_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::serve {

Io ThreadServer::Conn::ReadFirst(void* p, size_t n, size_t* got, int* err) {
  slot_.Set(Gate::Phase::kWaiting);
  const Io r =
      ReadSome(fd_, p, n, std::chrono::steady_clock::now() + limits_.idle_timeout, got, err);
  // Counted from the end of the wait, so idling costs the request nothing: bytes that come 40 s
  // in, with a request_timeout of 10 s, leave it until second 50. Later reads share this deadline,
  // and a slow trickle cannot extend it.
  request_deadline_ = std::chrono::steady_clock::now() + limits_.request_timeout;
  if (r == Io::kOk) slot_.Set(Gate::Phase::kReading);
  return r;
}

Io ThreadServer::Conn::ReadMore(void* p, size_t n, size_t* got, int* err) {
  return ReadSome(fd_, p, n, request_deadline_, got, err);
}

Io ThreadServer::Conn::ReadMoreFull(void* p, size_t n, int* err) {
  return ReadFull(fd_, p, n, request_deadline_, err);
}

Io ThreadServer::Conn::Write(std::string_view data, int* err) {
  return WriteAll(fd_, data, std::chrono::steady_clock::now() + limits_.write_timeout, err);
}

// The gate and the throttle read options_, since the parameter has been moved from by then; this
// relies on options_ being declared before them.
ThreadServer::ThreadServer(int listen_fd, Options options, Handler handler)
    : listen_fd_(listen_fd),
      options_(std::move(options)),
      handler_(std::move(handler)),
      gate_(options_.limits),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      refused_log_(zlog::Throttle::kDefaultInterval, options_.now) {}

ThreadServer::~ThreadServer() {
  Stop();
  if (wake_ >= 0) ::close(wake_);
}

bool ThreadServer::Start() {
  if (wake_ < 0) return false;
  try {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ThreadServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_ >= 0) {
    // Nothing reads the eventfd, so it stays readable: a wake written before the loop reaches its
    // poll is not lost.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
}

void ThreadServer::Refused(const std::string& why) {
  if (options_.refusal) options_.refusal(why);
  if (auto held = refused_log_.Pass(); held && options_.refused) {
    options_.refused(why, gate_.GetStats().open, *held);
  }
}

void ThreadServer::Reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done.load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadServer::Admit(int fd) {
  std::string source = PeerHost(fd);
  auto slot = gate_.Admit(
      PeerSource(fd), [fd] { ::shutdown(fd, SHUT_RDWR); },
      [fd] {
        // The peer's FIN (or a reset) has come: it sends nothing more.
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      });
  if (!slot) {
    // Said before the peer can see the close.
    Refused("too many connections");
    ::close(fd);
    return;
  }
  // A list keeps this reference valid while other workers come and go; the thread sets done
  // through it.
  auto& w = workers_.emplace_back();
  auto conn = std::unique_ptr<Conn>(
      new Conn(fd, std::move(source), PeerText(fd), std::move(*slot), options_.limits));
  if (options_.admitted) conn->state_ = options_.admitted(*conn);
  try {
    // The thread gets a raw pointer so that conn still owns the connection if starting the thread
    // throws.
    w.thread = std::thread([this, &w, c = conn.get()] {
      std::unique_ptr<Conn> owned(c);
      handler_(*owned);
      const int cfd = owned->fd();
      owned.reset();  // leaves the gate before the descriptor can be reused
      ::close(cfd);
      w.done = true;
    });
    conn.release();
  } catch (const std::system_error&) {
    workers_.pop_back();
    // Leaves the gate first, so the open count reported no longer includes this connection.
    conn.reset();
    Refused("cannot start a connection's thread");
    ::close(fd);
  }
}

void ThreadServer::AcceptLoop() {
  AcceptPause pause(options_.accept_fault, options_.accept_pause, options_.now);
  while (!stopping_) {
    Reap(false);
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // Wakes now and then to join the threads of connections that ended.
    if (::poll(p, 2, 1000) <= 0 || stopping_) continue;
    if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd);
      continue;
    }
    const int err = errno;
    if (IsOutOfResources(err)) {
      ++accept_faults_;
      // The waiting connection keeps the listener readable, so this polls only the eventfd: the
      // pause holds, yet Stop cuts it short.
      pollfd w{wake_, POLLIN, 0};
      ::poll(&w, 1, static_cast<int>(pause.OnFault(err).count()));
      continue;
    }
    if (IsAcceptRetry(err)) continue;
    break;  // the listener itself failed (closed, shut down)
  }
  // Must precede the joins, which would otherwise wait for handlers still blocked on their peers.
  gate_.Close();
  Reap(true);
}

}  // namespace platform::serve
