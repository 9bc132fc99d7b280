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

// True when the text parses and every lint problem reported is one of `accepted` (naming advice
// on names that the system exports as they are), word for word.
bool Passes(const Check& check, const std::vector<std::string>& accepted = {});

}  // namespace test::promtool
