// The client's task graph: Run starts it, Close takes it down in order.
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <variant>

#include "pkg/client/expo/expo.h"
#include "pkg/common/util/client_id.h"
#include "pkg/util/redact.h"
#include "pkg/version/version.h"
#include "pkg/zyproxy_client/client.h"
#include "pkg/zyproxy_client/status.h"
#include "platform/gotext/duration.h"

namespace zyproxy_client {
namespace {

using std::chrono::nanoseconds;

struct CpuTimes {
  nanoseconds user{0}, sys{0};
};

CpuTimes ReadCpuTimes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return {tv(ru.ru_utime), tv(ru.ru_stime)};
}

// Waits `d` or until `stop` is requested; false when stopped.
bool SleepFor(std::stop_token stop, nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

size_t Len(const auto& q) { return q ? q->Size() : 0; }

size_t MaxEnrichmentWorkers() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Client::~Client() { Close(); }

void Client::handleControlMessage(const common::proxyclient::ControlMessage& msg) {
  std::visit(
      [this](const auto& m) {
        using Kind = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<Kind, common::proxyclient::DiscardedFlowMessage>) {
          const double multiplier = m.GetSampleRate();
          device_->SetSampleRateAdjustment(multiplier);
          // A histogram update is a short, lock-protected write: done here rather than on a
          // task of its own.
          if (auto& h = device_->metrics().SampleRateAdjustment) {
            h->Update(static_cast<int64_t>(multiplier * 1000));
          }
        } else {
          // A kind the client does not handle is named in the line by its kTypeName, written
          // as "proxyclient.<Kind>".
          l_.Error().Msg(std::string("unsupported control message type: ") + Kind::kTypeName);
        }
      },
      msg);
}

platform::Status Client::Run() {
  std::lock_guard lock(runLock_);
  if (running_ || closed_) return platform::Fail("client already started");
  running_ = true;
  if (expos_) expos_->Start();
  parsed_ = std::make_shared<ParsedQueue>(kParsedLen);
  if (handedReads_) {
    // Reads of a decoder that needs them in order go to one task.
    const unsigned decoders = udpStreamingFlowAdaptor_->DecodesConcurrently() ? kReadDecoders : 1;
    for (unsigned i = 0; i < decoders; ++i) {
      readDecoders_.emplace_back([this] { runReadDecoder(); });
    }
  }
  packerTask_->Start();

  auto mux = std::make_shared<client::listen::ServeMux>();
  mux->Handle("/hc", handleHealthCheck);
  if (metricsHandler_) mux->Handle("/metrics", metricsHandler_);
  if (expos_ && exposShared_) mux->Handle("/expo", expos_->Handler());
  if (auto st =
          httpListener_->StartWithHandler([mux](const client::listen::HttpRequest& r,
                                                client::listen::HttpResponse& w) { (*mux)(r, w); });
      !st) {
    return tl::unexpected(platform::Error::Wrap("start HTTP listener", st.error()));
  }

  l_.Info().Msg("Running UDP Processor");
  l_.Info().Msg("Running UDP Pre-Processor for Control and Close messages");
  // The listener's task reads, decodes and enriches: each burst of datagrams costs one wake-up.
  // While its reads come back full it leaves decoding or enrichment to tasks of their own
  // (kBacklogReads).
  udpListener_->StartDirect(
      [this, items = std::vector<InlineDatagram>()](client::listen::DatagramBatch batch) mutable {
        handleDatagrams(batch, items);
      });
  producers_.emplace_back([this] { runRecordProcessor(*snmpBVF_, false); });
  producers_.emplace_back([this] { runRecordProcessor(*stBVF_, true); });

  // Enrichment costs a fraction of decoding; one worker keeps up with a busy device, and the
  // metrics updater adds workers while the parsed queue stays half full.
  const unsigned n = kInitialEnrichmentWorkers;
  l_.Info().Msg("spawning " + std::to_string(n) + " decoders");
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { runEnrichmentWorker(); });
  metricsUpdater_ = std::jthread([this](std::stop_token s) { runUpdateMetrics(s); });
  lowTrafficCloser_ = std::jthread([this](std::stop_token s) { runLowFlowDeviceCloser(s); });
  return platform::Ok();
}

