// A client of the local system log: frames each message with its priority, a time stamp and a
// tag, and sends it as one datagram to the log socket (normally /dev/log).
//
//   auto w = platform::syslog::Dial("/dev/log", {.facility = 0, .tag = "metrics", .pid = true});
//   (*w)->Write(platform::syslog::kInfo, "counter x: count: 5");
// sends "<6>Dec 14 21:03:04 metrics[123]: counter x: count: 5\n".
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::syslog {

// Severities.
inline constexpr int kEmerg = 0;
inline constexpr int kAlert = 1;
inline constexpr int kCrit = 2;
inline constexpr int kErr = 3;
inline constexpr int kWarning = 4;
inline constexpr int kNotice = 5;
inline constexpr int kInfo = 6;
inline constexpr int kDebug = 7;
// Facilities, already shifted.
inline constexpr int kKern = 0;
inline constexpr int kUser = 1 << 3;

inline constexpr char kDefaultPath[] = "/dev/log";

struct Options {
  int facility = kKern;  // added to the severity of each message
  std::string tag;       // empty: the program's short name
  bool pid = false;      // "tag[pid]" instead of "tag"
  // Appends a line end to a message that has none.
  bool newline = true;
  // Local time of day for the stamp; tests fix it. Null: now.
  std::function<std::time_t()> now;
  // How long one send may wait for room at a log daemon that does not read; the message then
  // fails instead of holding the writer (and its caller) for as long as the daemon is stuck.
  std::chrono::milliseconds send_timeout{1000};
};

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Sends one message at `severity`. A failed send connects again once and repeats it, so a
  // stuck daemon holds a call for at most twice the send time-out.
  Status Write(int severity, std::string_view message);
  // The framed text of a message, as Write sends it.
  std::string Frame(int severity, std::string_view message) const;
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Writer>> Dial(std::string path, Options options);
  Writer(std::string path, Options options) : path_(std::move(path)), opts_(std::move(options)) {}
  Status ConnectLocked();
  Status SendLocked(const std::string& frame);

  std::string path_;
  Options opts_;
  std::mutex mu_;
  int fd_ = -1;
};

// Connects to the datagram socket at `path` (a stream socket when the path takes no datagrams).
Result<std::unique_ptr<Writer>> Dial(std::string path, Options options = {});

}  // namespace platform::syslog
