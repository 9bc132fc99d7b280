#include "kit/v1/precond/precond.h"

#include <gtest/gtest.h>

#include "kit/v1/logger/logger.h"
#include "platform/zlog/writer.h"
#include "platform/zlog/zlog.h"

namespace kit::v1::precond {
namespace {

TEST(CheckNoErrDeathTest, AbsentErrorPassesPresentOneEndsTheProcess) {
  CheckNoErr(platform::Ok(), "never written");
  platform::Status bad = platform::Fail("boom");
  // The line names this file as the caller, not the checking code (by the path it was compiled
  // under, relative or absolute).
  auto to_stderr = [] {
    platform::zlog::SetDefault(platform::zlog::Logger(std::make_shared<platform::zlog::FdWriter>(2))
                                   .AddHook(platform::zlog::CallerHook()));
  };
  EXPECT_DEATH((to_stderr(), CheckNoErr(bad, "Unexpected error: boom")),
               "\"l\":\"panic\".*\"precondition\":\"CheckNoErr\".*\"error\":\"boom\".*"
               "\"caller\":\"[^\"]*kit/v1/precond/precond_test.cc:[0-9]+\".*\"m\":\"Unexpected "
               "error: boom\"");
}

}  // namespace
}  // namespace kit::v1::precond
