/*
 * Wraps flock(2) in an owner of one descriptor. Each New opens the file afresh and the lock
 * belongs to that open, so two tasks of one process exclude each other too.
 */
#include "pkg/util/flock/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace util::flock {
namespace {

platform::Error Errno(const std::string& what) {
  return platform::Error(what + ": " + std::strerror(errno));
}

}  // namespace

Flocker::~Flocker() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Status Flocker::Lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait; that is no failure, so the wait starts again.
    if (errno != EINTR) return platform::Fail(Errno("lock"));
  }
  return platform::Ok();
}

platform::Status Flocker::Unlock() {
  if (::flock(fd_, LOCK_UN) != 0) return platform::Fail(Errno("unlock"));
  return platform::Ok();
}

platform::Status Flocker::Close() {
  if (fd_ < 0) return platform::Ok();
  ::flock(fd_, LOCK_UN);
  const int fd = fd_;
  // Cleared before closing so that the destructor cannot close a number the system may have given
  // to another file.
  fd_ = -1;
  if (::close(fd) != 0) return platform::Fail(Errno("close"));
  return platform::Ok();
}

platform::Result<std::unique_ptr<Flocker>> New(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return platform::Fail(Errno("open " + file));
  return std::make_unique<Flocker>(fd);
}

platform::Status WithLock(const std::string& file, const std::function<platform::Status()>& op) {
  auto lock = New(file);
  if (!lock) return platform::Fail(lock.error());
  if (auto st = (*lock)->Lock(); !st) {
    (void)(*lock)->Close();
    return st;
  }
  // Its status is the one returned; unlock and close failures are dropped.
  platform::Status result = op();
  (void)(*lock)->Unlock();
  (void)(*lock)->Close();
  return result;
}

}  // namespace util::flock
