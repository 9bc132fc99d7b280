// Advisory whole-file locks that serialize processes and tasks using the same file name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/result/result.h"

namespace util::flock {

class Flocker {
 public:
  explicit Flocker(int fd) : fd_(fd) {}
  ~Flocker();
  Flocker(const Flocker&) = delete;
  Flocker& operator=(const Flocker&) = delete;

  // Takes the exclusive lock, waiting while another holder keeps it.
  platform::Status Lock();
  platform::Status Unlock();
  // Releases the lock and closes the file.
  platform::Status Close();

 private:
  int fd_;
};

// Opens `file` for reading, creating it (mode 0666 less the umask) when it does not exist.
platform::Result<std::unique_ptr<Flocker>> New(const std::string& file);

// Runs `op` while holding the exclusive lock of `file` and returns its status; an open or lock
// failure is returned without running `op`.
platform::Status WithLock(const std::string& file, const std::function<platform::Status()>& op);

}  // namespace util::flock
