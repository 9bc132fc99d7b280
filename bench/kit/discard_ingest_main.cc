// A discarding stand-in of the ingest service for benchmarks: answers every POST to a path ending
// in "/bvf" with 200 (any other path with 404) once it has read and dropped the body, and keeps
// connections open (HTTP/1.1) so that the client's senders reuse them.
//
//   discard_ingest PORT        listens on 127.0.0.1:PORT until stopped
//
// One task and one epoll set: the stand-in stands for a service on another machine, so it should
// take as little of the benchmark machine's CPU as it can. Requests without a Content-Length have
// no body; a malformed request or a header over 64 KiB closes its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr size_t kMaxHeader = 64 << 10;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Conn {
  std::string head;    // the request head read so far
  uint64_t left = 0;   // body bytes still to drop
  bool in_body = false;
  bool found = false;  // the request's path ends in "/bvf"
};

// Reads one request head: whether its path ends in "/bvf", its body length and whether it waits
// for "100 Continue" before sending the body. False when it is malformed.
bool ParseHead(std::string_view head, bool& found, uint64_t& length, bool& expects_continue) {
  const size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  found = path.size() >= 4 && path.substr(path.size() - 4) == "/bvf";
  length = 0;
  expects_continue = false;
  size_t at = line_end + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (EqualsNoCase(name, "expect")) {
      expects_continue = EqualsNoCase(value, "100-continue");
      continue;
    }
    if (!EqualsNoCase(name, "content-length")) continue;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || ptr != value.data() + value.size()) return false;
  }
  return true;
}

bool SendAll(int fd, std::string_view reply) {
  while (!reply.empty()) {
    ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a client that does not read its replies is let go
    reply.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Takes the bytes just read on a connection; false when the connection is to be closed.
bool Consume(int fd, Conn& c, const char* data, size_t n) {
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  static constexpr std::string_view kNotFound =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  while (n > 0) {
    if (c.in_body) {
      const size_t take = c.left < n ? static_cast<size_t>(c.left) : n;
      c.left -= take;
      data += take;
      n -= take;
    } else {
      // The end of the head may straddle two reads: search from a little before the new bytes.
      const size_t from = c.head.size() < 3 ? 0 : c.head.size() - 3;
      const size_t room = kMaxHeader - c.head.size();
      const size_t add = n < room ? n : room;
      c.head.append(data, add);
      const size_t end = c.head.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        if (c.head.size() >= kMaxHeader) return false;
        data += add;
        n -= add;
        continue;
      }
      // Bytes after the head belong to the body or the next request.
      const size_t used = end + 4 - (c.head.size() - add);
      data += used;
      n -= used;
      c.head.resize(end + 4);
      bool expects_continue = false;
      if (!ParseHead(c.head, c.found, c.left, expects_continue)) return false;
      c.head.clear();
      c.in_body = true;
      if (expects_continue && c.left > 0 && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return false;
      }
    }
    if (c.in_body && c.left == 0) {
      c.in_body = false;
      if (!SendAll(fd, c.found ? kOk : kNotFound)) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: discard_ingest PORT\n");
    return 2;
  }
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0) {
    std::fprintf(stderr, "discard_ingest: 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = ls;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  std::unordered_map<int, Conn> conns;
  auto buf = std::make_unique<char[]>(1 << 20);
  for (;;) {
    epoll_event events[64];
    const int n = ::epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == ls) {
        const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        conns[c] = Conn();
        continue;
      }
      const ssize_t r = ::recv(fd, buf.get(), 1 << 20, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0 || !Consume(fd, conns[fd], buf.get(), static_cast<size_t>(r))) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        conns.erase(fd);
      }
    }
  }
}
