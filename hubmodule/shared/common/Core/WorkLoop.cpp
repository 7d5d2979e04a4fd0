/*
 * Runs posted Operations on a loop's worker threads and supplies the semaphore that Start waits
 * on. Post, PostDelayed and PostAndWait go through Enqueue into a ready queue or a map ordered by
 * due time; each Worker repeats TakeNext, runs what it got and reports to a blocked poster through
 * Complete. Cancel and Clear report the waited Operations they remove as dropped. The queue,
 * worker and completion mutexes are never held together. The main loop has no threads of its own:
 * the thread calling RunMain serves it.
 */
#include "hubmodule/shared/common/Core/WorkLoop.h"

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"

namespace tarvik::Core {

// ---- Semaphore ----

struct Semaphore::Record {
  // Units free to take, read and changed only under the mutex.
  uint32_t count = 0;
  std::mutex mutex;
  std::condition_variable cond;
};

void Semaphore::Create(Handle& handle) { handle = new Record; }

// No thread may still be waiting on the handle, since its mutex and condition go with it.
void Semaphore::Destroy(Handle& handle) {
  delete handle;
  handle = nullptr;
}

uint32_t Semaphore::Value(Handle h) {
  std::lock_guard<std::mutex> lock(h->mutex);
  return h->count;
}

void Semaphore::Post(Handle h) {
  std::lock_guard<std::mutex> lock(h->mutex);
  ++h->count;
  h->cond.notify_one();
}

void Semaphore::Wait(Handle h) {
  std::unique_lock<std::mutex> lock(h->mutex);
  // The count is checked before sleeping, so a Post that came before the Wait is not lost.
  h->cond.wait(lock, [h] { return h->count > 0; });
  --h->count;
}

bool Semaphore::TimedWait(Handle h, uint64_t ms) {
  std::unique_lock<std::mutex> lock(h->mutex);
  // Fixed once, so a wakeup that finds no unit does not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  h->cond.wait_until(lock, deadline, [h] { return h->count > 0; });
  if (h->count == 0) return false;
  --h->count;
  return true;
}

// ---- WorkLoop ----

namespace {

std::atomic<uint64_t> g_nextId{0};

// Skips 0 should the counter wrap, because 0 means "not queued" to Enqueue's callers and to
// Cancel.
uint64_t NewId() {
  uint64_t id;
  do {
    id = ++g_nextId;
  } while (id == 0);
  return id;
}

// Set by Worker while it serves a loop, and null on other threads; IsLoopThread and PostAndWait
// compare it with this.
thread_local WorkLoop* t_currentLoop = nullptr;
thread_local const std::atomic<uint8_t>* t_sequence = nullptr;

// An Operation to run as soon as a worker is free; ids grow in posting order.
struct ReadyOp {
  uint64_t id;
  WorkLoop::Operation op;
};

// Delayed Operations by due time (monotonic ms), then posting order.
using DelayedKey = std::pair<uint64_t, uint64_t>;  // (due, id)

std::atomic<int> g_mainExitCode{0};

}  // namespace

// One mutex guards both queues, the waiting set and the count of sleeping workers; a
// post wakes a worker only when one sleeps, so a busy worker costs a poster nothing but
// the lock.
struct WorkLoop::Data {
  std::atomic<uint8_t> sequence{0};
  // Set to false under queueMutex, so Enqueue and TakeNext, which read it under that lock, cannot
  // miss the stop.
  std::atomic<bool> active{false};
  std::string ident;
  mutable std::mutex queueMutex;
  std::condition_variable wake;
  int sleepers = 0;
  // Lets only the first worker to run out of work post idle, matching the single Wait in Start.
  bool idleReported = false;
  std::deque<ReadyOp> ready;
  // The first entry is the next one due: (500, 7) comes before (500, 9), and both before (620, 3).
  std::map<DelayedKey, Operation> delayed;
  std::vector<std::thread> workers;
  std::vector<std::thread::id> workerIds;
  std::mutex workersMutex;
  Semaphore::Handle idle = nullptr;
  std::mutex completionMutex;
  std::condition_variable completionCond;
  // Ids of queued Operations whose poster blocks in PostAndWait. Whoever takes an id out must
  // record its result in completions, or that poster waits forever.
  std::set<uint64_t> waiting;
  // True for ran, false for dropped; the waiting poster erases its own entry.
  std::unordered_map<uint64_t, bool> completions;
};

WorkLoop::Ptr WorkLoop::Create(const char* ident) { return std::make_shared<WorkLoop>(ident); }

WorkLoop::WorkLoop(const char* ident) : data(std::make_unique<Data>()) {
  if (!(ident && std::strlen(ident) > 0)) {
    std::fprintf(stderr, "Assertion failed: ident && strlen(ident) > 0\n");
    std::abort();
  }
  data->ident = ident;
  Semaphore::Create(data->idle);
}

WorkLoop::~WorkLoop() {
  if (!(false == data->active.load())) {
    std::fprintf(stderr, "Assertion failed: false == data->active\n");
    std::abort();
  }
  {
    std::lock_guard<std::mutex> lock(data->workersMutex);
    for (auto& t : data->workers) {
      // A worker that terminated its own loop and held the last reference ends here.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else if (t.joinable())
        t.join();
    }
  }
  Semaphore::Destroy(data->idle);
}

const char* WorkLoop::Ident() const { return data->ident.c_str(); }

void WorkLoop::Start(int threads) {
  // A second Start on an active loop does nothing.
  if (data->active.exchange(true)) return;
  if (threads < 1) threads = 1;
  {
    std::lock_guard<std::mutex> lock(data->queueMutex);
    data->idleReported = false;
  }
  {
    std::lock_guard<std::mutex> lock(data->workersMutex);
    for (int i = 0; i < threads; ++i) {
      // Each worker owns a reference, so the loop outlives its threads' work even if the other
      // owners let go.
      Ptr self = shared_from_this();
      data->workers.emplace_back([self] { self->Worker(); });
      data->workerIds.push_back(data->workers.back().get_id());
    }
  }
  Semaphore::Wait(data->idle);
}

uint64_t WorkLoop::Enqueue(uint64_t due, Operation&& op, bool waited) {
  std::unique_lock<std::mutex> lock(data->queueMutex);
  // Checked again under the lock: an Operation added after the last worker's final Clear would
  // never run, and its poster would never be told.
  if (!data->active.load()) return 0;
  // Taken under the lock, so the ready queue's ids grow from front to back.
  const uint64_t id = NewId();
  if (due == 0)
    data->ready.push_back(ReadyOp{id, std::move(op)});
  else
    data->delayed.emplace(DelayedKey{due, id}, std::move(op));
  // Must happen before the lock is released, or a worker could take the Operation without seeing
  // that someone waits for it.
  if (waited) data->waiting.insert(id);
  const bool wake = data->sleepers > 0;
  lock.unlock();
  if (wake) data->wake.notify_one();
  return id;
}

bool WorkLoop::Post(Operation op) {
  if (!data->active.load() || !op) return false;
  return Enqueue(0, std::move(op), false) != 0;
}

uint64_t WorkLoop::PostDelayed(uint64_t ms, Operation op) {
  if (!data->active.load() || !op) return 0;
  uint64_t due = GetMonotonicMs() + ms;
  if (due == 0) due = 1;  // 0 means "at once" in the queue
  // A delay of 250 ms posted at 5000 is due at 5250. With a delay of 0 it still goes to the
  // delayed map, behind what is ready.
  return Enqueue(due, std::move(op), false);
}

bool WorkLoop::PostAndWait(Operation op) {
  if (!data->active.load() || !op) return false;
  if (t_currentLoop == this) {
    bool single;
    {
      std::lock_guard<std::mutex> lock(data->workersMutex);
      // The main loop has no entry in workers even while it is served, so a size of 0 also counts
      // as single.
      single = data->workers.size() <= 1;
    }
    if (single) {
      // Only this thread could run it: waiting would never end.
      op();
      return true;
    }
  }
  const uint64_t id = Enqueue(0, std::move(op), true);
  if (id == 0) return false;
  // Wait until the Operation's fate is settled, even when the loop stops meanwhile: a
  // stopping loop still runs what is due and reports everything else as dropped, so a
  // result always arrives, and the Operation never outlives a caller that returned.
  std::unique_lock<std::mutex> lock(data->completionMutex);
  for (;;) {
    // Looked up before the first wait, since the result may have arrived before this thread took
    // the lock.
    auto it = data->completions.find(id);
    if (it != data->completions.end()) {
      const bool result = it->second;
      data->completions.erase(it);
      return result;
    }
    data->completionCond.wait(lock);
  }
}

void WorkLoop::Complete(uint64_t id, bool ran) {
  std::lock_guard<std::mutex> lock(data->completionMutex);
  data->completions[id] = ran;
  // All waiting posters share one condition, so each must wake to look for its own id.
  data->completionCond.notify_all();
}

WorkLoop::Operation WorkLoop::Cancel(uint64_t& id) {
  if (!data->active.load() || id == 0) return {};
  Operation op;
  bool wasWaiting = false;
  const uint64_t wanted = id;
  {
    std::lock_guard<std::mutex> lock(data->queueMutex);
    id = 0;
    auto& ready = data->ready;
    // Ids ascend in the ready queue, so a binary search finds them. With 4, 6 and 9 queued,
    // looking for 5 stops at 6, fails the comparison below and goes on to the delayed map, which
    // is ordered by due time and must be scanned.
    auto it = std::lower_bound(ready.begin(), ready.end(), wanted,
                               [](const ReadyOp& r, uint64_t value) { return r.id < value; });
    if (it != ready.end() && it->id == wanted) {
      op = std::move(it->op);
      ready.erase(it);
    } else {
      for (auto d = data->delayed.begin(); d != data->delayed.end(); ++d) {
        if (d->first.second == wanted) {
          op = std::move(d->second);
          data->delayed.erase(d);
          break;
        }
      }
    }
    wasWaiting = data->waiting.erase(wanted) > 0;
  }
  if (wasWaiting) Complete(wanted, false);
  return op;
}

size_t WorkLoop::Clear() {
  std::deque<ReadyOp> ready;
  std::map<DelayedKey, Operation> delayed;
  std::set<uint64_t> waiting;
  {
    std::lock_guard<std::mutex> lock(data->queueMutex);
    // Swapped out so that the Operations are destroyed without the lock; a destructor that called
    // back into the loop would otherwise deadlock.
    ready.swap(data->ready);
    delayed.swap(data->delayed);
    waiting.swap(data->waiting);
  }
  if (!waiting.empty()) {
    std::lock_guard<std::mutex> lock(data->completionMutex);
    for (uint64_t id : waiting) data->completions[id] = false;
    data->completionCond.notify_all();
  }
  return ready.size() + delayed.size();  // the Operations are destroyed unrun, outside the lock
}

void WorkLoop::Terminate(bool cancelPending) {
  size_t canceled = cancelPending ? Clear() : 0;
  {
    // Under the lock, so a worker about to sleep either sees the loop stopped or is woken.
    std::lock_guard<std::mutex> lock(data->queueMutex);
    data->active.store(false);
  }
  data->wake.notify_all();
  std::vector<std::thread> toJoin;
  {
    std::lock_guard<std::mutex> lock(data->workersMutex);
    bool fromWorker = false;
    for (auto& id : data->workerIds)
      if (id == std::this_thread::get_id()) fromWorker = true;
    // A worker cannot join itself, so its loop's threads stay listed for a later Terminate from
    // another thread or for the destructor.
    if (!fromWorker) {
      toJoin.swap(data->workers);
      data->workerIds.clear();
    }
  }
  // Joined without workersMutex, because an Operation still running may need it, for example to
  // call Terminate itself.
  for (auto& t : toJoin)
    if (t.joinable()) t.join();
  if (canceled != 0)
    TLOG.Debug("There are %lu operations were canceled just before terminating.", static_cast<unsigned long>(canceled));
}

bool WorkLoop::IsActive() const { return data->active.load(); }

bool WorkLoop::IsLoopThread() const { return t_currentLoop == this; }

size_t WorkLoop::GetQueuedCount() const {
  std::lock_guard<std::mutex> lock(data->queueMutex);
  return data->ready.size() + data->delayed.size();
}

uint8_t WorkLoop::CurrentSequence() { return t_sequence ? t_sequence->load(std::memory_order_relaxed) : 0; }

bool WorkLoop::TakeNext(Operation& op, uint64_t& id, bool& waited) {
  waited = false;
  std::unique_lock<std::mutex> lock(data->queueMutex);
  for (;;) {
    if (!data->ready.empty()) {
      auto& head = data->ready.front();
      op = std::move(head.op);
      id = head.id;
      data->ready.pop_front();
      if (!data->waiting.empty()) waited = data->waiting.erase(id) > 0;
      return true;
    }
    uint64_t waitMs = 0;
    if (!data->delayed.empty()) {
      auto head = data->delayed.begin();
      const uint64_t now = GetMonotonicMs();
      if (head->first.first <= now) {
        op = std::move(head->second);
        id = head->first.second;
        data->delayed.erase(head);
        if (!data->waiting.empty()) waited = data->waiting.erase(id) > 0;
        return true;
      }
      waitMs = head->first.first - now;
    }
    // Tested only after both queues, so a stopped loop still runs all that is ready or due before
    // its workers leave.
    if (!data->active.load()) return false;
    if (!data->idleReported) {
      data->idleReported = true;
      Semaphore::Post(data->idle);
    }
    // Counted under the lock that the wait releases, so a poster either sees the sleeper or has
    // queued its Operation before the check above.
    ++data->sleepers;
    if (waitMs > 0)
      data->wake.wait_for(lock, std::chrono::milliseconds(waitMs));
    else
      data->wake.wait(lock);
    --data->sleepers;
  }
}

void WorkLoop::Worker() {
  SetThreadName(data->ident);
  TLOG.Verbose("Thread started");
  t_currentLoop = this;
  t_sequence = &data->sequence;
  bool reportedStop = false;
  for (;;) {
    if (!reportedStop && !data->active.load()) {
      reportedStop = true;
      const size_t size = GetQueuedCount();
      if (size > 0)
        TLOG.Debug("We're terminated. There are %lu more enqueued operations.", static_cast<unsigned long>(size));
      else
        TLOG.Debug("We're terminated. No more operations to execute.");
    }
    Operation op;
    uint64_t id = 0;
    bool waited = false;
    if (!TakeNext(op, id, waited)) break;
    uint8_t seq = data->sequence.load();
    // Runs from 1 to 255 and then back to 1, as 0 means no Operation is running.
    seq = seq == 255 ? 1 : seq + 1;
    data->sequence.store(seq);
    op();
    op = nullptr;  // release what the Operation holds before reporting it done
    if (waited) Complete(id, true);
  }
  // What is left now is delayed and not yet due; Clear drops it.
  const size_t dropped = Clear();
  if (dropped != 0)
    TLOG.Debug("There are %lu delayed operations were canceled.", static_cast<unsigned long>(dropped));
  // The thread that called RunMain lives on after this, and must no longer pass for a loop thread.
  t_currentLoop = nullptr;
  t_sequence = nullptr;
  OPENSSL_thread_stop();
  TLOG.Verbose("Thread stopped");
}

WorkLoop::Ptr WorkLoop::Main() {
  // Never destroyed: "main" is active from its first use until RunMain has served it to
  // its end, and a loop destroyed while active is a broken invariant.
  static Ptr* main = [] {
    Ptr p = Create("main");
    // Active before anyone serves it, so Operations posted ahead of RunMain are kept in the queue.
    p->data->active.store(true);
    return new Ptr(std::move(p));
  }();
  return *main;
}

int WorkLoop::RunMain() {
  // Reset before serving, so a StopMain posted earlier still sets its code when the queue is run.
  g_mainExitCode = 0;
  Ptr main = Main();
  main->data->active.store(true);
  main->Worker();
  return g_mainExitCode.load();
}

void WorkLoop::StopMain(int code) {
  Ptr main = Main();
  // Goes through the queue, so Operations posted earlier run first; ready ones behind it still run
  // too, since Terminate(false) cancels nothing that is due.
  main->Post([code, main] {
    g_mainExitCode = code;
    main->Terminate(false);
  });
}

}  // namespace tarvik::Core
