// The client's UDP listener: reads the datagrams the proxy forwards to the client's port, puts
// raw frames back together for the dial-out telemetry decoder, and queues everything else for
// the flow path without ever waiting on its consumers.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "kit/v1/logger/logger.h"
#include "pkg/client/listen/listener.h"
#include "pkg/common/metrics/named.h"
#include "pkg/common/raw/reassembler.h"
#include "platform/result/result.h"
#include "platform/zlog/throttle.h"

namespace client::listen {

// Largest datagram the listener takes; a longer one is dropped whole.
inline constexpr size_t kMaxPacketSize = 4096;
// Receive buffer asked of the kernel for the flow socket: kernel memory, taken only while
// datagrams wait, not the process's. A burst that outruns the reader waits there; at 32 MiB it
// holds some 28,000 datagrams of 1.4 kB (the kernel accounts twice what is asked).
inline constexpr int kReceiveBufferBytes = 32 << 20;
// After a read that found the socket nearly dry, the reader pauses before polling again, so that
// a steady stream costs a wake-up per pause rather than one per datagram or burst: at least
// kReadLinger, and longer for a slower stream, up to the time it takes to bring about
// kReadPauseGather datagrams (a full read; a stream of up to 3,200 datagrams a second keeps the
// shortest pause, however bursty its sender). Only when the kernel granted at least
// kReadLingerMinReceiveBuffer: the pause's datagrams wait there. The longest pause grows with the
// buffer granted beyond that (kReadLinger per kReadLingerMinReceiveBuffer, at most
// kReadLingerLongest), so that a stream that turns into a flood during a pause finds as much room
// whatever the pause. Whatever the pause, it is cut to what half the buffer holds at the fastest
// the socket can be sent to (2 ms for 8 MiB granted, 16 ms for 64 MiB), and the reader takes it
// only on a steady stream (1,000 datagrams a second for a second), when half the buffer holds what
// the socket's largest burst of the last two hours brought in as long, and not within two hours
// of a drop by the kernel (platform::net::ReadPauseGauge, in the bytes the kernel charges);
// otherwise it reads on at once.
inline constexpr std::chrono::milliseconds kReadLinger{20};
inline constexpr std::chrono::milliseconds kReadLingerLongest{50};
inline constexpr size_t kReadPauseGather = 64;
// A wake-up that read fewer datagrams than this says too little of the stream's rate for a
// pause longer than kReadLinger: the first datagrams after a quiet spell (a flood may follow), or
// a stream too slow to gain much from one.
inline constexpr size_t kReadPauseMinRead = 16;
inline constexpr int kReadLingerMinReceiveBuffer = 4 << 20;
// At most this many datagrams may be expected to arrive during a pause: about 25,000 a second,
// which a 4 MiB buffer holds through a pause with room to spare.
inline constexpr size_t kReadLingerMaxExpected = 512;

// The longest pause a receive buffer of `granted` bytes (as the kernel reports it) allows, or
// zero when it allows none.
std::chrono::milliseconds LongestReadPause(int granted);
// The pause after a wake-up that read `read` datagrams and left the socket dry,
// `since_previous_wake` after the wake-up before it, or zero for none: a stream that brought them
// at a rate the receive buffer holds through the shortest pause (kReadLingerMaxExpected) pauses
// for as long as it takes to bring kReadPauseGather more, between kReadLinger and `longest`
// (kReadLinger after fewer than kReadPauseMinRead).
// Judged on what the whole wake-up read over the time it gathered, not on its last read, so that
// senders writing in bursts cost a wake-up per pause rather than one per burst, and a fast stream
// never waits.
std::chrono::milliseconds ReadPause(size_t read, std::chrono::nanoseconds since_previous_wake,
                                    std::chrono::milliseconds longest);
// While the kernel's drops are not yet told (their line was held back), the reader looks at
// least this often whether their line may go out, so that drops are told once the interval is
// up even when nothing arrives after them.
inline constexpr std::chrono::seconds kUnloggedDropsCheck{1};
// Datagram buffers kept for reuse between the listener and its queue's reader.
inline constexpr size_t kPooledBuffers = 512;

inline constexpr platform::ErrorKind errMessageTooLong{"message too long"};

// Where one datagram goes. Pure logic over the datagrams of one port in arrival order, so it can
// be driven without a socket.
class DatagramSorter {
 public:
  enum class Kind {
    kFlow,           // an ordinary datagram (control messages included): queue it
    kControlDenied,  // a control message from a source that is not this host: drop it
    kPending,        // taken into an open frame, or dropped by the reassembler
    kFrame,          // a whole raw frame: `type` and `payload` are set
  };
  struct Outcome {
    Kind kind = Kind::kPending;
    uint8_t type = 0;
    // Points into the datagram or the reassembler's buffer; valid until the next call.
    std::span<const uint8_t> payload;
  };

  // `local` is the listener's own bound address: besides loopback sources, a control message
  // may come from that address when it is a specific one (a proxy on this host that sends to the
  // host's own address has it as its source).
  explicit DatagramSorter(const sockaddr_storage& local,
                          common::raw::Reassembler::Options options = {});

  Outcome Sort(std::span<const uint8_t> datagram, const sockaddr_storage& source,
               common::raw::Reassembler::Clock::time_point now);
  void Expire(common::raw::Reassembler::Clock::time_point now) { reassembler_.Expire(now); }
  bool InFrame() const { return reassembler_.InFrame(); }
  // Frames and pieces dropped so far: malformed, truncated, superseded or timed out.
  uint64_t FrameDrops() const;

  // Whether a control message from `source` is honoured.
  bool ControlSourceAllowed(const sockaddr_storage& source) const;

