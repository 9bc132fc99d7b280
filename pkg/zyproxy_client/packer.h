// The packer: the last stage of a client's record pipeline. It scales the sample rate of sampled
// flow, groups records per app protocol, and every dump period hands each group to a task of its
// own that cuts it into chunks, serialises each chunk as an upload batch and queues it, without
// waiting, for the HTTP senders it runs.
//
// Records stay where they were decoded: an app protocol's list holds views of them and shares
// the record groups they live in until its batch is serialised, the one copy a record goes
// through. A list that reaches a full batch (the batch size) goes to its task at once rather
// than at the next tick: the batches are the same as a flush at the tick would cut, and the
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
#include <cstdint>
#include <functional>
#include <future>
#include <list>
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

  // The steps of the packer task, usable on their own from one task.
  // Scales each sampled record's rate and adds each record to the list of its app protocol.
  void Add(Group group);
  // Starts a group task for each non-empty group and renews the groups with room for up to
  // `limit` records.
  void flushFullData(int64_t limit);
  // Waits for every group task started so far.
  void WaitGroups();
  // maxFPS x dump period x 2 / 1000: the records two dump periods bring.
  int64_t FlushLimit() const;

 private:
  struct GroupTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // The records of one app protocol waiting for their batch, and the groups they live in.
  struct AppList {
    std::vector<zyflow::BVF> records;
    std::vector<std::shared_ptr<RecordGroup>> groups;
  };

  Packer(PackerOptions options, std::shared_ptr<PackerQueue> packer_queue,
         std::shared_ptr<HttpQueue> http_queue, common::metrics::ClientDeviceMetrics& metrics,
         const kit::v1::logger::Logger& log);
  // Hands `list` to a task of its own and renews it with room for `limit` records. Caller holds
  // groups_mu_.
  void startGroupTask(uint32_t app, AppList& list, int64_t limit);
  void reapGroupTasks();
  // Both queue their batches only once `after` (the app protocol's previous task) is done.
  void enrichAndQueueFlowsToHTTP(uint32_t app_protocol, AppList list,
                                 const std::shared_future<void>& after);
  void serializeAndQueueFlowsToHTTP(uint32_t app_protocol, std::span<const zyflow::BVF> records,
                                    const std::shared_future<void>& after);
  void queueFlowsToHTTP(uint32_t app_protocol, std::vector<serializedFlows> chunks);

  const PackerOptions options_;
  std::shared_ptr<PackerQueue> packer_;
  std::shared_ptr<HttpQueue> http_;
  common::metrics::ClientDeviceMetrics& metrics_;
  kit::v1::logger::Logger log_;
  std::shared_ptr<common::metrics::LogOnceLogger> http_dropped_;
  std::shared_ptr<common::metrics::LogOnceLogger> saturated_;
  std::shared_ptr<BufferPool> buffers_;
  SerializerPool serializers_;

  std::unordered_map<uint32_t, AppList> full_data_;  // packer task only
  std::mutex groups_mu_;
  std::list<GroupTask> groups_;
  // Per app protocol, the end of the last group task started (under groups_mu_).
  std::unordered_map<uint32_t, std::shared_future<void>> last_task_;
  std::jthread task_;
};

}  // namespace zyproxy_client
