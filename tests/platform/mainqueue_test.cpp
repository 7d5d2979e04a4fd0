/*
 * Checks when and on which thread work given to the main thread's queue runs. Post only queues, so
 * a test has to let the main thread serve its queue, here through WaitFor, before it looks at
 * results. PostAndWait runs the work inline on the main thread, while a worker blocks until the
 * work ran or the timeout passed.
 */
#include "platform/ui/MainQueue.h"

#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/qt/QtTestSupport.h"

using platform::ui::MainQueue;

TEST(MainQueue, PostFromWorkerRunsOnMainThreadInOrder) {
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> offMain{0};
  std::thread worker([&] {
    EXPECT_FALSE(MainQueue::IsMainThread());
    for (int i = 0; i < 100; ++i) {
      // Takes i by value, since the loop moves on before the work runs.
      MainQueue::Post([&, i] {
        if (!MainQueue::IsMainThread()) offMain++;
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
      });
    }
  });
  worker.join();
  ASSERT_TRUE(vn::test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return order.size() == 100;
  }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(offMain.load(), 0);
}

TEST(MainQueue, PostOnMainThreadIsQueuedNotInline) {
  bool ran = false;
  ASSERT_TRUE(MainQueue::IsMainThread());
  MainQueue::Post([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(vn::test::WaitFor([&] { return ran; }));
}

TEST(MainQueue, PostAndWaitOnMainThreadRunsInline) {
  bool ran = false;
  // A timeout of 0 leaves no time to wait, yet inline work still reports true.
  EXPECT_TRUE(MainQueue::PostAndWait([&] { ran = true; }, 0));
  EXPECT_TRUE(ran);
}

TEST(MainQueue, PostAndWaitFromWorkerReturnsAfterTheWorkRan) {
  std::atomic<bool> done{false};
  std::atomic<bool> result{false};
  std::atomic<bool> ranOnMain{false};
  int value = 0;  // written on the main thread, read by the worker after the wait
  int seen = -1;
  std::thread worker([&] {
    result = MainQueue::PostAndWait([&] { value = 42; ranOnMain = MainQueue::IsMainThread(); }, 3000);
    seen = value;
    done = true;
  });
  // Must come before the join: a main thread blocked in join would leave the work queued until the
  // 3000 ms ran out.
  EXPECT_TRUE(vn::test::WaitFor([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(result.load());
  EXPECT_TRUE(ranOnMain.load());
  EXPECT_EQ(seen, 42);
}

TEST(MainQueue, PostAndWaitTimesOutWhileMainIsBusyAndTheWorkRunsLater) {
  // Shared with the work by value, because the work outlives the call that gave up on it after 50
  // ms.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  bool result = true;
  // The main thread does not serve its queue while it joins the worker.
  std::thread worker([&] { result = MainQueue::PostAndWait([ran] { *ran = true; }, 50); });
  worker.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran->load());
  EXPECT_TRUE(vn::test::WaitFor([&] { return ran->load(); }));
}