bool Client::backedUp(size_t n, std::chrono::steady_clock::time_point now,
                      std::chrono::nanoseconds gathered) {
  // A decoder that takes the datagrams in order gets them all from its task until that has
  // caught up.
  if (handingOff_ && !udpStreamingFlowAdaptor_->DecodesConcurrently() &&
      handedReads_->Undecoded() > 0) {
    return true;
  }
  // Faster than kInlineRate: n datagrams in less than n / kInlineRate seconds.
  const bool fast =
      n >= (handingOff_ ? 1u : 2u) &&
      static_cast<int64_t>(n) * std::chrono::nanoseconds(std::chrono::seconds(1)).count() >
          kInlineRate * gathered.count();
  return fullReads_ >= kBacklogReads || fast || now < backedUpUntil_;
}

void Client::handleDatagrams(client::listen::DatagramBatch batch,
                             std::vector<InlineDatagram>& items) {
  // The time this read's datagrams had to gather: since the read before (and its handling).
  const auto now = std::chrono::steady_clock::now();
  const auto gathered = now - lastRead_;
  lastRead_ = now;
  // An empty batch says the socket ran dry after a full read: reads that each fill the batch
  // after a pause of the reader are a paced stream, not a backlog.
  if (batch.empty()) {
    fullReads_ = 0;
    return;
  }
  // Control messages set the multiplier, and every other datagram goes to the decoder with the
  // multiplier current when it passes, after every control message that came before it.
  device_->metrics().UDPPkts->Mark(static_cast<int64_t>(batch.size()));
  fullReads_ = batch.size() >= client::listen::kReadBatch ? fullReads_ + 1 : 0;
  if (handedReads_ && backedUp(batch.size(), now, gathered)) {
    handingOff_ = true;
    handOffRead(batch);
    // A burst the decode tasks fall a read behind on is handed on as a whole.
    if (handedReads_->Undecoded() >= static_cast<int64_t>(client::listen::kReadBatch)) {
      backedUpUntil_ = now + kBackedUpHold;
    }
    return;
  }
  handingOff_ = false;
  items.clear();
  for (std::span<const uint8_t> datagram : batch) {
    if (auto msg = common::proxyclient::ParseControlMessage(datagram)) {
      handleControlMessage(*msg);
      continue;
    }
    items.push_back({datagram, device_->SampleRateAdjustment()});
  }
  if (items.empty()) return;
  // Reads of a stream the reading task keeps up with are decoded here, each on this task alone:
  // only a backed-up socket is worth the wake-ups of helper tasks.
  udpStreamingFlowAdaptor_->AllowParallel(false);
  udpStreamingFlowAdaptor_->DecodeInline(items, deliverDecoded_);
}

void Client::handOffRead(client::listen::DatagramBatch batch) {
  for (std::span<const uint8_t> datagram : batch) {
    if (auto msg = common::proxyclient::ParseControlMessage(datagram)) {
      handleControlMessage(*msg);
      continue;
    }
    handedReads_->Add(datagram, device_->SampleRateAdjustment());
  }
}

void Client::runReadDecoder() {
  while (HandedReads::Chunk* chunk = handedReads_->Next()) {
    // A decoder that decodes on tasks of its own may: the reading task does not decode while
    // it has datagrams here (see backedUp).
    if (!udpStreamingFlowAdaptor_->DecodesConcurrently()) {
      udpStreamingFlowAdaptor_->AllowParallel(true);
    }
    udpStreamingFlowAdaptor_->DecodeInline(chunk->items, deliverDecoded_);
    handedReads_->Done(chunk);
  }
}

