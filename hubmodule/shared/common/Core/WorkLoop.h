#pragma once
// Named work loops and the counting semaphore they sleep on.
//
// A WorkLoop is a queue of Operations served by its own worker threads, each named after
// the loop. Ready Operations run before delayed ones, in posting order; delayed ones run by
// due time (monotonic clock), then posting order. With one thread, Operations never run
// concurrently. Any thread may post, cancel, clear or terminate. A loop is always owned
// through a shared pointer; every owner calls Terminate before dropping it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tarvik::Core {

// A counting semaphore behind a handle, as the callers across the library use it.
class Semaphore {
 public:
  struct Record;
  using Handle = Record*;

  static void Create(Handle& handle);
  static void Destroy(Handle& handle);  // frees and clears; nothing when already clear
  static uint32_t Value(Handle handle);
  static void Post(Handle handle);
  static void Wait(Handle handle);
  // Waits at most `ms` milliseconds of the steady clock (so moving the wall clock does not
  // stretch or cut the wait); true when a unit was taken.
  static bool TimedWait(Handle handle, uint64_t ms);
};

class WorkLoop : public std::enable_shared_from_this<WorkLoop> {
 public:
  using Operation = std::function<void()>;
  using Ptr = std::shared_ptr<WorkLoop>;

  static Ptr Create(const char* ident);
  explicit WorkLoop(const char* ident);
  ~WorkLoop();
  WorkLoop(const WorkLoop&) = delete;
  WorkLoop& operator=(const WorkLoop&) = delete;

  // Starts `threads` workers (at least 1) and returns once one has found the queue empty.
  void Start(int threads);
  bool Post(Operation op);
  // Returns the id of the delayed Operation, 0 when the loop is not active.
  uint64_t PostDelayed(uint64_t ms, Operation op);
  // Blocks until the Operation ran (true) or was dropped by Cancel, Clear or termination
  // (false); a loop stopped meanwhile still settles it either way. Called on a worker of
  // this loop when the loop has a single thread, it runs the Operation at once instead,
  // since no other thread could.
  bool PostAndWait(Operation op);
  // Removes the queued Operation, sets id to 0 and returns the Operation; an empty
  // Operation when it is no longer queued.
  Operation Cancel(uint64_t& id);
  size_t Clear();
  // Stops the loop: due Operations still run (unless cancelPending), delayed ones are
  // dropped, and the workers are joined unless called from one of them.
  void Terminate(bool cancelPending);

  bool IsActive() const;
  bool IsLoopThread() const;
  size_t GetQueuedCount() const;
  const char* Ident() const;

  // The sequence byte of the Operation running on the calling worker; 0 elsewhere.
  static uint8_t CurrentSequence();

  static Ptr Main();
  static int RunMain();
  static void StopMain(int code);

 private:
  struct Data;
  void Worker();
  uint64_t Enqueue(uint64_t due, Operation&& op, bool waited);
  // Blocks until an Operation is due (true) or the loop is stopped with none due (false).
  bool TakeNext(Operation& op, uint64_t& id, bool& waited);
  void Complete(uint64_t id, bool ran);

  std::unique_ptr<Data> data;
};

}  // namespace tarvik::Core
