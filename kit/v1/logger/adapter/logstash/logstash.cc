/*
 * Sends log lines to an HTTP endpoint in batches, so that the logging caller does not wait for the
 * network. WriteLine puts a line in a bounded buffer, one task gathers lines into batches by
 * count, size or time, and dispatcher tasks POST each batch as a JSON array. When a stage is full,
 * lines are dropped and counted instead of blocking the stage before it. A shared byte count
 * covers each accepted line until its batch is sent or dropped. NewWriter must start the tasks
 * before use, and Close shuts the stages down in the order the lines travel.
 */
#include "kit/v1/logger/adapter/logstash/logstash.h"

#include <unistd.h>

#include <cstdlib>

#include "kit/v1/encoding/json/codec.h"
#include "pkg/util/redact.h"

namespace kit::v1::logger::adapter::logstash {
namespace {

using Clock = std::chrono::steady_clock;
using platform::zlog::Level;

constexpr char kAuthEmail[] = "X-BV-Auth-Email";
constexpr char kAuthToken[] = "X-BV-Auth-API-Token";

// Compares ASCII names without regard to case, as HTTP header names and URL schemes require. The
// casts matter: tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool HasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() + 3 && EqualFold(url.substr(0, scheme.size()), scheme) &&
         url.substr(scheme.size(), 3) == "://";
}

void EraseHeader(common::tx::http::Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// The zeroed array and the size less one keep the name terminated even if it is cut short. A
// failure gives an empty name, and Start then sends no host name header.
std::string SystemHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

Option WithEndpoint(std::string url) {
  return [url = std::move(url)](Options& o) { o.endpoint = url; };
}
// Removes earlier credentials first, in whatever case they were written, so the last call wins and
// neither header is sent twice.
Option WithAuth(std::string email, std::string token) {
  return [email = std::move(email), token = std::move(token)](Options& o) {
    EraseHeader(o.headers, kAuthEmail);
    EraseHeader(o.headers, kAuthToken);
    o.headers.emplace_back(kAuthEmail, email);
    o.headers.emplace_back(kAuthToken, token);
  };
}
Option WithHostName(std::string name) {
  return [name = std::move(name)](Options& o) { o.host_name = name; };
}
// Only appends, so an earlier header of the same name stays. Credentials added this way are still
// subject to the https rule in Start.
Option WithHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](Options& o) {
    o.headers.emplace_back(name, value);
  };
}
Option WithProcName(std::string name) {
  return [name = std::move(name)](Options& o) { o.proc_name = name; };
}
Option WithTransport(common::tx::http::TransportOptions transport) {
  return [transport = std::move(transport)](Options& o) { o.transport = transport; };
}
Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Options& o) { o.timeout = timeout; };
}
Option WithFlushInterval(std::chrono::milliseconds interval) {
  return [interval](Options& o) { o.flush_interval = interval; };
}
Option WithCloseDeadline(std::chrono::milliseconds deadline) {
  return [deadline](Options& o) { o.close_deadline = deadline; };
}
Option WithStdOutput(platform::zlog::WriterPtr writer) {
  return [writer = std::move(writer)](Options& o) { o.std_output = writer; };
}
Option WithMetrics(std::shared_ptr<Metrics> metrics) {
  return [metrics = std::move(metrics)](Options& o) { o.metrics = metrics; };
}
Option WithDispatchFailedCallback(DispatchFailedCallback cb) {
  return [cb = std::move(cb)](Options& o) { o.dispatch_failed_cb = cb; };
}

Option WithMaxBufferBytes(size_t bytes) {
  return [bytes](Options& o) { o.max_buffer_bytes = bytes; };
}
Option WithMaxBatchBytes(size_t bytes) {
  return [bytes](Options& o) { o.max_batch_bytes = bytes; };
}

// Each line is wrapped as a string, even if it is JSON itself: the lines a and b become
// [{"log":"a"},{"log":"b"}], and no lines give []. AppendString has to supply the quotes, since
// none are added here.
std::string EncodeBatch(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ',';
    out += "{\"log\":";
    kit::v1::encoding::json::AppendString(out, lines[i]);
    out += '}';
  }
  out += ']';
  return out;
}

// The queues are sized from opts_ and not from the moved-from parameter, so opts_ must be
// initialized first. With a batch size of 100 the line buffer has room for 150, leaving some space
// while a batch is handed on.
Writer::Writer(Options opts)
    : opts_(std::move(opts)),
      write_buffer_(static_cast<size_t>(opts_.max_batch_size) + 50),
      batch_queue_(static_cast<size_t>(std::max(1, opts_.max_batch_queue_size))) {}

Writer::~Writer() { Close(); }

