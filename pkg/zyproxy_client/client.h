// The client of one device: its settings, its device state and the task graph that carries the
// device's datagrams to the packer and the upload senders. The UDP listener's task reads, decodes
// and enriches each burst of datagrams; records of SNMP polls and telemetry go through the parsed
// queue and the enrichment workers.
//
//   auto c = zyproxy_client::NewZyproxyClient(config);   // binds the listeners
//   if (!c) ... exit (a busy port: IsAddressInUse(c.error()))
//   (*c)->Run();        // starts every task, returns at once
//   ... a stop signal ...
//   (*c)->Close();      // returns once every record that reached the pipeline is uploaded or lost
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/client/api/writer.h"
#include "pkg/client/enrichment/enrichment.h"
#include "pkg/client/listen/http_listen.h"
#include "pkg/client/listen/listener.h"
#include "pkg/client/listen/udp_listen.h"
#include "pkg/client/metrics-ingest/influx/influx.h"
#include "pkg/client/metrics-ingest/mapper/mapper.h"
#include "pkg/client/snmp/snmp.h"
#include "pkg/client/st/gnmi/gnmi.h"
#include "pkg/client/st/receive_dialout/dialout.h"
#include "pkg/client/tsdb/tsdb.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/common/util/extensible_columns.h"
#include "pkg/zyproxy_client/decoder_hooks.h"
#include "pkg/zyproxy_client/decoders.h"
#include "pkg/zyproxy_client/handed_reads.h"
#include "pkg/zyproxy_client/http_sender.h"
#include "pkg/zyproxy_client/packer.h"
#include "pkg/zyproxy_client/record.h"
#include "pkg/zyproxy_client/status.h"
#include "pkg/zyproxy_client/upload_batch.h"
#include "platform/chan/chan.h"
#include "platform/prometheus/registry.h"
#include "platform/result/result.h"

namespace zyproxy::tagger {
class Tagger;
}
namespace client::expo {
class HttpListen;  // its header brings generated protobuf code; client.cc and pipeline.cc use it
}

