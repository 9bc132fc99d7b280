/*
 * Takes groups of records off one queue, scales their sample rates, sorts them into a list per app
 * protocol and puts serialised batches on a second queue that HTTP sender threads empty. Add and
 * flushFullData both cut lists through startGroupTask, which passes a job to the threads in
 * runUploadTask. A job carries the future of its protocol's previous job, so batches are
 * serialised side by side yet queued in turn. Shutdown runs downstream: close the packer queue,
 * flush, wait for the jobs, close the HTTP queue, join the senders.
 */
#include "pkg/zyproxy_client/packer.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <utility>

#include "pkg/common/common.h"
#include "pkg/common/util/client_id.h"
#include "pkg/util/redact.h"
#include "platform/gotext/duration.h"

namespace zyproxy_client {
namespace {

// Held in 64 bits so that a product is compared with the limit before it is narrowed to 32.
constexpr uint64_t kMaxRate = std::numeric_limits<uint32_t>::max();

}  // namespace

SampleRateChange adjustSampleRate(zyflow::BVF& record, double multiplier) {
  SampleRateChange change;
  change.original = record.SampleRate();
  uint64_t rate = change.original;
  if (!record.SampleAdj()) {
    rate *= 100;
    if (rate > kMaxRate) {
      rate = kMaxRate;
      change.saturated = true;
    }
    record.SetSampleAdj(true);
  }
  if (std::isnan(multiplier) || multiplier < 0) multiplier = 1;
  // Truncated before the comparison, so a fraction above the limit does not count as saturation.
  // The comparison comes before the cast because converting a double beyond the integer's range is
  // undefined. An unadjusted rate of 30 with multiplier 0.25 becomes 3000, then 750.
  const double product = std::trunc(static_cast<double>(rate) * multiplier);
  if (product > static_cast<double>(kMaxRate)) {
    rate = kMaxRate;
    change.saturated = true;
  } else {
    rate = static_cast<uint64_t>(product);
  }
  change.adjusted = static_cast<uint32_t>(rate);
  record.SetSampleRate(change.adjusted);
  return change;
}

platform::Result<std::unique_ptr<Packer>> Packer::New(PackerOptions options,
                                                      std::shared_ptr<PackerQueue> packer_queue,
                                                      std::shared_ptr<HttpQueue> http_queue,
                                                      common::metrics::ClientDeviceMetrics& metrics,
                                                      const kit::v1::logger::Logger& log) {
  // With a period of 0 the next tick would never lie ahead, and PackAndSend would spin instead of
  // sleeping.
  if (options.dump_interval.count() <= 0) {
    return platform::Fail("dump period must be positive, not " +
                          platform::gotext::FormatDuration(options.dump_interval));
  }
  if (options.num_http_senders < 1) {
    return platform::Fail("at least one HTTP sender is needed, not " +
                          std::to_string(options.num_http_senders));
  }
  if (!packer_queue || !http_queue) return platform::Fail("packer needs its two queues");
  if (options.max_flows_per_batch <= 0) options.max_flows_per_batch = kDefaultMaxFlowsPerBatch;
  // queueFlowsToHTTP and NotPosted dereference this without a check. The senders get the same
  // object through their copy of the settings, so both ends of the queue count in one place.
  if (!options.sender.losses) options.sender.losses = std::make_shared<UploadLosses>();
  if (!options.make_round_tripper) {
    // The logger is captured by value because the maker runs later, on the packer task, after New
    // has returned.
    options.make_round_tripper = [log](const UploadTransportOptions& t) {
      return MakeUploadTransport(t, log);
    };
  }
  return std::unique_ptr<Packer>(
      new Packer(std::move(options), std::move(packer_queue), std::move(http_queue), metrics, log));
}

// The initialisers read options_, not the moved-from parameter; this works because options_ is the
// first member declared.
Packer::Packer(PackerOptions options, std::shared_ptr<PackerQueue> packer_queue,
               std::shared_ptr<HttpQueue> http_queue, common::metrics::ClientDeviceMetrics& metrics,
               const kit::v1::logger::Logger& log)
    : options_(std::move(options)),
      packer_(std::move(packer_queue)),
      http_(std::move(http_queue)),
      metrics_(metrics),
      log_(log),
      http_dropped_(common::metrics::NewLogOnceLogger(
          "client_", "HttpSenderMessagesDropped" + options_.metrics_tags, log,
          kit::v1::logger::Level::kError)),
      http_evicted_(common::metrics::NewLogOnceLogger(
          "client_", "HttpSenderBytesDropped" + options_.metrics_tags, log,
          kit::v1::logger::Level::kError)),
      saturated_(common::metrics::NewLogOnceLogger("client_",
                                                   "SampleRateSaturated" + options_.metrics_tags,
                                                   log, kit::v1::logger::Level::kWarn)),
      buffers_(options_.sender.buffers
                   ? options_.sender.buffers
                   : std::make_shared<BufferPool>(static_cast<size_t>(kUploadTasks))),
      serializers_(8) {}

// The order matters. WaitGroups covers jobs started by direct calls to Add or flushFullData
// without Start. Closing jobs_ ends the loops in runUploadTask, without which clearing uploaders_
// would block on joining them. The meters go last, since those threads still log to them.
Packer::~Packer() {
  packer_->Close();
  Wait();
  WaitGroups();
  jobs_.Close();
  uploaders_.clear();
  common::metrics::Unregister(http_dropped_, http_evicted_, saturated_);
}

void Packer::Start() {
  task_ = std::jthread([this] { PackAndSend(); });
}

void Packer::Wait() {
  // The check lets the destructor call this after the client already has, or when Start never ran.
  if (task_.joinable()) task_.join();
}

int64_t Packer::FlushLimit() const {
  // Divides last to keep short periods from vanishing: 3 x 333 x 2 / 1000 is 1, while 333 / 1000
  // first would give 0.
  return static_cast<int64_t>(options_.max_fps) * options_.dump_interval.count() * 2 / 1000;
}

// Must run once per group: the scaling by 100 is guarded by the record's flag, but the multiplier
// is not. A rate of 10 with multiplier 1.5 gives 1500, and a second run would give 2250.
void Packer::Prepare(RecordGroup& group) {
  // The rate histograms take a group's values at once: one lock each rather than one a record.
  thread_local std::vector<int64_t> orig_rates, new_rates;
  orig_rates.clear();
  new_rates.clear();
  int64_t sampled = 0, unsampled = 0;
  for (BVF& pair : group.entries()) {
    const uint32_t app = common::AppProtocolFixup(pair.record.AppProtocol());
    // Set before the sampling check, so unsampled records get it too: Add reads it from every
    // entry.
    pair.app = app;
    if (!common::IsSampled(static_cast<common::AppProtocolID>(app))) {
      ++unsampled;
      continue;
    }
    const SampleRateChange change = adjustSampleRate(pair.record, pair.sample_rate);
    orig_rates.push_back(change.original);
    new_rates.push_back(change.adjusted);
    if (change.saturated) {
      saturated_->LogOnceAndUpdateMetric(
          "Sample rate {} times 100 times {} does not fit 32 bits: held at 4294967295",
          change.original, pair.sample_rate);
    }
    ++sampled;
  }
  if (metrics_.OrigSampleRate && !orig_rates.empty()) metrics_.OrigSampleRate->UpdateMany(orig_rates);
  if (metrics_.NewSampleRate && !new_rates.empty()) metrics_.NewSampleRate->UpdateMany(new_rates);
  if (sampled > 0 && metrics_.Sampled) metrics_.Sampled->Mark(sampled);
  if (unsampled > 0 && metrics_.Unsampled) metrics_.Unsampled->Mark(unsampled);
}

void Packer::Add(Group group) {
  if (!group || group->empty()) return;
  // The first entry speaks for the whole group, as Prepare fills them all.
  if (!group->entries().front().app) Prepare(*group);
  std::shared_ptr<RecordGroup> shared(std::move(group));
  // A group's records nearly always share their app protocol: its list is looked up again only
  // when the protocol changes (the map's nodes stay where they are as others are added).
  AppList* list = nullptr;
  uint32_t list_app = 0;
  for (const BVF& pair : shared->entries()) {
    const uint32_t app = *pair.app;
    if (list == nullptr || app != list_app) {
      list = &full_data_[app];
      list_app = app;
    }
    list->records.push_back(pair.record);
    // Comparing with the last group is enough, because a group's records are added in one run. A
    // group that straddles two batches is held by both: with groups of 7 and batches of 4000, the
    // 572nd puts 3 records in the first batch and 4 in the next.
    if (list->groups.empty() || list->groups.back() != shared) list->groups.push_back(shared);
    if (list->records.size() >= static_cast<size_t>(options_.max_flows_per_batch)) {
      // A full batch: its task can start now; the tick would cut the same batch.
      std::lock_guard lock(groups_mu_);
      // Renews the list in place, so the pointer stays good for the group's remaining records.
      startGroupTask(app, *list, FlushLimit());
    }
  }
}

void Packer::startGroupTask(uint32_t app, AppList& list, int64_t limit) {
  // Read before the list is moved away, which would lose its capacity. The old capacity serves as
  // the estimate for the next list, capped by the limit: 4096 with a limit of 1000 reserves 1000.
  const size_t room = limit > 0 ? std::min(list.records.capacity(), static_cast<size_t>(limit)) : 0;
  UploadJob job;
  job.app = app;
  job.list = std::move(list);
  list = AppList();
  list.records = TakeList(room);
  // Jobs of one app protocol serialise side by side but queue their batches in the order they
  // were started, so that batches leave in record order. A job waits only for jobs taken before
  // it, so the upload tasks never wait on each other in a circle.
  job.after = std::exchange(last_task_[app], job.queued.get_future().share());
  {
    std::lock_guard lock(pending_mu_);
    // Counted before the job is sent; otherwise WaitGroups could see 0 while a job is already on
    // its way.
    ++pending_;
  }
  while (uploaders_.size() < static_cast<size_t>(kUploadTasks)) {
    uploaders_.emplace_back([this] { runUploadTask(); });
  }
  // May block with groups_mu_ held. The upload loop itself takes only spare_mu_ and pending_mu_,
  // so it can still make room.
  jobs_.Send(std::move(job));
}

std::vector<zyflow::BVF> Packer::TakeList(size_t room) {
  std::vector<zyflow::BVF> records;
  {
    std::lock_guard lock(spare_mu_);
    if (!spare_lists_.empty()) {
      records = std::move(spare_lists_.back());
      spare_lists_.pop_back();
    }
  }
  // Done outside the lock, so an allocation does not hold up the other threads. A reused list may
  // already have more room than asked for.
  records.reserve(room);
  return records;
}

void Packer::GiveList(std::vector<zyflow::BVF> records) {
  records.clear();
  // Enough for the jobs that may be on their way at once and a list per app protocol.
  constexpr size_t kKeep = kUploadJobs + static_cast<size_t>(kUploadTasks) + 2;
  std::lock_guard lock(spare_mu_);
  // kKeep is 4 + 2 + 2 = 8; a list beyond that is freed.
  if (spare_lists_.size() < kKeep) spare_lists_.push_back(std::move(records));
}

void Packer::runUploadTask() {
  while (std::optional<UploadJob> job = jobs_.Receive()) {
    enrichAndQueueFlowsToHTTP(job->app, job->list, job->after);
    GiveList(std::move(job->list.records));
    // Reached after a serialisation failure too, since that path just returns. Were it skipped,
    // the protocol's next job would wait forever.
    job->queued.set_value();
    job.reset();  // the groups go back to their pool before the job counts as done
    {
      std::lock_guard lock(pending_mu_);
      --pending_;
    }
    // Runs after the unlock, so WaitGroups may already have returned; the destructor joins these
    // threads before the condition variable goes away.
    pending_cv_.notify_all();
  }
}

void Packer::flushFullData(int64_t limit) {
  std::lock_guard lock(groups_mu_);
  for (auto& [app, list] : full_data_) {
    // Emptied lists stay in the map, so a protocol that has gone quiet is passed over here.
    if (list.records.empty()) continue;
    startGroupTask(app, list, limit);
  }
}

void Packer::WaitGroups() {
  std::unique_lock lock(pending_mu_);
  pending_cv_.wait(lock, [this] { return pending_ == 0; });
}

void Packer::enrichAndQueueFlowsToHTTP(uint32_t app_protocol, AppList& list,
                                       const std::shared_future<void>& after) {
  if (list.records.empty()) return;
  // Both steps change the records in place and run before the wait for the previous job, so two
  // jobs of one protocol can be in them together.
  if (common::IsSampled(static_cast<common::AppProtocolID>(app_protocol))) {
    // The tagger sees the addresses before they are masked.
    if (options_.dns_tagger) options_.dns_tagger(list.records);
    if (options_.ip_masker) options_.ip_masker(list.records);
  }
  serializeAndQueueFlowsToHTTP(app_protocol, list.records, after);
}

void Packer::serializeAndQueueFlowsToHTTP(uint32_t app_protocol,
                                          std::span<const zyflow::BVF> records,
                                          const std::shared_future<void>& after) {
  auto chunks = serializeAndChunkBVF(true, options_.max_flows_per_batch, records, &serializers_,
                                     buffers_.get());
  // Comes before the error return on purpose. If job 2 failed and returned without waiting, it
  // would release job 3 while job 1 was still serialising. A protocol's first job has no valid
  // future to wait on.
  if (after.valid()) after.wait();
  if (!chunks) {
    log_.Error().Str("error", chunks.error().What()).Msg("Failed serializeAndChunkBVF");
    return;
  }
  if (metrics_.TotalFlowsOut) metrics_.TotalFlowsOut->MarkAppProtocol(app_protocol, chunks->total);
  queueFlowsToHTTP(app_protocol, std::move(chunks->chunks));
}

void Packer::queueFlowsToHTTP(uint32_t app_protocol, std::vector<serializedFlows> chunks) {
  std::vector<HttpPost> evicted;
  for (auto& chunk : chunks) {
    HttpPost post;
    post.Url = options_.destination_url;
    post.Data = std::move(chunk.Data);
    post.RecordCount = chunk.Count;
    post.ContentType = "application/bvf";
    post.AppProtocol = app_protocol;
    post.SenderId = options_.client_id;
    post.UserEmail = options_.email;
    post.UserPassword = options_.token;
    post.CompanyId = options_.company_id;
    post.DeviceId = options_.device_id;
    post.ServerId = 0;
    // Cleared for each chunk, or an earlier chunk's evictions would be counted again.
    evicted.clear();
    UploadLosses& losses = *options_.sender.losses;
    // Counted before the send, because a sender may take the batch the moment it is queued.
    losses.Queue(post.RecordCount);
    if (http_->TrySend(std::move(post), &evicted) != platform::SendStatus::kOk) {
      http_dropped_->LogOnceAndUpdateMetric("Dropping packer flow: Q at {}", http_->Size());
      losses.Unqueue(post.RecordCount);
    }
    // Batches taken out, oldest first, to keep the queue within its bytes.
    for (HttpPost& old : evicted) {
      http_evicted_->LogOnceAndUpdateMetric(
          "Dropping oldest upload batches: the upload queue holds {} bytes at most",
          http_->WeightLimit());
      // Upload threads can run this at once, hence atomics; the tallies order no other data, so
      // relaxed is enough.
      evicted_batches_.fetch_add(1, std::memory_order_relaxed);
      evicted_records_.fetch_add(old.RecordCount, std::memory_order_relaxed);
      losses.Unqueue(old.RecordCount);
    }
  }
}

void Packer::PackAndSend() {
  const auto period = options_.dump_interval;
  log_.Info().Msgf("Starting HTTP write system. Max FPS {}. Dumping every {}.", options_.max_fps,
                   platform::gotext::FormatDuration(period));
  std::shared_ptr<Transport> transport = options_.make_round_tripper(options_.transport);
  SenderSettings settings = options_.sender;
  // A queued batch's buffer holds its bytes only, too small to write the next batch in: the
  // senders free it rather than pool it.
  settings.buffers = nullptr;
  std::vector<std::jthread> senders;
  for (int id = 0; id < options_.num_http_senders; ++id) {
    senders.emplace_back([this, id, transport, settings] {
      log_.Debug().Msgf("Starting SendHttpRequest {}", id);
      RunHttpSenders("client_", id, *http_, *transport, options_.client_id, log_, settings);
    });
  }
  log_.Info()
      .Int("http_sender_count", options_.num_http_senders)
      .Int("http_queue_capacity", static_cast<int64_t>(http_->Capacity()))
      .Str("destination_url", util::RedactUrlPassword(options_.destination_url))
      .Msg("Created HTTP Senders");

  const int64_t limit = FlushLimit();
  auto next_tick = std::chrono::steady_clock::now() + period;
  // Records are only needed at a tick or once a batch's worth waits: the packer sleeps until
  // then and takes everything queued at once, rather than waking for every group.
  const size_t wake =
      std::min<size_t>(static_cast<size_t>(options_.max_flows_per_batch), kPackerWakeRecords);
  std::vector<Group> taken;
  for (;;) {
    // With batches of 4000 it wakes at 2048 records, with batches of 500 at 500.
    packer_->ReceiveAllUntil(taken, wake, next_tick);
    for (Group& group : taken) Add(std::move(group));
    taken.clear();
    // Checked after the taken groups are filed, and closed before size: once closed, an empty
    // queue stays empty.
    if (packer_->Closed() && packer_->Size() == 0) break;  // closed and drained
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      flushFullData(limit);
      next_tick += period;
      // With a period of 1000 ms and a tick due at 5000, waking at 5200 sets the next to 6000;
      // waking at 7300 sets it to 8300.
      if (next_tick <= now) next_tick = now + period;  // skip ticks that were missed
    }
  }

  // The lists will not be filled again, so a limit of 0 reserves no room for new ones.
  flushFullData(0);
  common::util::LogStartStop(
      "c.packerDone.Wait()", [this] { WaitGroups(); }, log_);
  // Only after WaitGroups, or batches still being serialised would meet a closed queue.
  http_->Close();
  common::util::LogStartStop(
      "httpSendersWG.Wait()",
      [&senders] {
        for (auto& s : senders) s.join();
      },
      log_);
}

}  // namespace zyproxy_client
