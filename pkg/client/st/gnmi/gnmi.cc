#include "pkg/client/st/gnmi/gnmi.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "openconfig/authentication.grpc.pb.h"
#include "openconfig/telemetry.grpc.pb.h"
#include "pkg/client/api/interface.h"
#include "pkg/client/st/gnmi/split.h"
#include "pkg/client/st/gnmi/update.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/quote.h"
#include "platform/zlog/throttle.h"

namespace client::st::gnmi {

namespace {

using OpenConfigData = ::telemetry::OpenConfigData;

const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::string StatusText(const grpc::Status& s) {
  return std::string("rpc error: code = ") + CodeName(s.error_code()) +
         " desc = " + s.error_message();
}

// A status as a line shows it: the router's text quoted, and cut when long.
std::string StatusExcerpt(const grpc::Status& s) {
  return std::string("rpc error: code = ") + CodeName(s.error_code()) +
         " desc = " + platform::gotext::QuoteExcerpt(s.error_message());
}

// The subscription's method. The stream is read as raw messages, each parsed here, so that one
// message that does not parse is dropped alone: with the generated reader it would end the
// reading and leave the call open.
constexpr const char* kSubscribeMethod = "/telemetry.OpenConfigTelemetry/telemetrySubscribe";

constexpr size_t kNumPaths = std::size(kPaths);

// How long a path may go unserved: its own sample interval and the margin for lateness.
constexpr std::chrono::milliseconds IdleBound(size_t path) {
  return std::chrono::milliseconds(kPaths[path].second) + kIdleMargin;
}
// Never a path's own period: a path that comes on time, or a little late, is never cut at the
// moment of its update.
static_assert(kIdleMargin > kIdleMargin.zero());

// The bounds as the line about a cut stream gives them, for each distinct sample interval from
// the shortest: "5m30s for the 30s paths, 10m0s for the 5m0s paths".
std::string IdleBoundsText() {
  std::vector<uint32_t> intervals;
  for (const auto& p : kPaths) intervals.push_back(p.second);
  std::sort(intervals.begin(), intervals.end());
  intervals.erase(std::unique(intervals.begin(), intervals.end()), intervals.end());
  std::string out;
  for (uint32_t ms : intervals) {
    const std::chrono::milliseconds interval(ms);
    if (!out.empty()) out += ", ";
    out += platform::gotext::FormatDuration(interval + kIdleMargin) + " for the " +
           platform::gotext::FormatDuration(interval) + " paths";
  }
  return out;
}

// Ends a stream on which none of the subscribed paths has come within its bound (IdleBound) of
// the latest message that served it, or of the stream's start: a task sleeps on the clock until
// the latest of the paths' deadlines, and cancels the stream through `cancel` when no message
// moved it on meanwhile. Stop ends the task at once, wherever it is.
class IdleWatch {
 public:
  using Clock = kit::legacy::tick::Clock;

  IdleWatch(Clock& clock, std::function<void()> cancel) : clock_(clock) {
    const Clock::duration::rep start = clock.Now().time_since_epoch().count();
    for (auto& last : last_) last.store(start, std::memory_order_relaxed);
    task_ = std::jthread(
        [this, cancel = std::move(cancel)](std::stop_token stop) { Run(stop, cancel); });
  }
  ~IdleWatch() { Stop(); }
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // A message came that serves the paths of the bits of `served` (AskedPaths::Served): their
  // bounds count from now.
  void Fed(uint32_t served) {
    if (served == 0) return;
    const Clock::duration::rep now = clock_.Now().time_since_epoch().count();
    for (size_t i = 0; i < kNumPaths; ++i) {
      if (served & (uint32_t{1} << i)) last_[i].store(now, std::memory_order_relaxed);
    }
  }

  // Ends the task; true when it had cancelled the stream.
  bool Stop() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
    return fired_.load(std::memory_order_acquire);
  }