namespace zyproxy_client {

inline constexpr platform::ErrorKind ErrorUnknownFlowType{"unknown flow type"};
// Construction ended by ClientConfig::stop.
inline constexpr platform::ErrorKind ErrorStartStopped{"client start stopped"};

inline constexpr size_t kParsedLen = 10000;
inline constexpr size_t kSnmpBVFLen = 10000;
inline constexpr size_t kStBVFLen = 10000;
inline constexpr size_t kApiChanLen = 10000;
// The dial-out payload queue, made only when a dial-out target is configured.
inline constexpr size_t kDialoutPktsLen = 10000;
// Record groups kept for reuse between the decoder, the queues and the packer. A flood has more
// in flight and makes new ones; keeping more (320) looked better flat out but cost about 1 MB of
// peak memory at a steady 5,000 datagrams/s.
inline constexpr size_t kGroupPoolKeep = 64;
// Malloc arenas of a client process.
inline constexpr int kMallocArenas = 2;
// Enrichment workers at the start; more join while the parsed queue stays half full, up to one
// per processor.
inline constexpr unsigned kInitialEnrichmentWorkers = 1;
// Reads in a row that filled the listener's batch, with no dry socket between them, before the
// reading task counts the socket as backed up. While it is, the reading task only reads: it copies
// each read into room kept for it (HandedReads) and hands it to decode tasks, each of which
// decodes, checks, enriches and packs what it takes, the reading task never waiting for them but
// for room: kReadDecoders of them for a decoder that can decode on several tasks at once (NetFlow
// v5), else one, which gets every read until it has caught up, so that the datagrams are decoded
// in order (it may share a read with tasks of the decoder's own, as IPFIX's does) and the reading
// task decodes again only once that task has caught up. The first short read ends that, unless
// its datagrams came faster than kInlineRate or within kBackedUpHold of a backlog.
// Four reads are 256 datagrams waiting: more than a pause of the reader (kReadLinger) gathers from
// a steady 5,000 datagrams/s, so that a paced stream stays on the reading task.
inline constexpr int kBacklogReads = 4;
// The socket is also counted as backed up as soon as a read of two or more datagrams shows them
// coming faster than this, and stays so while its reads keep finding datagrams that fast: the rate
// beyond which decoding, checking, enriching and packing on the reading task (tens of
// microseconds a datagram of 30 records) would take it most of the time. Judged over the time
// since the read before, a pause of the reader's included, so that a paced stream, however full
// its reads, stays on the reading task. The receive buffer a host grants by default holds some 90
// full datagrams, under a millisecond of a burst, and decoding one full read takes about as long:
// the reading task must not wait for four.
inline constexpr int64_t kInlineRate = 25000;
// Once the decode tasks are a full read behind, the socket is counted as backed up until this long
// after the last read that left them so: a burst is handed on as a whole, so that the reading
// task, decoding itself between two fast reads, does not meet the burst's backlog in the queues
// after the decoder (the packer's). A steady stream the decode tasks keep up with goes back to the
// reading task at its first slower read, so that it costs no wake-up of theirs per datagram.
inline constexpr std::chrono::milliseconds kBackedUpHold{100};
// Tasks that decode the reads handed on while backed up, for a decoder that may decode on
// several at once; started with the client.
inline constexpr unsigned kReadDecoders = 3;
// The room for handed reads: 8 MiB in chunks of 64 KiB (44 full NetFlow v5 datagrams, or 256
// datagrams at most), some 5,700 full datagrams: a burst of 5,000 at the sender's top speed, which
// the decode tasks take tens of milliseconds to decode. Resident from the start where the
// listener's receive buffer is too small for it to pause (client::listen::LongestReadPause), as
// the host's default is; otherwise it is faulted in as a backlog first reaches it, the socket
// holding thousands of datagrams meanwhile.
inline constexpr size_t kHandOffChunks = 128;
inline constexpr size_t kHandOffChunkBytes = 64 << 10;
inline constexpr size_t kHandOffChunkItems = 256;

// The whole of a client process's orderly stop, from the stop signal (or the low-traffic exit) to
// the end of the process: the device's supervisor expects a client gone within it. Of it, the
// senders' time for what is queued (uploadGrace) is a half; the program entry waits for
// Close for five sixths, then writes the last line, flushes the logs in what is left and exits.
inline constexpr std::chrono::seconds kShutdownBudget{30};

// What the client's HTTP listener gives a request in progress when it stops.
inline constexpr std::chrono::seconds kListenerStopGrace{1};

inline constexpr std::chrono::seconds kLowTrafficDuration{1200};
inline constexpr std::chrono::seconds kLowTrafficCheck{60};
inline constexpr std::chrono::seconds kMetricsUpdate{1};
// A record whose byte or packet count is above this is dropped.
inline constexpr uint64_t kMaxCounterValue = uint64_t{1} << 40;

using RecordQueue = platform::Chan<zyflow::Record>;

// How long the SNMP and telemetry processors wait for more records to join a group once one has
// come. A group holds a whole arena (32 KiB) however few records it has, and the queues behind
// count records, not groups: with a group per record, a burst of "/expo" families filled the
// parsed and packer queues with 32 KiB for each record, held for good by the arena store.
inline constexpr std::chrono::milliseconds kRecordGather{10};

// Waits for a record of `queue`, then moves into `out` (cleared first) the records that come
// within `gather` of it, up to `max`. False, with `out` empty, at the end of a closed queue or on
// a stop; a stop during the gathering keeps what was gathered.
bool GatherRecords(RecordQueue& queue, size_t max, std::chrono::nanoseconds gather,
                   std::stop_token stop, std::vector<zyflow::Record>& out);
// Groups of decoded records, bounded at kParsedLen records.
using ParsedQueue = GroupQueue;
// The interface-upload queue of the SNMP pollers and telemetry inputs (client::api::APIRequest).
using ApiQueue = client::api::APIQueue;

struct ClientConfig {
  kit::v1::logger::Logger l;
  std::string flowType;  // -type
  std::string host;
  int port = 0;
  std::string clientID;
  std::string tagURL;
  bool snmpLow = false;
  struct PollingConfig {
    std::string IP, Community, V3;
    int64_t MaxRepetitions = 50, TimeoutSeconds = 5, Retries = 0;
  } snmpConfig;
  uint32_t sampleRate = 0;
  int numHttpSenders = 5;
  int max = 4000;
  int64_t dumpInt = 1000;  // milliseconds
  std::string localProxyURL;
  std::string destinationURL;  // -servers, without surrounding white space
  bool exitLowTraffic = false;
  std::string customCols;
  std::string extensibleColStr;
  std::string apiEmail, apiPassword;
  std::string ipMaskFile;
  std::string deviceSubtype;
  std::string resolvIP;
  int64_t snmpMaxCycle = 500;
  std::string stV1;
  std::string dialoutServer;
  std::string httpUDR;
  std::string tsdbUDR;
  int64_t sampleRateMetric = 1;
  std::string myNetwork;
  bool sflowDropEgress = false;
  bool useUEFromFlow = false;
  bool isCopyInterfaceMetadataFromLogical = false;
  bool isForceHuawei16BitFix = false;
  std::string interfaceMetadataComparison;
  int maxFlowsPerMessage = 4000;
  int minMessagesPerBatch = 1;
  bool enableJuniperODScopedSamplers = false;
  // TLS files of the upload transport.
  UploadTransportOptions transport;
  // Receive buffer asked of the kernel for the flow socket.
  int udpReceiveBuffer = client::listen::kReceiveBufferBytes;
  // Test seams of the flow socket's reader: the clock of its lines and pause gauge (empty: the
  // steady clock), and the receive buffer its pauses are judged on in place of the one granted
  // (0: the one granted).
  platform::zlog::Throttle::Now udpReaderNow;
  int udpJudgedReceiveBuffer = 0;

