/*
 * Spreads indexed jobs over a lazily started pool in which the calling thread also works. A run
 * queues one shared Batch, and the caller and the woken workers draw indices from its atomic
 * counter until none are left; the caller then waits for the last job to finish. The pool's mutex
 * guards the queue, the workers and the settings, while each batch has its own mutex for its
 * completion count and first error.
 */
#include "tavrin/embeddings/parallel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::embeddings::parallel {

namespace {

struct Batch {
  // Points at the caller's function, which stays alive because run returns only after every index
  // is done. A worker arriving later gets an index past the end and never follows the pointer.
  const std::function<void(std::size_t)>* job;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;  // guarded by mutex
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable finished;
};

class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void run(std::size_t count, const std::function<void(std::size_t)>& job) {
    auto batch = std::make_shared<Batch>();
    batch->job = &job;
    batch->count = count;
    {
      std::lock_guard lock(mutex_);
      // With wanted_ at 8 this brings the pool to 7 workers, since the caller is the eighth
      // thread.
      ensure_workers();
      queue_.push_back(batch);
    }
    wake_.notify_all();
    work_on(*batch);
    std::unique_lock lock(batch->mutex);
    batch->finished.wait(lock, [&] { return batch->done == batch->count; });
    if (batch->error) std::rethrow_exception(batch->error);
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return wanted_;
  }

  void set_threads(std::size_t count) {
    std::lock_guard lock(mutex_);
    wanted_ = count < 1 ? 1 : count;
  }

 private:
  // Workers are added, never removed: a lower thread count only leaves some asleep.
  void ensure_workers() {
    while (workers_.size() + 1 < wanted_) workers_.emplace_back([this] { loop(); });
  }

  static void work_on(Batch& b) {
    while (true) {
      const std::size_t i = b.next.fetch_add(1);
      if (i >= b.count) return;
      std::exception_ptr error;
      try {
        (*b.job)(i);
      } catch (...) {
        error = std::current_exception();
      }
      // Counting under the mutex that the caller waits with keeps the last notification from being
      // missed.
      std::lock_guard lock(b.mutex);
      if (error && !b.error) b.error = error;
      if (++b.done == b.count) b.finished.notify_all();
    }
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto batch = queue_.front();
      // A batch stays at the front while indices remain, so several workers can join it; one that
      // finds it used up removes it.
      if (batch->next.load() >= batch->count) {
        queue_.pop_front();
        continue;
      }
      lock.unlock();
      work_on(*batch);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;
  std::vector<std::thread> workers_;
  std::size_t wanted_ = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  bool stop_ = false;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

void run(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  if (count == 1 || pool().threads() == 1) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  pool().run(count, job);
}

std::size_t threads() { return pool().threads(); }
void set_threads(std::size_t count) { pool().set_threads(count); }

}  // namespace tavrin::embeddings::parallel