// Limits the writer's own messages: per window of 60 seconds, 5 at trace and debug level together
// and 20 at the higher levels. Separate budgets keep debug chatter from using up the room for
// errors. A disabled level returns first and costs nothing.
void Writer::Diag(Level level, std::string message, platform::zlog::SourceLocation loc) {
  if (!std_logger_.Enabled(level)) return;
  Budget& b = (level == Level::kTrace || level == Level::kDebug) ? low_budget_ : high_budget_;
  int limit = (&b == &low_budget_) ? 5 : 20;
  {
    std::lock_guard lock(b.mu);
    auto now = Clock::now();
    // A window opens with the first message after the last one ended. If it opens at second 0, the
    // 21st error at second 30 is discarded, and a message at second 60 starts a new count.
    if (now >= b.window_end) {
      b.window_end = now + std::chrono::seconds(60);
      b.used = 0;
    }
    if (b.used >= limit) return;
    ++b.used;
  }
  std_logger_.WithLevel(level, loc).Msg(message);
}

// The order matters: Diag needs std_logger_, and the tasks read headers_ and client_ without a
// lock, so both must be final before the first thread starts.
void Writer::Start() {
  auto level = platform::zlog::ParseLevel(opts_.std_output_level);
  std_logger_ =
      platform::zlog::Logger(opts_.std_output ? opts_.std_output : platform::zlog::Stderr(),
                             level ? *level : Level::kInfo)
          .AddHook(platform::zlog::CallerHook())
          .AddHook(platform::zlog::TimeHook());

  headers_ = opts_.headers;
  headers_.insert(headers_.begin(), {"Content-Type", "application/json"});
  if (!opts_.host_name.empty()) headers_.emplace_back("X-BV-Agent-Hostname", opts_.host_name);
  if (!opts_.proc_name.empty()) headers_.emplace_back("X-BV-Agent-Procname", opts_.proc_name);
  // Looks at the finished header list, so credentials are found whichever option added them.
  // Without https they are removed, but batches are still sent.
  bool has_credentials = false;
  for (const auto& [k, v] : headers_) {
    has_credentials = has_credentials || EqualFold(k, kAuthEmail) || EqualFold(k, kAuthToken);
  }
  if (has_credentials && !HasScheme(opts_.endpoint, "https")) {
    EraseHeader(headers_, kAuthEmail);
    EraseHeader(headers_, kAuthToken);
    Diag(Level::kWarn, "credentials withheld: log endpoint " +
                           util::RedactUrlPassword(opts_.endpoint) + " is not https");
  }

  common::tx::http::TransportOptions t;
  if (opts_.transport) {
    t = *opts_.transport;
  } else {
    t.dial_timeout = opts_.timeout;
    t.keep_alive = std::chrono::seconds(60);
    t.idle_conn_timeout = std::chrono::seconds(300);
    t.tls_timeout = std::chrono::seconds(60);
    t.proxy_from_environment = true;
  }
  // Set after the branch, so these two values also replace those in a transport given by the
  // caller.
  t.total_timeout = opts_.timeout;
  t.follow_redirects = false;  // a redirect is a failed send: the token stays with its host
  client_ = std::make_unique<common::tx::http::RoundTripper>(t);

  buffer_task_ = std::jthread([this] { BufferLoop(); });
  // With more than one dispatcher, batches can reach the endpoint out of order.
  for (int i = 0; i < opts_.dispatchers; ++i) {
    dispatchers_.emplace_back([this] { DispatchLoop(); });
  }
}

platform::Result<size_t> Writer::WriteLine(std::string_view line) {
  Metrics& m = *opts_.metrics;
  // Writers share the lock, and Close takes it exclusively to set closing_. Once Close has it, no
  // writer is between the check below and the send, so no line goes into a closed buffer.
  std::shared_lock lock(locker_);
  if (closing_) {
    Diag(Level::kError, "log buffer is closed, message will be DROPPED");
    m.write_buffer_dropped_counter += 1;
    m.write_buffer_dropped_bytes += static_cast<int64_t>(line.size());
    return platform::Fail(kClosedPipe);
  }
  // The line's room is taken before it is queued and given back when its batch is done with.
  const size_t held = held_bytes_.fetch_add(line.size()) + line.size();
  // Adding first and checking afterwards stops two threads from claiming the same room. With a
  // limit of 1000 and 990 held, a line of 20 makes 1010, is refused, and gives its 20 back.
  if (held > opts_.max_buffer_bytes) {
    Release(line.size());
    m.write_buffer_dropped_counter += 1;
    m.write_buffer_dropped_bytes += static_cast<int64_t>(line.size());
    Diag(Level::kError, "write buffer holds " + std::to_string(held - line.size()) +
                            " bytes of lines, no room for " + std::to_string(line.size()) +
                            " more, message will be DROPPED");
  } else if (write_buffer_.TrySend(std::string(line)) == platform::SendStatus::kOk) {
    m.write_buffer_added_counter += 1;
    m.write_buffer_added_bytes += static_cast<int64_t>(line.size());
    m.write_buffer_held_bytes = static_cast<int64_t>(held_bytes_.load());
  } else {
    Release(line.size());
    m.write_buffer_dropped_counter += 1;
    m.write_buffer_dropped_bytes += static_cast<int64_t>(line.size());
    Diag(Level::kError, "write buffer is full(len=" + std::to_string(write_buffer_.Size()) +
                            "), message will be DROPPED");
  }
  m.write_buffer_chan_len = static_cast<int64_t>(write_buffer_.Size());
  // A line dropped for lack of room also returns its size; only a closed writer returns an error.
  return line.size();
}

