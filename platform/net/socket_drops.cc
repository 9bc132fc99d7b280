/*
 * Measures datagrams lost at a socket as differences in the kernel's running count. DropCounter
 * takes that count from control messages, PauseDrops by asking the socket. Pause stores a first
 * reading and waits; Read adds up bytes until the reader has caught up, then subtracts that
 * reading from a second one.
 */
#include "platform/net/socket_drops.h"

#include <linux/sock_diag.h>
#include <poll.h>

#include <array>
#include <cstring>

namespace platform::net {

bool EnableDropCount(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

std::optional<uint32_t> DropsNow(int fd) {
  std::array<uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t len = sizeof info;
  // A shorter answer would leave the drops entry at its initial zero, which would read as no
  // drops.
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0 ||
      len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
    return std::nullopt;
  }
  return info[SK_MEMINFO_DROPS];
}

PauseDrops::PauseDrops(int fd, int granted)
    : fd_(fd), room_(granted > 0 ? static_cast<uint64_t>(granted) : 0) {}

void PauseDrops::Pause(int wake_fd, std::chrono::milliseconds pause) {
  // A joined pause keeps the first reading, so the result covers drops since the earliest pause.
  if (!catching_up_) before_ = DropsNow(fd_);
  catching_up_ = true;
  read_since_ = 0;
  pollfd wake = {wake_fd, POLLIN, 0};
  ::poll(&wake, 1, static_cast<int>(pause.count()));
}

uint32_t PauseDrops::Read(uint64_t charged, bool dry) {
  if (!catching_up_) return 0;
  read_since_ += charged;
  if (!dry && read_since_ < room_) return 0;
  catching_up_ = false;
  const auto after = DropsNow(fd_);
  return before_ && after ? *after - *before_ : 0;
}

uint32_t DropCounter::Read(msghdr& h) {
  uint32_t grown = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL ||
        c->cmsg_len < CMSG_LEN(sizeof(uint32_t))) {
      continue;
    }
    uint32_t count;
    std::memcpy(&count, CMSG_DATA(c), sizeof count);
    // Unsigned subtraction survives the wrap: from 0xfffffff0 to 5 gives 21.
    grown += count - seen_;
    seen_ = count;
  }
  return grown;
}

}  // namespace platform::net
