#include "tavrin/dashboard/gate.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tavrin/dashboard/dashboard.h"

namespace tavrin::dashboard {

namespace {

// One worker thread running handed-over jobs in order of arrival, started on the first hand-over
// and never stopped: the process may end while it runs a search.
class SemanticWorker {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::thread thread([this] { run(); });
      pthread_setname_np(thread.native_handle(), "semantic-worker");
      thread.detach();
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

// Deliberately never destroyed: its detached thread may still be inside a search at exit.
SemanticWorker& worker() {
  static SemanticWorker* const instance = new SemanticWorker;
  return *instance;
}

std::atomic<bool> gate_taken{false};
std::atomic<std::chrono::milliseconds::rep> timeout_ms{
    static_cast<std::chrono::milliseconds::rep>(SEMANTIC_TIMEOUT_SECONDS * 1000)};

// The outcome of fn as the worker hands it over: a value or an exception.
struct Outcome {
  std::optional<json::Json> value;
  std::exception_ptr error;
};

}  // namespace

json::Json guarded_semantic(std::function<json::Json()> fn) {
  bool expected = false;
  if (!gate_taken.compare_exchange_strong(expected, true)) throw DashboardError(503, SEMANTIC_BUSY_MESSAGE);

  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  // The gate is released before the outcome is handed over, so a caller that got its answer can
  // start the next search at once.
  auto wrapper = [fn = std::move(fn), promise]() mutable {
    Outcome outcome;
    try {
      outcome.value = fn();
    } catch (...) {
      outcome.error = std::current_exception();
    }
    fn = nullptr;
    gate_taken.store(false);
    promise->set_value(std::move(outcome));
  };
  try {
    worker().submit(std::move(wrapper));
  } catch (...) {
    gate_taken.store(false);
    throw;
  }

  if (future.wait_for(std::chrono::milliseconds(timeout_ms.load())) != std::future_status::ready) {
    throw DashboardError(504, SEMANTIC_TIMEOUT_MESSAGE);
  }
  Outcome outcome = future.get();
  if (outcome.error) std::rethrow_exception(outcome.error);
  return std::move(*outcome.value);
}

namespace detail {

std::chrono::milliseconds set_semantic_timeout(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(timeout_ms.exchange(timeout.count()));
}

}  // namespace detail

}  // namespace tavrin::dashboard
