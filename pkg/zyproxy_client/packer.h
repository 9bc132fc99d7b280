// The packer: the last stage of a client's record pipeline. It scales the sample rate of sampled
// flow, groups records per app protocol, and every dump period hands each group to one of a few
// long-lived upload tasks, which cuts it into chunks, serialises each chunk as an upload batch and
// queues it, without waiting, for the HTTP senders the packer runs. Batches of one app protocol
// are queued in the order their records came.
//
// Records stay where they were decoded: an app protocol's list holds views of them and shares
// the record groups they live in until its batch is serialised, the one copy a record goes
// through. A list that reaches a full batch (the batch size) goes to the upload tasks at once
// rather than at the next tick: the batches are the same as a flush at the tick would cut, and the
// records waiting for a tick stay below a batch per app protocol.
//
// Wiring, as the client does it:
//   auto packer_q = std::make_shared<PackerQueue>(kPackerQueueLen);   // enrichment workers fill
//   auto http_q = std::make_shared<HttpQueue>(kHttpQueueLen);         // the packer fills
//   auto packer = Packer::New(options, packer_q, http_q, device_metrics, log);
//   (*packer)->Start();   // runs PackAndSend and the senders
//   ... when every producer has finished: packer_q->Close(); (*packer)->Wait();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/common/metrics/client_metrics.h"
#include "pkg/common/metrics/named.h"
#include "pkg/zyproxy_client/http_sender.h"
#include "pkg/zyproxy_client/record.h"
#include "pkg/zyproxy_client/upload_batch.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"

namespace zyproxy_client {

inline constexpr size_t kPackerQueueLen = 10000;
inline constexpr size_t kHttpQueueLen = 1500;
inline constexpr int kDefaultMaxFlowsPerBatch = 10000;  // for a setting of 0 or less
// Records queued for the packer that wake it before its tick (or a batch, when smaller).
inline constexpr size_t kPackerWakeRecords = 2048;
// Long-lived tasks that serialise and queue upload batches, and the jobs that may wait for them
// (each a batch's records at most, or what a tick flushes).
inline constexpr int kUploadTasks = 2;
inline constexpr size_t kUploadJobs = 4;

// Groups of enriched records, bounded at kPackerQueueLen records.
using PackerQueue = GroupQueue;
// Runs on a group task, on the group's records; several groups may be in it at once.
using GroupStep = std::function<void(std::span<zyflow::BVF> records)>;
using TransportMaker = std::function<std::shared_ptr<Transport>(const UploadTransportOptions&)>;

struct PackerOptions {
  int max_fps = 4000;                             // -max
  std::chrono::milliseconds dump_interval{1000};  // -dump
  int num_http_senders = 5;                       // -num_http_send
  int max_flows_per_batch = 4000;                 // -max_flows_per_batch
  std::string destination_url;                    // -servers + "/bvf"
  std::string client_id;                          // "company:name:device"
  std::string email;                              // API e-mail
  std::string token;                              // API token
  int64_t company_id = 0;
  uint32_t device_id = 0;
  std::string metrics_tags;           // the device's tag text
  UploadTransportOptions transport;   // -local_proxy and TLS files
  GroupStep dns_tagger;               // optional, sampled flow only
  GroupStep ip_masker;                // optional, sampled flow only
  TransportMaker make_round_tripper;  // default: MakeUploadTransport
  SenderSettings sender;
};

// What adjustSampleRate did to one record.
struct SampleRateChange {
  uint32_t original = 0;
  uint32_t adjusted = 0;
  bool saturated = false;  // a product did not fit 32 bits and was held at 4294967295
};

// Scales the record's sample rate: by 100 once (setting sampleAdj), then by `multiplier`,
// truncating toward zero. Products beyond 32 bits saturate at 4294967295 rather than wrap; a
// multiplier that is not a number, or negative, counts as 1.
SampleRateChange adjustSampleRate(zyflow::BVF& record, double multiplier);

class Packer {
 public:
  // Refuses a dump period of 0 or less and fewer than one sender; a batch size of 0 or less
  // becomes 10,000.
  static platform::Result<std::unique_ptr<Packer>> New(
      PackerOptions options, std::shared_ptr<PackerQueue> packer_queue,
      std::shared_ptr<HttpQueue> http_queue, common::metrics::ClientDeviceMetrics& metrics,
      const kit::v1::logger::Logger& log);
  // Closes the packer queue and waits for everything to finish.
  ~Packer();

  // Runs PackAndSend on a task of the packer's own.
  void Start();
  // Waits for that task; it ends once the packer queue is closed and drained, every batch has
  // been handed to the senders and the senders have emptied the HTTP queue.
  void Wait();
  // The packer task itself.
  void PackAndSend();