  // How long the senders keep trying queued batches once Close has begun; what is left then is
  // counted lost. The program entry sets it from its stop budget (kShutdownBudget).
  std::chrono::nanoseconds uploadGrace = kCloseGrace;
  // How the low-traffic closer watches: silence allowed, and how often it looks.
  std::chrono::nanoseconds lowTrafficDuration = kLowTrafficDuration;
  std::chrono::nanoseconds lowTrafficCheck = kLowTrafficCheck;
  // Called (on the closer's task) once the device has been silent for too long; the program
  // entry ends the process with code 50 after a bounded orderly stop. Required when
  // exitLowTraffic is set.
  std::function<void()> onLowTraffic;
  // The upload transport; default MakeUploadTransport.
  TransportMaker makeRoundTripper;
  // The HTTP client of the web-API writes (the agent HTTP client in capability mode); default:
  // one of the writer's own through localProxyURL.
  std::shared_ptr<common::tx::http::RoundTripper> apiHttpClient;
  // The limit of each exchange with the web API, whatever client makes it, and of the layer-2
  // SAP dimension check at construction as a whole; 0: API_TIMEOUT.
  std::chrono::milliseconds apiTimeout{0};
  // A stop asked for while the client is built (a stop signal during start-up): every wait of
  // construction on the web API ends, and NewZyproxyClient fails with ErrorStartStopped. Once
  // construction has returned it has no effect.
  std::stop_token stop;
  // How often the DNS tagger (-dns) resolves and uploads the addresses it has seen.
  std::chrono::nanoseconds dnsCheckPeriod = std::chrono::minutes(20);
  // Served at "/metrics" on the HTTP listener when set (the Prometheus exposition).
  client::listen::Handler metricsHandler;
  // Where the client's own families join that exposition ("/expo" drops); none: not shown there.
  platform::prometheus::RegistererPtr metricsRegisterer;
  // Test seams of the dial-out server (the clock and random source of its tickers).
  client::st::receive_dialout::Options dialoutOptions;
  // Test seams of the OpenConfig subscriber (its pauses and ticks).
  client::st::gnmi::Options gnmiOptions;
  client::tsdb::Options tsdbOptions;
  // Test seams of the SNMP pollers (their clocks and random sources).
  client::snmp::metadata::PollerSeams snmpMetadataSeams;
  client::snmp::metrics::PollerSeams snmpCounterSeams;
};

// Telemetry settings read from -st_v1.
struct STCredentials {
  std::string dest, caCert, clientCert, clientKey, username, password, dialoutServer;
  bool generateInterfaces = false;
};
platform::Result<STCredentials> getSTCredentials(const std::string& text);

// The custom columns of "-custom_cols" ("NAME=id,NAME=id"): the later of two equal names wins,
// pieces without "=" are skipped; an id is any decimal integer of 64 bits, a sign allowed, of
// which the column keeps the low 32 bits (-1 is 4294967295); an id that is not such a number
// fails with the parser's error; no pair at all fails with
// "coding error: zero custom columns from proxy: %q".
struct ParsedCustomColumns {
  customs::ColumnMap columns;
  std::string listing;  // " name:id" per accepted piece, in order
};
platform::Result<ParsedCustomColumns> ParseCustomColumns(const std::string& text);

// The extensible columns of "-extensible_cols" over the custom columns; old-form sets that map
// element 70 are replaced by the built-in MPLS set. Invalid text gives none (logged).
std::shared_ptr<const common::util::ExtensibleColumnSet> ParseExtensibleColumns(
    const std::string& text, const customs::ColumnMap& columns, const kit::v1::logger::Logger& log);

// The root of the web API from the tag URL: scheme and host when it has a path, else the text.
std::string ApiBase(const std::string& tag_url);

// True when `address` (host:port, -http_udr) names the port the client listens on at `host`,
// with the same host or a wildcard on either side.
bool SameListenAddress(const std::string& address, const std::string& host, int port);

// True when a construction error comes from an address already in use.
bool IsAddressInUse(const platform::Error& error);

class Client;
platform::Result<std::unique_ptr<Client>> NewZyproxyClient(ClientConfig config);

class Device {
 public:
  static platform::Result<std::unique_ptr<Device>> New(
      const kit::v1::logger::Logger& l, int64_t company_id, std::string device_name,
      uint32_t device_id, std::string device_subtype, uint32_t sample_rate,
      bool juniper_od_scoped_samplers, int max_flows_per_message, int min_messages_per_batch,
      const std::string& flow_type, const common::metrics::ClientLeaderMetrics& leader);
  ~Device();

