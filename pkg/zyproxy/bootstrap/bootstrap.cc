#include "pkg/zyproxy/bootstrap/bootstrap.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "pkg/common/tx/http/http.h"
#include "platform/rtr/rtr.h"

namespace zyproxy::bootstrap {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The canonical text of an IP address; nothing when the text is none.
std::optional<std::string> CanonicalIp(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
  }
  return std::nullopt;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in the query string.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

bool HopByHop(std::string_view name) {
  static const char* kHop[] = {"connection",
                               "keep-alive",
                               "proxy-authenticate",
                               "proxy-authorization",
                               "te",
                               "trailer",
                               "transfer-encoding",
                               "upgrade",
                               "proxy-connection",
                               "host",
                               "content-length"};
  for (const char* h : kHop) {
    if (strcasecmp(std::string(name).c_str(), h) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> KeepAlive() {
  std::vector<uint8_t> d(kKeepAliveLen, 0);
  d[1] = kKeepAliveType;
  return d;
}

Selection Select(std::string_view ids_basic, const std::vector<lookup::DeviceRecord>& devices,
                 const kit::v1::logger::Logger& log) {
  Selection sel;
  auto take = [&](const lookup::DeviceRecord& d, int64_t id) {
    sel.addresses[id] = d.device_ips.front();
    sel.ids_by_name[d.device_name] = id;
  };
  while (true) {
    const size_t comma = ids_basic.find(',');
    const std::string element(ids_basic.substr(0, comma));
    const std::string trimmed = Trim(element);
    auto id = ParseInt(trimmed);
    if (!id) {
      log.Error().Msgf("Invalid Device ID to bootstrap: {}", element);
    } else if (*id == 0) {
      for (const auto& d : devices) {
        auto did = ParseInt(d.device_id_base);
        if (did && !d.device_ips.empty()) take(d, *did);
      }
    } else {
      bool found = false;
      for (const auto& d : devices) {
        auto did = ParseInt(d.device_id_base);
        if (did && *did == *id && !d.device_ips.empty()) {
          take(d, *did);
          found = true;
        }
      }
      if (!found) log.Error().Msgf("Missing Device ID {} to bootstrap: {}", *id, element);
    }
    if (comma == std::string_view::npos) break;
    ids_basic.remove_prefix(comma + 1);
  }
  return sel;
}

// The reverse proxy to the clients' "/expo".
class MetricProxy {
 public:
  MetricProxy(kit::v1::logger::Logger log, std::map<std::string, int64_t> names,
              HostPortFunc host_port, const Options& options)
      : log_(std::move(log)),
        names_(std::move(names)),
        host_port_(std::move(host_port)),
        options_(options),
        acceptor_(io_) {
    common::tx::http::TransportOptions t;
    t.dial_timeout = options.forward_timeout;
    t.total_timeout = options.forward_timeout;
    t.http1_only = true;
    client_ = std::make_unique<common::tx::http::RoundTripper>(t);
  }

  ~MetricProxy() { Stop(); }

  // Listens and starts serving; false (logged) when the address cannot be opened.
  bool Start(const std::string& address) {
    auto split = platform::rtr::SplitHostPort(address);
    boost::system::error_code ec;
    if (!split) {
      log_.Error().Str("error", split.error().What()).Msg("Error listening metrics proxy");
      return false;
    }
    auto ip = split->first.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                   : asio::ip::make_address(split->first, ec);
    tcp::endpoint ep(ip, split->second);
    if (!ec) acceptor_.open(ep.protocol(), ec);
    if (!ec && split->first.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log_.Error().Str("error", ec.message()).Msg("Error listening metrics proxy");
      return false;
    }
    port_ = acceptor_.local_endpoint().port();
    log_.Info().Msgf("Metrics proxy Listening on: http://{}", address);
    accept_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
    for (size_t i = 0; i < std::max<size_t>(1, options_.metric_workers); ++i) {
      workers_.emplace_back([this](std::stop_token st) { Work(st); });
    }
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(q_mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    accept_ = {};  // stops and joins the accepting task
    boost::system::error_code ec;
    acceptor_.close(ec);
    q_cv_.notify_all();
    workers_.clear();  // each finishes the connection it serves, bounded by the time-outs
    std::lock_guard lock(q_mu_);
    queue_.clear();
  }

  uint16_t port() const { return port_; }

 private:
  void AcceptLoop(std::stop_token st) {
    const int fd = acceptor_.native_handle();
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) continue;
      std::lock_guard lock(q_mu_);
      if (queue_.size() >= 256) continue;  // refused: closed by going out of scope
      queue_.push_back(std::move(s));
      q_cv_.notify_one();
    }
  }

  void Work(std::stop_token st) {
    for (;;) {
      std::optional<tcp::socket> s;
      {
        std::unique_lock lock(q_mu_);
        q_cv_.wait(lock, [&] { return stopped_ || st.stop_requested() || !queue_.empty(); });
        if (stopped_ || st.stop_requested()) return;
        s.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      Serve(*s);
    }
  }

  void Serve(tcp::socket& s) {
    // Reads and writes of a slow peer end after the forward time-out.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.forward_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options_.forward_timeout.count() % 1000) * 1000);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    beast::flat_buffer buf;
    for (int served = 0; served < 100; ++served) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(kMaxForwardBody);
      boost::system::error_code ec;
      bhttp::read(s, buf, parser, ec);
      if (ec == bhttp::error::body_limit) return Refuse(s);
      if (ec) return;
      auto req = parser.release();
      auto res = Handle(req, s);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Answers a request whose body is too large, then closes the connection. What the peer still
  // sends is read and discarded for a while first (at most kDrainBytes, kDrainTime): closing with
  // unread data would reset the connection, and the peer could lose the answer.
  static void Refuse(tcp::socket& s) {
    static constexpr size_t kDrainBytes = 16u << 20;
    static constexpr auto kDrainTime = std::chrono::seconds(5);
    auto res = Text(413, "request body too large");
    res.keep_alive(false);
    res.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(s, res, ec);
    if (ec) return;
    s.shutdown(tcp::socket::shutdown_send, ec);
    const auto until = std::chrono::steady_clock::now() + kDrainTime;
    std::vector<char> sink(64 * 1024);
    for (size_t drained = 0; drained < kDrainBytes;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{s.native_handle(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const size_t n = s.read_some(asio::buffer(sink), ec);
      if (ec || n == 0) break;
      drained += n;
    }
  }

  static bhttp::response<bhttp::string_body> Text(unsigned status, std::string text) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text) + "\n";
    return res;
  }

  bhttp::response<bhttp::string_body> Handle(const bhttp::request<bhttp::string_body>& req,
                                             tcp::socket& s) {
    const std::string_view target(req.target().data(), req.target().size());
    const size_t qpos = target.find('?');
    const std::string_view query =
        qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
    int64_t id = ParseInt(QueryValue(query, "id")).value_or(0);
    const std::string name = QueryValue(query, "name");
    if (!name.empty()) {
      auto it = names_.find(name);
      id = it == names_.end() ? 0 : it->second;
    }
    if (id == 0) return Text(404, "No device with Name=" + name + " Found");

    std::string target_host;
    {
      std::shared_lock lock(cache_mu_);
      auto it = cache_.find(id);
      if (it != cache_.end()) target_host = it->second;
    }
    if (target_host.empty()) {
      target_host = host_port_(id);  // outside the lock
      if (!target_host.empty()) {
        std::unique_lock lock(cache_mu_);
        cache_[id] = target_host;
        log_.Debug().Msgf("New proxy for metrics for {} to {}", id, target_host);
      }
    }
    std::optional<common::tx::http::Response> answer;
    if (!target_host.empty()) {
      common::tx::http::Request out;
      out.method = std::string(req.method_string());
      out.url = "http://" + target_host + "/expo" +
                (qpos == std::string_view::npos ? "" : std::string(target.substr(qpos)));
      for (const auto& f : req) {
        const std::string fname(f.name_string());
        if (HopByHop(fname)) continue;
        out.AddHeader(std::string(f.name_string()), std::string(f.value()));
      }
      boost::system::error_code ec;
      auto remote = s.remote_endpoint(ec);
      if (!ec) out.AddHeader("X-Forwarded-For", remote.address().to_string());
      out.body = req.body();
      auto got = client_->RoundTrip(out);
      if (got) answer = std::move(*got);
    }
    if (!answer) {
      bool had = false;
      {
        std::unique_lock lock(cache_mu_);
        had = cache_.erase(id) > 0;
      }
      if (had) {
        return Text(500, "Try again for sendder with DID=" + std::to_string(id) + ", Name=" + name +
                             " Found");
      }
      return Text(404, "No sender with DID=" + std::to_string(id) + ", Name=" + name + " Found");
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer->status), 11};
    for (const auto& [k, v] : answer->headers) {
      if (HopByHop(k)) continue;
      res.insert(k, v);
    }
    res.body() = std::move(answer->body);
    return res;
  }

  kit::v1::logger::Logger log_;
  std::map<std::string, int64_t> names_;
  HostPortFunc host_port_;
  Options options_;
  std::unique_ptr<common::tx::http::RoundTripper> client_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<uint16_t> port_{0};
  std::shared_mutex cache_mu_;
  std::map<int64_t, std::string> cache_;
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<tcp::socket> queue_;
  bool stopped_ = false;
  std::jthread accept_;
  std::vector<std::jthread> workers_;
};

std::unique_ptr<Bootstrapper> Bootstrap(std::string_view ids_basic,
                                        const std::vector<lookup::DeviceRecord>& devices,
                                        ForwardFunc forward, HostPortFunc host_port,
                                        const std::string& listen,
                                        const kit::v1::logger::Logger& log, Options options) {
  std::unique_ptr<Bootstrapper> b(new Bootstrapper());
  b->log_ = log;
  b->selection_ = Select(ids_basic, devices, log);
  b->forward_ = std::move(forward);
  b->host_port_ = std::move(host_port);
  b->listen_ = listen;
  b->options_ = std::move(options);
  if (!b->options_.wait) {
    b->options_.wait = [](std::chrono::milliseconds d, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      return !cv.wait_for(lock, stop, d, [] { return false; });
    };
  }
  Bootstrapper* raw = b.get();
  b->task_ = std::jthread([raw](std::stop_token stop) { raw->Run(stop); });
  return b;
}

void Bootstrapper::Run(std::stop_token stop) {
  auto mark_tried = [this] {
    std::lock_guard lock(mu_);
    metric_tried_ = true;
    cv_.notify_all();
  };
  if (!options_.wait(options_.start_delay, stop)) return mark_tried();
  std::vector<std::string> targets;
  for (const auto& [id, text] : selection_.addresses) {
    auto ip = CanonicalIp(text);
    if (!ip) {
      log_.Error().Msgf("cannot parse device {} sending {} as UDP Addr", id, text);
      continue;
    }
    log_.Info().Msgf("Booting up device ID {} @ {}", id, text);
    targets.push_back(*ip);
  }
  if (!listen_.empty()) {
    auto m = std::make_shared<MetricProxy>(log_, selection_.ids_by_name, host_port_, options_);
    if (m->Start(listen_)) {
      std::lock_guard lock(mu_);
      metric_ = std::move(m);
    }
  }
  mark_tried();
  if (targets.empty()) return;
  do {
    for (const auto& ip : targets) forward_(ip, KeepAlive());
  } while (options_.wait(options_.interval, stop));
}

Bootstrapper::~Bootstrapper() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  std::shared_ptr<MetricProxy> m;
  {
    std::lock_guard lock(mu_);
    m = std::move(metric_);
  }
  if (m) m->Stop();
}

uint16_t Bootstrapper::MetricProxyPort() const {
  std::lock_guard lock(mu_);
  return metric_ ? metric_->port() : 0;
}

bool Bootstrapper::WaitMetricProxy(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return metric_tried_; });
}

}  // namespace zyproxy::bootstrap