  // Scales each sampled record's rate (marking the rate histograms and the sampled meters) and
  // notes each record's app protocol in its entry. Runs on the task that enriched the group,
  // while its records are in that core's cache, so that the packer task reads only the entries;
  // several tasks may prepare groups at once.
  void Prepare(RecordGroup& group);

  // The steps of the packer task, usable on their own from one task.
  // Adds each record to the list of its app protocol, preparing the group first if no task has.
  void Add(Group group);
  // Hands each non-empty group to the upload tasks and renews the groups with room for up to
  // `limit` records.
  void flushFullData(int64_t limit);
  // Waits until every group handed to the upload tasks so far has been queued for the senders.
  void WaitGroups();
  // maxFPS x dump period x 2 / 1000: the records two dump periods bring.
  int64_t FlushLimit() const;

  // Batches (and their records) dropped from the upload queue to keep it within its bytes.
  struct Dropped {
    int64_t batches = 0, records = 0;
  };
  Dropped OverBytes() const {
    return {evicted_batches_.load(std::memory_order_relaxed),
            evicted_records_.load(std::memory_order_relaxed)};
  }
  // Every batch queued for the senders that has not been posted, in one reading. Dropped: from
  // the queue (for its bytes or because it was full), given up by the senders (after their tries,
  // on the ingest's refusal or at the close), or queued or in a sender's hands between tries
  // still. In flight: given up at the end of the close's grace with its request out and no
  // answer, or with its request out still.
  UploadLosses::Unposted NotPosted() const { return options_.sender.losses->NotLeft(); }

 private:
  // The records of one app protocol waiting for their batch, and the groups they live in.
  struct AppList {
    std::vector<zyflow::BVF> records;
    std::vector<std::shared_ptr<RecordGroup>> groups;
  };

  Packer(PackerOptions options, std::shared_ptr<PackerQueue> packer_queue,
         std::shared_ptr<HttpQueue> http_queue, common::metrics::ClientDeviceMetrics& metrics,
         const kit::v1::logger::Logger& log);
  // One app protocol's records on their way to the upload tasks.
  struct UploadJob {
    uint32_t app = 0;
    AppList list;
    std::shared_future<void> after;  // the app protocol's previous job has queued its batches
    std::promise<void> queued;
  };
  // Hands `list` to the upload tasks and renews it with room for up to `limit` records; waits
  // while kUploadJobs jobs are waiting already. Caller holds groups_mu_.
  void startGroupTask(uint32_t app, AppList& list, int64_t limit);
  void runUploadTask();
  // Queues its batches only once `after` (the app protocol's previous job) is done.
  void enrichAndQueueFlowsToHTTP(uint32_t app_protocol, AppList& list,
                                 const std::shared_future<void>& after);
  // An empty record list with room for `room` records, from those of finished jobs when one is
  // kept; and giving one back.
  std::vector<zyflow::BVF> TakeList(size_t room);
  void GiveList(std::vector<zyflow::BVF> records);
  void serializeAndQueueFlowsToHTTP(uint32_t app_protocol, std::span<const zyflow::BVF> records,
                                    const std::shared_future<void>& after);
  void queueFlowsToHTTP(uint32_t app_protocol, std::vector<serializedFlows> chunks);

  const PackerOptions options_;
  std::shared_ptr<PackerQueue> packer_;
  std::shared_ptr<HttpQueue> http_;
  common::metrics::ClientDeviceMetrics& metrics_;
  kit::v1::logger::Logger log_;
  std::shared_ptr<common::metrics::LogOnceLogger> http_dropped_;
  std::shared_ptr<common::metrics::LogOnceLogger> http_evicted_;
  std::atomic<int64_t> evicted_batches_{0}, evicted_records_{0};
  std::shared_ptr<common::metrics::LogOnceLogger> saturated_;
  std::shared_ptr<BufferPool> buffers_;
  SerializerPool serializers_;

  std::unordered_map<uint32_t, AppList> full_data_;  // packer task only
  std::mutex groups_mu_;
  // Per app protocol, the end of the last job started (under groups_mu_).
  std::unordered_map<uint32_t, std::shared_future<void>> last_task_;
  // The upload tasks, started on first need (under groups_mu_), and their jobs.
  platform::Chan<UploadJob> jobs_{kUploadJobs};
  std::vector<std::jthread> uploaders_;
  // Record lists of finished jobs, kept for the next ones: a list runs to hundreds of KiB, and
  // fresh memory for each would be touched page by page again (most of the packer's page faults).
  std::mutex spare_mu_;
  std::vector<std::vector<zyflow::BVF>> spare_lists_;
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  int pending_ = 0;  // jobs started and not yet done, under pending_mu_
  std::jthread task_;
};

}  // namespace zyproxy_client
