#include "platform/rtr/rtr.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "platform/serve/accept.h"
#include "platform/zlog/throttle.h"

namespace platform::rtr {
namespace {

namespace asio = boost::asio;
namespace serve = platform::serve;
namespace zlog = platform::zlog;
using asio::ip::tcp;

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::string Header(uint8_t version, uint8_t type, uint16_t field, uint32_t length) {
  std::string out;
  out.reserve(length);
  out += static_cast<char>(version);
  out += static_cast<char>(type);
  Put16(out, field);
  Put32(out, length);
  return out;
}

std::string SerialPdu(uint8_t version, uint8_t type, uint16_t session, uint32_t serial) {
  std::string out = Header(version, type, session, 12);
  Put32(out, serial);
  return out;
}

std::string ErrorPdu(uint8_t version, uint16_t code, std::string_view offending,
                     std::string_view text) {
  offending = offending.substr(0, std::min<size_t>(offending.size(), kMaxPduLen));
  const auto length = static_cast<uint32_t>(16 + offending.size() + text.size());
  std::string out = Header(version, kErrorReport, code, length);
  Put32(out, static_cast<uint32_t>(offending.size()));
  out.append(offending);
  Put32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
  return out;
}

// The set of announcements and withdrawals that leads from one serial to the next.
struct Diff {
  uint32_t from = 0;  // serial before
  std::vector<Vrp> announced;
  std::vector<Vrp> withdrawn;
};

}  // namespace

std::string EncodePrefix(uint8_t version, const Vrp& vrp, bool announce) {
  std::string out = Header(version, vrp.v6 ? kIPv6Prefix : kIPv4Prefix, 0, vrp.v6 ? 32 : 20);
  out += static_cast<char>(announce ? 1 : 0);
  out += static_cast<char>(vrp.length);
  out += static_cast<char>(vrp.max_length);
  out += '\0';
  out.append(reinterpret_cast<const char*>(vrp.addr.data()), vrp.v6 ? 16 : 4);
  Put32(out, vrp.asn);
  return out;
}

std::string EncodeEndOfData(uint8_t version, uint16_t session, uint32_t serial,
                            const ServerOptions& options) {
  if (version == 0) return SerialPdu(0, kEndOfData, session, serial);
  std::string out = Header(version, kEndOfData, session, 24);
  Put32(out, serial);
  Put32(out, options.refresh);
  Put32(out, options.retry);
  Put32(out, options.expire);
  return out;
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Fail("address " + std::string(address) + ": missing port");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail("address " + std::string(address) + ": too many colons");
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return Fail("address " + std::string(address) + ": invalid port");
  }
  return std::pair<std::string, uint16_t>(std::string(host), static_cast<uint16_t>(port));
}

