// Test helpers: a scripted ingest service on loopback, one that never answers, a manual clock,
// records and log reading.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/client/listen/http_listen.h"
#include "pkg/zyproxy_client/http_sender.h"
#include "platform/zlog/writer.h"

namespace zyproxy_client::testing {

// Answers each request with the next scripted reply (then 200), and keeps every request. A reply
// may be held: its request is kept at once, and the answer waits until the test releases it (or
// the ingest goes), so that a test chooses what happens while the client waits for it.
class FakeIngest {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    bool held = false;
  };

  FakeIngest() {
    auto l = client::listen::HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger());
    if (!l) throw std::runtime_error(l.error().What());
    listener_ = std::move(*l);
    auto ok = listener_->StartWithHandler(
        [this](const client::listen::HttpRequest& r, client::listen::HttpResponse& w) {
          std::unique_lock lock(mu_);
          requests_.push_back(r);
          changed_.notify_all();
          if (script_.empty()) return;
          const Reply reply = script_.front();
          script_.pop_front();
          if (reply.held) {
            const int64_t release = released_ + 1;
            changed_.wait(lock, [&] { return released_ >= release || gone_; });
          }
          w.status = reply.status;
          w.headers = reply.headers;
        });
    if (!ok) throw std::runtime_error(ok.error().What());
  }
  ~FakeIngest() {
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      changed_.notify_all();
    }
    listener_.reset();
  }

  std::string Url(const std::string& path = "/bvf") const {
    return "http://" + listener_->Addr() + path;
  }
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), replies.begin(), replies.end());
  }
  std::vector<client::listen::HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits up to `limit` until `n` requests have come; false when they have not.
  bool AwaitRequests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  // Lets the next held answer go.
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }

 private:
  std::unique_ptr<client::listen::HttpListen> listener_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Reply> script_;
  std::vector<client::listen::HttpRequest> requests_;
  int64_t released_ = 0;  // held answers let go so far
  bool gone_ = false;
};

// A clock that only moves when the code under test sleeps or the test advances it. A sleep is
// recorded, then runs the hook set by DuringSleep (which may request the stop or move the
// clock), and then moves the clock by the whole pause unless the stop was requested.
class ManualClock {
 public:
  ManualClock() : now_(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))) {}

  SenderClock Clock() {
    SenderClock c;
    c.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    c.sleep = [this](std::chrono::nanoseconds d, std::stop_token stop) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        hook = during_sleep_;
      }
      if (hook) hook();
      if (stop.stop_requested()) return false;
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      return true;
    };
    c.uniform = [](uint64_t) { return uint64_t{0}; };
    return c;
  }
  void DuringSleep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    during_sleep_ = std::move(hook);
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::chrono::system_clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void()> during_sleep_;
};

// An ingest that takes connections (the kernel completes them in the listen backlog) and never
// answers a byte.
class StalledIngest {
 public:
  StalledIngest() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    url_ = base_ + "/bvf";
  }
  ~StalledIngest() { Shut(); }
  const std::string& Url() const { return url_; }
  const std::string& BaseUrl() const { return base_; }
  // Waits up to `limit` for a connection to be waiting.
  bool AwaitConnection(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Resets every connection: the ingest's way out of a test that failed.
  void Shut() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string base_, url_;
};

inline size_t CountLines(const platform::zlog::StringWriter& w, const std::string& needle) {
  const auto lines = w.Lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

}  // namespace zyproxy_client::testing
