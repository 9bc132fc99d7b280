// Rules that turn an error into a process exit code, and the error values they recognise:
// system error numbers (alone or inside a path or system-call error) and errors that carry
// their own exit code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result/result.h"

namespace zyagent_capability {

// The platform's generic permission and not-found errors.
inline constexpr platform::ErrorKind kErrPermission{"permission denied"};
inline constexpr platform::ErrorKind kErrNotExist{"file does not exist"};

// The kind of errors that stand for the system error number `err` (one kind per number, kept
// for the life of the process), and an error of it with the system's text in lower case.
const platform::ErrorKind& ErrnoKind(int err);
platform::Error Errno(int err);
// "open /etc/x: permission denied": the operation and path around Errno(err).
platform::Error PathError(const std::string& op, const std::string& path, int err);
// "socket: operation not permitted".
platform::Error SyscallError(const std::string& syscall, int err);

// An error that knows its exit code; ExitCodeOf finds the code in it or in an error it wraps.
platform::Error ExitCodeError(int code, std::string message);
std::optional<int> ExitCodeOf(const platform::Error& err);

// An exit-code rule; a null error means no error.
using ExitCodeParser = std::function<int(const platform::Error*)>;

// 0 for no error; 83 for missing permission (kErrPermission, EACCES or EPERM anywhere in the
// chain); 82 for a missing file (kErrNotExist or ENOENT); 100 when the text holds "panic" or
// "SIGABRT: abort"; else 1. The first two tests come before the text test.
int StdCodeParser(const platform::Error* err);
// The code of an ExitCodeError in the chain, else 1 (no error included).
int ExitCoderParser(const platform::Error* err);

// The rules in order: StdCodeParser, then ExitCoderParser. Nothing in the program consults
// them yet.
const std::vector<ExitCodeParser>& Parsers();

}  // namespace zyagent_capability