void Client::sendDecoded(Group group) {
  // Runs on the task that decoded the group: the listener's, a helper of a parallel decoder, or a
  // task decoding the reads handed on while backed up.
  auto* fe = device_->flowEnrichment();
  const common::DeviceID id{static_cast<int64_t>(device_->deviceId())};
  RecordGroup& g = *group;
  size_t accepted = 0;
  {
    // The group's meters are marked once, when the tally goes.
    client::enrichment::MeterTally tally(*fe);
    g.RemoveIf([&](BVF& pair) {
      if (device_->checkForCrazyValues(pair.record)) return true;
      device_->maybeSetDeviceId(pair.record);
      ++accepted;
      return !client::enrichment::ProcessParsedRecord(*fe, id, pair.record, g.arena(), l_, &tally);
    });
  }
  if (accepted > 0) device_->metrics().UDPTotal->Mark(static_cast<int64_t>(accepted));
  pack(std::move(group));
}

bool GatherRecords(RecordQueue& queue, size_t max, std::chrono::nanoseconds gather,
                   std::stop_token stop, std::vector<zyflow::Record>& out) {
  out.clear();
  if (!queue.ReceiveSome(out, max, stop)) return false;
  const auto until = std::chrono::steady_clock::now() + gather;
  std::vector<zyflow::Record> more;
  while (out.size() < max && queue.ReceiveSomeUntil(more, max - out.size(), until, stop)) {
    for (zyflow::Record& r : more) out.push_back(std::move(r));
  }
  return true;
}

void Client::runRecordProcessor(RecordQueue& queue, bool telemetry) {
  const char* name = telemetry ? "ST" : "SNMP";
  l_.Info().Msg(std::string("Running ") + name + " processor");
  auto stop = stop_.get_token();
  auto& other = device_->metrics().OtherPkts;
  std::vector<zyflow::Record> records;
  while (GatherRecords(queue, kGroupRecords, kRecordGather, stop, records)) {
    if (telemetry) other->Mark(static_cast<int64_t>(records.size()));
    Group group = groups_->Get();
    for (zyflow::Record& record : records) {
      record->SetDeviceId(device_->deviceId());
      group->Add(*record);
    }
    group->SetSampleRate(device_->SampleRateAdjustment());
    parsed_->Send(std::move(group));
  }
  if (stop.stop_requested()) {
    if (!telemetry) l_.Info().Msg("Shut down SNMP processor via cancel");
  } else if (!telemetry) {
    l_.Info().Msg("Shut down SNMP processor via closed producer channel");
  }
  l_.Info().Msg(std::string("Shut down ") + name + " processor");
}

void Client::enrichAndPack(Group group) {
  auto* fe = device_->flowEnrichment();
  const common::DeviceID id{static_cast<int64_t>(device_->deviceId())};
  RecordGroup& g = *group;
  {
    client::enrichment::MeterTally tally(*fe);
    g.RemoveIf([&](BVF& pair) {
      return !client::enrichment::ProcessParsedRecord(*fe, id, pair.record, g.arena(), l_, &tally);
    });
  }
  pack(std::move(group));
}

void Client::pack(Group group) {
  if (group->empty()) return;
  packerTask_->Prepare(*group);
  packer_->Send(std::move(group));
}

void Client::runEnrichmentWorker() {
  while (auto group = parsed_->Receive()) enrichAndPack(std::move(*group));
}

