#include "kit/legacy/healthcheck/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

namespace kit::legacy::healthcheck {
namespace {

constexpr std::string_view kPrefix = "[HealthCheck] ";
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1 << 20;

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string disposition;
};

const char* StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
  }
  return "";
}

// Waits until fd is readable, at most until `deadline`; false when the deadline passed or the
// wait failed.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Reads one request; the whole of it must arrive before `deadline`.
bool ReadRequest(int fd, HttpRequest* req, std::chrono::steady_clock::time_point deadline) {
  std::string data;
  char buf[4096];
  auto read_some = [&]() -> bool {
    if (!WaitReadable(fd, deadline)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    if (!read_some()) return false;
  }
  std::istringstream head(data.substr(0, head_end));
  std::string target, version;
  head >> req->method >> target >> version;
  if (req->method.empty() || target.empty()) return false;
  const auto q = target.find('?');
  req->path = target.substr(0, q);
  if (q != std::string::npos) req->query = target.substr(q + 1);
  size_t length = 0;
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
  }
  if (length > kMaxBody) return false;
  data.erase(0, head_end + 4);
  while (data.size() < length) {
    if (!read_some()) return false;
  }
  data.resize(length);
  req->body = std::move(data);
  return true;
}

void SendReply(int fd, const HttpReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) +
                    "\r\nContent-Type: " + reply.content_type +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  if (!reply.disposition.empty()) out += "Content-Disposition: " + reply.disposition + "\r\n";
  out += "\r\n";
  out += reply.body;
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

HttpReply Index() {
  HttpReply r;
  r.content_type = "text/html; charset=utf-8";
  r.body =
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:<br>\n"
      "<a href=\"cmdline\">cmdline</a>: the command line of this program<br>\n"
      "<a href=\"heap\">heap</a>: a sampling of live allocations (with tcmalloc)<br>\n"
      "<a href=\"profile?seconds=30\">profile</a>: CPU profile over the given seconds<br>\n"
      "<a href=\"symbol\">symbol</a>: names of program-counter addresses<br>\n"
      "</body></html>\n";
  return r;
}

HttpReply Cmdline() {
  std::string s = ReadFile("/proc/self/cmdline");
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return HttpReply{200, "text/plain; charset=utf-8", s, ""};
}

std::mutex g_cpu_mu;  // one CPU profile at a time in the process

