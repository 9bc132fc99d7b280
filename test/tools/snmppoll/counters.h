// snmppoll counters: one device's counter poll as the device client runs it (see counters.cc).
#pragma once

#include <string>
#include <vector>

namespace snmppoll {

// Runs the command on the arguments after "counters"; returns the exit code.
int Counters(const std::vector<std::string>& args);

}  // namespace snmppoll