void Client::runUpdateMetrics(std::stop_token stop) {
  auto& m = device_->metrics();
  CpuTimes base = ReadCpuTimes();
  while (SleepFor(stop, kMetricsUpdate)) {
    const int64_t total = m.UDPPkts->Count() + m.HTTPPkts->Count() + m.OtherPkts->Count();
    if (total != device_->lastPacketCount_.load()) {
      device_->lastPacketTimestamp_ = std::chrono::system_clock::now().time_since_epoch().count();
      device_->lastPacketCount_ = total;
    }
    m.RawBacklog->Update(static_cast<int64_t>(Len(udpRaw_)) + undecodedHanded());
    const size_t parsed = Len(parsed_);
    m.ParsedBacklog->Update(static_cast<int64_t>(parsed));
    if (parsed >= kParsedLen / 2 && workers_.size() < MaxEnrichmentWorkers()) {
      l_.Debug().Msg("parsed queue at " + std::to_string(parsed) + ": adding an enrichment worker");
      workers_.emplace_back([this] { runEnrichmentWorker(); });
    }
    m.PackerBacklog->Update(static_cast<int64_t>(Len(packer_)));
    m.HTTPBacklog->Update(static_cast<int64_t>(Len(httpReqs_)));
    CpuTimes now = ReadCpuTimes();
    m.UserCPUTime->Mark((now.user - base.user).count());
    m.SysCPUTime->Mark((now.sys - base.sys).count());
    base = now;
  }
}

void Client::runLowFlowDeviceCloser(std::stop_token stop) {
  if (!exitLowTraffic_) {
    l_.Info().Msg("Will not check devices for low traffic");
    return;
  }
  const nanoseconds limit(device_->lowTrafficDuration_.load());
  l_.Info().Msg("Starting low traffic loop @ " + platform::gotext::FormatDuration(limit) +
                ". Exit if no traffic in this time");
  while (SleepFor(stop, lowTrafficCheck_)) {
    if (device_->LastPacketTimestamp() + limit >= std::chrono::system_clock::now()) continue;
    char rates[96];
    std::snprintf(rates, sizeof rates, "udp %f http %f", device_->metrics().UDPTotal->Rate15(),
                  device_->metrics().HTTPTotal->Rate15());
    l_.Always().Warn().Msg(std::string("Exiting due to low traffic: ") + rates);
    // The process ends through the program entry, which first closes the client within a
    // bounded time so that queued records are uploaded or counted lost and the logs flushed.
    if (onLowTraffic_) onLowTraffic_();
    return;
  }
}

Client::Backlog Client::Backlogs() const {
  return {Len(udpRaw_) + static_cast<size_t>(undecodedHanded()), Len(parsed_), Len(packer_),
          Len(httpReqs_)};
}

void Client::StartInterfaceUploads() {
  std::call_once(apiWriterStarted_, [this] {
    if (tagURL_.empty() || !apiWriter_) return;
    apiWriterTask_ = std::jthread(
        [this](std::stop_token stop) { apiWriter_->AsyncWriter(*apiChan_, tagURL_ + "/", stop); });
  });
}