platform::Status Writer::Write(std::string_view line) {
  auto n = WriteLine(line);
  if (!n) return platform::Fail(n.error());
  return platform::Ok();
}

// Runs on one thread, which alone owns the open batch, so the batch needs no lock. It ends when
// the buffer is closed and empty.
void Writer::BufferLoop() {
  std::vector<std::string> batch;
  size_t batch_bytes = 0;
  batch.reserve(static_cast<size_t>(opts_.max_batch_size));
  auto hand_on = [&] {
    Enqueue(std::move(batch), batch_bytes);
    // The batch was moved away, so it is given a known empty state before the next line is added.
    batch = {};
    batch_bytes = 0;
  };
  auto next_tick = Clock::now() + opts_.flush_interval;
  for (;;) {
    auto line = write_buffer_.ReceiveUntil(next_tick);
    if (line) {
      batch_bytes += line->size();
      batch.push_back(std::move(*line));
      // Tested after the line is added, so a batch can pass the byte limit by part of its last
      // line: with a limit of 1000, 900 held and a line of 300, it leaves with 1200.
      if (static_cast<int>(batch.size()) >= opts_.max_batch_size ||
          batch_bytes >= opts_.max_batch_bytes) {
        hand_on();
      }
      continue;
    }
    if (write_buffer_.Closed() && write_buffer_.Size() == 0) break;
    if (Clock::now() >= next_tick) {
      // The ticker runs on its own: a full batch leaving does not move the next tick.
      while (next_tick <= Clock::now()) next_tick += opts_.flush_interval;
      if (!batch.empty()) hand_on();
    }
  }
  // Hands on the last partial batch; Close keeps the batch queue open until this thread has ended.
  if (!batch.empty()) hand_on();
}

// Must be called once for each line whose bytes were added: by WriteLine on refusal, by Enqueue
// when the queue is full, or by DispatchLoop after the attempt.
void Writer::Release(size_t bytes) {
  const size_t left = held_bytes_.fetch_sub(bytes) - bytes;
  opts_.metrics->write_buffer_held_bytes = static_cast<int64_t>(left);
}

void Writer::Enqueue(std::vector<std::string> batch, size_t bytes) {
  Metrics& m = *opts_.metrics;
  // Counted before the move below, after which the batch can no longer be relied on. For the same
  // reason the caller passes the byte total.
  auto n = static_cast<int64_t>(batch.size());
  if (batch_queue_.TrySend(std::move(batch)) == platform::SendStatus::kOk) {
    m.batch_queue_added_counter += n;
    Diag(Level::kDebug, "enqueued request with " + std::to_string(n) +
                            " logs. len=" + std::to_string(batch_queue_.Size()) +
                            " cap=" + std::to_string(batch_queue_.Capacity()));
  } else {
    Release(bytes);
    m.batch_queue_dropped_counter += n;
    Diag(Level::kError, "batch queue is full(len=" + std::to_string(batch_queue_.Size()) + "), " +
                            std::to_string(n) + " messages will be DROPPED");
  }
  m.batch_queue_chan_len = static_cast<int64_t>(batch_queue_.Size());
}

void Writer::DispatchLoop() {
  while (auto batch = batch_queue_.Receive()) {
    // The bytes are given back after the attempt, whatever its outcome, so lines in flight still
    // count against the buffer limit.
    Dispatch(*batch);
    size_t bytes = 0;
    for (const std::string& line : *batch) bytes += line.size();
    Release(bytes);
  }
}

// Counts one error per batch but each line as dropped: a lost batch of 100 adds 1 and 100. The
// callback runs on the dispatcher's thread, so a slow one delays later batches.
void Writer::Fail(int lines, const platform::Error& err) {
  Metrics& m = *opts_.metrics;
  m.dispatch_error_counter += 1;
  m.dispatch_dropped_counter += lines;
  if (opts_.dispatch_failed_cb) opts_.dispatch_failed_cb(lines, err);
}

