#include "platform/rtr/rtr.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace platform::rtr {
namespace {

namespace asio = boost::asio;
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

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  explicit Impl(ServerOptions options) : options_(std::move(options)), acceptor_(io_) {
    if (options_.session_id >= 0) {
      session_ = static_cast<uint16_t>(options_.session_id);
    } else {
      std::random_device rd;
      session_ = static_cast<uint16_t>(rd());
    }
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
  }

  void Notify();

  // The PDUs that answer a query of `version`: nothing when no data is there yet.
  std::string AnswerReset(uint8_t version) {
    std::lock_guard lock(data_mu_);
    if (!has_data_) return ErrorPdu(version, kNoDataAvailable, {}, "no data available");
    std::string out = Header(version, kCacheResponse, session_, 8);
    for (const Vrp& v : data_) out += EncodePrefix(version, v, true);
    out += EncodeEndOfData(version, session_, serial_, options_);
    return out;
  }

  std::string AnswerSerial(uint8_t version, uint16_t session, uint32_t serial) {
    std::lock_guard lock(data_mu_);
    if (!has_data_) return ErrorPdu(version, kNoDataAvailable, {}, "no data available");
    if (session != session_) return Header(version, kCacheReset, 0, 8);
    if (serial == serial_) {
      return Header(version, kCacheResponse, session_, 8) +
             EncodeEndOfData(version, session_, serial_, options_);
    }
    auto first =
        std::find_if(diffs_.begin(), diffs_.end(), [&](const Diff& d) { return d.from == serial; });
    if (first == diffs_.end()) return Header(version, kCacheReset, 0, 8);
    // Net effect of the differences since `serial`: +1 announced, -1 withdrawn.
    std::map<Vrp, int> net;
    for (auto it = first; it != diffs_.end(); ++it) {
      for (const Vrp& v : it->announced) ++net[v];
      for (const Vrp& v : it->withdrawn) --net[v];
    }
    std::string out = Header(version, kCacheResponse, session_, 8);
    for (const auto& [v, n] : net) {
      if (n != 0) out += EncodePrefix(version, v, n > 0);
    }
    out += EncodeEndOfData(version, session_, serial_, options_);
    return out;
  }

  void Log(std::string_view line) {
    if (options_.log) options_.log(line);
  }

  ServerOptions options_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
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
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {}

  void Start() { ReadHeader(); }

  void Stop() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void SendNotify() {
    if (version_ < 0) return;
    uint32_t serial;
    {
      std::lock_guard lock(server_.data_mu_);
      if (!server_.has_data_) return;
      serial = server_.serial_;
    }
    Send(SerialPdu(static_cast<uint8_t>(version_), kSerialNotify, server_.session_, serial));
  }

 private:
  void ReadHeader() {
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       if (ec) return self->End();
                       self->OnHeader();
                     });
  }

  void OnHeader() {
    const uint32_t length = Get32(header_.data() + 4);
    if (length < 8 || length > kMaxPduLen) {
      return Fail(kCorruptData, "bad PDU length");
    }
    body_.assign(length - 8, 0);
    if (body_.empty()) return OnPdu();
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
        Send(server_.AnswerReset(v));
        break;
      case kSerialQuery:
        if (length != 12) return Fail(kCorruptData, "bad serial query length");
        Send(server_.AnswerSerial(v, Get16(header_.data() + 2), Get32(body_.data())));
        break;
      case kErrorReport:
        server_.Log("router sent error report " + std::to_string(Get16(header_.data() + 2)));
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
    ReadHeader();
  }

  // Sends an error report and ends the session once it is written.
  void Fail(uint16_t code, std::string_view text) {
    server_.Log("rtr session error: " + std::string(text));
    const uint8_t v = version_ < 0 ? server_.options_.version : static_cast<uint8_t>(version_);
    closing_ = true;
    Send(ErrorPdu(v, code, Offending(), text));
  }

  void Send(std::string pdus) {
    if (pdus.empty()) return;
    out_.push_back(std::move(pdus));
    if (out_.size() == 1) Write();
  }

  void Write() {
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        if (ec) return self->End();
                        self->out_.pop_front();
                        if (!self->out_.empty()) return self->Write();
                        if (self->closing_) self->End();
                      });
  }

  void End() {
    Stop();
    if (server_.sessions_.erase(shared_from_this()) > 0) --server_.connections_;
  }

  Impl& server_;
  tcp::socket socket_;
  std::array<uint8_t, 8> header_{};
  std::vector<uint8_t> body_;
  std::deque<std::string> out_;
  int version_ = -1;  // set by the first PDU
  bool closing_ = false;
};

void Server::Impl::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      if (sessions_.size() >= options_.max_connections) {
        Log("rtr server refuses a router: too many connections");
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        auto session = std::make_shared<Session>(*this, std::move(socket));
        sessions_.insert(session);
        ++connections_;
        session->Start();
      }
    }
    Accept();
  });
}

void Server::Impl::Shutdown() {
  boost::system::error_code ec;
  acceptor_.close(ec);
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
void Server::Close() { impl_->Close(); }

}  // namespace platform::rtr
