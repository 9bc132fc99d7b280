// Outgoing TCP connections: an owned descriptor, the dialer interface of the reliable dialer and
// the plain dialer that resolves through the system resolver. Every wait of a dial is bounded by
// its context and by the dialer's connect time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/result/result.h"
#include "zyagent-capability/dns.h"

namespace zyagent_capability {

// An open socket, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// Dials "host:port" ("[v6]:port" for IPv6 literals) over "tcp", "tcp4" or "tcp6".
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual platform::Result<UniqueFd> DialContext(const platform::context::Context& ctx,
                                                 std::string_view network,
                                                 std::string_view address) = 0;
};

// Splits "host:port" or "[host]:port"; fails for a text without a port.
platform::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// True for an address of IPv4 form, also written as an IPv4-mapped IPv6 literal; `canonical`
// gets the address's text (the dotted form for IPv4). False for a text that is no address.
bool ParseIP(std::string_view text, bool* is_v4, std::string* canonical);

struct PlainDialerOptions {
  std::chrono::milliseconds connect_timeout{60000};
  std::chrono::seconds keep_alive{30};
  // Resolves host names; the system resolver when null.
  std::shared_ptr<const DnsResolver> resolver;
};

// Resolves the host (literal addresses as they are) and connects to its addresses one after the
// other until one answers.
class PlainDialer final : public Dialer {
 public:
  explicit PlainDialer(PlainDialerOptions options = {});
  platform::Result<UniqueFd> DialContext(const platform::context::Context& ctx,
                                         std::string_view network,
                                         std::string_view address) override;

 private:
  PlainDialerOptions options_;
};

// A plain dialer with a connect time-out of 60 s and TCP keep-alive every 30 s.
std::shared_ptr<Dialer> NewOptimalDialer();

}  // namespace zyagent_capability
