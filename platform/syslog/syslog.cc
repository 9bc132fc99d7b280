/*
 * Frames log messages as text and sends each one over a Unix-domain socket. Dial hands out a
 * Writer only once it has connected. Write builds the frame before taking the lock, then sends it;
 * if that fails, it connects again and sends the same frame once more. The mutex guards the
 * descriptor, so the methods ending in Locked expect it to be held.
 */
#include "platform/syslog/syslog.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

extern char* program_invocation_short_name;

namespace platform::syslog {
namespace {

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Writer::~Writer() {
  if (fd_ >= 0) close(fd_);
}

Status Writer::ConnectLocked() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing null byte, so a path of exactly sizeof sun_path bytes is
  // refused as well.
  if (path_.size() >= sizeof addr.sun_path) return Fail("syslog path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // EPROTOTYPE means the socket at the path is of the other type, so only that error moves on from
  // datagram to stream; any other ends the attempt.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(ErrnoText("socket"));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(opts_.send_timeout);
      // A time-out of 1500 ms becomes 1 s and 500000 us. Zero or less leaves the option unset, and
      // a send may then block without limit.
      timeval tv{static_cast<time_t>(us.count() / 1000000),
                 static_cast<suseconds_t>(us.count() % 1000000)};
      if (us.count() > 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      fd_ = fd;
      return Ok();
    }
    // Saved first, since close may change errno.
    int err = errno;
    close(fd);
    if (err != EPROTOTYPE) return Fail("connect " + path_ + ": " + std::strerror(err));
  }
  return Fail("connect " + path_ + ": no usable socket type");
}

std::string Writer::Frame(int severity, std::string_view message) const {
  std::time_t now = opts_.now ? opts_.now() : std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string tag = opts_.tag.empty() ? std::string(program_invocation_short_name) : opts_.tag;
  std::string out = "<" + std::to_string(opts_.facility | severity) + ">" + stamp + " " + tag;
  if (opts_.pid) out += "[" + std::to_string(getpid()) + "]";
  out += ": ";
  out.append(message);
  if (opts_.newline && (message.empty() || message.back() != '\n')) out += '\n';
  return out;
}

Status Writer::SendLocked(const std::string& frame) {
  if (fd_ < 0) return Fail("syslog: not connected");
  if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return Fail(ErrnoText("syslog"));
  return Ok();
}

Status Writer::Write(int severity, std::string_view message) {
  std::string frame = Frame(severity, message);
  std::lock_guard lock(mu_);
  if (SendLocked(frame)) return Ok();
  // A failed connect leaves fd_ at -1, so the next Write skips the send and comes straight back
  // here.
  if (auto st = ConnectLocked(); !st) return st;
  return SendLocked(frame);
}

Result<std::unique_ptr<Writer>> Dial(std::string path, Options options) {
  std::unique_ptr<Writer> w(new Writer(std::move(path), std::move(options)));
  std::lock_guard lock(w->mu_);
  if (auto st = w->ConnectLocked(); !st) return Fail(st.error());
  return w;
}

}  // namespace platform::syslog
