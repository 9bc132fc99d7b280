/*
 * Checks the exit-code rules against errors made by the same builders the program uses, including
 * one from a real failed open. The cases cover kinds found directly and under wraps, then the text
 * rule, then plain failures. Further tests show that the two rules can give different codes for
 * the same error, which is why their order in the list is checked.
 */
#include "zyagent-capability/exitcode.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zyagent_capability {
namespace {

// The error of opening `path` for reading, as the program would make it.
platform::Error OpenError(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  // Saved before close, which may overwrite errno.
  int err = errno;
  if (fd >= 0) ::close(fd);
  return PathError("open", path, fd >= 0 ? 0 : err);
}

TEST(StdCodeParserTest, Rules) {
  // The path contains "panic" on purpose: its text alone would give 100, so the expected 82 proves
  // that the kind is tested before the text.
  const std::string missing_panic = "/nonexistent-dir/panic.conf";
  EXPECT_EQ(OpenError(missing_panic).What(),
            "open /nonexistent-dir/panic.conf: no such file or directory");
  struct Want {
    const char* name;
    const platform::Error* err;
    int code;
  };
  // The table below holds pointers to these errors, so they are named locals that outlive it.
  const platform::Error eacces = PathError("open", "/etc/shadow", EACCES);
  // EPERM lies under two wraps, "start" and "socket".
  const platform::Error eperm = platform::Error::Wrap("start", SyscallError("socket", EPERM));
  const platform::Error generic_perm =
      platform::Error::Wrap("read config", platform::Error(kErrPermission));
  const platform::Error missing = OpenError(missing_panic);
  const platform::Error enoent = platform::Error::Wrap("load", Errno(ENOENT));
  const platform::Error not_exist(kErrNotExist);
  const platform::Error panic("runtime panic: index out of range");
  const platform::Error abort_text("got SIGABRT: abort from child");
  const platform::Error other("connection refused");
  const platform::Error ebusy = SyscallError("mount", EBUSY);
  const Want cases[] = {
      {"no error", nullptr, 0},
      {"EACCES inside a path error", &eacces, 83},
      {"EPERM inside a system-call error, wrapped", &eperm, 83},
      {"the platform's permission error", &generic_perm, 83},
      {"a missing file whose path holds the word panic", &missing, 82},
      {"ENOENT wrapped", &enoent, 82},
      {"the platform's not-found error", &not_exist, 82},
      {"panic text", &panic, 100},
      {"SIGABRT text", &abort_text, 100},
      {"anything else", &other, 1},
      {"another errno", &ebusy, 1},
  };
  for (const Want& c : cases) EXPECT_EQ(StdCodeParser(c.err), c.code) << c.name;
}

TEST(ExitCoderParserTest, FindsTheCodeInTheChain) {
  const platform::Error direct = ExitCodeError(42, "config rejected");
  const platform::Error wrapped = platform::Error::Wrap("start", ExitCodeError(7, "x"));
  const platform::Error plain("plain");
  EXPECT_EQ(ExitCoderParser(&direct), 42);
  EXPECT_EQ(ExitCoderParser(&wrapped), 7);
  EXPECT_EQ(ExitCoderParser(&plain), 1);
  EXPECT_EQ(ExitCoderParser(nullptr), 1);
  // The text comes from the message given, "x", and not from the kind's name, "exit code 7".
  EXPECT_EQ(wrapped.What(), "start: x");
  // The standard rule does not know exit-code errors.
  EXPECT_EQ(StdCodeParser(&direct), 1);
}

TEST(ParsersTest, StandardRuleFirst) {
  // Both rules match this error: the text gives 100 and the carried code gives 9, so swapping the
  // list's entries would fail the test.
  const platform::Error err = ExitCodeError(9, "panic in worker");
  ASSERT_EQ(Parsers().size(), 2u);
  EXPECT_EQ(Parsers()[0](&err), 100);
  EXPECT_EQ(Parsers()[1](&err), 9);
}

}  // namespace
}  // namespace zyagent_capability
