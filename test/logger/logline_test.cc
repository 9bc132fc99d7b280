/*
 * Runs the logline program as a child and matches its whole output against a regular expression,
 * first with standard output on a pipe, then under a pseudo-terminal. RunLogline forks, sets the
 * environment, drains the output and reaps the child. It also returns the child's pid, because the
 * program logs its own pid and the expected line has to contain it.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Child {
  std::string output;
  int pid = 0;
};

// Runs logline with `env` added; its standard streams are a pipe (stdout) and /dev/null
// (stderr), or all one pseudo-terminal.
Child RunLogline(bool terminal, std::vector<std::string> env) {
  Child run;
  int fds[2] = {-1, -1};
  int master = -1;
  pid_t pid;
  if (terminal) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    EXPECT_EQ(pipe(fds), 0);
    pid = fork();
  }
  if (pid == 0) {
    if (!terminal) {
      dup2(fds[1], STDOUT_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      close(fds[0]);
    }
    // Clears what the parent's environment may hold; env is applied afterwards, so it alone
    // decides about colour.
    unsetenv("NO_COLOR");
    unsetenv("FORCE_COLOR");
    setenv("TZ", "UTC", 1);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    execl(LOGLINE_PATH, LOGLINE_PATH, "100:default:110", "client", nullptr);
    _exit(127);
  }
  int fd = terminal ? master : fds[0];
  // The read loop sees end of file only when no write end is left open, the parent's included.
  if (!terminal) close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) run.output.append(buf, n);  // EIO ends a pty
  close(fd);
  int status = 0;
  // Comes after the reading: a child with more output than the pipe holds would block in write and
  // not exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  run.pid = pid;
  return run;
}

TEST(MainLoggerLineTest, JsonLineWhenStderrIsNotATerminal) {
  Child r = RunLogline(false, {});
  const std::string pid = std::to_string(r.pid);
  // The kvs value repeats the fields in name order, separated by an escaped \n. The raw string
  // ends in a real line break, so the output must be exactly one line with its newline.
  const std::regex want(R"(\{"l":"info","company_id":100,"device_id":110,"device_name":"default",)"
                        R"("name":"zyproxy-client","binary_name":")" LOGLINE_PATH R"(","pid":)" +
                        pid +
                        R"(,"t":[0-9]{13},"caller":"logline_main\.cc:[0-9]+","m":"hello",)"
                        R"("kvs":"binary_name=)" LOGLINE_PATH
                        R"(\\ncompany_id=100\\ndevice_id=110\\n)"
                        R"(device_name=default\\nname=zyproxy-client\\npid=)" +
                        pid + R"("\}
)");
  EXPECT_TRUE(std::regex_match(r.output, want)) << r.output;
}

TEST(MainLoggerLineTest, ConsoleTextUnderATerminal) {
  struct Case {
    std::vector<std::string> env;
    bool coloured;
  };
  // An empty NO_COLOR counts as not set and leaves the colours on.
  const Case cases[] = {{{}, true}, {{"NO_COLOR=1"}, false}, {{"NO_COLOR="}, true}};
  for (const Case& c : cases) {
    Child r = RunLogline(true, c.env);
    EXPECT_EQ(r.output.find("kvs"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('{'), std::string::npos) << r.output;
    const std::string level = c.coloured ? "\x1b[32mINF\x1b[0m" : "INF";
    // The brackets of the colour codes are escaped, since a bare one would open a character class.
    // The \r is optional because a terminal can turn \n into \r\n.
    const std::regex want("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,2})? " +
                          std::regex_replace(level, std::regex(R"([\[\]])"), R"(\$&)") +
                          " logline_main\\.cc:[0-9]+ > hello binary_name=\\S+ company_id=100 "
                          "device_id=110 device_name=default name=zyproxy-client pid=" +
                          std::to_string(r.pid) + "\r?\n");
    EXPECT_TRUE(std::regex_match(r.output, want)) << r.output;
  }
}

}  // namespace