 private:
  sockaddr_storage local_{};
  common::raw::Reassembler reassembler_;
  uint64_t short_frames_ = 0;
};

class UdpListen final : public UdpListener {
 public:
  // Counts of what the reader did, for status lines and tests.
  struct Stats {
    uint64_t queued = 0;                 // datagrams put on the queue
    uint64_t dropped_full = 0;           // datagrams dropped on a full queue
    uint64_t dropped_socket = 0;         // datagrams the kernel dropped on a full receive buffer
    uint64_t too_long = 0;               // datagrams longer than kMaxPacketSize
    uint64_t control_denied = 0;         // control messages from a source that is not this host
    uint64_t frames = 0;                 // whole raw frames of type 0 handed on
    uint64_t frame_drops = 0;            // frames or pieces the reassembler dropped
    uint64_t unknown_type = 0;           // whole frames of another type
    uint64_t st_full = 0;                // frame payloads dropped on a full dial-out queue
    uint64_t read_errors = 0;            // other read failures
    uint64_t read_pauses = 0;            // pauses taken after reads that left the socket dry
    uint64_t dropped_during_pauses = 0;  // of those, during a pause or before it was caught up
  };

  // Binds host:port (SO_REUSEPORT) and asks the kernel for a receive buffer of
  // `receive_buffer_bytes`. `dialout` may be null: frame payloads are then dropped. `tags` is the
  // device's meter tag text. The lines that a datagram can set off go out at most once an
  // interval each, timed by `log_now` (empty: the steady clock), which also times the reader's
  // pause gauge. `judged_receive_buffer` (a test's, on a host whose net.core.rmem_max grants
  // less): the buffer, as getsockopt would report it, that the reader's pauses are judged on in
  // place of the one granted; 0: the one granted.
  static platform::Result<std::unique_ptr<UdpListen>> New(
      const std::string& host, int port, std::shared_ptr<PayloadQueue> dialout,
      const std::string& tags, const kit::v1::logger::Logger& log,
      int receive_buffer_bytes = kReceiveBufferBytes, platform::zlog::Throttle::Now log_now = {},
      int judged_receive_buffer = 0);
  ~UdpListen() override;

  std::shared_ptr<DatagramQueue> Start(size_t queue_len) override;
  void StartDirect(DatagramSink sink) override;
  void Stop() override;
  std::shared_ptr<DatagramPool> Buffers() override { return buffers_; }
  uint64_t Drops() const override;
  ReadPauses Pauses() const override;
  int ReceiveBuffer() const override { return granted_; }

  // The bound address as host:port.
  std::string Addr() const;
  Stats GetStats() const;

 private:
  // Each count is taken (with release order) after its event's line and meter, so that whoever
  // sees the count sees them too.
  struct Counters {
    std::atomic<uint64_t> queued{0}, dropped_full{0}, dropped_socket{0}, too_long{0},
        control_denied{0}, frames{0}, frame_drops{0}, unknown_type{0}, st_full{0}, read_errors{0},
        read_pauses{0}, dropped_during_pauses{0};
  };

  UdpListen(int fd, int wake_fd, std::string address, std::shared_ptr<PayloadQueue> dialout,
            const std::string& tags, const kit::v1::logger::Logger& log,
            const platform::zlog::Throttle::Now& log_now);
  // Reads until stopped, queueing each flow datagram on `queue` or, when it is null, handing each
  // read's flow datagrams to `sink`.
  void Read(std::stop_token stop, std::shared_ptr<DatagramQueue> queue, DatagramSink sink);
  void HandleFrame(uint8_t type, std::span<const uint8_t> payload);
  void NoteTooLong(const sockaddr_storage& source);
  // Counts `n` datagrams the kernel dropped before the reader got to them. The reader's only.
  void NoteSocketDrops(uint64_t n);
  // The kernel's drops line, when `e` is one that may go out: the drops since the line before and
  // the running total, of which `uncounted` are not yet on counters_.dropped_socket.
  void SocketDropsLine(std::optional<platform::zlog::Event> e, uint64_t uncounted);
  // The wait of the reader's poll, in ms (-1: none): until the kernel's drops not yet told may be
  // told (at most kUnloggedDropsCheck), and at most `bound` (-1: none).
  int PollTimeout(int bound) const;

  const int fd_;
  const int wake_fd_;  // an eventfd that wakes the reader's poll on Stop
  const std::string address_;
  std::shared_ptr<PayloadQueue> dialout_;
  kit::v1::logger::Logger log_;
  std::shared_ptr<common::metrics::LogOnceLogger> drops_;
  std::shared_ptr<common::metrics::LogOnceLogger> control_drops_;
  std::shared_ptr<common::metrics::LogOnceLogger> frame_drops_;
  common::metrics::DeferredMeter too_long_meter_;
  std::atomic<bool> too_long_logged_{false};
  platform::zlog::Throttle unknown_type_log_, st_full_log_, read_error_log_, socket_drops_log_;
  // The kernel's drops that no line has told yet; the reader's only.
  uint64_t socket_drops_unlogged_ = 0;
  // The clock of the lines above and of the reader's pause gauge.
  const platform::zlog::Throttle::Now now_;
  // The receive buffer granted (or judged, see New).
  int granted_ = 0;
  std::atomic<bool> stopped_{false};
  Counters counters_;
  std::shared_ptr<DatagramPool> buffers_ = std::make_shared<DatagramPool>(kPooledBuffers);
  std::mutex mu_;  // guards reader_ and queue_ between Start and Stop
  std::jthread reader_;
};

}  // namespace client::listen
