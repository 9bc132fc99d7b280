// The host-metrics agent: gathers its inputs every interval, keeps what it gathered in a bounded
// buffer and, every flush interval, posts the buffer to its HTTP output in batches, one request
// per batch, as influx lines.
//
// Scheduling: the first gather happens at start (at the next whole interval of the clock when
// round_interval is set), then one every interval; the first flush one flush interval after
// start. A due gather runs before a due flush, so a flush posts what was gathered at the same
// moment. Collection and flush jitter are read but not applied. A failed post is logged and its
// batch stays in the buffer for the next flush; when the buffer is full the oldest metrics go.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/hostmetrics/config.h"
#include "platform/hostmetrics/gather.h"
#include "platform/result/result.h"

namespace platform::hostmetrics {

// The agent's own log: lines "<UTC time> <E!|I!|D!> <text>"; only errors unless verbose.
struct AgentLog {
  bool verbose = false;
  std::function<void(std::string_view line)> sink;  // none: standard error
};

// Sends one body to the output; an error for a transport failure or a status outside 2xx. A
// request in progress ends when `stop` is requested.
using Poster =
    std::function<Status(const HttpOutput& out, const std::string& body, std::stop_token stop)>;

// Posts with libcurl: the output's method, URL, headers and time-out; its proxy, or a direct
// connection when it names none (the environment's proxy variables are not read).
Status CurlPost(const HttpOutput& out, const std::string& body, std::stop_token stop);

class Agent {
 public:
  using Clock = std::chrono::system_clock;

  struct Env {
    std::string proc_root = "/proc";
    std::string hostname;  // empty: the host's own name
    Poster poster;         // none: CurlPost
  };

  // The configuration must have an HTTP output first; other outputs are not served.
  static Result<std::unique_ptr<Agent>> New(const Config& config, AgentLog log, Env env);

  // Gathers and posts on schedule until `stop` is requested; nothing is posted after that.
  Status Run(std::stop_token stop);

  // Step-driven use: Start at a time, then Step at (or after) each NextDeadline.
  void Start(Clock::time_point now);
  Clock::time_point NextDeadline() const;
  void Step(Clock::time_point now, std::stop_token stop = {});

  size_t Buffered() const { return buffer_.size(); }

 private:
  Agent() = default;
  void Gather(Clock::time_point now);
  void Flush(std::stop_token stop);
  void Log(char level, const std::string& text) const;

  AgentSection agent_;
  HttpOutput out_;
  std::vector<CpuGatherer> cpu_;
  int mem_ = 0;
  std::string proc_root_;
  std::string host_;
  Poster poster_;
  AgentLog log_;
  std::deque<Metric> buffer_;
  uint64_t dropped_ = 0;
  Clock::time_point next_gather_{};
  Clock::time_point next_flush_{};
};

}  // namespace platform::hostmetrics