void Client::Close() {
  std::lock_guard lock(runLock_);
  if (closed_) return;
  closed_ = true;
  // Stopping the listener ends its task once what it read is decoded and enriched.
  if (udpListener_) udpListener_->Stop();
  if (running_) {
    l_.Info().Msg("Shut down UDP Pre-Processor for Control and Close messages");
    l_.Info().Msg("Shut down UDP Processor");
  }
  if (httpListener_) httpListener_->Stop();
  stop_.request_stop();
  // The pollers before the queues they write: their pauses, socket waits and sends end now.
  if (snmpPolls_) snmpPolls_->Stop();
  sapTaggerTask_ = {};
  metricsUpdater_ = {};
  lowTrafficCloser_ = {};
  if (apiChan_) apiChan_->Close();
  apiWriterTask_ = {};
  if (running_) {
    common::util::LogStartStop(
        "c.pipelineDone.Wait()",
        [this] {
          // Each stage ends once its input is closed and drained, then closes its output.
          producers_.clear();
          preprocessor_ = {};
          // The tasks decoding handed reads before the decoder's own: they may still be inside it.
          if (handedReads_) handedReads_->Close();
          readDecoders_.clear();
          udpStreamingFlowAdaptor_->Wait();
          parsed_->Close();
          workers_.clear();
          packer_->Close();
          packerTask_->Wait();
        },
        l_);
  }
  // The dial-out server after the pipeline: a send of its on a full stBVF gives way here.
  if (do_) {
    do_->Close();
    doTask_ = {};
  }
  if (expos_) expos_->Stop();
  if (tsdb_) tsdb_->Close();
  if (metrics_) metrics_->Unregister();
  if (!device_) return;  // construction ended before the device was made
  device_->cleanup();
  if (auto* fe = device_->flowEnrichment()) fe->Unregister();
  const Backlog b = Backlogs();
  const Dropped dropped = DroppedAtClose();
  if (b.Total() == 0) {
    l_.Info()
        .Int("batches_dropped", dropped.batches)
        .Int("records_dropped", dropped.records)
        .Int("batches_in_flight", dropped.batches_in_flight)
        .Int("records_in_flight", dropped.records_in_flight)
        .Msg("No outstanding buffered message after Close");
  } else {
    l_.Error()
        .Int("batches_dropped", dropped.batches)
        .Int("records_dropped", dropped.records)
        .Int("batches_in_flight", dropped.batches_in_flight)
        .Int("records_in_flight", dropped.records_in_flight)
        .Msg("Total messages outstanding after Close: " + std::to_string(b.Total()) +
             ": UDP: " + std::to_string(b.udpRaw) + ", Parsed: " + std::to_string(b.parsed) +
             ", Packer: " + std::to_string(b.packer) +
             ", Outgoing HTTP: " + std::to_string(b.http));
  }
}

Client::Dropped Client::DroppedAtClose() const {
  Dropped d;
  if (packerTask_) {
    // Every batch made that was not posted, the queued ones and those in the senders' hands too.
    const UploadLosses::Unposted lost = packerTask_->NotPosted();
    d.batches = lost.dropped.batches;
    d.records = lost.dropped.records;
    d.batches_in_flight = lost.in_flight.batches;
    d.records_in_flight = lost.in_flight.records;
  }
  return d;
}

ClientStatus Client::GetStatusDTO() {
  const Backlog b = Backlogs();
  ClientStatus s;
  s.Connected = true;
  s.Destination = util::RedactUrlPassword(destinationURL_);
  s.Buffers = {static_cast<int64_t>(b.udpRaw), static_cast<int64_t>(b.parsed),
               static_cast<int64_t>(b.packer), static_cast<int64_t>(b.http)};
  s.UdpDrops = static_cast<int64_t>(udpListener_->Drops());
  const auto pauses = udpListener_->Pauses();
  s.UdpReadPauses = static_cast<int64_t>(pauses.pauses);
  s.UdpDropsDuringPauses = static_cast<int64_t>(pauses.dropped);
  if (packerTask_) s.HttpBytesDrops = packerTask_->OverBytes().batches;
  Device& d = *device_;
  auto* fe = d.flowEnrichment();
  s.Devices.push_back(DeviceStatusFromMeters(
      {d.companyId(), static_cast<int64_t>(d.deviceId()), d.deviceName()}, d.metrics(),
      d.LastPacketTimestamp(), std::chrono::system_clock::now(), fe ? fe->GetStatus() : ""));
  if (expos_) {
    const auto& drops = d.metrics().ExpoDrops;
    s.ExpoDrops = {{.QueueFull = drops.QueueFull ? drops.QueueFull->Count() : 0,
                    .OverBudget = drops.OverBudget ? drops.OverBudget->Count() : 0}};
  }
  s.System = CurrentSystemInfo();
  s.Version = ::version::ServiceVersion("BVF Client");
  return s;
}

std::string Client::GetStatus() {
  return StatusReply([this] { return GetStatusDTO(); });
}

std::string Client::HandleCmd(std::string_view command) {
  return CommandReply(command, [this] { return device_->metrics().TotalFlowsOut->Count(); });
}

}  // namespace zyproxy_client