  // After Stop gave true: how long before the cut the latest message that served a path came
  // (or the stream started), to the second.
  std::chrono::seconds Quiet() const {
    Clock::duration::rep latest = last_[0].load(std::memory_order_relaxed);
    for (const auto& last : last_) latest = std::max(latest, last.load(std::memory_order_relaxed));
    return std::chrono::round<std::chrono::seconds>(cut_ -
                                                    Clock::time_point(Clock::duration(latest)));
  }

 private:
  // The latest of the paths' deadlines. Messages only move it later.
  Clock::time_point Deadline() const {
    Clock::time_point out{};
    for (size_t i = 0; i < kNumPaths; ++i) {
      const Clock::time_point last(Clock::duration(last_[i].load(std::memory_order_relaxed)));
      out = std::max(out, last + std::chrono::duration_cast<Clock::duration>(IdleBound(i)));
    }
    return out;
  }

  void Run(std::stop_token stop, const std::function<void()>& cancel) {
    for (;;) {
      if (!clock_.SleepUntil(Deadline(), stop)) return;
      // A message that came while it slept moved the deadline on.
      const Clock::time_point now = clock_.Now();
      if (now < Deadline()) continue;
      cut_ = now;
      fired_.store(true, std::memory_order_release);
      cancel();
      return;
    }
  }

  Clock& clock_;
  // Of each subscribed path, the time of the latest message that served it (or the start).
  std::array<std::atomic<Clock::duration::rep>, kNumPaths> last_;
  Clock::time_point cut_{};  // written by the task before fired_
  std::atomic<bool> fired_{false};
  std::jthread task_;  // last: it uses the members above
};

// How a stream ended.
struct StreamEnd {
  bool delivered = false;   // at least one message of data (not a sync response) came
  uint64_t unparsable = 0;  // messages dropped because they did not parse
  std::string why;          // for the line about the end
};

// Where and how to dial.
struct Destination {
  std::string address;
  std::optional<TLSMaterial> tls;
  bool credentials = false;  // user name and password both set
  std::string username, password;
  std::chrono::nanoseconds timeout{0};  // zero: none
};

constexpr std::chrono::minutes kLoginTimeout{2};

bool SleepOnSteadyClock(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

struct Event {
  enum Kind { kUpdate, kRecordTick, kUploadTick };
  Kind kind = kUpdate;
  SensorUpdate update;
};

// Logs in when the destination carries credentials. The call ends on `stop`, and fails after
// kLoginTimeout.
platform::Status loginCheckJunos(std::stop_token stop, const std::string& clientId,
                                 const Destination& d, const std::shared_ptr<grpc::Channel>& conn) {
  if (d.username.empty() || d.password.empty()) return platform::Ok();
  auto stub = ::authentication::Login::NewStub(conn);
  grpc::ClientContext ctx;
  // A router that never answers must not hold the subscriber for ever.
  ctx.set_deadline(std::chrono::system_clock::now() + kLoginTimeout);
  std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
  ::authentication::LoginRequest req;
  req.set_user_name(d.username);
  req.set_password(d.password);
  req.set_client_id(clientId);
  ::authentication::LoginReply reply;
  grpc::Status s = stub->LoginCheck(&ctx, req, &reply);
  if (!s.ok()) return platform::Fail("Could not login: " + StatusText(s));
  if (!reply.result()) return platform::Fail("loginCheckJunos failed");
  return platform::Ok();
}

// Connects and waits until the channel is ready; a channel that falls into transient failure
// is a failed dial. `retry` tells the caller whether to try again.
platform::Result<std::shared_ptr<grpc::Channel>> Dial(std::stop_token stop,
                                                      const std::string& clientId,
                                                      const Destination& d, bool& retry) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
  // A fresh connection for every dial, not one shared with an earlier, failed channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A router that vanishes without closing the connection is noticed (and redialled) within
  // about five minutes, the shortest ping period a gRPC server accepts by default.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 300000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (d.tls) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = d.tls->roots;
    o.pem_private_key = d.tls->privateKey;
    o.pem_cert_chain = d.tls->certChain;
    creds = grpc::SslCredentials(o);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto fail = [&](const std::string& cause) {
    retry = true;
    return platform::Fail(clientId + " dialing " + d.address + ", timeout " +
                          platform::gotext::FormatDuration(d.timeout) + ": error " + cause);
  };
  std::shared_ptr<grpc::Channel> conn = grpc::CreateCustomChannel(d.address, creds, args);
  if (!conn) return fail("cannot create the channel");
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    grpc_connectivity_state s = conn->GetState(true);
    if (s == GRPC_CHANNEL_READY) break;
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE) return fail("connection in transient failure");
    if (s == GRPC_CHANNEL_SHUTDOWN) return fail("connection shut down");
    if (stop.stop_requested()) return fail("context canceled");
    if (d.timeout.count() > 0 && std::chrono::steady_clock::now() - start >= d.timeout) {
      return fail("context deadline exceeded");
    }
    conn->WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  }
  if (d.credentials) {
    if (auto st = loginCheckJunos(stop, clientId, d, conn); !st) {
      retry = false;
      return tl::unexpected(st.error());
    }
  }
  retry = true;
  return conn;
}

}  // namespace

