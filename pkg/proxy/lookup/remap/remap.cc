/*
 * Keeps a replaceable table of text-to-text mappings loaded from a JSON file. Load reads and
 * parses the file into a table of its own and installs it only when both steps succeed, so a
 * broken file never disturbs lookups. Watch blocks its caller and runs Load again from the file
 * watcher's callback. GetNewVal may run at the same time on other threads: lookups share lock_,
 * and Load takes it exclusively to install the table.
 */
#include "pkg/proxy/lookup/remap/remap.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/util/file_watch.h"

namespace proxy::lookup::remap {
namespace {

platform::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return platform::Fail("could not read remap file " + path + ": cannot open");
  std::ostringstream out;
  // An empty file sets the fail state of out, not of f, so it yields empty text here and is
  // rejected later as invalid JSON.
  out << f.rdbuf();
  if (f.bad()) return platform::Fail("could not read remap file " + path + ": read error");
  return out.str();
}

// A missing key or null gives the empty text; any other non-text fails.
bool TextOf(const nlohmann::json& row, const char* key, std::string& out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

platform::Result<Table> ParseRemapFile(std::string_view text, const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return platform::Fail("could not parse remap file from JSON " + path + ": " + why);
  };
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("invalid JSON");
  // A file holding just null parses to an empty table, so loading it drops the current mappings.
  if (doc.is_null()) return Table{};
  if (!doc.is_object()) return fail("not an object");
  Table table;
  auto rows = doc.find("devices");
  if (rows == doc.end() || rows->is_null()) return table;
  if (!rows->is_array()) return fail("\"devices\" is not a list");
  for (const auto& row : *rows) {
    // A null row counts as one with both keys missing: it maps the empty text to itself.
    if (row.is_null()) {
      table[""] = "";
      continue;
    }
    std::string old_value, new_value;
    if (!row.is_object() || !TextOf(row, "old", old_value) || !TextOf(row, "new", new_value)) {
      return fail("a row is not {\"old\": text, \"new\": text}");
    }
    table[std::move(old_value)] = std::move(new_value);
  }
  return table;
}

void Remapper::Load(const std::string& path) {
  auto text = ReadFile(path);
  platform::Result<Table> table =
      text ? ParseRemapFile(*text, path) : platform::Result<Table>(tl::unexpected(text.error()));
  if (!table) {
    log_.Log(util::LogLevel::kError, "Error updating remap values",
             {{"error", table.error().What()}});
    return;
  }
  // Taken before the move below, since the moved-from table no longer has a dependable size.
  const size_t n = table->size();
  {
    // Reading and parsing are done by now, so lookups wait only while the table is replaced.
    std::unique_lock lock(lock_);
    values_ = std::move(*table);
  }
  log_.Log(util::LogLevel::kInfo, "Updated remap values with " + std::to_string(n) + " device(s)");
}

void Remapper::Watch(std::stop_token stop, const std::string& path,
                     std::chrono::nanoseconds interval, kit::legacy::tick::Clock& clock) {
  log_.Log(util::LogLevel::kInfo, "Starting remap file watcher for " + path);
  util::WatchFile(stop, path, interval, clock, log_, [&] { Load(path); });
  log_.Log(util::LogLevel::kInfo, "Stopping remap file watcher for " + path);
}

std::string Remapper::GetNewVal(std::string_view value) const {
  std::shared_lock lock(lock_);
  // The map has no lookup by string_view, hence the temporary string. The result is returned by
  // value because a reload may replace the table once the lock is released.
  auto it = values_.find(std::string(value));
  return it == values_.end() ? std::string(value) : it->second;
}

}  // namespace proxy::lookup::remap
