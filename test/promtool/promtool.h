// `promtool check metrics` as a second reader of the exposition text.
#pragma once

#include <string>
#include <vector>

namespace test::promtool {

struct Check {
  int exit_code = -1;                 // -1: promtool could not be run
  std::vector<std::string> problems;  // one line of promtool's report each
};

// Feeds `text` to `promtool check metrics` and returns its exit code and report. Exit code 0 is a
// clean text, 3 a text that parses but has lint problems, anything else a text it cannot read.
Check CheckMetrics(const std::string& text);

// True when the text parses and its only lint problems are missing "_total" suffixes of the
// counters named in `counters_without_total` (names this system exports as they are).
bool Passes(const Check& check, const std::vector<std::string>& counters_without_total = {});

}  // namespace test::promtool
