// Log lines to the local system log, each at the severity of its level.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/result/result.h"
#include "platform/zlog/writer.h"

namespace cmd::zyproxy {

class SyslogWriter final : public platform::zlog::Writer {
 public:
  // Connects to the datagram socket at `path` with facility user and the given tag.
  static platform::Result<std::unique_ptr<SyslogWriter>> Dial(const std::string& path,
                                                              std::string tag);
  ~SyslogWriter() override;
  // Sends the line at the severity of its "l" member: debug, info (also no level), warning,
  // err, emerg for fatal, crit for panic; trace lines are not sent.
  platform::Status Write(std::string_view line) override;

  // Syslog severity of a JSON log line, or -1 when it is not to be sent.
  static int Severity(std::string_view line);

 private:
  SyslogWriter(int fd, std::string tag) : fd_(fd), tag_(std::move(tag)) {}
  int fd_;
  std::string tag_;
  std::mutex mu_;
};

}  // namespace cmd::zyproxy
