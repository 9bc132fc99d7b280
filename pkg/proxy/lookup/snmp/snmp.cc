/*
 * Loads per-device SNMP and telemetry settings from a JSON file and serves them by device id while
 * a background thread reloads them. NewSNMPWatcher does the first load on the caller's thread and
 * then starts the task, which calls Load whenever the file watcher reports a change. Load builds
 * complete new tables before taking lock_, so GetDeviceInfo sees either the old pair or the new
 * pair, never a mixture. A failed load leaves the current tables in place. The log and clock
 * passed in are held by reference and must outlive the watcher.
 */
#include "pkg/proxy/lookup/snmp/snmp.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kit/v1/encoding/json/codec.h"
#include "pkg/util/file_watch.h"

namespace proxy::lookup::snmp {
namespace {

using nlohmann::json;

// Reads one field; a missing key or null leaves `out` as it is. False for a value of another
// type.
bool Field(const json& row, const char* key, std::string& out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool Field(const json& row, const char* key, bool& out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool Field(const json& row, const char* key, int64_t& out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  // The parser stores non-negative integers as unsigned. One above INT64_MAX, such as
  // 9223372036854775808, is refused, since the cast would turn it into a negative id.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  // Fractional types are refused even for whole values: 7.0 is not accepted as 7.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Null with ok untouched means the list is absent, which is allowed; a value that is not a list
// clears ok. Once ok is false, later calls return null too, so the caller can test it once at the
// end. The pointer refers into doc, which must stay alive while it is used.
const json* List(const json& doc, const char* key, bool& ok) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_array()) ok = false;
  return ok ? &*it : nullptr;
}

}  // namespace

platform::Result<PollingTables> ParsePollingFile(std::string_view text) {
  // Rows hold communities and v3 and telemetry credentials: a syntax error names its place only.
  auto parsed = kit::v1::encoding::json::Parse(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const json doc = std::move(*parsed);
  PollingTables t;
  if (doc.is_null()) return t;
  if (!doc.is_object()) return platform::Fail("not an object");
  bool ok = true;
  if (const json* rows = List(doc, "devices", ok)) {
    for (const auto& row : *rows) {
      SNMPRow r;
      // A null row skips the field checks and is stored with its defaults, under id 0. An object
      // without "device_id" also lands on id 0, so such rows replace one another.
      if (!row.is_null() &&
          (!row.is_object() || !Field(row, "snmp_comm", r.community) ||
           !Field(row, "snmp_ip", r.ip) || !Field(row, "device_id", r.id) ||
           !Field(row, "minimize_snmp", r.snmp_low) || !Field(row, "snmp_v3", r.v3))) {
        return platform::Fail("a \"devices\" row has a value of the wrong type");
      }
      // std::move is only a cast here; r.id is read for the key before the assignment moves the
      // row's strings.
      t.values[r.id] = std::move(r);
    }
  }
  if (const json* rows = List(doc, "devices_st", ok)) {
    for (const auto& row : *rows) {
      STRow r;
      if (!row.is_null() &&
          (!row.is_object() || !Field(row, "device_id", r.id) || !Field(row, "config", r.config))) {
        return platform::Fail("a \"devices_st\" row has a value of the wrong type");
      }
      t.values_st[r.id] = std::move(r);
    }
  }
  if (!ok) return platform::Fail("\"devices\" or \"devices_st\" is not a list");
  return t;
}

void SNMPWatcher::Load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  if (f) text << f.rdbuf();
  // An unreadable file and a bad one end in the same error branch, so both keep the current
  // tables.
  platform::Result<PollingTables> tables = !f || f.bad()
                                               ? platform::Fail("open " + path + ": cannot read")
                                               : ParsePollingFile(text.str());
  if (!tables) {
    log_.Log(util::LogLevel::kError, "Error updating SNMP values " + tables.error().What());
    return;
  }
  // Counted before the tables are moved away, which lets the log call run outside the lock.
  const size_t n = tables->values.size(), n_st = tables->values_st.size();
  {
    std::unique_lock lock(lock_);
    tables_ = std::move(*tables);
  }
  log_.Log(util::LogLevel::kInfo, "Updated SNMP values with " + std::to_string(n) + " device(s), " +
                                      std::to_string(n_st) + " ST devices");
}

std::pair<std::optional<SNMPRow>, std::optional<STRow>> SNMPWatcher::GetDeviceInfo(
    int64_t device_id) const {
  // The shared lock lets lookups run side by side, and it is held until the row has been copied
  // into the result.
  std::shared_lock lock(lock_);
  if (auto it = tables_.values.find(device_id); it != tables_.values.end()) {
    return {it->second, std::nullopt};
  }
  if (auto it = tables_.values_st.find(device_id); it != tables_.values_st.end()) {
    return {std::nullopt, it->second};
  }
  return {};
}

SNMPWatcher::~SNMPWatcher() {
  // The task uses this object through a raw pointer, so it is stopped and joined while all members
  // still exist.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

std::unique_ptr<SNMPWatcher> NewSNMPWatcher(std::string path, std::chrono::nanoseconds interval,
                                            util::LogSink& log, kit::legacy::tick::Clock& clock) {
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  std::unique_ptr<SNMPWatcher> w(new SNMPWatcher(interval, log));
  log.Log(util::LogLevel::kDebug, "Starting watch on " + path);
  // Runs before the thread exists, so the caller gets a watcher that has already tried the file.
  // If that fails, the tables are empty and the watch starts all the same.
  w->Load(path);
  // The object stays at its heap address when the unique_ptr is handed to the caller, so the task
  // can keep this pointer.
  SNMPWatcher* self = w.get();
  w->task_ = std::jthread([self, path = std::move(path), &clock](std::stop_token stop) {
    util::WatchFile(stop, path, self->interval_, clock, self->log_, [&] { self->Load(path); });
  });
  return w;
}

}  // namespace proxy::lookup::snmp