namespace {

// An encoded answer, shared by every session that writes it.
using Bytes = std::shared_ptr<const std::string>;

Bytes Share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

}  // namespace

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  explicit Impl(ServerOptions options)
      : options_(std::move(options)),
        gate_(options_.limits),
        established_idle_(EstablishedIdle(options_)),
        pause_(
            [this](const std::string& error, uint64_t suppressed) {
              LogCounted("rtr server cannot accept: " + error, suppressed);
            },
            options_.accept_pause),
        acceptor_(io_),
        accept_timer_(io_) {
    if (options_.session_id >= 0) {
      session_ = static_cast<uint16_t>(options_.session_id);
    } else {
      std::random_device rd;
      session_ = static_cast<uint16_t>(rd());
    }
  }

  static std::chrono::milliseconds EstablishedIdle(const ServerOptions& o) {
    if (o.established_idle.count() > 0) return o.established_idle;
    return std::chrono::seconds(std::max<uint64_t>(2ull * o.refresh, o.expire));
  }

  class Session;

  Status Listen(const std::string& address) {
    auto split = SplitHostPort(address);
    if (!split) return Fail(split.error());
    std::lock_guard lock(listen_mu_);
    if (thread_.joinable()) return Fail("rtr server listens already");
    boost::system::error_code ec;
    asio::ip::address ip = split->first.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                                : asio::ip::make_address(split->first, ec);
    if (ec) return Fail("address " + address + ": " + ec.message());
    tcp::endpoint ep(ip, split->second);
    acceptor_.open(ep.protocol(), ec);
    if (!ec && ip.is_v6() && split->first.empty()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
      ec.clear();
    }
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.close();
      return Fail("listen " + address + ": " + ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::jthread([this] { io_.run(); });
    return Ok();
  }

  void Accept();
  void Admit(tcp::socket socket);
  void Close() {
    std::lock_guard lock(listen_mu_);
    if (closed_) return;
    closed_ = true;
    asio::post(io_, [self = shared_from_this()] { self->Shutdown(); });
    if (thread_.joinable()) {
      thread_.join();
    } else {
      io_.restart();
      io_.run();
    }
  }
  void Shutdown();

  void SetData(std::vector<Vrp> vrps) {
    std::sort(vrps.begin(), vrps.end());
    vrps.erase(std::unique(vrps.begin(), vrps.end()), vrps.end());
    std::lock_guard lock(data_mu_);
    if (has_data_ && vrps == data_) return;
    if (has_data_) {
      Diff diff;
      diff.from = serial_;
      std::set_difference(vrps.begin(), vrps.end(), data_.begin(), data_.end(),
                          std::back_inserter(diff.announced));
      std::set_difference(data_.begin(), data_.end(), vrps.begin(), vrps.end(),
                          std::back_inserter(diff.withdrawn));
      diffs_.push_back(std::move(diff));
      while (diffs_.size() > options_.keep_diffs) diffs_.pop_front();
      ++serial_;
    }
    has_data_ = true;
    data_ = std::move(vrps);
    // Answers of the previous serial stay alive while sessions still write them.
    answers_.clear();
  }

  void Notify();

  // The PDUs that answer a reset query of `version`: encoded once a serial and version.
  Bytes AnswerReset(uint8_t version) {
    std::lock_guard lock(data_mu_);
    if (!has_data_) return Share(ErrorPdu(version, kNoDataAvailable, {}, "no data available"));
    Bytes& cached = answers_[{version, kResetKey}];
    if (!cached) {
      std::string out = Header(version, kCacheResponse, session_, 8);
      out.reserve(8 + data_.size() * 32 + 24);
      for (const Vrp& v : data_) out += EncodePrefix(version, v, true);
      out += EncodeEndOfData(version, session_, serial_, options_);
      cached = Share(std::move(out));
    }
    return cached;
  }

  // The PDUs that answer a serial query: the differences since `serial` (encoded once a serial,
  // version and starting serial), or a Cache Reset.
  Bytes AnswerSerial(uint8_t version, uint16_t session, uint32_t serial) {
    std::lock_guard lock(data_mu_);
    if (!has_data_) return Share(ErrorPdu(version, kNoDataAvailable, {}, "no data available"));
    if (session != session_) return Share(Header(version, kCacheReset, 0, 8));
    auto first =
        std::find_if(diffs_.begin(), diffs_.end(), [&](const Diff& d) { return d.from == serial; });
    if (serial != serial_ && first == diffs_.end()) {
      return Share(Header(version, kCacheReset, 0, 8));
    }
    Bytes& cached = answers_[{version, serial}];
    if (cached) return cached;
    std::string out = Header(version, kCacheResponse, session_, 8);
    if (serial != serial_) {
      // Net effect of the differences since `serial`: +1 announced, -1 withdrawn.
      std::map<Vrp, int> net;
      for (auto it = first; it != diffs_.end(); ++it) {
        for (const Vrp& v : it->announced) ++net[v];
        for (const Vrp& v : it->withdrawn) --net[v];
      }
      for (const auto& [v, n] : net) {
        if (n != 0) out += EncodePrefix(version, v, n > 0);
      }
    }
    out += EncodeEndOfData(version, session_, serial_, options_);
    cached = Share(std::move(out));
    return cached;
  }

  // The Serial Notify of the current serial; none before there is data.
  Bytes NotifyPdu(uint8_t version) {
    std::lock_guard lock(data_mu_);
    if (!has_data_) return nullptr;
    return Share(SerialPdu(version, kSerialNotify, session_, serial_));
  }

  void Log(std::string_view line) {
    if (options_.log) options_.log(line);
  }
  // A line that peers can set off: at most one a kind an interval, with the count held back.
  void LogThrottled(zlog::Throttle& throttle, const std::string& line) {
    if (!options_.log) return;
    if (auto held = throttle.Pass()) LogCounted(line, *held);
  }
  void LogCounted(const std::string& line, uint64_t suppressed) {
    if (!options_.log) return;
    if (suppressed == 0) return Log(line);
    Log(line + " (" + std::to_string(suppressed) + " more suppressed)");
  }

  // Keys of `answers_`: the reset answer sits under a starting serial no query can name apart.
  static constexpr uint64_t kResetKey = uint64_t{1} << 32;

  ServerOptions options_;
  serve::Gate gate_;
  const std::chrono::milliseconds established_idle_;
  serve::AcceptPause pause_;
  std::atomic<uint64_t> accept_faults_{0};
  zlog::Throttle refused_log_, error_log_, report_log_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_timer_;
  std::jthread thread_;
  std::mutex listen_mu_;
  bool closed_ = false;
  std::atomic<uint16_t> port_{0};
  std::set<std::shared_ptr<Session>> sessions_;  // io thread only
  std::atomic<size_t> connections_{0};

  mutable std::mutex data_mu_;
  uint16_t session_ = 0;
  bool has_data_ = false;
  uint32_t serial_ = 0;
  std::vector<Vrp> data_;  // sorted, unique
  std::deque<Diff> diffs_;
  // Answers of the current serial by version and starting serial (kResetKey for a reset): at
  // most two versions times the differences kept, plus the reset answers.
  std::map<std::pair<uint8_t, uint64_t>, Bytes> answers_;
};

