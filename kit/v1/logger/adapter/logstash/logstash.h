// A log writer that ships lines to an HTTP log collector in batches.
//
//   auto w = NewWriter({WithEndpoint("https://logs.example.com/agents/v202204/logs"),
//                       WithAuth(email, token), WithProcName("zyproxy")});
//   ... (*w)->Write(line) from any task; never blocks ...
//   (*w)->Close();  // sends what is buffered, within the close deadline
//
// Write copies the line into a buffer of 550 lines (dropping it, counted, when the buffer is
// full). A buffer task groups lines into batches of up to 500 lines or 4 MiB and hands each full
// batch, and every second the partial one, to a queue of 100 batches; a dispatcher posts each
// batch as a
// JSON array of {"log": line} objects with Content-Type "application/json". The lines held from
// Write until their batch is sent or dropped (buffer, batch being filled, queue) take at most
// 32 MiB together: a line that would pass that is dropped and counted like one that finds the
// buffer full. Only a 2xx answer
// counts as delivered; a redirect is not followed and, like any other answer or a transport
// failure, loses the batch, counts it and writes one diagnostic line. The credential headers
// X-BV-Auth-Email and X-BV-Auth-API-Token go only to https endpoints: towards plain http they
// are withheld, with one warning. Diagnostics go to standard error as JSON lines, sampled (trace
// and debug 5, the other levels 20 a minute), never through the writer itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/tx/http/http.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"
#include "platform/zlog/writer.h"
#include "platform/zlog/zlog.h"

namespace kit::v1::logger::adapter::logstash {

// Called with the number of lines and the error of every failed batch.
using DispatchFailedCallback = std::function<void(int lines, const platform::Error& error)>;

// The writer's counters (none is exported).
struct Metrics {
  std::atomic<int64_t> write_buffer_chan_len{0};
  std::atomic<int64_t> write_buffer_added_counter{0};
  std::atomic<int64_t> write_buffer_added_bytes{0};
  std::atomic<int64_t> write_buffer_dropped_counter{0};
  std::atomic<int64_t> write_buffer_dropped_bytes{0};
  std::atomic<int64_t> write_buffer_held_bytes{0};  // lines taken and not yet sent or dropped
  std::atomic<int64_t> batch_queue_chan_len{0};
  std::atomic<int64_t> batch_queue_added_counter{0};
  std::atomic<int64_t> batch_queue_dropped_counter{0};
  std::atomic<int64_t> dispatch_succeeded_counter{0};
  std::atomic<int64_t> dispatch_dropped_counter{0};
  std::atomic<int64_t> dispatch_error_counter{0};
};

struct Options {
  std::string endpoint;
  std::string host_name;  // default: $HOSTNAME, else the system's host name
  std::string proc_name;
  int max_batch_size = 500;
  // Bytes of the lines held at once, and of one batch (see above). The line counts bound the
  // holding at 51,050 lines (buffer, a batch being filled, 100 queued batches): some 30 MiB of
  // lines of the usual 600 bytes, which the byte bound leaves alone, but over 3 GiB of lines at
  // the logger's 64 KiB bound, which it stops at 32 MiB. A batch of 4 MiB is some thousands of
  // usual lines: it bites only on long ones, and keeps one request's body to a size a collector
  // takes.
  size_t max_buffer_bytes = size_t{32} << 20;
  size_t max_batch_bytes = size_t{4} << 20;
  int max_batch_queue_size = 100;
  int dispatchers = 1;
  DispatchFailedCallback dispatch_failed_cb;
  int max_retries = 0;
  std::chrono::milliseconds flush_interval{1000};
  std::chrono::milliseconds timeout{30000};
  // How long Close lets the dispatchers send what is left before it drops the rest.
  std::chrono::milliseconds close_deadline{10000};
  std::optional<common::tx::http::TransportOptions> transport;
  common::tx::http::Headers headers;
  platform::zlog::WriterPtr std_output;  // default: standard error
  std::string std_output_level = "info";
  std::shared_ptr<Metrics> metrics;
};

using Option = std::function<void(Options&)>;

Option WithEndpoint(std::string url);
// Sets X-BV-Auth-Email and X-BV-Auth-API-Token, replacing earlier values.
Option WithAuth(std::string email, std::string token);
Option WithHostName(std::string name);
// Adds a value to a header.
Option WithHeader(std::string name, std::string value);
Option WithProcName(std::string name);
Option WithTransport(common::tx::http::TransportOptions transport);
Option WithTimeout(std::chrono::milliseconds timeout);
// For tests and tuning: the batch period, the close deadline, the diagnostics writer and the
// counters.
Option WithFlushInterval(std::chrono::milliseconds interval);
Option WithCloseDeadline(std::chrono::milliseconds deadline);
Option WithStdOutput(platform::zlog::WriterPtr writer);
Option WithMetrics(std::shared_ptr<Metrics> metrics);
Option WithDispatchFailedCallback(DispatchFailedCallback cb);
// The byte bounds of the lines held and of one batch.
Option WithMaxBufferBytes(size_t bytes);
Option WithMaxBatchBytes(size_t bytes);

inline constexpr platform::ErrorKind kClosedPipe{"io: read/write on closed pipe"};

class Writer final : public platform::zlog::Writer {
 public:
  ~Writer() override;
  // Takes a copy of the line without waiting. Returns the line's length, also when the line was
  // dropped because the buffer was full; after Close, 0 and kClosedPipe.
  platform::Result<size_t> WriteLine(std::string_view line);
  platform::Status Write(std::string_view line) override;
  // Stops taking lines, batches what is buffered and lets the dispatchers send the queue. Batches
  // still waiting when the close deadline has passed are dropped and counted; a request in
  // flight is cut at the deadline. A second call does nothing.
  platform::Status Close();

  const Metrics& metrics() const { return *opts_.metrics; }
  // The header set every request carries.
  const common::tx::http::Headers& headers() const { return headers_; }

 private:
  friend platform::Result<std::shared_ptr<Writer>> NewWriter(std::vector<Option> options);
  explicit Writer(Options opts);
  void Start();
  void BufferLoop();
  void Enqueue(std::vector<std::string> batch, size_t bytes);
  // Gives back the room of lines no longer held.
  void Release(size_t bytes);
  void DispatchLoop();
  void Dispatch(const std::vector<std::string>& batch);
  void Fail(int lines, const platform::Error& err);
  void Diag(platform::zlog::Level level, std::string message,
            platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current());

  Options opts_;
  common::tx::http::Headers headers_;
  std::unique_ptr<common::tx::http::RoundTripper> client_;
  platform::Chan<std::string> write_buffer_;
  platform::Chan<std::vector<std::string>> batch_queue_;
  std::shared_mutex locker_;
  bool closing_ = false;
  std::atomic<int64_t> close_deadline_ns_{0};  // steady-clock time; 0 while open
  std::atomic<size_t> held_bytes_{0};          // bytes of the lines held (see max_buffer_bytes)
  platform::zlog::Logger std_logger_;
  struct Budget {
    std::mutex mu;
    std::chrono::steady_clock::time_point window_end{};
    int used = 0;
  };
  Budget low_budget_;   // trace, debug: 5 a minute
  Budget high_budget_;  // info, warn, error: 20 a minute
  std::jthread buffer_task_;
  std::vector<std::jthread> dispatchers_;
};

// Builds the writer and starts its buffer task and dispatchers.
platform::Result<std::shared_ptr<Writer>> NewWriter(std::vector<Option> options);

// The body of one request.
std::string EncodeBatch(const std::vector<std::string>& lines);

}  // namespace kit::v1::logger::adapter::logstash
