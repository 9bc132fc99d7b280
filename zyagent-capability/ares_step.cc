/*
 * Turns the sockets the channel asks for into one poll call, then hands each ready socket back to
 * c-ares, or lets it expire queries when none became ready.
 */
#include "zyagent-capability/ares_step.h"

#include <poll.h>

namespace zyagent_capability {

void AresStep(ares_channel ch, std::chrono::milliseconds slice) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
  pollfd fds[ARES_GETSOCK_MAXNUM];
  int n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events == 0) continue;
    fds[n++] = pollfd{socks[i], events, 0};
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
  timeval max_tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  timeval tv{};
  timeval* wait = ares_timeout(ch, &max_tv, &tv);
  // Microseconds round up, so 200 us left waits 1 ms; rounded down it would be 0, and a caller's
  // loop would spin until the time-out.
  const int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
  const int ready = poll(fds, static_cast<nfds_t>(n), ms);
  if (ready <= 0) {
    ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    return;
  }
  for (int i = 0; i < n; ++i) {
    // An error or hang-up counts as readable, so that c-ares reads the socket and finds the
    // failure itself.
    const ares_socket_t r =
        (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
    const ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
    if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
  }
}

}  // namespace zyagent_capability
