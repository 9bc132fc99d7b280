/*
 * Joins program and arguments into one list and redacts it for logs, leaving the environment out.
 */
#include "pkg/util/device_info.h"

#include "pkg/util/redact.h"

namespace util {

std::vector<std::string> ClientCmdspec::LoggableCommandLine() const {
  std::vector<std::string> line;
  line.reserve(args.size() + 1);
  line.push_back(command);
  line.insert(line.end(), args.begin(), args.end());
  return RedactCommandLine(line);
}

}  // namespace util
