// A stand-in of the web API on loopback for the tagger tests: answers by path, keeps every
// request, and lets a test wait for a count of requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/client/listen/http_listen.h"

namespace zyproxy::tagger::testing {

class FakeApi {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeApi() {
    auto l = client::listen::HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger());
    if (!l) throw std::runtime_error(l.error().What());
    listener_ = std::move(*l);
    auto ok = listener_->StartWithHandler(
        [this](const client::listen::HttpRequest& r, client::listen::HttpResponse& w) {
          std::lock_guard lock(mu_);
          requests_.push_back(r);
          if (auto it = answers_.find(std::string(r.Path())); it != answers_.end()) {
            w.status = it->second.status;
            w.body = it->second.body;
          }
          cv_.notify_all();
        });
    if (!ok) throw std::runtime_error(ok.error().What());
  }

  std::string Root() const { return "http://" + listener_->Addr(); }
  void Answer(const std::string& path, struct Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<client::listen::HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits (at most 20 s) until `n` requests have come.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
  }

 private:
  std::unique_ptr<client::listen::HttpListen> listener_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, struct Answer> answers_;
  std::vector<client::listen::HttpRequest> requests_;
};

}  // namespace zyproxy::tagger::testing