// One router's session. It reads a PDU, writes the answer, and only then reads the next one, so
// a router that does not read holds one shared answer and an offset into it. At most one Serial
// Notify waits behind an answer (the latest serial is read when it is sent).
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket, serve::Gate::Slot slot)
      : server_(server),
        socket_(std::move(socket)),
        slot_(std::move(slot)),
        read_timer_(server.io_),
        write_timer_(server.io_) {}

  void Start() { ReadHeader(); }

  // Leaves the gate, then closes the socket; io thread.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    slot_.reset();
    read_timer_.cancel();
    write_timer_.cancel();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void SendNotify() {
    if (version_ < 0 || stopped_ || closing_) return;
    if (writing_) {
      notify_pending_ = true;
      return;
    }
    if (Bytes pdu = server_.NotifyPdu(static_cast<uint8_t>(version_))) StartWrite(std::move(pdu));
  }

 private:
  // One timer a direction; a wait that was re-armed or disarmed since it began does nothing.
  struct Deadline {
    explicit Deadline(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    uint64_t generation = 0;
    void cancel() {
      ++generation;
      timer.cancel();
    }
  };

  void Arm(Deadline& d, std::chrono::milliseconds after) {
    const uint64_t generation = ++d.generation;
    d.timer.expires_after(after);
    d.timer.async_wait([w = weak_from_this(), &d, generation](boost::system::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self || d.generation != generation) return;
      self->End();
    });
  }

  void ReadHeader() {
    const serve::Limits& limits = server_.gate_.limits();
    Arm(read_timer_, version_ < 0 ? limits.idle_timeout : server_.established_idle_);
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       if (ec) return self->End();
                       self->OnHeader();
                     });
  }

  void OnHeader() {
    const uint32_t length = Get32(header_.data() + 4);
    if (length < 8 || length > kMaxPduLen) {
      read_timer_.cancel();
      return Fail(kCorruptData, "bad PDU length");
    }
    if (version_ < 0 && slot_) slot_->Set(serve::Gate::Phase::kReading);
    body_.assign(length - 8, 0);
    if (body_.empty()) return OnPdu();
    Arm(read_timer_, server_.gate_.limits().request_timeout);
    asio::async_read(socket_, asio::buffer(body_),
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       if (ec) return self->End();
                       self->OnPdu();
                     });
  }

  std::string Offending() const {
    std::string pdu(reinterpret_cast<const char*>(header_.data()), header_.size());
    pdu.append(reinterpret_cast<const char*>(body_.data()), body_.size());
    return pdu;
  }

  void OnPdu() {
    read_timer_.cancel();
    const uint8_t version = header_[0];
    const uint8_t type = header_[1];
    const uint32_t length = Get32(header_.data() + 4);
    if (version_ < 0) {
      if (version > server_.options_.version) {
        // Tell the router which version this cache speaks; it may retry with that one.
        version_ = server_.options_.version;
        return Fail(kUnsupportedVersion, "unsupported protocol version");
      }
      version_ = version;
    } else if (version != version_) {
      return Fail(kUnexpectedVersion, "unexpected protocol version");
    }
    const auto v = static_cast<uint8_t>(version_);
    switch (type) {
      case kResetQuery:
        if (length != 8) return Fail(kCorruptData, "bad reset query length");
        return Answer(server_.AnswerReset(v));
      case kSerialQuery:
        if (length != 12) return Fail(kCorruptData, "bad serial query length");
        return Answer(server_.AnswerSerial(v, Get16(header_.data() + 2), Get32(body_.data())));
      case kErrorReport:
        server_.LogThrottled(server_.report_log_, "router sent error report " +
                                                      std::to_string(Get16(header_.data() + 2)));
        return End();
      case kSerialNotify:
      case kCacheResponse:
      case kIPv4Prefix:
      case kIPv6Prefix:
      case kEndOfData:
      case kCacheReset:
      case kRouterKey:
        return Fail(kInvalidRequest, "PDU not expected from a router");
      default:
        return Fail(kUnsupportedPduType, "unsupported PDU type");
    }
  }

  // A router's query is answered; its session is now established (ended for another only when
  // its host holds more sessions than the newcomer's would, the one silent the longest first),
  // and its next PDU is read once the answer is written.
  void Answer(Bytes answer) {
    if (slot_) {
      if (established_) {
        slot_->Touch();
      } else {
        slot_->Set(serve::Gate::Phase::kEstablished);
        established_ = true;
      }
    }
    read_after_write_ = true;
    Send(std::move(answer));
  }

  // Sends an error report and ends the session once it is written.
  void Fail(uint16_t code, std::string_view text) {
    server_.LogThrottled(server_.error_log_, "rtr session error: " + std::string(text));
    const uint8_t v = version_ < 0 ? server_.options_.version : static_cast<uint8_t>(version_);
    closing_ = true;
    notify_pending_ = false;
    Send(Share(ErrorPdu(v, code, Offending(), text)));
  }

  void Send(Bytes pdus) {
    if (writing_) {
      // Only a Serial Notify can be on its way now: the answer follows it.
      queued_ = std::move(pdus);
      return;
    }
    StartWrite(std::move(pdus));
  }

  void StartWrite(Bytes pdus) {
    out_ = std::move(pdus);
    offset_ = 0;
    writing_ = true;
    WriteMore();
  }

  // Writes what the kernel takes; a router that takes nothing for the write limit is closed.
  void WriteMore() {
    Arm(write_timer_, server_.gate_.limits().write_timeout);
    socket_.async_write_some(asio::buffer(out_->data() + offset_, out_->size() - offset_),
                             [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                               if (ec) return self->End();
                               self->offset_ += n;
                               if (self->offset_ < self->out_->size()) return self->WriteMore();
                               self->write_timer_.cancel();
                               self->writing_ = false;
                               self->out_.reset();
                               self->Written();
                             });
  }

  void Written() {
    if (queued_) return StartWrite(std::move(queued_));
    if (closing_) return End();
    if (notify_pending_) {
      notify_pending_ = false;
      if (Bytes pdu = server_.NotifyPdu(static_cast<uint8_t>(version_))) {
        return StartWrite(std::move(pdu));
      }
    }
    if (read_after_write_) {
      read_after_write_ = false;
      ReadHeader();
    }
  }

  void End() {
    const bool was_open = !stopped_;
    Stop();
    if (server_.sessions_.erase(shared_from_this()) > 0 && was_open) --server_.connections_;
  }

  Impl& server_;
  tcp::socket socket_;
  // Released before the socket closes (Stop, or destruction: it is declared after the socket).
  std::optional<serve::Gate::Slot> slot_;
  Deadline read_timer_;
  Deadline write_timer_;
  std::array<uint8_t, 8> header_{};
  std::vector<uint8_t> body_;
  Bytes out_;  // being written, from offset_
  size_t offset_ = 0;
  Bytes queued_;  // an answer behind a Serial Notify
  bool writing_ = false;
  bool notify_pending_ = false;
  bool read_after_write_ = false;
  bool established_ = false;  // a query answered: the gate knows the session as established
  int version_ = -1;          // set by the first PDU
  bool closing_ = false;
  bool stopped_ = false;
};

