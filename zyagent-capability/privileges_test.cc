/*
 * Checks the capability readers against two independent sources. One test compares the name list
 * in this process with the mask the kernel reports in /proc. The other starts the program at
 * ZY_PRIVDUMP through setpriv, with sets chosen per case, and compares its whole output; it is
 * skipped when the process lacks the rights to do so.
 */
#include "zyagent-capability/privileges.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zyagent_capability {
namespace {

// The kernel's capability numbers 0 to 40 and their names, written out.
const char* const kNames[41] = {"CAP_CHOWN",
                                "CAP_DAC_OVERRIDE",
                                "CAP_DAC_READ_SEARCH",
                                "CAP_FOWNER",
                                "CAP_FSETID",
                                "CAP_KILL",
                                "CAP_SETGID",
                                "CAP_SETUID",
                                "CAP_SETPCAP",
                                "CAP_LINUX_IMMUTABLE",
                                "CAP_NET_BIND_SERVICE",
                                "CAP_NET_BROADCAST",
                                "CAP_NET_ADMIN",
                                "CAP_NET_RAW",
                                "CAP_IPC_LOCK",
                                "CAP_IPC_OWNER",
                                "CAP_SYS_MODULE",
                                "CAP_SYS_RAWIO",
                                "CAP_SYS_CHROOT",
                                "CAP_SYS_PTRACE",
                                "CAP_SYS_PACCT",
                                "CAP_SYS_ADMIN",
                                "CAP_SYS_BOOT",
                                "CAP_SYS_NICE",
                                "CAP_SYS_RESOURCE",
                                "CAP_SYS_TIME",
                                "CAP_SYS_TTY_CONFIG",
                                "CAP_MKNOD",
                                "CAP_LEASE",
                                "CAP_AUDIT_WRITE",
                                "CAP_AUDIT_CONTROL",
                                "CAP_SETFCAP",
                                "CAP_MAC_OVERRIDE",
                                "CAP_MAC_ADMIN",
                                "CAP_SYSLOG",
                                "CAP_WAKE_ALARM",
                                "CAP_BLOCK_SUSPEND",
                                "CAP_AUDIT_READ",
                                "CAP_PERFMON",
                                "CAP_BPF",
                                "CAP_CHECKPOINT_RESTORE"};

// The effective set of this process as the kernel reports it in /proc/self/status.
uint64_t EffectiveMask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The mask is hexadecimal text after the seven characters of the label, and stoull skips the
    // blank between them. A value of 0000000000002000 has only bit 13 set, which is CAP_NET_RAW.
    if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no CapEff line";
  return 0;
}

// When the file cannot be opened, n stays -1, so the checks that need exactly 40 do not run.
int LastCap() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int n = -1;
  in >> n;
  return n;
}

// Runs a command and returns its standard output, or fails the test.
std::string RunCommand(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // The pointers refer to the strings in `args`, which outlive the spawn; the list has to end with
  // a null pointer.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end before reading, or the read loop would never see end of
  // file. Reading to the end before waitpid also keeps a child with much output from blocking on a
  // full pipe.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  // Zero decodes as a normal exit with code 0, so after a failed spawn only the check of `rc`
  // reports.
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  EXPECT_EQ(rc, 0) << args[0];
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " " << status;
  return out;
}

TEST(GetEffectivePrivilegesTest, AgreesWithTheKernelsReport) {
  uint64_t mask = EffectiveMask();
  std::vector<std::string> want;
  for (int i = 0; i <= 40; ++i) {
    // The one is 64 bits wide because the shift goes up to 40.
    if (mask & (uint64_t{1} << i)) want.push_back(kNames[i]);
  }
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = GetEffectivePrivileges();
  EXPECT_EQ(got, want);
  // With the low 41 bits all set, every name must appear, which pins the count and both ends of
  // the sorted list. Higher bits are masked off and do not matter.
  if (LastCap() == 40 && (mask & ((uint64_t{1} << 41) - 1)) == (uint64_t{1} << 41) - 1) {
    ASSERT_EQ(got.size(), 41u);
    EXPECT_EQ(got.front(), "CAP_AUDIT_CONTROL");
    EXPECT_EQ(got.back(), "CAP_WAKE_ALARM");
  }
  auto syslog = std::find(got.begin(), got.end(), "CAP_SYSLOG");
  auto sys_admin = std::find(got.begin(), got.end(), "CAP_SYS_ADMIN");
  // This order holds only for upper-case names compared by byte, where 'L' comes before '_'.
  if (syslog != got.end() && sys_admin != got.end()) {
    EXPECT_LT(syslog, sys_admin);
  }
}

// setpriv (util-linux) starts privdump with chosen sets; that needs CAP_SETPCAP and root.
TEST(PrivilegesUnderSetprivTest, ChosenSets) {
  // Bit 8 is CAP_SETPCAP, as in kNames[8].
  if (geteuid() != 0 || (EffectiveMask() & (uint64_t{1} << 8)) == 0) {
    GTEST_SKIP() << "setpriv needs root with CAP_SETPCAP to drop the bounding set";
  }
  struct Case {
    std::vector<std::string> setpriv;
    std::string want;
  };
  // For a program executed as root, the permitted and effective sets come from the bounding set
  // plus the inheritable one, so each case limits the first and clears the second. In the last
  // case the text lists capabilities by number (0, 21, 34) while the names follow byte order, so
  // syslog and sys_admin change places.
  const Case cases[] = {
      {{"--bounding-set=-all", "--inh-caps=-all"}, "=\n"},
      {{"--bounding-set=-all,+net_raw", "--inh-caps=-all"}, "cap_net_raw=ep\nCAP_NET_RAW\n"},
      {{"--bounding-set=-all,+syslog,+sys_admin,+chown", "--inh-caps=-all"},
       "cap_chown,cap_sys_admin,cap_syslog=ep\nCAP_CHOWN\nCAP_SYSLOG\nCAP_SYS_ADMIN\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"setpriv"};
    args.insert(args.end(), c.setpriv.begin(), c.setpriv.end());
    args.push_back(ZY_PRIVDUMP);
    EXPECT_EQ(RunCommand(args), c.want) << c.setpriv[0];
  }
}

}  // namespace
}  // namespace zyagent_capability