platform::Result<std::unique_ptr<kit::legacy::tick::JitterTicker>> NewUploadTicker(
    const Options& options) {
  if (!options.random) {
    return kit::legacy::tick::NewJitterTicker(INTERFACE_CHECK_DURATION, CHECK_JITTER_WIN_START,
                                              CHECK_JITTER_WIN_END);
  }
  kit::legacy::tick::Clock& clock =
      options.clock ? *options.clock : kit::legacy::tick::SystemClock();
  return kit::legacy::tick::NewJitterTicker(INTERFACE_CHECK_DURATION, CHECK_JITTER_WIN_START,
                                            CHECK_JITTER_WIN_END, clock, options.random);
}

class Subscriber {
 public:
  Subscriber(const Settings& settings, Logger log, std::shared_ptr<Metrics> metrics,
             Options options)
      : settings_(settings),
        log_(std::move(log)),
        metrics_(std::move(metrics)),
        options_(std::move(options)) {
    if (!options_.sleep) options_.sleep = SleepOnSteadyClock;
    if (!options_.now_nano) {
      options_.now_nano = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
    }
    for (const auto& [path, ms] : kPaths) {
      ::telemetry::Path* p = subReq_.add_path_list();
      p->set_path(path);
      p->set_sample_frequency(ms);
    }
  }

  void Start() {
    subscribeTask_ = std::jthread([this] { subscribe(); });
    splitTask_ = std::jthread([this] { splitUpdates(); });
  }

  void StartUpdates(std::shared_ptr<RecordQueue> records,
                    std::shared_ptr<client::api::APIQueue> uploads,
                    std::shared_ptr<const customs::CustomColumn> cols) {
    updateTask_ =
        std::jthread([this, records = std::move(records), uploads = std::move(uploads),
                      cols = std::move(cols)] { processUpdates(records, uploads, cols); });
  }

  void Stop() { ctx_.request_stop(); }

  bool WaitDone(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(doneMu_);
    return doneCv_.wait_for(lock, timeout, [this] { return done_; });
  }

  void MarkError() {
    if (metrics_ && metrics_->STErrors) metrics_->STErrors->Mark(1);
  }
  void SetSeen(int64_t v) {
    if (metrics_ && metrics_->STSeen) metrics_->STSeen->Update(v);
  }

  Destination dest;

 private:
  void subscribe();
  // Reads one subscription to its end. An error ends the subscriber.
  platform::Result<StreamEnd> recvLoop(const std::shared_ptr<grpc::Channel>& conn);
  void splitUpdates();
  void processUpdates(std::shared_ptr<RecordQueue> records,
                      std::shared_ptr<client::api::APIQueue> uploads,
                      std::shared_ptr<const customs::CustomColumn> cols);

