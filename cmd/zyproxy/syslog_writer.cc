#include "cmd/zyproxy/syslog_writer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace cmd::zyproxy {
namespace {

constexpr int kFacilityUser = 1 << 3;

}  // namespace

platform::Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(const std::string& path,
                                                                   std::string tag) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return platform::Fail("syslog path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Fail(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string err = std::strerror(errno);
    close(fd);
    return platform::Fail("connect " + path + ": " + err);
  }
  return std::unique_ptr<SyslogWriter>(new SyslogWriter(fd, std::move(tag)));
}

SyslogWriter::~SyslogWriter() { close(fd_); }

int SyslogWriter::Severity(std::string_view line) {
  constexpr std::string_view kPrefix = "{\"l\":\"";
  if (line.substr(0, kPrefix.size()) != kPrefix) return 6;  // no level: info
  std::string_view rest = line.substr(kPrefix.size());
  std::string_view level = rest.substr(0, rest.find('"'));
  if (level == "trace") return -1;
  if (level == "debug") return 7;
  if (level == "warn") return 4;
  if (level == "error") return 3;
  if (level == "fatal") return 0;
  if (level == "panic") return 2;
  return 6;
}

platform::Status SyslogWriter::Write(std::string_view line) {
  int severity = Severity(line);
  if (severity < 0) return platform::Ok();
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string msg = "<" + std::to_string(kFacilityUser | severity) + ">" + stamp + " " + tag_ +
                    ": " + std::string(line);
  std::lock_guard lock(mu_);
  if (send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) {
    return platform::Fail(std::string("syslog: ") + std::strerror(errno));
  }
  return platform::Ok();
}

}  // namespace cmd::zyproxy
