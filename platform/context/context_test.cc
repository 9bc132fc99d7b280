/*
 * Checks how a Context ends, which reason it reports and when its waiters wake. A table builds one
 * context per row and compares its error text and Done(), where an empty text stands for a context
 * still running. The other tests cover a deadline taken over from the parent and waits ended by a
 * cancel or by time.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::context {
namespace {

using namespace std::chrono_literals;

std::string ErrText(const Context& c) {
  auto e = c.Err();
  return e ? e->What() : "";
}

TEST(ContextTest, EndsAndSaysWhy) {
  struct Case {
    const char* name;
    // Cancel functions pushed to keep live until the row's checks are done, past the return of
    // make.
    std::function<Context(Context& root, std::vector<CancelFunc>& keep)> make;
    std::string want;
  };
  const Case cases[] = {
      {"background runs", [](Context& root, auto&) { return root; }, ""},
      {"cancelled child",
       [](Context& root, auto&) {
         auto [c, cancel] = root.WithCancel();
         cancel();
         cancel();
         return c;
       },
       "context canceled"},
      {"past deadline", [](Context& root, auto&) { return root.WithTimeout(-1ms).first; },
       "context deadline exceeded"},
      {"grandchild of a cancelled parent",
       [](Context& root, auto& keep) {
         auto [p, cancel] = root.WithCancel();
         auto [c, cancel2] = p.WithTimeout(1h);
         keep.push_back(cancel2);
         cancel();
         return c;
       },
       "context canceled"},
      {"child made after the parent expired",
       [](Context& root, auto& keep) {
         // A negative timeout puts the deadline in the past, so the row needs no sleep.
         auto [p, cancel] = root.WithTimeout(-1ms);
         keep.push_back(cancel);
         return p.WithCancel().first;
       },
       "context deadline exceeded"},
      {"cancelled after the deadline passed keeps the deadline",
       [](Context& root, auto&) {
         auto [c, cancel] = root.WithTimeout(-1ms);
         (void)c.Done();
         cancel();
         return c;
       },
       "context deadline exceeded"},
      {"stop token requested",
       [](Context& root, auto&) {
         std::stop_source s;
         Context c = root.WithStopToken(s.get_token());
         s.request_stop();
         return c;
       },
       "context canceled"},
  };
  for (const auto& tc : cases) {
    Context root;
    std::vector<CancelFunc> keep;
    Context c = tc.make(root, keep);
    EXPECT_EQ(ErrText(c), tc.want) << tc.name;
    EXPECT_EQ(c.Done(), !tc.want.empty()) << tc.name;
  }
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  auto [p, cp] = Context().WithTimeout(1h);
  auto [c, cc] = p.WithTimeout(2h);
  ASSERT_TRUE(c.Deadline());
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherTask) {
  auto [p, cancel] = Context().WithCancel();
  auto [c, unused] = p.WithCancel();
  std::jthread t([&c = c] { c.Wait(); });
  // Nothing has ended c yet, so this times out; it also gives t a moment to enter Wait before the
  // parent is cancelled.
  EXPECT_FALSE(c.WaitFor(1ms));
  cancel();
  t.join();
  EXPECT_EQ(ErrText(c), "context canceled");
}

TEST(ContextTest, WaitEndsAtDeadline) {
  auto [c, cancel] = Context().WithTimeout(20ms);
  // True must come from the 20ms deadline, since running out the wait's own 1h would return false.
  EXPECT_TRUE(c.WaitFor(1h));
  EXPECT_EQ(ErrText(c), "context deadline exceeded");
}

}  // namespace
}  // namespace platform::context
