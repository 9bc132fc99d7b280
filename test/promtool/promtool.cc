/*
 * Hands metrics text to promtool through a temporary file and judges the outcome: CheckMetrics
 * gathers the exit code and the report lines, and Passes decides from these two alone.
 */
#include "test/promtool/promtool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace test::promtool {

Check CheckMetrics(const std::string& text) {
  Check out;
  char path[] = "/tmp/promtool-XXXXXX";
  int fd = mkstemp(path);
  // Leaves exit_code at -1, which Passes rejects.
  if (fd < 0) return out;
  close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    unlink(path);
    return out;
  }
  std::string report;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) report.append(buf.data(), n);
  int status = pclose(p);
  unlink(path);
  // A shell that does not find promtool exits with 127, which Passes rejects as well.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t at = 0;
  // Blank lines are left out: "a\n\nb" gives "a" and "b".
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    if (end > at) out.problems.push_back(report.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool Passes(const Check& check, const std::vector<std::string>& accepted) {
  if (check.exit_code == 0) return true;
  if (check.exit_code != 3) return false;
  // A single line outside accepted is enough to fail, so with an empty list any reported line
  // does.
  return std::all_of(check.problems.begin(), check.problems.end(), [&](const std::string& p) {
    return std::find(accepted.begin(), accepted.end(), p) != accepted.end();
  });
}

}  // namespace test::promtool
