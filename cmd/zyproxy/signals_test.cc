#include "cmd/zyproxy/signals.h"

#include <gtest/gtest.h>

#include <thread>

namespace cmd::zyproxy {
namespace {

std::vector<std::string> Messages(const util::RecordingLog& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines) out.push_back(l.message);
  return out;
}

TEST(ClientSignalLoopTest, FirstExitDecides) {
  struct Case {
    std::vector<int> signals;
    int code;
    int toggles;
  };
  const Case cases[] = {
      {{SIGTERM}, 0, 0},           {{SIGINT}, 0, 0},
      {{SIGQUIT}, 0, 0},           {{SIGUSR1}, 60, 0},
      {{SIGUSR1, SIGTERM}, 60, 0}, {{SIGUSR2, SIGTERM}, 0, 1},
  };
  for (const Case& c : cases) {
    SignalInbox inbox(0);
    for (int s : c.signals) ASSERT_TRUE(inbox.PutSignal(s));
    util::RecordingLog log;
    int toggles = 0;
    EXPECT_EQ(RunClientSignalLoop(inbox, log, [&toggles] { ++toggles; }), c.code);
    EXPECT_EQ(toggles, c.toggles);
    EXPECT_EQ(log.lines[0].message, "Processing signal: " + SignalDescription(c.signals[0]));
  }
}

TEST(ClientSignalLoopTest, ProfilingFlipsOnEverySignal) {
  SignalInbox inbox(0);
  util::RecordingLog log;
  bool on = false;
  std::vector<bool> states;
  std::jthread loop([&] {
    RunClientSignalLoop(inbox, log, [&] {
      on = !on;
      states.push_back(on);
    });
  });
  for (int s : {SIGUSR2, SIGUSR2, SIGUSR1}) {
    while (!inbox.PutSignal(s)) std::this_thread::yield();
  }
  loop.join();
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
}

TEST(SignalInboxTest, HoldsTwoSignalsAndDropsMore) {
  SignalInbox inbox(1);
  EXPECT_TRUE(inbox.PutSignal(SIGTERM));
  EXPECT_TRUE(inbox.PutSignal(SIGINT));
  EXPECT_FALSE(inbox.PutSignal(SIGQUIT));
  EXPECT_EQ(inbox.PendingSignals(), 2u);
  EXPECT_TRUE(inbox.TryPutExit(0));
  EXPECT_FALSE(inbox.TryPutExit(0));
}

TEST(ProxySignalLoopTest, TwoStopSignalsStopOnce) {
  SignalInbox inbox(1);
  util::RecordingLog log;
  ASSERT_TRUE(inbox.PutSignal(SIGTERM));
  ASSERT_TRUE(inbox.PutSignal(SIGINT));
  // The first put wins and the second finds the queue full; the exit item is taken before the
  // pending signals, so the process stops once.
  TriggerShutdown(inbox, log, "updated capability config");
  TriggerShutdown(inbox, log, "again");
  RunProxySignalLoop(inbox, log);
  EXPECT_EQ(Messages(log),
            (std::vector<std::string>{"shutdown triggered", "shutdown already triggered",
                                      "proxy process shutting down"}));
  EXPECT_EQ(log.lines[0].fields[0].value, "updated capability config");
}

TEST(ProxySignalLoopTest, SignalBecomesTheReason) {
  SignalInbox inbox(1);
  util::RecordingLog log;
  ASSERT_TRUE(inbox.PutSignal(SIGQUIT));
  RunProxySignalLoop(inbox, log);
  EXPECT_EQ(Messages(log),
            (std::vector<std::string>{"Processing signal: quit", "shutdown triggered",
                                      "proxy process shutting down"}));
  EXPECT_EQ(log.lines[1].fields[0].value, "received signal quit");
}

TEST(SignalRouterTest, DeliversProcessSignals) {
  SignalInbox inbox(0);
  {
    SignalRouter router({SIGUSR1, SIGUSR2}, inbox);
    raise(SIGUSR2);
    raise(SIGUSR1);
    while (inbox.PendingSignals() < 2) std::this_thread::yield();
  }
  EXPECT_EQ(inbox.Next().value, SIGUSR2);
  EXPECT_EQ(inbox.Next().value, SIGUSR1);
}

}  // namespace
}  // namespace cmd::zyproxy