HttpReply CpuProfile(const HttpRequest& req, std::stop_token stop) {
  long seconds = std::strtol(QueryValue(req.query, "seconds").c_str(), nullptr, 10);
  if (seconds <= 0) seconds = 30;
  std::unique_lock busy(g_cpu_mu, std::try_to_lock);
  if (!busy.owns_lock()) {
    return HttpReply{500, "text/plain; charset=utf-8",
                     "Could not enable CPU profiling: cpu profiling already in use\n", ""};
  }
  std::string path = (std::filesystem::temp_directory_path() / "zyproxy-cpu-XXXXXX").string();
  const int tmp = ::mkstemp(path.data());
  if (tmp < 0) return HttpReply{500, "text/plain", "Could not create profile file\n", ""};
  ::close(tmp);
  if (!ProfilerStart(path.c_str())) {
    std::filesystem::remove(path);
    return HttpReply{500, "text/plain; charset=utf-8", "Could not enable CPU profiling\n", ""};
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
  ProfilerStop();
  HttpReply r{200, "application/octet-stream", ReadFile(path), "attachment; filename=\"profile\""};
  std::filesystem::remove(path);
  return r;
}

HttpReply HeapProfile() {
  using IsRunning = int (*)();
  using StartFn = void (*)(const char*);
  using GetFn = char* (*)();
  auto is_running = reinterpret_cast<IsRunning>(::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto start = reinterpret_cast<StartFn>(::dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
  auto get = reinterpret_cast<GetFn>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  if (is_running == nullptr || start == nullptr || get == nullptr) {
    return HttpReply{501, "text/plain; charset=utf-8",
                     "heap profiles need the program linked with tcmalloc\n", ""};
  }
  if (!is_running()) {
    const std::string prefix = (std::filesystem::temp_directory_path() / "zyproxy-heap").string();
    start(prefix.c_str());
  }
  char* text = get();
  HttpReply r{200, "application/octet-stream", text != nullptr ? text : "",
              "attachment; filename=\"heap\""};
  std::free(text);
  return r;
}

HttpReply Symbol(const HttpRequest& req) {
  HttpReply r;
  if (req.method != "POST") {
    r.body = "num_symbols: 1\n";
    return r;
  }
  std::string_view body = req.body;
  while (!body.empty()) {
    auto plus = body.find('+');
    std::string word(body.substr(0, plus));
    body = plus == std::string_view::npos ? std::string_view() : body.substr(plus + 1);
    char* end = nullptr;
    const uintptr_t pc = std::strtoull(word.c_str(), &end, 0);
    if (end == word.c_str()) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    char head[32];
    std::snprintf(head, sizeof head, "%#llx ", static_cast<unsigned long long>(pc));
    r.body += head;
    r.body += status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    r.body += "\n";
    std::free(demangled);
  }
  return r;
}

HttpReply Route(const HttpRequest& req, std::stop_token stop) {
  constexpr std::string_view kBase = "/debug/pprof/";
  if (req.path.rfind(kBase, 0) != 0)
    return HttpReply{404, "text/plain", "404 page not found\n", ""};
  const std::string name = req.path.substr(kBase.size());
  if (name.empty()) return Index();
  if (name == "cmdline") return Cmdline();
  if (name == "profile") return CpuProfile(req, stop);
  if (name == "symbol") return Symbol(req);
  if (name == "heap") return HeapProfile();
  if (name == "trace") {
    return HttpReply{501, "text/plain; charset=utf-8",
                     "execution traces are not available for this program\n", ""};
  }
  return HttpReply{404, "text/plain; charset=utf-8", "Unknown profile\n", ""};
}

}  // namespace

struct PprofServer::Impl {
  std::unique_ptr<common::reuse::Listener> listener;
  logging::Logger* log = nullptr;
  Options options;
  struct Conn {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::list<Conn> conns;  // only the serving task touches it
  std::mutex mu;
  std::condition_variable_any freed;  // a connection task has ended
  std::jthread task;

  // Forgets (joining) the connections that are done, then waits until fewer than the bound
  // remain; false when `stop` came first.
  bool WaitForRoom(std::stop_token stop) {
    std::unique_lock lock(mu);
    for (;;) {
      conns.remove_if([](const Conn& conn) { return conn.done.load(); });
      if (conns.size() < std::max<size_t>(1, options.max_connections)) return true;
      freed.wait(lock, stop, [this] {
        return std::any_of(conns.begin(), conns.end(),
                           [](const Conn& conn) { return conn.done.load(); });
      });
      if (stop.stop_requested()) return false;
    }
  }

  void Serve(std::stop_token stop) {
    for (;;) {
      if (!WaitForRoom(stop)) {
        log->Infof(kPrefix, "pprof finished");
        break;
      }
      auto c = listener->Accept(stop);
      if (!c) {
        if (stop.stop_requested()) {
          log->Infof(kPrefix, "pprof finished");
        } else {
          log->Errorf(kPrefix, "{}", c.error().What());
        }
        break;
      }
      const int fd = *c;
      timeval send_limit{};
      send_limit.tv_sec = options.write_timeout.count() / 1000;
      send_limit.tv_usec = (options.write_timeout.count() % 1000) * 1000;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      const auto deadline = std::chrono::steady_clock::now() + options.read_timeout;
      std::lock_guard lock(mu);
      Conn& conn = conns.emplace_back();
      conn.thread = std::jthread([this, fd, deadline, &conn](std::stop_token st) {
        HttpRequest req;
        if (ReadRequest(fd, &req, deadline)) SendReply(fd, Route(req, st));
        ::close(fd);
        {
          std::lock_guard done_lock(mu);
          conn.done = true;
        }
        freed.notify_all();
      });
    }
    std::list<Conn> rest;
    {
      std::lock_guard lock(mu);
      rest.swap(conns);
    }
    rest.clear();  // stops and joins every connection task
  }
};

std::unique_ptr<PprofServer> PprofServer::Start(std::stop_token ctx,
                                                const common::reuse::ListenFunc& listen,
                                                const std::string& addr, logging::Logger& log,
                                                Options options) {
  auto l = listen("tcp", addr);
  if (!l) {
    log.Errorf(kPrefix, "Healthcheck pprof server listener error: {}", l.error().What());
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->listener = std::make_unique<common::reuse::TcpKeepAliveListener>(std::move(*l));
  impl->log = &log;
  impl->options = options;
  log.Infof(kPrefix, "pprof listening at {}", addr);
  Impl* raw = impl.get();
  impl->task = std::jthread([raw, ctx](std::stop_token own) {
    // Either the owner's stop or the caller's context ends serving.
    std::stop_source both;
    std::stop_callback a(own, [&] { both.request_stop(); });
    std::stop_callback b(ctx, [&] { both.request_stop(); });
    raw->Serve(both.get_token());
  });
  return std::unique_ptr<PprofServer>(new PprofServer(std::move(impl)));
}

PprofServer::PprofServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PprofServer::~PprofServer() {
  impl_->task.request_stop();
  impl_->task.join();
}

std::string PprofServer::Addr() const { return impl_->listener->Addr(); }

}  // namespace kit::legacy::healthcheck