  Settings settings_;
  Logger log_;
  std::shared_ptr<Metrics> metrics_;
  Options options_;
  std::stop_source ctx_;
  platform::Chan<std::shared_ptr<OpenConfigData>> recvCh_{1};
  // Lines that every streamed message, or every stream a router ends, can set off.
  platform::zlog::Throttle droppedLog_, badPathLog_, badUpdateLog_, unparsableLog_, connectedLog_,
      streamEndLog_;
  platform::Chan<Event> updateCh_{10000};
  ::telemetry::SubscriptionRequest subReq_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  // Last, so that they are joined before anything they use goes.
  std::jthread subscribeTask_, splitTask_, updateTask_;
};

void Subscriber::subscribe() {
  std::stop_token stop = ctx_.get_token();
  std::chrono::nanoseconds sleep = initialSleep;
  std::chrono::nanoseconds pause = kStreamEndPause;  // after the next stream that ends
  int failed = 0;
  while (!stop.stop_requested()) {
    log_.Debug().Msg(settings_.deviceId + " dialing " + dest.address);
    bool retry = false;
    auto conn = Dial(stop, settings_.deviceId, dest, retry);
    if (!conn) {
      if (!retry) {
        log_.Error().Msg(conn.error().What());
        break;
      }
      ++failed;
      if (failed > 5) sleep = 5 * initialSleep;
      log_.Warn().Msg("subscribe: Dial error, try #" + std::to_string(failed) + "; sleeping " +
                      platform::gotext::FormatDuration(sleep) + ": error: " + conn.error().What());
      if (!options_.sleep(sleep, stop)) break;
      continue;
    }
    if (auto i = connectedLog_.At(log_, kit::v1::logger::Level::kInfo)) {
      i->Msg("Connected " + settings_.deviceId + " to " + dest.address);
    }
    sleep = initialSleep;
    auto end = recvLoop(*conn);
    conn->reset();
    if (!end) {
      log_.Error().Msg(end.error().What());
      break;
    }
    failed = 0;
    if (stop.stop_requested()) break;
    // A router that ends every stream at once is not dialled in a tight loop: the pause doubles
    // while streams end without data, up to the pause between failed dials.
    if (end->delivered) pause = kStreamEndPause;
    if (auto w = streamEndLog_.At(log_, kit::v1::logger::Level::kWarn)) {
      std::string text = "Telemetry stream of " + settings_.deviceId + " ended: " + end->why;
      if (!end->delivered) text += ", without data";
      if (end->unparsable > 0) {
        text += ", " + std::to_string(end->unparsable) + " messages that did not parse dropped";
      }
      w->Msg(text + "; dialling again in " + platform::gotext::FormatDuration(pause));
    }
    if (!options_.sleep(pause, stop)) break;
    pause = std::min<std::chrono::nanoseconds>(2 * pause, initialSleep);
  }
  recvCh_.Close();
  log_.Info().Msg(settings_.deviceId + ": Subscribe loop exited");
  ctx_.request_stop();
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

platform::Result<StreamEnd> Subscriber::recvLoop(const std::shared_ptr<grpc::Channel>& conn) {
  std::stop_token stop = ctx_.get_token();
  grpc::ClientContext sub;
  std::stop_callback cancel(stop, [&sub] { sub.TryCancel(); });
  const grpc::internal::RpcMethod method(kSubscribeMethod,
                                         grpc::internal::RpcMethod::SERVER_STREAMING, conn);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(conn.get(), method, &sub,
                                                                    subReq_));
  if (!reader) {
    MarkError();
    return platform::Fail("Error subscribing to ST: no stream");
  }
  // A router that keeps the stream open but sends nothing is not waited on for ever.
  IdleWatch idle(options_.clock ? *options_.clock : kit::legacy::tick::SystemClock(),
                 [&sub] { sub.TryCancel(); });
  StreamEnd end;
  for (;;) {
    grpc::ByteBuffer raw;
    if (!reader->Read(&raw)) break;
    const size_t size = raw.Length();
    auto msg = std::make_shared<OpenConfigData>();
    if (!grpc::SerializationTraits<OpenConfigData>::Deserialize(&raw, msg.get()).ok()) {
      // Costs this message only; the stream goes on.
      ++end.unparsable;
      MarkError();
      if (auto w = unparsableLog_.At(log_, kit::v1::logger::Level::kWarn)) {
        w->Int("bytes", static_cast<int64_t>(size))
            .Msg("Dropping a streamed message that does not parse");
      }
      continue;
    }
    if (msg->sync_response()) continue;
    end.delivered = true;
    idle.Fed(SubscribedPaths().Served(*msg));
    if (recvCh_.TrySend(std::move(msg)) != platform::SendStatus::kOk) {
      if (auto w = droppedLog_.At(log_, kit::v1::logger::Level::kWarn)) {
        w->Msg("Dropping streamed data");
      }
    }
  }
  const bool went_idle = idle.Stop();
  grpc::Status s = reader->Finish();
  if (went_idle) {
    end.why = "no update for " + platform::gotext::FormatDuration(idle.Quiet()) +
              ": none of the paths it asks for came within its sample interval and " +
              platform::gotext::FormatDuration(kIdleMargin) + " (" + IdleBoundsText() + ")";
    return end;
  }
  if (s.ok()) {
    end.why = "the router closed it";
    return end;
  }
  if (s.error_message() == "Authorization failed") {
    log_.Debug().Msg("recvLoop: Authorization failed");
    MarkError();
    return platform::Fail(StatusText(s));
  }
  end.why = StatusExcerpt(s);
  if (s.error_code() != grpc::StatusCode::CANCELLED &&
      s.error_message() != "grpc: the client connection is closing") {
    MarkError();
  }
  return end;
}

