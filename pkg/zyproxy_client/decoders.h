// The client's streaming decoders: they take the device's datagrams, each tagged with the
// sample-rate multiplier that was current when it passed the pre-processor, run them through a
// FlowAdaptor and hand on one group of records per accepted datagram, each record paired with
// that multiplier.
//
//   StreamingFlowAdaptor   one task; decodes never overlap (sFlow, pass-through), except that
//                          NetFlow v5's DecodeInline may run on several tasks at once.
//   IPFIXStreamingAdaptor  up to n decodes at once over one shared adaptor (NetFlow v9, IPFIX);
//                          a datagram that carries templates or options data is decoded alone,
//                          after every decode before it has finished and before any after it.
//
// The client reads and pre-processes datagrams on one task and runs the decoder there through
// DecodeInline, a batch of datagrams at a time. Wiring through queues instead:
//   auto in = std::make_shared<SampledDatagramQueue>(kHandOffLen);   // the pre-processor fills
//   auto decoder = NewStreamingFlowAdaptor(adaptor);                 // or NewIPFIXStreamingAdaptor
//   std::shared_ptr<DecodedQueue> out = decoder->Decode(in);        // the UDP producer reads
//   ... orderly stop: in->Close(); read `out` to its end; decoder->Wait();
//
// Drain contract: after the input is closed, every datagram already in it is decoded and every
// resulting list is delivered (sends wait for the reader), and only then is the output closed.
// Stop() (and the destructor) abandons instead: waiting sends and receives give up, what is not
// yet delivered is dropped, the output is closed and the tasks are joined.
//
// Decode, Wait and Stop belong to the decoder's owner and are called from one task at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "netflow/session/session.h"
#include "pkg/common/flowadaptor/flow_adaptor.h"
#include "pkg/zyproxy_client/record.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"
#include "platform/zlog/throttle.h"

namespace zyproxy_client {

// A datagram and the multiplier that was current when it passed the pre-processor.
struct dataWithSampleRatio {
  std::vector<uint8_t> data;
  double sampleRate = 1.0;
};

// Capacity of the queues between the pre-processor, the decoder and the UDP producer: the
// smallest queue there is, so a writer runs at most one item ahead of its reader.
inline constexpr size_t kHandOffLen = 1;

using SampledDatagramQueue = platform::Chan<dataWithSampleRatio>;

// A datagram decoded on its owner's task (it stays in the owner's buffer), with its multiplier.
struct InlineDatagram {
  std::span<const uint8_t> data;
  double sampleRate = 1.0;
};
// Takes a decoded group onward.
using DeliverGroup = std::function<void(Group)>;
// One group per accepted datagram, in the order of the datagram's records.
using DecodedQueue = platform::Chan<Group>;

class StreamingDecoder {
 public:
  virtual ~StreamingDecoder() = default;
  // Starts the decoder's tasks on `input` and returns the queue of decoded lists (capacity
  // kHandOffLen), which is closed once `input` has been closed and drained and the last list
  // has been delivered. Called once; a second call returns null and starts nothing.
  virtual std::shared_ptr<DecodedQueue> Decode(std::shared_ptr<SampledDatagramQueue> input) = 0;
  // Waits until the tasks have ended, that is until the output is closed. Safe to call twice.
  virtual void Wait() = 0;
  // Abandons the work in hand and ends the tasks (see the drain contract above).
  virtual void Stop() = 0;
  // Decodes `items`, given in arrival order, on the calling task (and, where the decoder decodes
  // in parallel, on tasks of its own as well) under the same rules as Decode, and hands each
  // non-empty group to `deliver`, which may be called from any of those tasks at once. Returns
  // once every item has been decoded and delivered, so that the caller may reuse their buffers.
  // For an owner that reads and pre-processes the datagrams on its own task: it saves the
  // hand-offs of Decode, a lock and a wake-up per datagram. A decoder is used either this way
  // or through Decode, not both; calls come from one task at a time, unless DecodesConcurrently.
  virtual void DecodeInline(std::span<const InlineDatagram> items, const DeliverGroup& deliver) = 0;
  // Whether DecodeInline may share its items with tasks of its own (for a decoder that can):
  // the owner allows it while its socket is backed up. Otherwise every item is decoded on the
  // calling task, which costs no wake-up and keeps the records in that core's caches for the
  // steps that follow. Allowed until said otherwise; called from the task that calls
  // DecodeInline.
  void AllowParallel(bool allow) { parallel_allowed_ = allow; }
  // Whether DecodeInline may be called from several tasks at once (it then decodes every item
  // on the calling task).
  virtual bool DecodesConcurrently() const { return false; }

 protected:
  bool parallel_allowed_ = true;
};

// Decodes `item` into `group` (after the records it already holds) and pairs the new records
// with the item's multiplier. A rejected datagram leaves the group as it was; returns whether it
// was accepted.
bool DecodeInto(common::flowadaptor::FlowAdaptor& adaptor, const dataWithSampleRatio& item,
                RecordGroup& group);
bool DecodeInto(common::flowadaptor::FlowAdaptor& adaptor, std::span<const uint8_t> datagram,
                double sample_rate, RecordGroup& group);

// Decodes on one task, in arrival order.
class StreamingFlowAdaptor final : public StreamingDecoder {
 public:
  // Groups come from `pool`; null: a pool of the decoder's own. `concurrent`: the adaptor allows
  // decodes at once on several tasks, and so does DecodeInline.
  explicit StreamingFlowAdaptor(std::shared_ptr<common::flowadaptor::FlowAdaptor> adaptor,
                                std::shared_ptr<GroupPool> pool = nullptr, bool concurrent = false);
  ~StreamingFlowAdaptor() override;