  // True when the record's byte or packet counts are beyond belief; logged once, counted always.
  bool checkForCrazyValues(const zyflow::BVF& record);
  // Stamps the device id (for "zymetrics" devices only onto records that carry none).
  void maybeSetDeviceId(zyflow::BVF& record) const;

  const std::string& baseID() const { return baseID_; }
  int64_t companyId() const { return companyId_; }
  uint32_t deviceId() const { return deviceId_; }
  const std::string& deviceName() const { return deviceName_; }
  const std::string& deviceSubtype() const { return deviceSubtype_; }
  uint32_t sampleRate() const { return sampleRate_; }
  const std::string& metricsTags() const { return metricsTags_; }
  int maxFlowsPerMessage() const { return maxFlowsPerMessage_; }
  int minMessagesPerBatch() const { return minMessagesPerBatch_; }
  bool juniperODScopedSamplers() const { return juniperODScopedSamplers_; }
  common::metrics::ClientDeviceMetrics& metrics() { return *metrics_; }
  const std::shared_ptr<common::metrics::ClientDeviceMetrics>& metricsPtr() { return metrics_; }
  const std::shared_ptr<const customs::CustomColumn>& customColumns() const {
    return customColumns_;
  }
  const std::shared_ptr<const common::util::ExtensibleColumnSet>& extensibleColumns() const {
    return extensibleColumns_;
  }
  client::enrichment::FlowEnrichment* flowEnrichment() { return flowEnrichment_.get(); }
  // The metric-ingest mapper, built by the constructor.
  const client::metrics_ingest::mapper::Mapper* influxMapper() const {
    return influxMapper_.get();
  }

  double SampleRateAdjustment() const { return sampleRateAdjustment_.load(); }
  void SetSampleRateAdjustment(double v) { sampleRateAdjustment_.store(v); }
  std::chrono::system_clock::time_point LastPacketTimestamp() const {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(lastPacketTimestamp_.load()));
  }

 private:
  friend class Client;
  friend platform::Result<std::unique_ptr<Client>> NewZyproxyClient(ClientConfig config);
  Device() = default;
  void cleanup();

