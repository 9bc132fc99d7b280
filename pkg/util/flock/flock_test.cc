/*
 * Exercises the lock across real processes, then the status, file mode and open failure of
 * WithLock. Pipes give the processes their order: a byte on `entered` says that a section has
 * begun, a byte on `release` lets the first one end. Each test works in a directory of its own.
 */
#include "pkg/util/flock/flock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace util::flock {
namespace {

class FlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs from sharing lock files.
    dir_ = std::filesystem::temp_directory_path() /
           ("flock_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// True when a byte arrives on `fd` within `ms`.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

TEST_F(FlockTest, TwoProcessesTakeTurns) {
  const std::string file = dir_ / "cache.lock";
  int entered[2], release[2];
  ASSERT_EQ(::pipe(entered), 0);
  ASSERT_EQ(::pipe(release), 0);

  // The first process holds the lock until told to let go.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child leaves through _exit, so it never returns into the test runner or removes the
  // parent's directory.
  if (holder == 0) {
    auto st = WithLock(file, [&]() -> platform::Status {
      char b = 'A';
      (void)::write(entered[1], &b, 1);
      (void)::read(release[0], &b, 1);
      return platform::Ok();
    });
    ::_exit(st ? 0 : 1);
  }
  char b;
  ASSERT_TRUE(Readable(entered[0], 10000));
  // Reading this byte before the second fork proves that the holder already has the lock.
  ASSERT_EQ(::read(entered[0], &b, 1), 1);
  EXPECT_EQ(b, 'A');

  // The second process waits for it.
  pid_t waiter = ::fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    auto st = WithLock(file, [&]() -> platform::Status {
      char c = 'B';
      (void)::write(entered[1], &c, 1);
      return platform::Ok();
    });
    ::_exit(st ? 0 : 1);
  }
  // Silence is the expected result here, so a passing run spends the full 300 ms. The parent keeps
  // `entered[1]` open, so no hangup can count as readable.
  EXPECT_FALSE(Readable(entered[0], 300)) << "the second section ran while the first held the lock";
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ASSERT_TRUE(Readable(entered[0], 10000));
  ASSERT_EQ(::read(entered[0], &b, 1), 1);
  EXPECT_EQ(b, 'B');

  for (pid_t pid : {holder, waiter}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int fd : {entered[0], entered[1], release[0], release[1]}) ::close(fd);
}

TEST_F(FlockTest, ReturnsTheOperationsStatusAndCreatesTheFile) {
  const std::string file = dir_ / "new.lock";
  // Fixed for the mode check below: 0666 less 022 is 0644. The old mask is put back because it
  // applies to the whole process.
  const mode_t old = ::umask(022);
  auto st = WithLock(file, [] { return platform::Status(platform::Fail("sync failed")); });
  ::umask(old);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "sync failed");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The lock is free again.
  auto again = New(file);
  ASSERT_TRUE(again);
  // This is a separate open of the file, so it would block if WithLock had kept its lock.
  EXPECT_TRUE((*again)->Lock());
  EXPECT_TRUE((*again)->Close());
}

TEST_F(FlockTest, OpenFailureSkipsTheOperation) {
  bool ran = false;
  // O_CREAT makes the file but not its parent directories, so the open fails.
  auto st = WithLock(dir_ / "missing" / "dir" / "x.lock", [&] {
    ran = true;
    return platform::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_NE(st.error().What().find("open "), std::string::npos);
}

}  // namespace
}  // namespace util::flock