void Writer::Dispatch(const std::vector<std::string>& batch) {
  int n = static_cast<int>(batch.size());
  std::string url = util::RedactUrlPassword(opts_.endpoint);
  int64_t deadline_ns = close_deadline_ns_.load();
  std::chrono::milliseconds limit{0};
  // Zero means that Close has not been called, and the limit then stays 0. Otherwise the time left
  // is cut to whole milliseconds, so 0.4ms counts as already passed.
  if (deadline_ns != 0) {
    auto left = Clock::time_point(std::chrono::nanoseconds(deadline_ns)) - Clock::now();
    limit = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    if (limit.count() <= 0) {
      std::string msg = "close deadline passed, " + std::to_string(n) + " messages DROPPED";
      Fail(n, platform::Error(msg));
      Diag(Level::kError, msg);
      return;
    }
  }
  if (!HasScheme(opts_.endpoint, "http") && !HasScheme(opts_.endpoint, "https")) {
    std::string msg = "failed to create request: unsupported endpoint " + url;
    Fail(n, platform::Error(msg));
    Diag(Level::kError, msg);
    return;
  }
  common::tx::http::Request req;
  req.method = "POST";
  req.url = opts_.endpoint;
  req.headers = headers_;
  req.body = EncodeBatch(batch);
  common::tx::http::ExchangeLimits limits;
  limits.timeout = limit;
  // Close sets its deadline while a request may be in flight: that request ends there too.
  limits.abort = [this] {
    int64_t d = close_deadline_ns_.load();
    return d != 0 && Clock::now().time_since_epoch() >= std::chrono::nanoseconds(d);
  };
  // This value survives only if max_retries is negative and no attempt is made.
  platform::Result<common::tx::http::Response> resp = platform::Fail("not sent");
  // Repeats only when no response arrived; any HTTP status ends the loop, even 500. With
  // max_retries at 3 there are up to four attempts, with pauses of 100, 200 and 400ms between
  // them.
  for (int attempt = 0; attempt <= opts_.max_retries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100LL << (attempt - 1)));
    resp = client_->RoundTrip(req, limits);
    if (resp) break;
  }
  if (!resp) {
    // The transport's error text may quote the URL, so it is redacted as well.
    std::string msg = url + " returned error " + util::RedactUrlPassword(resp.error().What());
    Fail(n, platform::Error(msg));
    Diag(Level::kError, msg);
    return;
  }
  if (resp->status >= 200 && resp->status < 300) {
    opts_.metrics->dispatch_succeeded_counter += n;
    return;
  }
  Fail(n, platform::Error("Http response " + std::to_string(resp->status)));
  Diag(Level::kError, url + " returned status code " + std::to_string(resp->status));
}

// Lines already accepted are still sent until the close deadline; batches reached after it are
// reported as dropped. Repeated calls return at once, which lets the destructor call it after an
// explicit Close.
platform::Status Writer::Close() {
  {
    std::unique_lock lock(locker_);
    if (closing_) return platform::Ok();
    closing_ = true;
  }
  // Stored before the queues close, so that dispatchers working off the remainder see the
  // deadline. Dispatch reads it without taking the lock.
  close_deadline_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           (Clock::now() + opts_.close_deadline).time_since_epoch())
                           .count();
  write_buffer_.Close();
  // The buffer task must finish before the batch queue closes, or its last batch would have
  // nowhere to go.
  if (buffer_task_.joinable()) buffer_task_.join();
  batch_queue_.Close();
  for (auto& d : dispatchers_) {
    if (d.joinable()) d.join();
  }
  return platform::Ok();
}

platform::Result<std::shared_ptr<Writer>> NewWriter(std::vector<Option> options) {
  Options o;
  // The environment gives the first value, options may replace it, and the system's name is asked
  // for only if the result is empty.
  if (const char* h = std::getenv("HOSTNAME")) o.host_name = h;
  for (const Option& opt : options) opt(o);
  if (o.host_name.empty()) o.host_name = SystemHostName();
  // The writer dereferences the metrics without a null check, so there must be an object even if
  // nobody reads it.
  if (!o.metrics) o.metrics = std::make_shared<Metrics>();
  // Applied before construction, where the size is cast to an unsigned type and a negative value
  // would become huge.
  if (o.max_batch_size < 1) o.max_batch_size = 1;
  std::shared_ptr<Writer> w(new Writer(std::move(o)));
  w->Start();
  return w;
}

}  // namespace kit::v1::logger::adapter::logstash
