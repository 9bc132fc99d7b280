/*
 * Runs the gather and flush schedule and posts the buffered metrics over HTTP. New checks the
 * configuration and fills in defaults; Start sets the two deadlines; Run then sleeps until the
 * nearer one and calls Step, which gathers into a queue and flushes from its front. The queue, the
 * drop counter and the deadlines are plain members without a lock, so one thread must drive an
 * agent, and stopping goes through the stop token. An error from an input or a post is logged and
 * does not end the run.
 */
#include "platform/hostmetrics/agent.h"

#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace platform::hostmetrics {
namespace {

// Must report the full size: libcurl takes a smaller count as a write error and fails the
// transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// A nonzero result makes libcurl abort the transfer, so CurlPost then returns an error.
int Progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

std::string HostName() {
  // A cut-off name may come without a terminating null, so the last zero byte is kept out of the
  // call's reach.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

int64_t UnixNanos(Agent::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Status CurlPost(const HttpOutput& out, const std::string& body, std::stop_token stop) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return Fail("cannot make an HTTP request");
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : out.headers) {
    // "Name;" is how libcurl sends a header with an empty value ("Name:" would drop it).
    headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" pause before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, out.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  // libcurl keeps this pointer without copying, so `body` must stay unchanged until the transfer
  // ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "hostmetrics-agent");
  // An empty proxy turns the environment's proxy variables off as well.
  curl_easy_setopt(c, CURLOPT_PROXY, out.http_proxy_url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  long ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(out.timeout).count());
  // libcurl reads 0 as no time limit; a negative time-out is turned into that.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  // libcurl calls Progress only while NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle only refers to the list, so it is freed after the transfer and not before.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // The transfer error is tested first, since the status is 0 when no response came.
  if (rc != CURLE_OK) return Fail(std::string("post: ") + curl_easy_strerror(rc));
  if (status < 200 || status > 299) {
    return Fail("received status code " + std::to_string(status) + ", expected 2xx");
  }
  return Ok();
}

Result<std::unique_ptr<Agent>> Agent::New(const Config& config, AgentLog log, Env env) {
  if (config.outputs.empty() || !config.outputs[0].http) {
    return Fail("the agent needs an HTTP output first");
  }
  if (config.agent.interval <= Duration{0} || config.agent.flush_interval <= Duration{0}) {
    return Fail("gathering and flush intervals must be positive");
  }
  std::unique_ptr<Agent> a(new Agent());
  a->agent_ = config.agent;
  // A batch size of 0 would keep Flush looping, as each round would remove nothing from the
  // buffer.
  if (a->agent_.metric_batch_size <= 0) a->agent_.metric_batch_size = 1000;
  if (a->agent_.metric_buffer_limit <= 0) a->agent_.metric_buffer_limit = 10000;
  a->out_ = *config.outputs[0].http;
  a->proc_root_ = env.proc_root;
  a->host_ = env.hostname.empty() ? HostName() : env.hostname;
  for (const CpuInput& c : config.cpu) a->cpu_.emplace_back(c, a->proc_root_, a->host_);
  a->mem_ = config.mem;
  a->poster_ = env.poster ? std::move(env.poster) : Poster(CurlPost);
  a->log_ = std::move(log);
  return a;
}

void Agent::Log(char level, const std::string& text) const {
  if (level != 'E' && !log_.verbose) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(when) + " " + level + "! " + text + "\n";
  if (log_.sink) {
    log_.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void Agent::Start(Clock::time_point now) {
  next_gather_ = now;
  if (agent_.round_interval) {
    auto since = now.time_since_epoch();
    // Distance past the last whole interval: at 1700000000 s with 60 s it is 20 s, so the first
    // gather is 40 s later.
    auto rem = since % agent_.interval;
    if (rem != Duration{0}) next_gather_ = now + (agent_.interval - rem);
  }
  next_flush_ = now + agent_.flush_interval;
  Log('I',
      "Starting host-metrics agent: interval " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(agent_.interval).count()) +
          "s, flush interval " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(agent_.flush_interval).count()) +
          "s");
}

Agent::Clock::time_point Agent::NextDeadline() const { return std::min(next_gather_, next_flush_); }

void Agent::Step(Clock::time_point now, std::stop_token stop) {
  if (now >= next_gather_) {
    // One gather however late the step is; the loop then skips the missed deadlines. Due at 0 s
    // with a 60 s interval and stepped at 150 s, the next is 180 s. It ends because New accepts
    // only positive intervals.
    Gather(now);
    while (next_gather_ <= now) next_gather_ += agent_.interval;
  }
  if (now >= next_flush_) {
    Flush(stop);
    while (next_flush_ <= now) next_flush_ += agent_.flush_interval;
  }
}

void Agent::Gather(Clock::time_point now) {
  // One time stamp is shared by all metrics of this round.
  const int64_t ts = UnixNanos(now);
  std::vector<Metric> got;
  for (auto& c : cpu_) {
    auto m = c.Gather(ts);
    if (!m) {
      Log('E', "[inputs.cpu] Error in plugin: " + m.error().What());
      continue;
    }
    for (auto& x : *m) got.push_back(std::move(x));
  }
  for (int i = 0; i < mem_; ++i) {
    auto m = GatherMem(proc_root_, host_, ts);
    if (!m) {
      Log('E', "[inputs.mem] Error in plugin: " + m.error().What());
      continue;
    }
    got.push_back(std::move(*m));
  }
  for (auto& m : got) {
    // Room is made one metric at a time from the front, where the oldest are; Flush reports the
    // count later.
    if (buffer_.size() >= static_cast<size_t>(agent_.metric_buffer_limit)) {
      buffer_.pop_front();
      ++dropped_;
    }
    buffer_.push_back(std::move(m));
  }
  Log('D', "Gathered " + std::to_string(got.size()) + " metrics");
}

void Agent::Flush(std::stop_token stop) {
  if (dropped_ > 0) {
    Log('E', "[outputs.http] Metric buffer overflow; " + std::to_string(dropped_) +
                 " metrics have been dropped");
    dropped_ = 0;
  }
  while (!buffer_.empty()) {
    size_t n = std::min(buffer_.size(), static_cast<size_t>(agent_.metric_batch_size));
    std::string body;
    for (size_t i = 0; i < n; ++i) body += InfluxLine(buffer_[i]);
    // The batch is copied into `body` and erased only after a successful post. A failure ends this
    // flush, so later batches are not sent ahead of the failed one.
    if (auto st = poster_(out_, body, stop); !st) {
      Log('E', "[outputs.http] when writing to [" + out_.url + "]: " + st.error().What());
      return;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    Log('D', "[outputs.http] Wrote batch of " + std::to_string(n) + " metrics");
  }
}

Status Agent::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  Start(Clock::now());
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      // Nothing notifies `cv`; with a predicate that stays false, the wait ends only at the
      // deadline or on a stop request.
      cv.wait_until(lock, stop, NextDeadline(), [] { return false; });
    }
    if (stop.stop_requested()) break;
    Step(Clock::now(), stop);
  }
  Log('I', "Stopping host-metrics agent");
  return Ok();
}

}  // namespace platform::hostmetrics
