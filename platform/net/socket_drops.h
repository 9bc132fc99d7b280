// Datagrams the kernel drops at a socket, as its reader sees them. With SO_RXQ_OVFL set, each
// datagram read carries the socket's running count of drops (those that found the receive
// buffer full, mostly) in a control message; the reader keeps the last count seen and counts
// what it grew by.
//
//   platform::net::EnableDropCount(fd);
//   platform::net::DropCountControl control;  // one for each message of a read
//   msg.msg_control = control.bytes;
//   msg.msg_controllen = sizeof control.bytes;  // before every read: the kernel shortens it
//   ... recvmsg / recvmmsg ...
//   if (const uint32_t n = drops.Read(msg)) Count(n);
//
// Drops after the last datagram read show with the next datagram the socket takes; DropsNow reads
// the same running count at once, from the socket itself.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform::net {

// Asks the kernel to attach the drop count to every datagram read from `fd`; false (errno set)
// when it cannot.
bool EnableDropCount(int fd);

// The socket's running count of drops now (SO_MEMINFO), the count its datagrams carry; none
// when the kernel does not tell it.
std::optional<uint32_t> DropsNow(int fd);

// A reader's pauses and the drops they let happen, told apart from those of a reader that fell
// behind: what the kernel dropped at the socket from a pause's start until the reader had read
// what gathered meanwhile, that is until a read left the socket dry or the reads since the pause
// took as many bytes as the receive buffer holds (all that waited at the pause's end), as the
// kernel's running count (DropsNow) tells them at either end. A burst that fills the buffer
// during a pause goes on dropping while the reader catches up: those drops are the pause's too.
//
//   platform::net::PauseDrops pauses(fd, granted);
//   pauses.Pause(wake_fd, pause);  // after a read that left the socket dry
//   ... after each read: if (const uint32_t n = pauses.Read(charged_bytes, dry)) Count(n);
class PauseDrops {
 public:
  // `granted`: the socket's receive buffer as getsockopt(SO_RCVBUF) reports it.
  PauseDrops(int fd, int granted);

  // Waits `pause` on `wake_fd` alone (only it ends the wait early) while the socket gathers
  // datagrams. A pause taken before the last one was caught up with joins it.
  void Pause(int wake_fd, std::chrono::milliseconds pause);
  // After each read (or a poll that found nothing) while a pause is being caught up with: the
  // bytes read, as the kernel charges them (ChargedBytes), and whether the read left the socket
  // dry. Returns the pause's drops when this read caught up with it, 0 otherwise (and 0 when the
  // kernel does not tell).
  uint32_t Read(uint64_t charged, bool dry);
  // A pause not yet caught up with.
  bool CatchingUp() const { return catching_up_; }

 private:
  int fd_;
  uint64_t room_;
  bool catching_up_ = false;
  std::optional<uint32_t> before_;
  uint64_t read_since_ = 0;
};

// Room for the drop count in one message's control buffer.
inline constexpr size_t kDropCountSpace = CMSG_SPACE(sizeof(uint32_t));
struct alignas(cmsghdr) DropCountControl {
  char bytes[kDropCountSpace];
};

// The drops of one socket, from the counts its datagrams carry in the order they were read.
class DropCounter {
 public:
  // The drops since the datagram read before this one (or since the socket was opened). The
  // count is 32 bits wide and wraps: it is taken modulo 2^32. A datagram without a count (none
  // dropped yet, or the option not set) tells of none.
  uint32_t Read(msghdr& h);

 private:
  uint32_t seen_ = 0;
};

}  // namespace platform::net
