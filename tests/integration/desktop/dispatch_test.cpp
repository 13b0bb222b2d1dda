#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/linux/qt/qt_dispatch.h"

namespace kw::linux_platform {
namespace {

using platform::QoS;

// Runs the event loop until done() turns true; a generous guard ends a broken run.
template <class Done>
void run_loop_until(Done done) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(1);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
}

TEST(QtDispatchTest, SyncMainFromBackgroundRunsOnMainWhileTheLoopRuns) {
  QtDispatch dispatch;
  const auto main_thread = std::this_thread::get_id();
  constexpr int kCallers = 8, kCalls = 50;
  int total = 0;  // touched only on the main thread
  std::atomic<int> wrong_thread{0}, unseen{0}, finished{0};
  for (int c = 0; c < kCallers; ++c) {
    dispatch.async_background(QoS::UserInitiated, [&] {
      for (int i = 0; i < kCalls; ++i) {
        int seen = -1;
        bool ran = dispatch.sync_main([&] {
          if (std::this_thread::get_id() != main_thread) ++wrong_thread;
          seen = ++total;
        });
        if (seen < 0 || !ran) ++unseen;  // returned before the work ran, or said so
      }
      ++finished;
    });
  }
  run_loop_until([&] { return finished == kCallers; });
  EXPECT_EQ(finished, kCallers);
  EXPECT_EQ(total, kCallers * kCalls);
  EXPECT_EQ(wrong_thread, 0);
  EXPECT_EQ(unseen, 0);
}

TEST(QtDispatchTest, SyncMainOnTheMainThreadRunsInline) {
  QtDispatch dispatch;
  bool ran = false;
  EXPECT_TRUE(dispatch.sync_main([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(QtDispatchTest, AsyncMainIsQueuedInOrder) {
  QtDispatch dispatch;
  std::vector<int> order;
  dispatch.async_main([&] { order.push_back(-1); });
  EXPECT_TRUE(order.empty());  // never inline, even from the main thread
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) dispatch.async_main([&order, i] { order.push_back(i); });
  });
  poster.join();
  run_loop_until([&] { return order.size() == 101; });
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i - 1);
}

// After the loop has ended no background task may wait for it: one already
// waiting is let go and its work never runs, later ones return at once.
TEST(QtDispatchTest, CloseReleasesWaitersWithoutRunningTheirWork) {
  QtDispatch dispatch;
  std::atomic<bool> ran{false}, waiting{false}, returned{false}, answered_ran{true};
  std::thread waiter([&] {
    waiting = true;
    answered_ran = dispatch.sync_main([&] { ran = true; });
    returned = true;
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it post and block
  EXPECT_FALSE(returned);
  dispatch.close();
  waiter.join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(answered_ran);

  bool later = false, later_answer = true;
  std::thread([&] { later_answer = dispatch.sync_main([&] { later = true; }); }).join();
  EXPECT_FALSE(later_answer);
  dispatch.async_main([&] { later = true; });
  QCoreApplication::processEvents();
  EXPECT_FALSE(later);
}

TEST(QtDispatchTest, RepeatingTimerFirstFiresOnePeriodAfterTheCall) {
  QtDispatch dispatch;
  constexpr double kPeriod = 0.2;
  std::vector<qint64> ticks;
  QElapsedTimer clock;
  clock.start();
  dispatch.start_repeating_timer(kPeriod, [&] { ticks.push_back(clock.elapsed()); });
  QCoreApplication::processEvents();
  EXPECT_TRUE(ticks.empty());
  run_loop_until([&] { return ticks.size() >= 3; });
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_GE(ticks[0], kPeriod * 1000);
}

}  // namespace
}  // namespace kw::linux_platform
