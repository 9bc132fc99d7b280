#include "pkg/util/logged_wg/logged_wg.h"

#include <condition_variable>

namespace util::logged_wg {

TickWait EveryPeriod(std::chrono::milliseconds period) {
  return [period](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
  };
}

WaitGroup::WaitGroup(std::string name, LogSink& log, TickWait tick)
    : name_(std::move(name)), log_(log), tick_(std::move(tick)) {}

WaitGroup::~WaitGroup() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void WaitGroup::Log(std::string_view msg, std::vector<LogField> fields) {
  fields.insert(fields.begin(),
                {{"util_component", "LoggedWaitGroup"}, {"wait_group_name", name_}});
  log_.Log(LogLevel::kInfo, msg, std::move(fields));
}

void WaitGroup::Add(int n) {
  {
    std::lock_guard lock(mu_);
    wg_ += n;
  }
  count_ += n;
  cv_.notify_all();
}

void WaitGroup::Done() {
  {
    std::lock_guard lock(mu_);
    --wg_;
  }
  --count_;
  cv_.notify_all();
}

size_t WaitGroup::Held() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void WaitGroup::Reap() {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  finished.clear();  // joins, outside the lock that the tasks take last
}

void WaitGroup::Go(std::function<void()> fn) {
  Reap();
  ++count_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  ++wg_;
  tasks_.push_back(Task{std::jthread([this, done, fn = std::move(fn)] {
                          fn();
                          // Marked before the count drops, so that a Wait that has returned
                          // finds every task it waited for ready to be joined.
                          done->store(true);
                          --count_;
                          {
                            std::lock_guard inner(mu_);
                            --wg_;
                          }
                          cv_.notify_all();
                        }),
                        done});
}

void WaitGroup::Wait() {
  auto start = std::chrono::steady_clock::now();
  Log("Waiting for tasks to complete", {{"count", std::to_string(count_.load())}});
  std::jthread progress([this](std::stop_token stop) {
    while (tick_(stop)) {
      Log("Still waiting for tasks to complete", {{"count", std::to_string(count_.load())}});
    }
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return wg_ <= 0; });
  }
  progress.request_stop();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  Log("All tasks completed", {{"elapsed_ms", std::to_string(elapsed.count())}});
  progress.join();
  Reap();
}

}  // namespace util::logged_wg