void Subscriber::splitUpdates() {
  std::stop_token stop = ctx_.get_token();
  while (auto msg = recvCh_.Receive(stop)) {
    SplitMessage(
        **msg, log_,
        [&](SensorUpdate&& u) {
          return updateCh_.Send(Event{Event::kUpdate, std::move(u)}, stop);
        },
        &badPathLog_);
  }
  updateCh_.Close();
}

void Subscriber::processUpdates(std::shared_ptr<RecordQueue> records,
                                std::shared_ptr<client::api::APIQueue> uploads,
                                std::shared_ptr<const customs::CustomColumn> cols) {
  std::stop_token stop = ctx_.get_token();
  std::unique_ptr<kit::legacy::tick::AlignedTicker> recordTicker;
  std::unique_ptr<kit::legacy::tick::JitterTicker> uploadTicker;
  kit::legacy::tick::TickQueue* recordTicks = options_.recordTicks.get();
  kit::legacy::tick::TickQueue* uploadTicks = options_.uploadTicks.get();
  if (recordTicks == nullptr) {
    kit::legacy::tick::Clock& clock =
        options_.clock ? *options_.clock : kit::legacy::tick::SystemClock();
    auto t = kit::legacy::tick::NewFixedTimer(clock.Now() + kRecordTick, kRecordTick, clock);
    if (!t) {
      log_.Error().Msg("Cannot start the record ticker: " + t.error().What());
      return;
    }
    recordTicker = std::move(*t);
    recordTicks = &recordTicker->C;
  }
  if (uploadTicks == nullptr) {
    auto t = NewUploadTicker(options_);
    if (!t) {
      log_.Error().Msg("Cannot start the upload ticker: " + t.error().What());
      return;
    }
    uploadTicker = std::move(*t);
    uploadTicks = &uploadTicker->C;
  }
  log_.Info().Msg("ST API -- running every " +
                  platform::gotext::FormatDuration(INTERFACE_CHECK_DURATION));
  // The ticks join the updates on one queue, each forwarded by a task of this one.
  auto forward = [this](kit::legacy::tick::TickQueue* q, Event::Kind kind) {
    return std::jthread([this, q, kind](std::stop_token own) {
      while (q->Receive(own)) {
        if (!updateCh_.Send(Event{kind, {}}, own)) return;
      }
    });
  };
  std::jthread recordFwd = forward(recordTicks, Event::kRecordTick);
  std::jthread uploadFwd = forward(uploadTicks, Event::kUploadTick);

  UpdateState state(log_, metrics_);
  std::string systemId;
  while (auto ev = updateCh_.Receive(stop)) {
    switch (ev->kind) {
      case Event::kUpdate:
        if (!ev->update.systemId.empty()) {
          systemId = ev->update.systemId;
        } else if (auto st = state.processSingleUpdate(ev->update); !st) {
          MarkError();
          if (auto e = badUpdateLog_.At(log_, kit::v1::logger::Level::kError)) {
            e->Msg(st.error().What());
          }
        }
        break;
      case Event::kRecordTick:
        state.sendAsBVF(*records, cols.get(), options_.now_nano(), stop);
        break;
      case Event::kUploadTick: {
        if (!settings_.generateInterfaces) {
          log_.Info().Msg("Skipping sending API info about device");
          break;
        }
        std::shared_ptr<client::api::DeviceData> doc = state.TakeInterfaceData(systemId);
        if (auto ev = log_.Debug(); ev.Enabled()) {
          // The document as it is uploaded.
          auto text = client::api::MarshalDeviceData(*doc);
          ev.Msg("Send ST API info about devices: " + (text ? *text : text.error().What()));
        }
        platform::Status st =
            uploads ? client::api::SendInterfaceData("gnmi", doc, *uploads, log_, {}, stop)
                    : platform::Fail("no upload queue");
        if (!st) {
          MarkError();
          log_.Error().Msg("Cannot send ST API info about devices: " + st.error().What());
        }
        break;
      }
    }
  }
  recordFwd = {};
  uploadFwd = {};
  if (recordTicker) recordTicker->Stop();
  if (uploadTicker) uploadTicker->Stop();
}

