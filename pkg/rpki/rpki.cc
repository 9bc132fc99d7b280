/*
 * Loads a ROA list, turns it into lookup tables and RTR data, and judges routes against it. A
 * background task started by NewCache runs updateFile once and then on each tick; Update runs the
 * same path on demand. The bytes go from fetchFile through a hash check and ProcessData into two
 * new tables, which replace the old ones under mux_, while CheckValid reads under the shared side
 * of that lock. update_mu_ serialises whole refreshes and so covers the stored hash and ETags. A
 * refresh that fails before the tables are built leaves the previous list in service.
 */
#include "pkg/rpki/rpki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "pkg/common/tx/http/http.h"
#include "pkg/util/flock/flock.h"
#include "pkg/util/redact.h"

namespace rpki {

const platform::ErrorKind HttpNotModified{"HTTP 304 Not modified"};
const platform::ErrorKind IdenticalEtag{"identical etag"};
const platform::ErrorKind errIdenticalFileContent{"identical file content"};

// Lets Update tell "nothing new" from a real failure. The kinds reach it from different depths:
// the HTTP ones wrapped by fetchFile and updateFile, the content one directly from updateFile.
bool isIdenticalError(const platform::Error& err) {
  return err.Is(HttpNotModified) || err.Is(IdenticalEtag) || err.Is(errIdenticalFileContent);
}

namespace {

using platform::rtr::Vrp;
using Json = nlohmann::json;

constexpr char kUserAgent[] = "Tarvex-RPKI-System (support@tarvex.com)";

std::string HexText(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a negative char would index before the digit table. For
  // example 0xAF gives 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns the 32 raw digest bytes, not text; callers pass them through HexText for logging.
std::string Sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// An ASN as the list gives it; nothing when it is unusable.
std::optional<uint32_t> ReadAsn(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    // The range is checked before narrowing: 4294967296 would otherwise wrap to 0, and CheckValid
    // gives ASN 0 a meaning of its own.
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n < 0 || n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_float()) {
    // The fraction is dropped before the range check, so 64500.9 reads as 64500. Writing the test
    // as a negated "in range" also refuses NaN, for which both comparisons are false.
    const double d = std::trunc(v.get<double>());
    if (!(d >= 0 && d <= static_cast<double>(UINT32_MAX))) return std::nullopt;
    return static_cast<uint32_t>(d);
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size() && (s[i] == 'a' || s[i] == 'A' || s[i] == 's' || s[i] == 'S')) ++i;
    // "AS64500" leaves "64500"; a bare "AS" leaves nothing and is refused on the next line.
    s.remove_prefix(i);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    uint32_t n = 0;
    // The digits are known to be good here, so what can still fail is the size: "4294967296" comes
    // back as out of range.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<uint8_t> ReadMaxLength(const Json& v, const Vrp& prefix) {
  if (!v.is_number_integer()) return std::nullopt;  // unsigned numbers are integers too
  const auto n = v.get<int64_t>();
  if (n < prefix.length || n > (prefix.v6 ? 128 : 32)) return std::nullopt;
  return static_cast<uint8_t>(n);
}

std::array<uint64_t, 2> Halves(const Vrp& v) {
  std::array<uint64_t, 2> out{};
  for (int i = 0; i < 16; ++i) {
    out[static_cast<size_t>(i / 8)] |= static_cast<uint64_t>(v.addr[static_cast<size_t>(i)])
                                       << (56 - 8 * (i % 8));
  }
  return out;
}

platform::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file passes: inserting no characters marks the string stream as failed, not the
  // input, and the result is an empty string.
  if (in.bad()) return platform::Fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// Truncates and rewrites the file in place, so a concurrent reader could see part of it. Callers
// must hold the lock that readers take, as fetchFile does.
platform::Status WriteWholeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::Fail("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may accept fewer bytes than asked; the loop resumes at `done` until the rest is out.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return platform::Fail("write " + path + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return platform::Fail("close " + path + ": " + std::strerror(errno));
  return platform::Ok();
}

}  // namespace

std::string StatusText(long code) {
  static const std::map<long, const char*> kReasons = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons.find(code);
  // A code outside the table gives just its number, such as "418".
  return std::to_string(code) + (it == kReasons.end() ? "" : std::string(" ") + it->second);
}

platform::Result<Vrp> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return platform::Fail("no prefix length");
  // Copied because inet_pton needs a terminated string, which a view does not promise.
  const std::string addr(text.substr(0, slash));
  std::string_view len_text = text.substr(slash + 1);
  Vrp v;
  if (inet_pton(AF_INET, addr.c_str(), v.addr.data()) == 1) {
    v.v6 = false;
  } else if (inet_pton(AF_INET6, addr.c_str(), v.addr.data()) == 1) {
    v.v6 = true;
  } else {
    return platform::Fail("bad address");
  }
  unsigned len = 0;
  auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  const unsigned width = v.v6 ? 128 : 32;
  if (len_text.empty() || ec != std::errc() || end != len_text.data() + len_text.size() ||
      len > width) {
    return platform::Fail("bad prefix length");
  }
  v.length = static_cast<uint8_t>(len);
  for (unsigned bit = len; bit < width; ++bit) {
    v.addr[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return v;
}

platform::Result<RoaList> ProcessData(std::string_view json) {
  // Exceptions are turned off, so bad text comes back as a discarded value and is reported as an
  // ordinary error.
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return platform::Fail("decoding rpki file: not valid JSON");
  if (!doc.is_object()) return platform::Fail("decoding rpki file: not a JSON object");
  RoaList out;
  auto roas = doc.find("roas");
  // A missing or null "roas" is an empty list, not a failure.
  if (roas == doc.end() || roas->is_null()) return out;
  if (!roas->is_array()) return platform::Fail("decoding rpki file: \"roas\" is not a list");
  std::set<Vrp> seen;
  for (const Json& entry : *roas) {
    // Counted before the checks, so skipped entries and duplicates are included. Two equal good
    // entries and one without an ASN give total 3, skipped 1 and one unique.
    ++out.total;
    if (!entry.is_object()) return platform::Fail("decoding rpki file: entry is not an object");
    auto prefix = entry.find("prefix");
    if (prefix == entry.end() || !prefix->is_string()) {
      return platform::Fail("invalid prefix found " +
                            (prefix == entry.end() ? std::string("<none>") : prefix->dump()));
    }
    auto vrp = ParsePrefix(prefix->get_ref<const std::string&>());
    if (!vrp) {
      return platform::Fail("invalid prefix found " + prefix->get_ref<const std::string&>());
    }
    auto asn_it = entry.find("asn");
    auto max_it = entry.find("maxLength");
    std::optional<uint32_t> asn;
    std::optional<uint8_t> max;
    if (asn_it != entry.end()) asn = ReadAsn(*asn_it);
    if (max_it != entry.end()) max = ReadMaxLength(*max_it, *vrp);
    // A missing field ends up here too: an absent maxLength is not replaced by the prefix length.
    if (!asn || !max) {
      ++out.skipped;
      continue;
    }
    vrp->asn = *asn;
    vrp->max_length = *max;
    // The set detects repeats while the vector keeps the order of first appearance. The insert
    // waits until ASN and maximum length are filled in, so that finished entries are compared.
    if (seen.insert(*vrp).second) out.unique.push_back(*vrp);
  }
  return out;
}

platform::Result<std::unique_ptr<Cache>> NewCache(kit::v1::logger::Logger l, std::string cacheFile,
                                                  std::string localCache, std::string rpkiBind,
                                                  CacheOptions options) {
  // The constructor is private and open to this friend function, which make_unique could not use.
  std::unique_ptr<Cache> c(new Cache());
  c->l_ = l.With().Str("component", "rpki").Logger();
  c->cacheFile_ = std::move(cacheFile);
  c->localCache_ = std::move(localCache);
  c->options_ = std::move(options);
  if (c->options_.clock == nullptr) c->options_.clock = &kit::legacy::tick::SystemClock();
  // Empty tables from the start mean that CheckValid can run before the first load; it then
  // answers RPKI_NOT_FOUND without a null check.
  c->tagTreeV4_ = std::make_shared<RoaTableV4>();
  c->tagTreeV6_ = std::make_shared<RoaTableV6>();
  c->l_.Info().Msgf("RPKI running, looking at data from {}",
                    util::RedactUrlPassword(c->cacheFile_));
  if (!rpkiBind.empty()) {
    platform::rtr::ServerOptions so = c->options_.rtr;
    // Set after copying the caller's options, so these two values win over whatever was passed in.
    so.version = 1;
    so.keep_diffs = 3;
    if (!so.log) {
      so.log = [l = c->l_](std::string_view line) { l.Debug().Msg(line); };
    }
    c->server_ = std::make_unique<platform::rtr::Server>(std::move(so));
    // A failed listen is logged and the cache carries on, since lookups do not depend on the RTR
    // server.
    if (auto st = c->server_->Listen(rpkiBind); !st) {
      c->l_.Error().Err(st.error()).Msgf("RPKI server cannot listen on {}", rpkiBind);
    } else {
      c->l_.Info().Msgf("RPKI server running listening for TCP connections on {}", rpkiBind);
    }
  }
  Cache* raw = c.get();
  // Started last, when the fields the task uses are set. The raw pointer outlives the return
  // because moving the unique_ptr does not move the Cache, and the destructor joins the task.
  c->task_ = std::jthread([raw](std::stop_token stop) { raw->Refresh(stop); });
  return c;
}

// The order is needed: the task may be inside updateFile, handing data to server_, so it must have
// ended before the server is closed.
Cache::~Cache() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  if (server_) server_->Close();
}

void Cache::Refresh(std::stop_token stop) {
  // The first load runs here, so that a slow source never holds up the caller's start.
  if (auto st = updateFile(); !st) {
    l_.Error()
        .Err(st.error())
        .Msgf(
            "Delayed loading rpki file {} at startup; flows won't have rpki NOT_FOUND until "
            "loading "
            "succeeds",
            util::RedactUrlPassword(cacheFile_));
  }
  {
    // The flag is changed under the mutex so that a waiter cannot check it, miss the notification
    // and then sleep on. It is set after a failed load as well.
    std::lock_guard lock(load_mu_);
    first_load_done_ = true;
  }
  load_cv_.notify_all();
  if (stop.stop_requested()) return;
  auto ticker = options_.random ? kit::legacy::tick::NewJitterTicker(
                                      NETCLASS_UPDATE_POLL_DURATION, CHECK_JITTER_WIN_START,
                                      CHECK_JITTER_WIN_END, *options_.clock, options_.random)
                                : kit::legacy::tick::NewJitterTicker(NETCLASS_UPDATE_POLL_DURATION,
                                                                     CHECK_JITTER_WIN_START,
                                                                     CHECK_JITTER_WIN_END);
  if (!ticker) {
    l_.Error().Err(ticker.error()).Msg("rpki refresh ticker");
    return;
  }
  while ((*ticker)->C.Receive(stop)) Update();
  (*ticker)->Stop();
}

// True means that the first load was tried, not that it succeeded; false means that the limit ran
// out. The predicate handles spurious wakeups and returns at once when the load is already over.
bool Cache::WaitFirstLoad(std::chrono::milliseconds limit) const {
  std::unique_lock lock(load_mu_);
  return load_cv_.wait_for(lock, limit, [&] { return first_load_done_; });
}

uint16_t Cache::RtrPort() const { return server_ ? server_->Port() : 0; }

// Runs on the refresh task at each tick and on any thread that calls it; updateFile makes
// overlapping calls take turns. An unchanged list is logged as information and anything else as a
// warning.
void Cache::Update() {
  auto st = updateFile();
  if (st) return;
  if (isIdenticalError(st.error())) {
    l_.Info().Err(st.error()).Msg("rpki file not changed");
  } else {
    l_.Warn().Err(st.error()).Msg("updating rpki file");
  }
}

platform::Status Cache::updateFile() {
  // Held through the download and the swap, so a second refresh waits for the first. CheckValid
  // does not take it and is never held up by a slow source.
  std::lock_guard guard(update_mu_);
  l_.Debug().Msgf("Refreshing cache from {}, localCache {}", util::RedactUrlPassword(cacheFile_),
                  localCache_);
  auto bytes = fetchFile();
  if (!bytes) return platform::Wrap("fetching file", bytes.error());
  const std::string digest = Sha256(*bytes);
  // Compares raw bytes before the costlier parsing. This catches an unchanged local file, or a
  // server that sends no ETag.
  if (digest == lasthash_) return platform::Fail(errIdenticalFileContent);
  auto list = ProcessData(*bytes);
  // Returning here leaves the hash, the RTR data and both tables as they were.
  if (!list) return platform::Fail(list.error());

  // Everything below works on a list that passed every check.
  l_.Info()
      .Int("skipped_roas", list->skipped)
      .Msgf("New update ({} uniques, {} total prefixes). {} bytes. Updating sha256 hash {} -> {}",
            list->unique.size(), list->total, bytes->size(), HexText(lasthash_), HexText(digest));
  if (list->skipped > 0) {
    l_.Warn()
        .Int("skipped_roas", list->skipped)
        .Msg("skipped ROAs with an unusable ASN or maxLength");
  }
  // Filled without mux_, as no reader can reach the new tables yet; lookups go on against the old
  // ones meanwhile.
  auto v4 = std::make_shared<RoaTableV4>();
  auto v6 = std::make_shared<RoaTableV6>();
  for (const Vrp& v : list->unique) {
    const uint64_t tag = PackTag(v.asn, v.max_length);
    if (v.v6) {
      v6->Add(Halves(v), v.length, tag);
    } else {
      v4->Add(Halves(v), v.length, tag);
    }
  }
  lasthash_ = digest;
  if (server_) {
    // The data goes in before the notification, so that a router which reacts at once finds the
    // new list.
    server_->SetData(list->unique);
    server_->Notify();
  }
  // Exclusive just for the pointer swap. A lookup holds the shared lock for its whole walk, so the
  // old tables cannot be released under it.
  std::unique_lock lock(mux_);
  tagTreeV4_ = std::move(v4);
  tagTreeV6_ = std::move(v6);
  return platform::Ok();
}

platform::Result<std::string> Cache::fetchFile() {
  // rfind with position 0 is a "starts with" test and is case-sensitive; a name that does not
  // match is opened as a local path.
  const bool url = cacheFile_.size() > 8 &&
                   (cacheFile_.rfind("http://", 0) == 0 || cacheFile_.rfind("https://", 0) == 0);
  if (!url) {
    auto bytes = ReadWholeFile(cacheFile_);
    if (!bytes) return platform::Wrap("reading local file " + cacheFile_, bytes.error());
    return bytes;
  }
  if (!localCache_.empty()) {
    // Whatever goes wrong with the local copy, be it missing, old or unreadable, its error is
    // dropped and the download follows.
    auto local = fetchFileFromLocal();
    if (local) return local;
  }
  auto bytes = readRemoteFile(cacheFile_);
  if (!bytes) {
    return platform::Wrap("reading remote file " + util::RedactUrlPassword(cacheFile_),
                          bytes.error());
  }
  if (!localCache_.empty()) {
    // The lock is a separate file beside the copy, the same one fetchFileFromLocal takes. A failed
    // write is merely logged, because the downloaded bytes are already in hand.
    auto st = util::flock::WithLock(localCache_ + ".lock",
                                    [&] { return WriteWholeFile(localCache_, *bytes); });
    if (!st) {
      l_.Error().Err(st.error()).Msgf("Cannot write local cache for web data {}", localCache_);
    } else {
      l_.Info().Msg("Wrote rpki from Web to Cache");
    }
  }
  return bytes;
}

// The local copy when it is younger than the refresh period; an error sends the caller to the
// network.
platform::Result<std::string> Cache::fetchFileFromLocal() {
  struct stat st {};
  if (::stat(localCache_.c_str(), &st) != 0) return platform::Fail("no local copy");
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A copy modified at 12:00 is used up to and including 12:30 and refused after that.
  if (mtime + NETCLASS_UPDATE_POLL_DURATION < options_.clock->Now()) {
    return platform::Fail("local copy too old");
  }
  std::string bytes;
  auto locked = util::flock::WithLock(localCache_ + ".lock", [&]() -> platform::Status {
    auto got = ReadWholeFile(localCache_);
    if (!got) return platform::Fail(got.error());
    // The callback returns a status, so the content leaves through the captured variable.
    bytes = std::move(*got);
    return platform::Ok();
  });
  if (!locked) {
    l_.Error().Err(locked.error()).Msg("Cannot use local cache for web data");
    return platform::Fail(locked.error());
  }
  l_.Info().Msg("Pulled rpki from Web via Cache");
  return bytes;
}

platform::Result<std::string> Cache::readRemoteFile(const std::string& url) {
  common::tx::http::TransportOptions o;
  o.dial_timeout = 30s;
  o.keep_alive = 30s;
  o.tls_timeout = 10s;
  o.idle_conn_timeout = 90s;
  o.total_timeout = options_.download_timeout;
  o.proxy_from_environment = true;
  common::tx::http::RoundTripper client(o);
  common::tx::http::Request req;
  req.url = url;
  req.AddHeader("User-Agent", kUserAgent);
  req.AddHeader("Accept", "text/json");
  auto stored = etags_.find(url);
  // Makes the request conditional: if the list still has this ETag, the server can answer 304
  // without a body.
  if (stored != etags_.end()) req.AddHeader("If-None-Match", stored->second);
  auto resp = client.RoundTrip(req);
  if (!resp) return platform::Fail(resp.error());
  if (resp->status == 304) {
    return platform::Fail(platform::Error(
        "HTTP 304 Not modified for " + util::RedactUrlPassword(url), &HttpNotModified));
  }
  if (resp->status == 200) {
    std::string etag;
    for (const auto& [k, v] : resp->headers) {
      // Header names are case-insensitive in HTTP, so "etag" and "ETag" both match; the first
      // match is used.
      if (k.size() == 4 && strncasecmp(k.c_str(), "ETag", 4) == 0) {
        etag = v;
        break;
      }
    }
    // Covers a server that ignores If-None-Match and sends the full body with the same ETag. The
    // iterator is still valid, as the map has not been changed since the lookup.
    if (!etag.empty() && stored != etags_.end() && stored->second == etag) {
      return platform::Fail(platform::Error(
          "File " + util::RedactUrlPassword(url) + " is identical according to Etag: " + etag,
          &IdenticalEtag));
    }
    etags_[url] = etag;
    return std::move(resp->body);
  }
  // Forgetting the ETag makes the next request unconditional, so it can get a full body. A
  // transport failure returns earlier and keeps it.
  etags_.erase(url);
  return platform::Fail("HTTP " + StatusText(resp->status));
}

Validation Cache::CheckValid(std::span<const uint8_t> ip, uint32_t as, uint8_t prefix) const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::vector<uint64_t> tags;
  {
    std::shared_lock lock(mux_);
    // `prefix` is used as given, so a mapped address must come with its IPv4 length, 24 and not
    // 120.
    if (ip.size() == 4 || (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped))) {
      const auto v4 = ip.last(4);
      const uint64_t hi =
          (static_cast<uint64_t>(v4[0]) << 56) | (static_cast<uint64_t>(v4[1]) << 48) |
          (static_cast<uint64_t>(v4[2]) << 40) | (static_cast<uint64_t>(v4[3]) << 32);
      tagTreeV4_->FindTagsAppend(tags, {hi, 0}, prefix);
    } else if (ip.size() == 16) {
      std::array<uint64_t, 2> a{};
      for (size_t i = 0; i < 16; ++i)
        a[i / 8] |= static_cast<uint64_t>(ip[i]) << (56 - 8 * (i % 8));
      tagTreeV6_->FindTagsAppend(tags, a, prefix);
    } else {
      tagTreeV6_->FindTagsAppend(tags, {0, 0}, 0);
    }
  }
  if (tags.empty()) return {RPKI_NOT_FOUND, 0};
  // State 0 means undecided; the real states start at 1, so it cannot be confused with one.
  Validation decided{0, 0};
  // The table lists the shortest prefix first, so walking backwards starts at the longest. The
  // first reason found sticks, but the walk goes on because a shorter prefix may still validate
  // the route.
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
    const uint32_t asn = TagAsn(*it);
    const uint8_t max = TagMaxLength(*it);
    // Tested before the comparison with `as`, so a ROA for AS 0 never validates a route, even when
    // `as` is 0.
    if (asn == 0) {
      if (decided.state == 0) decided = {RPKI_EXPLICIT_INVALID, 0};
    } else if (max < prefix) {
      if (decided.state == 0) decided = {RPKI_INVALID_PREFIX, 0};
    } else if (asn == as) {
      return {RPKI_VALID, 0};
    } else if (decided.state == 0) {
      decided = {RPKI_INVALID, asn};
    }
  }
  // Never undecided here: there was at least one tag, and each branch above either returns or
  // leaves a state set.
  return decided;
}

}  // namespace rpki
