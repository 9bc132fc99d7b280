#include "platform/serve/accept.h"

#include <cerrno>
#include <cstring>

namespace platform::serve {

bool IsOutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool IsAcceptRetry(int err) {
  // Linux passes on errors of the new connection too (accept(2)): those end only that one.
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED ||
         err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN ||
         err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH ||
         err == EPERM;
}

std::chrono::milliseconds AcceptPause::OnFault(int err) {
  ++faults_;
  if (auto held = throttle_.Pass(); held && report_) {
    report_(std::string("accept: ") + std::strerror(err), *held);
  }
  return pause_;
}

}  // namespace platform::serve
