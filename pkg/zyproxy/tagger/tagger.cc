/*
 * Turns addresses seen in flow records into hostname tags. Set queues source and destination
 * addresses under mu_, and the loop in ReadAndShip takes them out, keeps the internal ones it has
 * not seen since the last forget, and on each tick hands the new ones to an upload thread. That
 * thread runs sendNewTags, which looks the names up by DNS and posts them once per dimension. mu_
 * guards the queues, the tick counts, the upload list and the published seen count, while the sets
 * of seen addresses belong to the loop alone. NewTagger must succeed first, and EnsureDimensions
 * creates the dimensions that the uploads fill.
 */
#include "pkg/zyproxy/tagger/tagger.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

#include "kit/legacy/metrics/registry.h"
#include "patricia/address.h"
#include "pkg/common/util/client_id.h"
#include "platform/gotext/strings.h"

namespace zyproxy::tagger {
namespace {

namespace lm = kit::legacy::metrics;
using platform::gotext::Split;


bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// An address's text: dotted for IPv4 and IPv4-mapped addresses, the standard IPv6 form
// otherwise, "<nil>" for no bytes and "?" with hex for other lengths.
std::string AddressText(std::span<const uint8_t> b) {
  if (b.empty()) return "<nil>";
  std::array<uint8_t, 4> four;
  char text[INET6_ADDRSTRLEN] = {0};
  // Comes before the 16-byte case, so an IPv4-mapped address gets the dotted text and counts as
  // the same address as its IPv4 form.
  if (patricia::IPv4Form(b, &four)) {
    inet_ntop(AF_INET, four.data(), text, sizeof(text));
    return text;
  }
  if (b.size() == 16) {
    inet_ntop(AF_INET6, b.data(), text, sizeof(text));
    return text;
  }
  std::string out = "?";
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The address bytes of a text, or nothing.
std::optional<std::vector<uint8_t>> ParseAddress(const std::string& text) {
  // Gives 4 bytes for IPv4 and 16 for IPv6, so the length tells the family. inet_pton takes only
  // address literals, hence a hostname gives nothing.
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) {
    return std::vector<uint8_t>(b.begin(), b.begin() + 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) {
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  return std::nullopt;
}

// Names from a DNS server are absolute; the resolver library leaves off their final dot, which
// is put back so that they read as fully qualified names everywhere.
class AbsoluteNames final : public lookup::AddrResolver {
 public:
  explicit AbsoluteNames(std::unique_ptr<lookup::AddrResolver> inner) : inner_(std::move(inner)) {}
  platform::Result<std::vector<std::string>> LookupAddr(std::stop_token stop,
                                                        std::string_view address,
                                                        std::chrono::milliseconds limit) override {
    auto names = inner_->LookupAddr(stop, address, limit);
    if (names) {
      for (std::string& n : *names) {
        // doLookups relies on this dot: it strips the dot and lowers the case only of names that
        // end in one.
        if (!n.empty() && n.back() != '.') n += '.';
      }
    }
    return names;
  }

 private:
  std::unique_ptr<lookup::AddrResolver> inner_;
};

// Returns a number from 0 to n - 1, so n must be at least 1. The generator is shared by all
// callers, and the lock keeps its state whole.
int64_t DefaultRandom(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace

// The keys name the dimensions, the values are their display names. COL_DIRECTIONS must have the
// same keys, because makePellumReq looks each one up with at(), which throws on a missing key.
const std::map<std::string, std::string> COL_DESC_HOSTS = {
    {"tv_src_dns_hostname", "Source Hostname"}, {"tv_dst_dns_hostname", "Dest Hostname"}};
const std::map<std::string, std::string> COL_DIRECTIONS = {{"tv_src_dns_hostname", "src"},
                                                           {"tv_dst_dns_hostname", "dst"}};

std::string ApiRootFromTagURL(const std::string& tag_url) {
  const std::vector<std::string> parts = Split(tag_url, '/');
  if (parts.size() > 4) return parts[0] + "/" + parts[1] + "/" + parts[2];
  return tag_url;
}

platform::Result<std::unique_ptr<Tagger>> NewTagger(TaggerConfig cfg) {
  std::unique_ptr<Tagger> t(new Tagger());
  const kit::v1::logger::Logger& log = cfg.log;
  const bool internal = Contains(cfg.customizedResolver, "internal:");
  if (internal) log.Info().Msg("resolving internal IPs");
  // Without either source no address would count as internal, so nothing could ever be tagged.
  if (!internal && cfg.myNetwork.empty()) {
    return platform::Fail("neither internal nor private IPs specified");
  }
  if (Contains(cfg.customizedResolver, "dev_only:")) {
    log.Info().Msg("Binding DNS to this device only");
    t->device_only_ = true;
  }
  std::string resolver = cfg.customizedResolver;
  if (auto parts = Split(resolver, ':'); parts.size() > 2) {
    resolver = parts[parts.size() - 2] + ":" + parts.back();
  }
  common::tx::http::TransportOptions http;
  http.dial_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeout);
  http.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeout);
  t->pellum_ = std::make_unique<pellum::v2019::Client>(cfg.apiRoot, cfg.email, cfg.token, http);

  const std::vector<std::string> hp = Split(resolver, ':');
  if (hp.size() != 2) return platform::Fail("Invalid local resolver: " + resolver);
  if (hp[1].empty() ||
      !std::all_of(hp[1].begin(), hp[1].end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      hp[1].size() > 9) {
    return platform::Fail("Invalid local resolver (bad port): " + resolver);
  }
  if (!ParseAddress(hp[0]))
    return platform::Fail("Invalid local resolver (bad ip address): " + resolver);
  // A given resolver replaces the DNS server, but the resolver text must still pass the checks
  // above. It is used as it is, without the AbsoluteNames wrapper.
  if (cfg.resolver != nullptr) {
    t->resolver_ = cfg.resolver;
  } else {
    auto server = lookup::NewServerResolver(lookup::ResolverHostPort(resolver));
    if (!server) return platform::Wrap("Invalid local resolver: " + resolver, server.error());
    t->resolver_ = std::make_shared<AbsoluteNames>(std::move(*server));
  }

  // This rule set decides what counts as internal, both when addresses are collected and again
  // before lookups: the networks in myNetwork, plus private subnets if the marker was given.
  client::netclass::rule::NetworkRule rule;
  rule.UsePrivateSubnets = internal;
  rule.InternalIps = cfg.myNetwork;
  auto rs = client::netclass::rule::NewRuleSet({rule}, log);
  if (!rs) return tl::unexpected(rs.error());
  t->ruleset_ = std::move(*rs);

  t->dropped_ = lm::NewMeter();
  t->added_ = lm::NewMeter();
  // A failed registration is only logged; the meter exists and can be marked all the same.
  if (auto ok = lm::Register("bvf.tagger.Dropped", t->dropped_); !ok) {
    log.Error().Msg("Error on metric registration bvf.tagger.Dropped: " + ok.error().What());
  }
  if (auto ok = lm::Register("bvf.tagger.Added", t->added_); !ok) {
    log.Error().Msg("Error on metric registration bvf.tagger.Added: " + ok.error().What());
  }
  log.Info().Msg(fmt::format("{} Tagger online, sending to {}", cfg.cid, cfg.apiRoot));
  // log refers into cfg, so the copy is taken before cfg is moved away.
  t->log_ = log;
  t->cfg_ = std::move(cfg);
  return t;
}

Tagger::~Tagger() {
  std::list<Upload> uploads;
  {
    std::lock_guard lock(mu_);
    // Swapping list nodes keeps iterators valid, which matters because each upload thread holds
    // one to its own entry.
    uploads.swap(uploads_);
  }
  // All are asked to stop before the first join, so they wind down together instead of one after
  // another.
  for (Upload& u : uploads) u.thread.request_stop();
  // Joined here, outside the lock that each upload takes as it ends.
}

// Never waits for the loop: when a queue is full the address is dropped and counted. Each record
// gives two addresses, source and destination.
void Tagger::Set(std::span<const zyflow::BVF> records) {
  int dropped = 0;
  {
    std::lock_guard lock(mu_);
    const auto put = [&](uint32_t v4, zyflow::Bytes v6) {
      // An IPv4 value of 0 means the record's IPv6 field is used. If that holds no address of
      // valid length, the loop's length check discards it.
      if (v4 != 0) {
        if (ipv4_in_.size() >= kQueueLen) {
          ++dropped;
        } else {
          ipv4_in_.push_back(v4);
        }
      } else if (ipv6_in_.size() >= kQueueLen) {
        ++dropped;
      } else {
        ipv6_in_.emplace_back(v6.begin(), v6.end());
      }
    };
    for (const zyflow::BVF& r : records) {
      put(r.Ipv4SrcAddr(), r.Ipv6SrcAddr());
      put(r.Ipv4DstAddr(), r.Ipv6DstAddr());
    }
  }
  cv_.notify_one();
  // Marked once for the whole batch, after the lock is released.
  if (dropped > 0) dropped_->Mark(dropped);
}

// The count as published at the end of the loop's last pass, so it can lag behind.
size_t Tagger::SeenCount() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Includes uploads that have ended but were not yet taken off the list by the loop.
size_t Tagger::UploadTasks() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

// Runs on the caller's thread until stop is requested. Two tickers drive it: a check ships the new
// addresses, a forget ships them and then clears what was seen.
void Tagger::ReadAndShip(std::stop_token stop) {
  kit::legacy::tick::Clock& clock =
      cfg_.clock != nullptr ? *cfg_.clock : kit::legacy::tick::SystemClock();
  const kit::legacy::tick::RandomSource random = cfg_.random ? cfg_.random : DefaultRandom;
  auto check = kit::legacy::tick::NewJitterTicker(cfg_.checkPeriod, CHECK_JITTER_WIN_START,
                                                  CHECK_JITTER_WIN_END, clock, random);
  auto forget = kit::legacy::tick::NewJitterTicker(cfg_.forgetPeriod, CHECK_JITTER_WIN_START,
                                                   CHECK_JITTER_WIN_END, clock, random);
  if (!check || !forget) {
    log_.Error().Msg("tagger tickers: " + (!check ? check.error() : forget.error()).What());
    return;
  }
  // Each ticker's ticks become a count the loop below waits on with the addresses.
  const auto relay = [this](kit::legacy::tick::JitterTicker& ticker, int& count) {
    // Holds references to the ticker and the count. The tickers are declared before the relays, so
    // the relay threads are joined before the tickers go away.
    return std::jthread([this, &ticker, &count](std::stop_token s) {
      while (ticker.C.Receive(s)) {
        {
          std::lock_guard lock(mu_);
          ++count;
        }
        cv_.notify_one();
      }
    });
  };
  std::jthread check_relay = relay(**check, check_ticks_);
  std::jthread forget_relay = relay(**forget, forget_ticks_);

  // Only addresses that a lookup may be made for are kept (the others would only fill memory
  // for a day), and at most cfg_.maxSeen of them between two forgets.
  std::unordered_set<std::string> seen_all;
  // Addresses noted since the last shipment, a part of those in seen_all.
  std::vector<std::string> seen_new;
  seen_new.reserve(INIT_NEW_CAP);
  // Limits the warning about a full set to one between two forgets.
  bool bound_reported = false;
  const auto ship = [&](std::vector<std::string> ips) {
    // Held until the thread is stored in its entry. The new thread needs the same lock to set
    // ended, so the loop cannot remove an entry whose thread is not yet in place.
    std::lock_guard lock(mu_);
    auto it = uploads_.emplace(uploads_.end());
    it->thread = std::jthread([this, it, ips = std::move(ips)](std::stop_token s) mutable {
      sendNewTags(s, std::move(ips));
      {
        std::lock_guard lock(mu_);
        // A thread cannot join itself, so it only marks its entry and wakes the loop, which joins
        // it.
        it->ended = true;
        ++uploads_ended_;
      }
      cv_.notify_one();
    });
  };
  for (;;) {
    std::deque<uint32_t> v4;
    std::deque<std::vector<uint8_t>> v6;
    std::list<Upload> ended;
    int checks = 0, forgets = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] {
        return !ipv4_in_.empty() || !ipv6_in_.empty() || check_ticks_ > 0 || forget_ticks_ > 0 ||
               uploads_ended_ > 0;
      });
      // Addresses still queued or not yet shipped are given up on stop.
      if (stop.stop_requested()) break;
      // Swaps the queues out, so the lock is held briefly and Set can go on while the addresses
      // are handled.
      v4.swap(ipv4_in_);
      v6.swap(ipv6_in_);
      std::swap(checks, check_ticks_);
      std::swap(forgets, forget_ticks_);
      if (uploads_ended_ > 0) {
        for (auto it = uploads_.begin(); it != uploads_.end();) {
          // Taken before the splice, which moves the node to the other list, where its successor
          // is a different one.
          auto next = std::next(it);
          if (it->ended) ended.splice(ended.end(), uploads_, it);
          it = next;
        }
        uploads_ended_ = 0;
      }
    }
    ended.clear();  // joins uploads that have ended, outside the lock
    int over_bound = 0;
    // Keeps an address if it has 4 or 16 bytes, is internal, and is new since the last forget.
    const auto note = [&](std::span<const uint8_t> b, const char* kind) {
      if ((b.size() != 4 && b.size() != 16) || !ruleset_->IsInternal(b, 0)) return;
      std::string text = AddressText(b);
      if (seen_all.contains(text)) return;
      // An address over the bound is not remembered, so it counts as dropped each time it turns up
      // until a forget makes room.
      if (seen_all.size() >= cfg_.maxSeen) {
        ++over_bound;
        return;
      }
      log_.Debug().Msg(fmt::format("New {} IP: {}", kind, text));
      seen_all.insert(text);
      seen_new.push_back(std::move(text));
    };
    for (std::vector<uint8_t>& b : v6) note(b, "v6");
    for (uint32_t a : v4) {
      // Highest byte first: 0x0A000001 becomes 10.0.0.1.
      const uint8_t b[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                            static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
      note(b, "v4");
    }
    if (over_bound > 0) {
      dropped_->Mark(over_bound);
      if (!bound_reported) {
        log_.Warn().Msg(fmt::format(
            "Keeping {} addresses already; new ones wait for the next forget", cfg_.maxSeen));
        bound_reported = true;
      }
    }
    for (; checks > 0; --checks) {
      log_.Info().Msg("Sending tags");
      // exchange leaves seen_new empty and ready for use, but without its capacity, hence the
      // reserve. If several ticks piled up, the later shipments are empty and sendNewTags ends
      // early.
      ship(std::exchange(seen_new, {}));
      seen_new.reserve(INIT_NEW_CAP);
    }
    for (; forgets > 0; --forgets) {
      log_.Info().Msg("Forgetting All");
      // Ships before clearing, so addresses noted since the last check are not lost. After the
      // clear, an address that turns up again is looked up again, which picks up a changed name.
      ship(std::exchange(seen_new, {}));
      seen_new.reserve(INIT_NEW_CAP);
      seen_all.clear();
      bound_reported = false;
    }
    std::lock_guard lock(mu_);
    // seen_all is local to this thread; the copy under the lock is what SeenCount reads.
    seen_ = seen_all.size();
  }
  log_.Info().Msg("Read done");
  (*check)->Stop();
  (*forget)->Stop();
  check_relay.request_stop();
  forget_relay.request_stop();
  std::list<Upload> uploads;
  {
    std::lock_guard lock(mu_);
    uploads.swap(uploads_);
    uploads_ended_ = 0;
  }
  // Uploads still running are cancelled, not finished.
  for (Upload& u : uploads) u.thread.request_stop();
  uploads.clear();  // joins
  lm::Unregister("bvf.tagger.Dropped");
  lm::Unregister("bvf.tagger.Added");
}

// Asks for one address after another, each lookup limited by kLookupLimit. Addresses without an
// answer are left out, and on stop the names found so far are returned.
std::map<std::string, std::string> Tagger::doLookups(std::stop_token stop,
                                                     const std::vector<std::string>& ips) const {
  std::map<std::string, std::string> names;
  for (const std::string& ip : ips) {
    if (stop.stop_requested()) break;
    auto bytes = ParseAddress(ip);
    if (!bytes || !ruleset_->IsInternal(*bytes, 0)) continue;
    auto found = resolver_->LookupAddr(stop, ip, kLookupLimit);
    if (!found || found->empty()) continue;
    // If an address has several names, only the first is used.
    std::string name = found->front();
    // "Host.Example.COM." becomes "host.example.com". A name without the final dot keeps its case.
    if (!name.empty() && name.back() == '.') {
      name.pop_back();
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    names[ip] = name;
  }
  return names;
}

pellum::v2019::Req Tagger::makePellumReq(const std::string& dimension,
                                         const std::map<std::string, std::string>& names) const {
  pellum::v2019::Req req;
  req.Replace = false;
  req.Complete = true;
  // 2880 minutes are 48 hours.
  req.TTLMinutes = 2880;
  for (const auto& [ip, name] : names) {
    log_.Debug().Msg(fmt::format("New tag: {} -> {}", ip, name));
    pellum::v2019::Rule rule;
    rule.Dir = COL_DIRECTIONS.at(dimension);
    rule.IPAddresses = {ip};
    if (device_only_) rule.DeviceNames = {cfg_.deviceName};
    // One upsert per address, so two addresses with the same name give two entries with that name.
    req.Upserts.push_back({name, {rule}});
  }
  return req;
}

// Runs on an upload thread. The first error ends it, leaving out the remaining parts and
// dimensions. The addresses stay in seen_all, so they are tried again only if seen after a forget.
void Tagger::sendNewTags(std::stop_token stop, std::vector<std::string> ips) {
  log_.Info().Msg(fmt::format("Sending tags for {} IPs", ips.size()));
  if (ips.empty()) return;
  const std::map<std::string, std::string> names = doLookups(stop, ips);
  log_.Info().Msg(fmt::format("Found tags for {} IPs", names.size()));
  if (names.empty()) return;
  // Counts each address once, although its name goes to both dimensions.
  added_->Mark(static_cast<int64_t>(names.size()));
  int sent = 0;
  for (const auto& [dimension, display] : COL_DESC_HOSTS) {
    auto encoded = pellum_->EncodeReq(makePellumReq(dimension, names));
    if (!encoded) {
      log_.Error().Msg("Error encoding tags: " + encoded.error().What());
      return;
    }
    // Encoding may split a request into several parts, and each one is posted on its own.
    for (std::string& part : encoded->parts) {
      const std::string url = fmt::format("{}/api/internal/batch/customdimensions/{}/populators",
                                          cfg_.apiRoot, dimension);
      auto req = pellum_->NewRequest("POST", url, std::move(part));
      if (!req) {
        log_.Error().Msg("Error sending tags: " + req.error().What());
        return;
      }
      if (auto done = pellum_->Do(stop, *req); !done) {
        log_.Error().Msg("Error uploading tags: " + done.error().What());
        return;
      }
      // Counts posted parts, not names: one part for each of the two dimensions gives 2.
      ++sent;
    }
  }
  log_.Info().Msg(fmt::format("Updated {} new host mappings", sent));
}

// Returns nothing: every failure is logged and the caller goes on, since tagging setup must not
// depend on this call.
void EnsureDimensions(const std::string& tagURL, const std::string& email, const std::string& token,
                      const kit::v1::logger::Logger& log) {
  auto base = common::util::BaseURL(tagURL);
  if (!base) {
    log.Error().Msg("cannot ensure custom dimensions for DNS tagging: " + base.error().What());
    return;
  }
  common::tx::http::TransportOptions http;
  http.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeout);
  pellum::v2019::Client client(*base, email, token, http);
  auto created = client.EnsureDimensions(*base, COL_DESC_HOSTS);
  if (!created) {
    log.Error().Msg("failed to ensuring custom dimensions, continuing anyway: " +
                    created.error().What());
    return;
  }
  // The number is what this call created; dimensions that exist already are not part of it.
  log.Info().Msg(fmt::format("created {} custom dimensions for this company", *created));
}

}  // namespace zyproxy::tagger