  std::shared_ptr<DecodedQueue> Decode(std::shared_ptr<SampledDatagramQueue> input) override;
  void Wait() override;
  void Stop() override;
  void DecodeInline(std::span<const InlineDatagram> items, const DeliverGroup& deliver) override;
  bool DecodesConcurrently() const override { return concurrent_; }

 private:
  void Run(std::stop_token stop, std::shared_ptr<SampledDatagramQueue> input,
           std::shared_ptr<DecodedQueue> output);

  std::shared_ptr<common::flowadaptor::FlowAdaptor> adaptor_;
  std::shared_ptr<GroupPool> pool_;
  const bool concurrent_;
  std::jthread task_;
  bool started_ = false;
};

// Whether `datagram` (NetFlow v9 or IPFIX) carries a template set, an options template set, or a
// data set of an options template that `session` already holds. Errors: "message too short",
// "unsupported netflow version %d", "error scanning message". A null session holds nothing.
platform::Result<bool> hasTemplateOrOptionsData(std::span<const uint8_t> datagram,
                                                const netflow::session::Session* session);

// Decodes data-only datagrams on up to `n` tasks at once over one adaptor, which must allow
// concurrent decodes; datagrams with templates or options data are decoded by the dispatcher
// with no other decode in flight. Lists of data-only datagrams may reach the output in any order.
class IPFIXStreamingAdaptor final : public StreamingDecoder {
 public:
  // `session` is the adaptor's template session, consulted for options templates (may be null);
  // `n` below 1 counts as 1. A datagram that cannot be checked for templates is logged at most
  // once an interval, timed by `log_now` (empty: the steady clock).
  IPFIXStreamingAdaptor(std::shared_ptr<common::flowadaptor::FlowAdaptor> adaptor,
                        std::shared_ptr<const netflow::session::Session> session, int n,
                        kit::v1::logger::Logger log, std::shared_ptr<GroupPool> pool = nullptr,
                        platform::zlog::Throttle::Now log_now = {});
  ~IPFIXStreamingAdaptor() override;

  std::shared_ptr<DecodedQueue> Decode(std::shared_ptr<SampledDatagramQueue> input) override;
  void Wait() override;
  void Stop() override;

  // A run of data-only datagrams is split among up to n tasks (the caller's and decode tasks
  // started on first need) when it holds at least two pieces of this many datagrams; shorter
  // runs are decoded on the calling task, which costs no wake-up. A piece of 32 datagrams takes
  // a few hundred microseconds to decode, well above the CPU a helper's wake-up costs; smaller
  // pieces spent about as much on waking helpers as they saved.
  static constexpr size_t kInlinePiece = 32;
  void DecodeInline(std::span<const InlineDatagram> items, const DeliverGroup& deliver) override;

  int parallelism() const { return n_; }

 private:
  // Decodes a run of data-only datagrams, in pieces on several tasks when it is long enough.
  void DecodeRun(std::span<const InlineDatagram> run, const DeliverGroup& deliver);
  void Help(std::stop_token stop);
  void StopHelpers();
  void Dispatch(std::shared_ptr<SampledDatagramQueue> input);
  void Work();
  // Decodes one datagram and delivers its list when accepted.
  void DecodeAndSend(dataWithSampleRatio& item);
  // Waits until fewer than `limit` decodes run; false when stopped first.
  bool WaitForInFlightBelow(int limit);

  std::shared_ptr<common::flowadaptor::FlowAdaptor> adaptor_;
  std::shared_ptr<const netflow::session::Session> session_;
  const int n_;
  std::shared_ptr<GroupPool> pool_;
  kit::v1::logger::Logger log_;
  platform::zlog::Throttle parse_failed_log_;

  std::stop_source stop_;
  std::shared_ptr<DecodedQueue> output_;
  std::shared_ptr<SampledDatagramQueue> work_;  // dispatcher to workers, capacity n

  std::mutex in_flight_mu_;
  std::condition_variable_any in_flight_cv_;
  int in_flight_ = 0;  // data-only decodes handed to the workers and not yet finished

  std::jthread dispatcher_;
  std::vector<std::jthread> workers_;
  bool started_ = false;

  // Inline use: pieces of runs waiting for a helper task, and how many are not yet done.
  struct Piece {
    std::span<const InlineDatagram> items;
    const DeliverGroup* deliver;
  };
  bool inline_started_ = false;
  std::mutex pieces_mu_;
  std::condition_variable_any pieces_cv_;  // a piece waits, or the last piece is done
  std::vector<Piece> pieces_;              // guarded by pieces_mu_
  size_t pieces_pending_ = 0;              // guarded by pieces_mu_
  std::vector<std::jthread> helpers_;
};

// The one-task decoder over `adaptor` (see StreamingFlowAdaptor for `concurrent`).
std::unique_ptr<StreamingDecoder> NewStreamingFlowAdaptor(
    std::shared_ptr<common::flowadaptor::FlowAdaptor> adaptor,
    std::shared_ptr<GroupPool> pool = nullptr, bool concurrent = false);
// The parallel decoder; `n` of 0 or less means one task per processor.
std::unique_ptr<StreamingDecoder> NewIPFIXStreamingAdaptor(
    std::shared_ptr<common::flowadaptor::FlowAdaptor> adaptor,
    std::shared_ptr<const netflow::session::Session> session, int n,
    const kit::v1::logger::Logger& log, std::shared_ptr<GroupPool> pool = nullptr);

}  // namespace zyproxy_client