  kit::v1::logger::Logger l_;
  std::string baseID_;
  int64_t companyId_ = 0;
  uint32_t deviceId_ = 0;
  std::string deviceName_, deviceSubtype_;
  uint32_t sampleRate_ = 0;
  std::string metricsTags_;
  std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics_;
  std::shared_ptr<common::metrics::LogOnceLogger> crazyValues_;
  std::shared_ptr<common::metrics::LogOnceLogger> senderFullDroppingFlow_;
  int maxFlowsPerMessage_ = 0;
  int minMessagesPerBatch_ = 0;
  std::atomic<double> sampleRateAdjustment_{1.0};
  bool juniperODScopedSamplers_ = false;
  std::unique_ptr<client::enrichment::FlowEnrichment> flowEnrichment_;
  std::shared_ptr<const customs::CustomColumn> customColumns_;
  std::shared_ptr<const common::util::ExtensibleColumnSet> extensibleColumns_;
  // The metric-ingest mapper; built at start, read by nothing yet.
  std::unique_ptr<client::metrics_ingest::mapper::Mapper> influxMapper_;
  std::atomic<int64_t> lowTrafficDuration_{
      std::chrono::duration_cast<std::chrono::nanoseconds>(kLowTrafficDuration).count()};
  std::atomic<int64_t> lastPacketCount_{0};
  std::atomic<int64_t> lastPacketTimestamp_{0};  // system_clock ticks
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the task graph; returns at once. Fails when "/hc" cannot be served.
  platform::Status Run();
  // Stops the listeners and drains the graph in order: every record that reached the pipeline
  // is handed to the senders, which post it or count it lost. Safe to call once Run returned,
  // or without Run.
  void Close();

  // What a control message does: a multiplier of total / (total - discarded) for the records
  // that follow.
  void handleControlMessage(const common::proxyclient::ControlMessage& msg);

  // Health-port answers: the status text and the reply to a command.
  std::string GetStatus();
  std::string HandleCmd(std::string_view command);
  ClientStatus GetStatusDTO();

  Device& device() { return *device_; }
  bool exitLowTraffic() const { return exitLowTraffic_; }
  const std::string& destinationURL() const { return destinationURL_; }
  // Current lengths of udpRaw, parsed, packer and httpReqs.
  struct Backlog {
    size_t udpRaw = 0, parsed = 0, packer = 0, http = 0;
    size_t Total() const { return udpRaw + parsed + packer + http; }
  };
  Backlog Backlogs() const;
  // Bytes of the room for handed reads made resident at start (see kHandOffChunks), 0 for none.
  size_t ResidentHandOffBytes() const {
    return handedReads_ && handedReads_->Resident() ? handedReads_->Bytes() : 0;
  }
  // Upload batches, and their records, that were not posted so far, each counted once. Dropped:
  // from the upload queue (past its bytes or its batches), given up by the senders (after their
  // tries, on the ingest's refusal or at the close), and those still queued or in a sender's
  // hands between tries. In flight: those whose request was out with no answer when the senders
  // gave them up at the end of the close's grace (or is out still), which the ingest may have.
  struct Dropped {
    int64_t batches = 0, records = 0;
    int64_t batches_in_flight = 0, records_in_flight = 0;
  };
  Dropped DroppedAtClose() const;
  // The records of SNMP counter polls and of telemetry and metric listeners come in here.
  RecordQueue& snmpBVF() { return *snmpBVF_; }
  RecordQueue& stBVF() { return *stBVF_; }
  // The metric-ingest measurement set, built by the constructor.
  const client::metrics_ingest::influx::Set* influxSet() const { return influxSet_.get(); }
  // The interface-upload queue and its writer. The SNMP pollers and telemetry inputs call
  // StartInterfaceUploads before they queue anything; it starts the writer task once (not at
  // all without a tag URL, and then nothing queued is sent). Close ends the task.
  ApiQueue& apiChan() { return *apiChan_; }
  client::api::Writer* apiWriter() { return apiWriter_.get(); }
  void StartInterfaceUploads();

 private:
  friend platform::Result<std::unique_ptr<Client>> NewZyproxyClient(ClientConfig config);
  Client() = default;

  // Takes one read's datagrams on the listener's task: control messages, then the decoder.
  void handleDatagrams(client::listen::DatagramBatch batch, std::vector<InlineDatagram>& items);
  // Drops the records with extreme counters, stamps the device id, enriches the rest and queues
  // them for the packer.
  void sendDecoded(Group group);
  void runRecordProcessor(RecordQueue& queue, bool telemetry);
  // Enriches a group's records, drops those enrichment refuses and queues the rest for the packer.
  void enrichAndPack(Group group);
  // Prepares a non-empty enriched group for the packer (on this task, while its records are in
  // this core's caches) and queues it.
  void pack(Group group);
  void runEnrichmentWorker();
  void runUpdateMetrics(std::stop_token stop);
  void runLowFlowDeviceCloser(std::stop_token stop);

