/*
 * Picks devices from a list of ids, sends keep-alives for them and runs a small reverse proxy to
 * their clients. Bootstrap selects on the caller's thread and then starts Run on a task; Run
 * waits, checks the addresses, opens the proxy and loops over the keep-alives. The proxy answers
 * on its listener's threads, so it goes on working when Run has returned. Run and the public
 * accessors share metric_ and metric_tried_ under mu_, while the proxy guards its address cache
 * with a lock of its own.
 */
#include "pkg/zyproxy/bootstrap/bootstrap.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "pkg/client/listen/http_listen.h"
#include "pkg/common/tx/http/http.h"
#include "platform/rtr/rtr.h"

namespace zyproxy::bootstrap {
namespace {

// Blank text gives an empty string. For " 99 " b is 1 and e is 2, so two characters are kept.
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
  // The number must fill the whole text: "42x", an empty string and a value beyond int64_t all
  // give nothing, not a partial result.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The canonical text of an IP address; nothing when the text is none.
std::optional<std::string> CanonicalIp(const std::string& text) {
  // 16 bytes hold either family's binary form, and INET6_ADDRSTRLEN is large enough for the IPv4
  // text as well.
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
      // Both digits must lie inside the string: "%41" becomes 4 * 16 + 1 = 65, an "A", while a
      // cut-off "%4" or a bad "%zz" is copied unchanged.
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
    // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its key or value.
    // A key without "=" counts as found with an empty value, and later repeats are not looked at.
    if (QueryUnescape(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Used on requests and answers alike. The list also holds host and content-length, so neither is
// copied from one connection to the other. Names are compared without regard to case.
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
  // Callers must have checked that device_ips is not empty, since front() needs an element.
  // Writing by key makes "42,42" one entry; of two records with the same id the later address
  // stays.
  auto take = [&](const lookup::DeviceRecord& d, int64_t id) {
    sel.addresses[id] = d.device_ips.front();
    sel.ids_by_name[d.device_name] = id;
  };
  while (true) {
    const size_t comma = ids_basic.find(',');
    // The untrimmed element is kept for the log lines, so they show what was configured.
    const std::string element(ids_basic.substr(0, comma));
    const std::string trimmed = Trim(element);
    auto id = ParseInt(trimmed);
    // An empty list still has one empty element, and "42," has one after the comma; both are
    // logged as invalid.
    if (!id) {
      log.Error().Msgf("Invalid Device ID to bootstrap: {}", element);
    } else if (*id == 0) {
      // Devices whose id is no number or that have no address are passed over silently here,
      // unlike an id listed by itself.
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

namespace {

// The most of a query value an answer quotes.
constexpr size_t kEchoExcerpt = 64;

std::string Excerpt(const std::string& s) {
  return s.size() <= kEchoExcerpt ? s : s.substr(0, kEchoExcerpt) + "...";
}

// The host of a "host:port" or "[host]:port".
std::string HostOf(const std::string& host_port) {
  // Cutting at the last colon keeps IPv6 hosts whole: "[::1]:80" gives "[::1]", then "::1" without
  // the brackets.
  std::string host = host_port.substr(0, host_port.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// The reverse proxy to the clients' "/expo", served by the client's HTTP listener: reads are
// asynchronous, so connections that send nothing or only part of a request hold no thread, and
// the listener's gate, deadlines and accept pause bound them. The listener's handler answers in
// place, so a forward holds the listener's thread for as long as its client takes (the forward
// time-out at most, or until Stop). Forwards take one of `metric_workers` places first, and the
// listener has kMetricAnswerThreads threads more: however many clients are slow, those threads
// are free for every other request, and a forward that finds no place is answered 503 at once
// instead of queueing behind the slow ones.
class MetricProxy {
 public:
  MetricProxy(kit::v1::logger::Logger log, std::map<std::string, int64_t> names,
              HostPortFunc host_port, const Options& options)
      : log_(std::move(log)),
        names_(std::move(names)),
        host_port_(std::move(host_port)),
        options_(options) {
    // Connecting and the whole exchange each get forward_timeout, so a client that cannot be
    // reached holds a place no longer than one that answers slowly.
    common::tx::http::TransportOptions t;
    t.dial_timeout = options.forward_timeout;
    t.total_timeout = options.forward_timeout;
    t.http1_only = true;
    client_ = std::make_unique<common::tx::http::RoundTripper>(t);
  }

  // The handler captures this, so serving has to end before the members go. Bootstrapper's
  // destructor has called Stop already by then, so Stop can run twice on one object.
  ~MetricProxy() { Stop(); }

  // Listens and starts serving; false (logged) when the address cannot be opened.
  bool Start(const std::string& address) {
    auto split = platform::rtr::SplitHostPort(address);
    if (!split) {
      log_.Error().Str("error", split.error().What()).Msg("Error listening metrics proxy");
      return false;
    }
    client::listen::HttpListen::Options o;
    // Requests in progress end by the forward time-out; Stop waits no longer than that.
    o.shutdown_timeout = options_.forward_timeout;
    o.max_body_bytes = kMaxForwardBody;
    o.max_connections = options_.metric_connections;
    o.per_source = options_.metric_per_source;
    o.idle_timeout = options_.metric_idle_timeout;
    o.read_timeout = options_.forward_timeout;
    // With the default of 4 workers this is 4 + 2 = 6 threads. TakeWorker keeps forwards to 4 of
    // them, which is what leaves the other two free.
    o.threads = static_cast<int>(Workers() + kMetricAnswerThreads);
    // The flow port may have a TCP listener of its own: never share it by chance.
    o.reuse_port = false;
    auto l = client::listen::HttpListen::New(
        split->first, split->second, log_.With().Str("component", "metrics_proxy").Logger(), o);
    if (!l) {
      log_.Error().Str("error", l.error().What()).Msg("Error listening metrics proxy");
      return false;
    }
    const std::string bound = (*l)->Addr();
    // The port is read back from the bound address, so a requested port of 0 yields the one really
    // in use.
    auto port = ParseInt(bound.substr(bound.rfind(':') + 1));
    if (auto st =
            (*l)->StartWithHandler([this](const client::listen::HttpRequest& req,
                                          client::listen::HttpResponse& res) { Handle(req, res); });
        !st) {
      log_.Error().Str("error", st.error().What()).Msg("Error listening metrics proxy");
      return false;
    }
    // Handle reads neither listener_ nor port_, so a request may arrive before they are set. Other
    // threads see them only after Run has published the proxy under mu_.
    listener_ = std::move(*l);
    port_ = static_cast<uint16_t>(port.value_or(0));
    log_.Info().Msgf("Metrics proxy Listening on: http://{}", address);
    return true;
  }

  // Ends the forwards in progress (each within about a second) and the listener.
  void Stop() {
    // The token is triggered first so that forwards blocked in RoundTrip give up before the
    // listener is stopped. listener_ is null when Start failed.
    stop_.request_stop();
    if (listener_) listener_->Stop();
  }

  uint16_t port() const { return port_; }
  size_t Connections() const { return listener_ ? listener_->Connections() : 0; }

 private:
  // A setting of 0 counts as 1; otherwise no request could ever be forwarded.
  size_t Workers() const { return std::max<size_t>(1, options_.metric_workers); }

  // One of the places of the forwards; false, taking none, when they are all taken.
  bool TakeWorker() {
    // A failed exchange reloads busy, so the bound is checked again before each attempt and busy_
    // never passes Workers(), not even briefly.
    size_t busy = busy_.load();
    do {
      if (busy >= Workers()) return false;
    } while (!busy_.compare_exchange_weak(busy, busy + 1));
    return true;
  }

  static void Text(client::listen::HttpResponse& res, int status, std::string text) {
    res.status = status;
    res.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    res.body = std::move(text) + "\n";
  }

  // Finds the device, then its client's address, then forwards. Each early return fills res
  // through Text; what is left at the end is the client's own answer, whatever its status.
  void Handle(const client::listen::HttpRequest& req, client::listen::HttpResponse& res) {
    const std::string_view target = req.target;
    const size_t qpos = target.find('?');
    const std::string_view query =
        qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
    // A missing or malformed id becomes 0, which is treated as no device.
    int64_t id = ParseInt(QueryValue(query, "id")).value_or(0);
    const std::string name = QueryValue(query, "name");
    if (!name.empty()) {
      auto it = names_.find(name);
      // A name wins over an id: "?name=ghost&id=42" is a 404 even though 42 may exist.
      id = it == names_.end() ? 0 : it->second;
    }
    if (id == 0) return Text(res, 404, "No device with Name=" + Excerpt(name) + " Found");

    std::string target_host;
    {
      // A shared lock lets cached lookups run side by side; only adding or dropping an entry needs
      // the exclusive one.
      std::shared_lock lock(cache_mu_);
      auto it = cache_.find(id);
      if (it != cache_.end()) target_host = it->second;
    }
    if (target_host.empty()) {
      // Two requests that both miss may both ask, and the later result is stored. An empty result
      // is not cached, so a device without a client is asked about again on the next request.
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
      out.method = req.method;
      // Only the query survives from the target: "/whatever?id=42&x=1" goes out as
      // "/expo?id=42&x=1".
      out.url = "http://" + target_host + "/expo" +
                (qpos == std::string_view::npos ? "" : std::string(target.substr(qpos)));
      for (const auto& [k, v] : req.headers) {
        if (HopByHop(k)) continue;
        out.AddHeader(k, v);
      }
      if (!req.remote.empty()) out.AddHeader("X-Forwarded-For", HostOf(req.remote));
      out.body = req.body;
      // Returning here leaves the cached address in place, since being busy says nothing about the
      // client.
      if (!TakeWorker()) {
        return Text(res, 503,
                    "Metrics proxy busy: " + std::to_string(Workers()) +
                        " requests in progress, try again");
      }
      // The deleter gives the place back rather than freeing memory, so it is returned on every
      // way out of this block, an exception included.
      std::unique_ptr<std::atomic<size_t>, void (*)(std::atomic<size_t>*)> place(
          &busy_, [](std::atomic<size_t>* busy) { busy->fetch_sub(1); });
      common::tx::http::ExchangeLimits limits;
      limits.stop = stop_.get_token();
      auto got = client_->RoundTrip(out, limits);
      // Given back as soon as the exchange is over, so a place is not held while the answer is
      // copied or sent to a slow peer.
      place.reset();
      if (got) answer = std::move(*got);
    }
    if (!answer) {
      bool had = false;
      {
        std::unique_lock lock(cache_mu_);
        // The address may be stale, for example after a client restarted on another port. Dropping
        // it makes the next request ask host_port_ again.
        had = cache_.erase(id) > 0;
      }
      // An address was cached, so a retry may succeed. When nothing was cached, or another failed
      // request dropped it first, the answer is 404.
      if (had) {
        return Text(res, 500,
                    "Try again for sendder with DID=" + std::to_string(id) +
                        ", Name=" + Excerpt(name) + " Found");
      }
      return Text(
          res, 404,
          "No sender with DID=" + std::to_string(id) + ", Name=" + Excerpt(name) + " Found");
    }
    res.status = static_cast<int>(answer->status);
    res.headers.clear();
    for (auto& [k, v] : answer->headers) {
      if (HopByHop(k)) continue;
      res.headers.emplace_back(k, v);
    }
    res.body = std::move(answer->body);
  }

  kit::v1::logger::Logger log_;
  // Holds just the selected devices, so a device that was not listed can be reached by id but not
  // by name.
  std::map<std::string, int64_t> names_;
  // Called without a lock from the listener's threads, so it must allow calls at the same time.
  HostPortFunc host_port_;
  Options options_;
  std::unique_ptr<common::tx::http::RoundTripper> client_;
  std::stop_source stop_;                                 // ends the forwards in progress
  std::atomic<size_t> busy_{0};                           // forwards in progress
  std::unique_ptr<client::listen::HttpListen> listener_;  // set by Start, before serving
  uint16_t port_ = 0;
  std::shared_mutex cache_mu_;
  // Device id to "host:port", guarded by cache_mu_. Values are never empty, which lets Handle use
  // an empty string for a miss.
  std::map<int64_t, std::string> cache_;
};

std::unique_ptr<Bootstrapper> Bootstrap(std::string_view ids_basic,
                                        const std::vector<lookup::DeviceRecord>& devices,
                                        ForwardFunc forward, HostPortFunc host_port,
                                        const std::string& listen,
                                        const kit::v1::logger::Logger& log, Options options) {
  // The constructor is private and Bootstrap is a friend, so make_unique could not reach it.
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
  // Started last, because Run reads the fields set above without a lock. The raw pointer holds
  // because the destructor joins the task.
  b->task_ = std::jthread([raw](std::stop_token stop) { raw->Run(stop); });
  return b;
}

void Bootstrapper::Run(std::stop_token stop) {
  // Called on every path past the start delay or out of it, with or without a proxy, so
  // WaitMetricProxy does not sit out its limit when there is nothing to wait for.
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
      // Only the keep-alives skip this device; its name stays in the map given to the proxy.
      continue;
    }
    log_.Info().Msgf("Booting up device ID {} @ {}", id, text);
    targets.push_back(*ip);
  }
  if (!listen_.empty()) {
    auto m = std::make_shared<MetricProxy>(log_, selection_.ids_by_name, host_port_, options_);
    if (m->Start(listen_)) {
      // Published only after Start succeeded, so a non-null metric_ means a listening proxy. On
      // failure the keep-alives still go ahead.
      std::lock_guard lock(mu_);
      metric_ = std::move(m);
    }
  }
  mark_tried();
  if (targets.empty()) return;
  // The first round leaves right after the start delay. If wait returns true twice and then false,
  // each target gets three datagrams.
  do {
    for (const auto& ip : targets) forward_(ip, KeepAlive());
  } while (options_.wait(options_.interval, stop));
}

Bootstrapper::~Bootstrapper() {
  task_.request_stop();
  // Joined before metric_ is taken, since Run could otherwise store a proxy after it was looked
  // for.
  if (task_.joinable()) task_.join();
  std::shared_ptr<MetricProxy> m;
  {
    std::lock_guard lock(mu_);
    m = std::move(metric_);
  }
  // Called outside mu_, so the lock is not held while the listener shuts down.
  if (m) m->Stop();
}

uint16_t Bootstrapper::MetricProxyPort() const {
  std::lock_guard lock(mu_);
  return metric_ ? metric_->port() : 0;
}

size_t Bootstrapper::MetricProxyConnections() const {
  std::lock_guard lock(mu_);
  return metric_ ? metric_->Connections() : 0;
}

bool Bootstrapper::WaitMetricProxy(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // True means the attempt is over, not that it worked; a port of 0 from MetricProxyPort tells a
  // failure apart.
  return cv_.wait_for(lock, limit, [&] { return metric_tried_; });
}

}  // namespace zyproxy::bootstrap