void Server::Impl::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      Admit(std::move(socket));
    } else if (!serve::IsAcceptRetry(ec.value())) {
      // Out of descriptors or memory (or any fault of the listener itself): wait, then try
      // again; the connection waits in the backlog meanwhile.
      ++accept_faults_;
      accept_timer_.expires_after(pause_.OnFault(ec.value()));
      accept_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec && acceptor_.is_open()) Accept();
      });
      return;
    }
    Accept();
  });
}

void Server::Impl::Admit(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already; the socket closes here
  asio::ip::address ip = peer.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  const int fd = socket.native_handle();
  // The gate may end the connection from its lock: a shutdown wakes the session's pending read
  // or write, which then ends it on this thread.
  auto slot = gate_.Admit(ip.to_string(), [fd] { ::shutdown(fd, SHUT_RDWR); });
  if (!slot) {
    LogThrottled(refused_log_,
                 "rtr server refuses a router: " + std::to_string(gate_.GetStats().open) +
                     " sessions that have queried hold every place");
    return;
  }
  auto session = std::make_shared<Session>(*this, std::move(socket), std::move(*slot));
  sessions_.insert(session);
  ++connections_;
  session->Start();
}

void Server::Impl::Shutdown() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  accept_timer_.cancel();
  gate_.Close();
  for (const auto& s : sessions_) s->Stop();
  sessions_.clear();
  connections_ = 0;
  io_.stop();
}

void Server::Impl::Notify() {
  asio::post(io_, [self = shared_from_this()] {
    for (const auto& s : self->sessions_) s->SendNotify();
  });
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Server::~Server() { Close(); }
Status Server::Listen(const std::string& address) { return impl_->Listen(address); }
uint16_t Server::Port() const { return impl_->port_; }
void Server::SetData(std::vector<Vrp> vrps) { impl_->SetData(std::move(vrps)); }
void Server::Notify() { impl_->Notify(); }
uint16_t Server::SessionId() const { return impl_->session_; }
uint32_t Server::Serial() const {
  std::lock_guard lock(impl_->data_mu_);
  return impl_->serial_;
}
size_t Server::Connections() const { return impl_->connections_; }
serve::Gate::Stats Server::GateStats() const { return impl_->gate_.GetStats(); }
uint64_t Server::AcceptFaults() const { return impl_->accept_faults_; }
void Server::Close() { impl_->Close(); }

}  // namespace platform::rtr