  kit::v1::logger::Logger l_;
  std::shared_ptr<common::metrics::ClientLeaderMetrics> metrics_;
  std::unique_ptr<client::listen::UdpListener> udpListener_;
  std::unique_ptr<DecoderHooks> decoderHooks_;  // outlives the decoder
  std::unique_ptr<StreamingDecoder> udpStreamingFlowAdaptor_;
  const DeliverGroup deliverDecoded_ = [this](Group group) { sendDecoded(std::move(group)); };
  // Backlog handling (see kBacklogReads). The counts, the flag and the time belong to the reading
  // task.
  int fullReads_ = 0;
  // Whether a read of `n` datagrams at `now`, `gathered` after the one before, finds the socket
  // backed up (see kBacklogReads, kInlineRate and kBackedUpHold).
  bool backedUp(size_t n, std::chrono::steady_clock::time_point now,
                std::chrono::nanoseconds gathered);
  void handOffRead(client::listen::DatagramBatch batch);
  void runReadDecoder();
  bool handingOff_ = false;  // the last read was handed on
  std::chrono::steady_clock::time_point lastRead_{};
  std::chrono::steady_clock::time_point backedUpUntil_{};
  std::unique_ptr<HandedReads> handedReads_;  // made with a client whose listener has a socket
  int64_t undecodedHanded() const { return handedReads_ ? handedReads_->Undecoded() : 0; }
  std::vector<std::jthread> readDecoders_;
  std::unique_ptr<client::listen::HttpListen> httpListener_;
  // The metric-family receiver (-http_udr); on the client's own address its "/expo" is served
  // by httpListener_.
  std::unique_ptr<client::expo::HttpListen> expos_;
  bool exposShared_ = false;
  // The metric-ingest measurement set; built at start, read by nothing yet.
  std::unique_ptr<client::metrics_ingest::influx::Set> influxSet_;
  client::listen::Handler metricsHandler_;
  std::string flowType_;
  std::shared_ptr<client::listen::DatagramQueue> udpRaw_;  // null: the listener delivers directly
  std::shared_ptr<RecordQueue> snmpBVF_, stBVF_;
  std::shared_ptr<ApiQueue> apiChan_;
  std::unique_ptr<client::api::Writer> apiWriter_;
  std::string tagURL_;
  std::once_flag apiWriterStarted_;
  std::jthread apiWriterTask_;
  std::shared_ptr<ParsedQueue> parsed_;
  std::shared_ptr<GroupPool> groups_;  // shared by the decoder and the producers
  std::shared_ptr<PackerQueue> packer_;
  std::shared_ptr<HttpQueue> httpReqs_;
  std::string destinationURL_;
  bool exitLowTraffic_ = false;
  std::chrono::nanoseconds lowTrafficCheck_ = kLowTrafficCheck;
  std::function<void()> onLowTraffic_;
  PackerOptions packerOptions_;
  std::unique_ptr<Packer> packerTask_;
  std::unique_ptr<Device> device_;

  std::mutex runLock_;
  bool running_ = false;
  bool closed_ = false;
  std::stop_source stop_;  // the client's context
  std::jthread preprocessor_;
  std::vector<std::jthread> producers_;
  // Started by Run, grown by the metrics updater, joined by Close after the updater has ended.
  std::vector<std::jthread> workers_;
  std::jthread metricsUpdater_, lowTrafficCloser_;
  // The dial-out telemetry server (-st_dialout_listener), its payload queue and its task.
  std::shared_ptr<client::listen::PayloadQueue> dialoutPkts_;
  std::unique_ptr<client::st::receive_dialout::DialoutServer> do_;
  std::jthread doTask_;
  // The OpenTSDB line listener (-tsdb_udr).
  std::unique_ptr<client::tsdb::TSDBListen> tsdb_;
  // The DNS tagger (-dns) and its collecting task, which ends with the client's context.
  std::shared_ptr<zyproxy::tagger::Tagger> tagger_;
  std::jthread taggerTask_;
  // The layer-2 SAP tagger's sending task (ends with the client's context) and the SNMP pollers,
  // which Close stops; declared after the queues they write, so they go first.
  std::jthread sapTaggerTask_;
  std::unique_ptr<client::snmp::Pollers> snmpPolls_;
  // The OpenConfig subscriber (-st_v1 with a "dest"); not stopped by Close, stopped (first) when
  // the client object goes.
  std::unique_ptr<client::st::gnmi::ST> gnmi_;
};

platform::Result<std::unique_ptr<Client>> NewZyproxyClient(ClientConfig config);

}  // namespace zyproxy_client
