// The configuration-change poller of the device registry.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "pkg/common/dto/dto.h"
#include "pkg/util/redact.h"
#include "pkg/zyproxy/lookup/registry.h"

namespace zyproxy::lookup {
namespace {

using platform::Result;
using util::LogLevel;

// Go's duration text for whole minutes ("20m0s").
std::string MinutesText(std::chrono::nanoseconds d) {
  // Fractions of a second are dropped. 90 minutes gives m = 90 and s = 0, so "1h30m0s"; 75 seconds
  // gives "1m15s".
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count() % 60;
  if (m >= 60)
    return std::to_string(m / 60) + "h" + std::to_string(m % 60) + "m" + std::to_string(s) + "s";
  return std::to_string(m) + "m" + std::to_string(s) + "s";
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index kHex
  // out of range. A ':' is 0x3A, so its halves 3 and 10 pick '3' and 'A' and give "%3A".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string JoinIds(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + ids[i];
  return out + "]";
}

// Turns the answer into typed lists, all or nothing: one bad entry fails the whole text, so no
// device is stopped on a half-read answer. A null document, or a missing or null member, counts as
// no changes.
Result<ChangedDevices> ParseChangedDevices(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return platform::Fail("invalid JSON");
  ChangedDevices out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return platform::Fail("answer is not an object");
  if (auto it = doc.find("updated"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return platform::Fail("\"updated\" is not an object");
    for (const auto& [id, when] : it->items()) {
      if (!when.is_string()) return platform::Fail("\"updated\" holds a time that is no text");
      auto t = common::dto::ParseRFC3339(when.get<std::string>());
      if (!t) return platform::Fail("\"updated\" holds a bad time: " + t.error().What());
      out.updated[id] = t->time;
    }
  }
  if (auto it = doc.find("notfound"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return platform::Fail("\"notfound\" is not a list");
    for (const auto& id : *it) {
      // A null id is kept as an empty string instead of failing the answer, so it still counts in
      // the list.
      if (id.is_null()) {
        out.notfound.emplace_back();
      } else if (id.is_string()) {
        out.notfound.push_back(id.get<std::string>());
      } else {
        return platform::Fail("\"notfound\" holds an id that is no text");
      }
    }
  }
  return out;
}

// A device without a known time counts as older than any change. Equal times aren't later, so a
// change already reflected in the stored entry doesn't select the device again.
bool Later(TimePoint t, const std::optional<TimePoint>& than) { return !than || t > *than; }

}  // namespace

TimePoint InitialSince() {
  using namespace std::chrono;
  return sys_days{year{2014} / January / 1};
}

std::string FormatSince(TimePoint t) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds down for times before 1970 too, so the time of day is never
  // negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<milliseconds>(t - day)};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  // Whole seconds carry no fraction. Otherwise trailing zeros are cut: 120 ms gives ".120", then
  // ".12". The cutting loop ends at a digit because ms isn't 0 here.
  if (auto ms = hms.subseconds().count(); ms != 0) {
    std::snprintf(buf, sizeof(buf), ".%03d", static_cast<int>(ms));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

Result<ChangeQuery> AgentLookup::QueryChangedDevices(const std::vector<std::string>& ids,
                                                     TimePoint since, std::stop_token stop) {
  const std::string url =
      base_url_ + "/devices/changedById?since=" + QueryEscape(FormatSince(since));
  // With the replace handler, bytes that aren't valid UTF-8 become replacement characters; the
  // default handler would throw.
  const std::string body =
      nlohmann::json{{"ids", ids}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  CallOptions options;
  options.stop = std::move(stop);
  auto answer = api_.Post(
      url, "/devices/changedById", [&body] { return body; }, 2, options);
  if (!answer) {
    // Refused credentials are a result, not an error. That difference decides what follows:
    // ProcessChangedDevices stops every running device on a refusal, while PollConfig only logs
    // other failures and leaves devices running.
    if (answer.error().Is(kUnauthenticated) || answer.error().Is(kForbidden)) {
      return ChangeQuery{std::nullopt, true};
    }
    return platform::Wrap(util::HideUrlUserinfo(url) + "| retrieve changed devices failure",
                          answer.error());
  }
  auto parsed = ParseChangedDevices(*answer);
  if (!parsed) {
    return platform::Wrap(util::HideUrlUserinfo(url) + "| unmarshal response failure",
                          parsed.error());
  }
  return ChangeQuery{std::move(*parsed), false};
}

// Applies one query result: a refusal stops everything, ids not found are stopped, and updated
// devices are stopped unless a re-read shows the same launch settings. Returns the newest change
// time, or nothing when the answer gave none, which leaves the caller's starting point where it
// was.
std::optional<TimePoint> AgentLookup::ProcessChangedDevices(std::stop_token stop,
                                                            const ChangeQuery& query,
                                                            const RunningIds& running,
                                                            const StopDevice& stop_device) {
  if (query.auth_refused) {
    // Asks for the running ids again instead of using those sent with the query, since the set may
    // have changed while the request was under way.
    std::vector<std::string> ids = running();
    for (const auto& id : ids) stop_device(RetrieveDevice(id));
    log_.Log(LogLevel::kError,
             "invalid credentials - stopped all " + std::to_string(ids.size()) +
                 " devices: " + JoinIds(ids),
             {kPrefixField});
    return std::nullopt;
  }
  if (!query.answer) return std::nullopt;
  const ChangedDevices& changes = *query.answer;
  for (const auto& id : changes.notfound) stop_device(RetrieveDevice(id));
  if (!changes.notfound.empty()) {
    log_.Log(LogLevel::kInfo,
             "stopped " + std::to_string(changes.notfound.size()) +
                 " deleted devices: " + JoinIds(changes.notfound),
             {kPrefixField});
  }
  std::optional<TimePoint> latest;
  std::map<std::string, StoredDevice> candidates;
  for (const auto& [id, when] : changes.updated) {
    // Counts every reported change, also for devices that aren't candidates. With changes at 10:00
    // and 10:05, latest is 10:05 even if the second device already has that time stored.
    if (!latest || when > *latest) latest = when;
    StoredDevice entry = RetrieveDevice(id);
    if (Later(when, entry.edate)) candidates.emplace(id, std::move(entry));
  }
  // The re-reads happen before any updated device is stopped. An id absent from the result is
  // treated as changed, whether its config differed or it was never checked.
  std::vector<std::string> unchanged = UnchangedDevices(stop, candidates);
  std::vector<std::string> stopped;
  for (const auto& [id, entry] : candidates) {
    if (std::find(unchanged.begin(), unchanged.end(), id) != unchanged.end()) continue;
    stop_device(entry);
    stopped.push_back(id);
  }
  if (!stopped.empty()) config_change_restart_->Mark(static_cast<int64_t>(stopped.size()));
  if (!unchanged.empty()) config_change_suppressed_->Mark(static_cast<int64_t>(unchanged.size()));
  if (!stopped.empty() || !unchanged.empty()) {
    std::sort(stopped.begin(), stopped.end());
    log_.Log(LogLevel::kInfo,
             "stopped " + std::to_string(stopped.size()) + " of " +
                 std::to_string(changes.updated.size()) + " updated devices (" +
                 std::to_string(unchanged.size()) + " unchanged config): " + JoinIds(stopped),
             {kPrefixField,
              {"stopped", std::to_string(stopped.size())},
              {"config_unchanged", std::to_string(unchanged.size())},
              {"updated", std::to_string(changes.updated.size())}});
  }
  return latest;
}

// Returns only ids proven unchanged. When time runs out or a stop is requested, the loop ends
// early and the rest stay out of the list, so the caller stops them: doubt leads to a restart, not
// to a client running on old settings.
std::vector<std::string> AgentLookup::UnchangedDevices(
    std::stop_token stop, const std::map<std::string, StoredDevice>& candidates) {
  const auto deadline = clock_->Now() + kPollBudget;
  std::vector<std::string> unchanged;
  size_t checked = 0;
  for (const auto& [id, entry] : candidates) {
    // Tested between devices only, so a re-read begun just before the deadline may run past it.
    if (clock_->Now() >= deadline || stop.stop_requested()) {
      log_.Log(LogLevel::kWarn,
               "ran out of time re-reading device configs; restarting the clients not yet checked",
               {kPrefixField,
                {"budget", "5m0s"},
                {"checked", std::to_string(checked)},
                {"candidates", std::to_string(candidates.size())}});
      break;
    }
    ++checked;
    if (ClientConfigUnchanged(entry, stop)) unchanged.push_back(id);
  }
  return unchanged;
}

bool AgentLookup::ClientConfigUnchanged(const StoredDevice& entry, std::stop_token stop) {
  // Without an address there is nothing to read from, and without a stored hash nothing to compare
  // with, so the device counts as changed.
  if (entry.lookup_address.empty() || entry.launch_spec_hash.empty()) return false;
  auto fresh = RefetchDevice(entry.lookup_address, stop);
  if (!fresh) {
    log_.Log(LogLevel::kWarn,
             "could not re-read device config; restarting its client on the edate change",
             {kPrefixField,
              {"error", fresh.error().What()},
              {"client_id", common::util::GetClientIDExternal(entry)},
              {"company_id", std::to_string(entry.company_id)},
              {"device_id", std::to_string(entry.device_id)},
              {"device_name", entry.device_name}});
    return false;
  }
  auto hash = (*fresh)->LaunchSpecHash();
  // A hash that can't be computed also counts as changed. The fresh entry is stored only on a
  // match; otherwise the old one stays and the caller stops the client.
  if (!hash || *hash != entry.launch_spec_hash) return false;
  StoreDevice(**fresh);
  return true;
}

// Runs until stop is requested, one poll per tick. Only the local since carries over between
// rounds. A failed, skipped or refused poll leaves it alone, so the next poll covers the same span
// again and no change is lost.
void AgentLookup::PollConfig(std::stop_token stop, const RunningIds& running,
                             const StopDevice& stop_device) {
  const std::string period_text = MinutesText(kPollPeriod);
  auto ticker = kit::legacy::tick::NewJitterTicker(
      kPollPeriod, 25, 100, *clock_,
      random_ ? random_ : kit::legacy::tick::RandomSource([](int64_t n) {
        // One engine per thread, because a shared one would need a lock. The distribution includes
        // both ends, hence n - 1: for n = 10 it yields 0 to 9, and n must be at least 1.
        static thread_local std::mt19937_64 engine{std::random_device{}()};
        return std::uniform_int_distribution<int64_t>(0, n - 1)(engine);
      }));
  if (!ticker) {
    log_.Log(LogLevel::kError, "config poller not started",
             {kPrefixField, {"error", ticker.error().What()}});
    return;
  }
  // The first poll asks from this early date, so it can report old changes; the comparison with
  // each device's stored time filters those out.
  TimePoint since = InitialSince();
  while (true) {
    if (!(*ticker)->C.Receive(stop)) {
      log_.Log(LogLevel::kInfo, "stopping config poller", {kPrefixField});
      (*ticker)->Stop();
      return;
    }
    std::vector<std::string> ids = running();
    if (ids.empty()) {
      log_.Log(LogLevel::kWarn,
               "config poll skipped - no running devices, next poll in " + period_text,
               {kPrefixField});
      continue;
    }
    auto query = QueryChangedDevices(ids, since, stop);
    // Comes before the error check, so a request cut short by shutdown isn't logged as a failure,
    // and no devices are stopped on its result.
    if (stop.stop_requested()) continue;  // the next Receive ends the poller
    if (!query) {
      log_.Log(LogLevel::kError, "failed to get device config changes, next poll in " + period_text,
               {kPrefixField, {"error", query.error().What()}});
      continue;
    }
    // A refusal carries no answer, so both counts are logged as 0.
    const size_t updated = query->answer ? query->answer->updated.size() : 0;
    const size_t not_found = query->answer ? query->answer->notfound.size() : 0;
    log_.Log(LogLevel::kInfo, "Config poller tick, retrieved changed devices",
             {kPrefixField,
              {"updated", std::to_string(updated)},
              {"not_found", std::to_string(not_found)},
              {"prepoll_total", std::to_string(ids.size())},
              {"since", FormatSince(since)}});
    auto latest = ProcessChangedDevices(stop, *query, running, stop_device);
    // Moves forward only: with since at 10:05, a latest of 10:00 changes nothing.
    if (latest && *latest > since) since = *latest;
  }
}

}  // namespace zyproxy::lookup
