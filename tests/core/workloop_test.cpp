/*
 * Exercises the work loop: the order of ready and delayed operations, cancelling, waiting for a
 * result, termination, and the semaphore the tests lean on. Most tests that need a known queue
 * first block the single worker with a Gate, arrange the queue while it is held, then open the
 * gate and look at what a Recorder or an atomic saw. Operations capture locals of the test by
 * reference, so a test has to finish or drop them before those locals go. Where Terminate is
 * called while the gate is held, it runs on a second thread, since the worker cannot end before
 * the gate opens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "tests/support/TempDir.h"

using tarvik::Core::Semaphore;
using tarvik::Core::WorkLoop;

namespace {

// Records the order Operations ran in.
struct Recorder {
  std::mutex m;
  std::vector<std::string> order;
  // The operation keeps a pointer to this Recorder, which therefore has to outlive it.
  WorkLoop::Operation Op(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> l(m);
      order.push_back(name);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(m);
    return order;
  }
};

// Blocks the loop's single worker until released, so the queue can be arranged.
struct Gate {
  // "entered" tells the test that the worker has arrived; "release" lets the worker go on.
  Semaphore::Handle entered = nullptr, release = nullptr;
  Gate() {
    Semaphore::Create(entered);
    Semaphore::Create(release);
  }
  ~Gate() {
    Semaphore::Destroy(entered);
    Semaphore::Destroy(release);
  }
  WorkLoop::Operation Op() {
    return [this] {
      Semaphore::Post(entered);
      Semaphore::Wait(release);
    };
  }
  // Returns once the worker is inside the gate, so whatever is posted next stays queued until
  // Open.
  void Hold(WorkLoop& loop) {
    ASSERT_TRUE(loop.Post(Op()));
    Semaphore::Wait(entered);
  }
  void Open() { Semaphore::Post(release); }
};

}  // namespace

TEST(WorkLoop, ReadyBeforeDelayedAndDelayedByDueTime) {
  auto loop = WorkLoop::Create("order");
  loop->Start(1);
  Recorder r;
  Gate gate;
  gate.Hold(*loop);
  // A delay of 0 still makes a delayed operation: posted first, D runs after the ready A, B and C.
  ASSERT_NE(loop->PostDelayed(0, r.Op("D")), 0u);
  loop->PostDelayed(60, r.Op("late"));
  loop->PostDelayed(30, r.Op("early"));
  // Same delay as "early" but posted later, so it also runs later.
  loop->PostDelayed(30, r.Op("early2"));
  loop->Post(r.Op("A"));
  loop->Post(r.Op("B"));
  loop->Post(r.Op("C"));
  // Four delayed and three ready ones; the gate's own operation is already running and not
  // counted.
  EXPECT_EQ(loop->GetQueuedCount(), 7u);
  gate.Open();
  loop->PostDelayed(100, [] {});
  while (r.Get().size() < 7) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r.Get(), (std::vector<std::string>{"A", "B", "C", "D", "early", "early2", "late"}));
  loop->Terminate(true);
}

TEST(WorkLoop, IdsAreNeverZeroAndSequenceWrapsToOne) {
  auto loop = WorkLoop::Create("seq");
  loop->Start(1);
  std::vector<uint8_t> seen;
  for (int i = 0; i < 300; ++i) {
    // Due in 1000 seconds, so these stay queued and are the 300 that Clear counts at the end.
    ASSERT_NE(loop->PostDelayed(1000000, [] {}), 0u);
    // The sequence has to be read on the worker. PostAndWait blocks until that is done, so "seen"
    // needs no lock.
    loop->PostAndWait([&] { seen.push_back(WorkLoop::CurrentSequence()); });
  }
  EXPECT_EQ(WorkLoop::CurrentSequence(), 0);  // not a worker
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[254], 255);
  EXPECT_EQ(seen[255], 1);  // 255 wraps to 1, never 0
  EXPECT_EQ(loop->Clear(), 300u);
  loop->Terminate(false);
}

TEST(WorkLoop, CancelReturnsTheOperationOnce) {
  auto loop = WorkLoop::Create("cancel");
  loop->Start(1);
  std::atomic<bool> ran{false};
  uint64_t id = loop->PostDelayed(50, [&] { ran = true; });
  // Cancel takes the id by reference and sets it to 0, so a copy is needed to try the same id
  // again.
  const uint64_t original = id;
  auto op = loop->Cancel(id);
  EXPECT_TRUE(static_cast<bool>(op));
  EXPECT_EQ(id, 0u);
  uint64_t again = original;
  EXPECT_FALSE(static_cast<bool>(loop->Cancel(again)));
  // Twice the delay of 50 ms, so an operation that was still queued would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ran);
  loop->Terminate(false);
}

// Four producers post at once to one worker: nothing is lost, each producer's Operations
// run in its posting order, and delayed ones posted meanwhile still wait for their time.
TEST(WorkLoop, ManyProducersKeepEachOnesOrder) {
  constexpr int kProducers = 4, kEach = 20000;
  auto loop = WorkLoop::Create("contended");
  loop->Start(1);
  std::vector<int> last(kProducers, -1);  // touched only by the single worker
  std::atomic<int> ran{0}, outOfOrder{0}, early{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      while (!go) std::this_thread::yield();
      // Every 5000th round, at 0, 5000, 10000 and 15000, also posts a delayed operation, four for
      // each producer.
      for (int i = 0; i < kEach; ++i) {
        if (i % 5000 == 0) {
          // Taken before posting, so it is no later than the time the loop itself can work out;
          // running before it is certainly too early.
          const uint64_t due = tarvik::Core::GetMonotonicMs() + 20;
          loop->PostDelayed(20, [&, due] { early += tarvik::Core::GetMonotonicMs() < due; });
        }
        loop->Post([&, p, i] {
          // "last" starts at -1, so round 0 passes as well. A lost, doubled or swapped operation
          // breaks the chain and is counted.
          if (last[size_t(p)] != i - 1) ++outOfOrder;
          last[size_t(p)] = i;
          ++ran;
        });
      }
    });
  // Lets all producers start together, so that their posts really compete.
  go = true;
  for (auto& t : producers) t.join();
  // Queued behind all the ready work, so its return means that every producer's operations have
  // run.
  EXPECT_TRUE(loop->PostAndWait([] {}));
  EXPECT_EQ(ran, kProducers * kEach);
  EXPECT_EQ(outOfOrder, 0);
  loop->Terminate(false);  // the delayed ones still waiting are dropped, never run early
  EXPECT_EQ(early, 0);
}

TEST(WorkLoop, TerminateRunsDueWorkAndDropsDelayed) {
  auto loop = WorkLoop::Create("term");
  loop->Start(1);
  Recorder r;
  Gate gate;
  gate.Hold(*loop);
  loop->Post(r.Op("A"));
  loop->Post(r.Op("B"));
  loop->PostDelayed(3600 * 1000, r.Op("late"));
  // Runs on its own thread because Terminate has to wait for the worker, which is still held at
  // the gate.
  std::thread t([&] { loop->Terminate(false); });
  while (loop->IsActive()) std::this_thread::yield();
  // From the moment the loop is inactive new work is refused, although A and B are still queued
  // and will run.
  EXPECT_FALSE(loop->Post(r.Op("after")));
  EXPECT_EQ(loop->PostDelayed(1, r.Op("after")), 0u);
  gate.Open();
  t.join();
  EXPECT_EQ(r.Get(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(loop->GetQueuedCount(), 0u);
}

TEST(WorkLoop, PostAndWaitResults) {
  auto loop = WorkLoop::Create("wait");
  loop->Start(1);
  int value = 0;
  EXPECT_TRUE(loop->PostAndWait([&] { value = 1; }));
  EXPECT_EQ(value, 1);

  // Dropped by Terminate(true): the waiter gets false and the Operation never runs.
  Gate gate;
  gate.Hold(*loop);
  // -1 stands for no answer yet, so a waiter that never returned cannot pass for one that got
  // false.
  std::atomic<int> result{-1};
  std::atomic<bool> ran{false};
  std::thread waiter([&] { result = loop->PostAndWait([&] { ran = true; }) ? 1 : 0; });
  while (loop->GetQueuedCount() == 0) std::this_thread::yield();
  std::thread stopper([&] { loop->Terminate(true); });
  while (loop->IsActive()) std::this_thread::yield();
  // Joined before the gate opens: the waiter has to be let go when its operation is dropped, not
  // when the worker ends. Otherwise this join would hang.
  waiter.join();
  gate.Open();
  stopper.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop->PostAndWait([] {}));  // inactive
}

TEST(WorkLoop, PostAndWaitOnItsOwnSingleWorkerRunsInline) {
  auto loop = WorkLoop::Create("self");
  loop->Start(1);
  bool inner = false, outer = false;
  // The inner call comes from the only worker. Were it queued, the worker would wait for itself
  // for ever.
  outer = loop->PostAndWait([&] { inner = loop->PostAndWait([] {}); });
  EXPECT_TRUE(outer);
  EXPECT_TRUE(inner);
  loop->Terminate(false);
}

TEST(WorkLoop, PostAndWaitDroppedByCancelAndClear) {
  auto loop = WorkLoop::Create("drop");
  loop->Start(1);
  Gate gate;
  gate.Hold(*loop);
  std::atomic<int> a{-1}, b{-1};
  std::thread ta([&] { a = loop->PostAndWait([] {}) ? 1 : 0; });
  while (loop->GetQueuedCount() < 1) std::this_thread::yield();
  // Clear drops the queued operation, and its waiter has to wake with false while the worker is
  // still held.
  EXPECT_EQ(loop->Clear(), 1u);
  ta.join();
  EXPECT_EQ(a, 0);
  gate.Open();
  // The loop goes on working after Clear: with the gate open, the same call now gives true.
  std::thread tb([&] { b = loop->PostAndWait([] {}) ? 1 : 0; });
  tb.join();
  EXPECT_EQ(b, 1);
  loop->Terminate(false);
}

TEST(WorkLoop, SeveralWorkersRunTogether) {
  auto loop = WorkLoop::Create("prober");
  loop->Start(5);
  Semaphore::Handle running = nullptr, release = nullptr;
  Semaphore::Create(running);
  Semaphore::Create(release);
  for (int i = 0; i < 5; ++i)
    loop->Post([&] {
      // Each operation reports in and then blocks, so five reports need five workers; with fewer,
      // the timed waits below run out.
      Semaphore::Post(running);
      Semaphore::Wait(release);
    });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Semaphore::TimedWait(running, 5000));  // all five at once
  for (int i = 0; i < 5; ++i) Semaphore::Post(release);
  // Terminate comes before Destroy, so no worker can still be using the semaphores.
  loop->Terminate(false);
  Semaphore::Destroy(running);
  Semaphore::Destroy(release);
  EXPECT_EQ(running, nullptr);
}

TEST(WorkLoop, TerminateFromItsOwnWorkerDoesNotJoinItself) {
  auto loop = WorkLoop::Create("selfstop");
  loop->Start(1);
  std::atomic<bool> done{false};
  loop->Post([&] {
    // Called on the worker itself, so it must come back without waiting for that thread to end, or
    // "done" is never set.
    loop->Terminate(false);
    done = true;
  });
  while (!done) std::this_thread::yield();
  loop->Terminate(false);  // joins the worker from here
  EXPECT_FALSE(loop->IsActive());
}

TEST(Semaphore, CountsAndTimesOut) {
  Semaphore::Handle s = nullptr;
  Semaphore::Create(s);
  EXPECT_FALSE(Semaphore::TimedWait(s, 20));
  Semaphore::Post(s);
  Semaphore::Post(s);
  EXPECT_EQ(Semaphore::Value(s), 2u);
  // A timeout of 0 still succeeds when the count is above zero. This takes one of the two posts
  // and the Wait below takes the other.
  EXPECT_TRUE(Semaphore::TimedWait(s, 0));
  Semaphore::Wait(s);
  EXPECT_EQ(Semaphore::Value(s), 0u);
  Semaphore::Destroy(s);
  Semaphore::Destroy(s);  // clear handle: nothing
}

TEST(WorkLoop, TerminationIsLogged) {
  namespace L = tarvik::Core::Logging;
  vn::test::TempDir dir;
  L::FileWriter w((dir / "l.log").string());
  // The messages looked for below have to pass the log level, so it is lowered for this test and
  // put back at the end.
  L::SetLevel(L::kDebug, 0);
  L::AddWriter(&w, 0);
  auto loop = WorkLoop::Create("logged");
  loop->Start(1);
  Gate gate;
  gate.Hold(*loop);
  loop->Post([] {});
  loop->Post([] {});
  // Two operations are queued behind the gate. The one being run is not cancelled, so the log has
  // to say 2.
  std::thread t([&] { loop->Terminate(true); });
  while (loop->IsActive()) std::this_thread::yield();
  gate.Open();
  t.join();
  auto loop2 = WorkLoop::Create("logged2");
  loop2->Start(1);
  loop2->PostDelayed(3600 * 1000, [] {});
  loop2->Terminate(false);
  // The writer is a local registered by address, so it has to be removed before it goes out of
  // scope.
  L::RemoveWriter(&w, 0);
  L::SetLevel(0, 0);
  const std::string text = vn::test::ReadFile(dir / "l.log");
  EXPECT_NE(text.find("There are 2 operations were canceled just before terminating."), std::string::npos) << text;
  EXPECT_NE(text.find("There are 1 delayed operations were canceled."), std::string::npos) << text;
  EXPECT_NE(text.find("We're terminated."), std::string::npos);
}

// The process-wide "main" loop, in a child process so this binary's own stays untouched.
TEST(WorkLoopDeathTest, MainLoop) {
  // In the first child StopMain(7) comes before RunMain, so it passes only if RunMain still runs
  // the work already queued, then returns 7 and leaves the loop inactive. The result travels in
  // the exit code, as the parent sees nothing else of the child's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // RunMain serves "main" on the calling thread until StopMain, and returns its code.
  EXPECT_EXIT(
      {
        std::atomic<bool> ran{false};
        WorkLoop::Main()->Post([&] { ran = true; });
        WorkLoop::StopMain(7);
        const int code = WorkLoop::RunMain();
        std::exit(ran && code == 7 && !WorkLoop::Main()->IsActive() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // "main" is active from its first use without a thread serving it; ending the process
  // then is ordinary and must not trip the check that a destroyed loop is no longer active.
  EXPECT_EXIT(
      {
        WorkLoop::Main()->Post([] {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