ST::ST(std::unique_ptr<Subscriber> s) : s_(std::move(s)) {}

ST::~ST() {
  if (s_) s_->Stop();
}

void ST::Stop() { s_->Stop(); }

bool ST::WaitDone(std::chrono::nanoseconds timeout) { return s_->WaitDone(timeout); }

platform::Result<std::unique_ptr<ST>> OpenST(const Settings& settings, Logger log,
                                             std::shared_ptr<Metrics> metrics, Options options) {
  Destination d;
  d.address = settings.server;
  const bool ca = !settings.caCert.empty(), cert = !settings.clientCert.empty(),
             key = !settings.clientKey.empty();
  if (ca && cert && key) {
    auto m = LoadTLS(settings.caCert, settings.clientCert, settings.clientKey);
    if (!m) return tl::unexpected(m.error());
    d.tls = std::move(*m);
  } else if (ca || cert || key) {
    // Dialling in plaintext would send the password in the clear.
    std::string missing;
    if (!ca) missing += " caCert";
    if (!cert) missing += " clientCert";
    if (!key) missing += " clientKey";
    return platform::Fail("TLS needs caCert, clientCert and clientKey; missing:" + missing);
  }
  if (!settings.username.empty() && !settings.password.empty()) {
    d.credentials = true;
    d.username = settings.username;
    d.password = settings.password;
  }
  auto s = std::make_unique<Subscriber>(settings, std::move(log), std::move(metrics),
                                        std::move(options));
  s->dest = std::move(d);
  s->SetSeen(0);
  s->Start();
  s->SetSeen(1);
  return std::unique_ptr<ST>(new ST(std::move(s)));
}

std::unique_ptr<ST> RunST(const Settings& settings, std::shared_ptr<RecordQueue> records,
                          std::shared_ptr<client::api::APIQueue> uploads,
                          std::shared_ptr<const customs::CustomColumn> customCols,
                          std::shared_ptr<Metrics> metrics, Logger log, Options options) {
  auto st = OpenST(settings, log, metrics, std::move(options));
  if (!st) {
    if (metrics && metrics->STErrors) metrics->STErrors->Mark(1);
    log.Error().Msg("OpenST error: " + st.error().What());
    return nullptr;
  }
  (*st)->s_->StartUpdates(std::move(records), std::move(uploads), std::move(customCols));
  return std::move(*st);
}

}  // namespace client::st::gnmi
