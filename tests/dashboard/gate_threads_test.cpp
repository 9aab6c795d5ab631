// The semantic worker gate with a short time-out: one operation at a time on one worker thread, a
// second caller refused at once, a slow operation answered 504 while it runs on and keeps the gate.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/dashboard/dashboard.h"
#include "tavrin/dashboard/gate.h"

namespace tavrin::dashboard {
namespace {

using namespace std::chrono_literals;

// The status of the DashboardError that `call` throws, and its message; {0, ""} when it throws none.
std::pair<int, std::string> refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const DashboardError& e) {
    // A zero status marks a call that was accepted. An exception of another type is not caught
    // here and passes on to the test.
    return {e.status(), e.message()};
  }
  return {0, ""};
}

// An operation that blocks until release() and then answers {"done": true}.
class Held {
 public:
  // The returned function keeps a pointer to this object, so the Held must outlive its run. It can
  // run once: a second set_value on the same promise would throw std::future_error.
  std::function<Json()> op() {
    return [this] {
      started_.set_value();
      release_future_.wait();
      return Json{{"done", true}};
    };
  }
  void wait_started() { started_future_.wait(); }
  void release() { release_.set_value(); }

 private:
  std::promise<void> started_;
  // Initialised from the promise declared just above it, so the order of these members matters.
  std::future<void> started_future_ = started_.get_future();
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
};

// Waits until a call is accepted again (the previous operation released the gate).
void wait_gate_free() {
  // 500 tries with 10 ms between them allow at least 5 s before the wait is given up.
  for (int i = 0; i < 500; ++i) {
    if (refusal([] { guarded_semantic([] { return Json(1); }); }).first == 0) return;
    std::this_thread::sleep_for(10ms);
  }
  // FAIL returns from this helper alone; the calling test goes on, marked as failed.
  FAIL() << "the gate stayed taken";
}

class Gate : public ::testing::Test {
 protected:
  // The time-out outlives a test, so the old value is kept for TearDown to put back.
  void SetUp() override { previous_ = detail::set_semantic_timeout(20s); }
  void TearDown() override { detail::set_semantic_timeout(previous_); }
  std::chrono::milliseconds previous_{};
};

TEST_F(Gate, TheDefaultWaitIsTwentySeconds) {
  EXPECT_EQ(SEMANTIC_TIMEOUT_SECONDS, 20.0);
  // SetUp has just set 20 s itself, so the default shows in the value it replaced.
  EXPECT_EQ(previous_, 20s);
  EXPECT_EQ(SEMANTIC_BUSY_MESSAGE,
            "semantic search is busy \u2014 an embedding query is already in flight; retry in a moment");
  EXPECT_EQ(SEMANTIC_TIMEOUT_MESSAGE,
            "semantic search timed out \u2014 the embedding model is still loading; retry shortly");
}

TEST_F(Gate, ASecondCallWhileOneRunsIsRefusedAtOnceAndTheFirstCompletes) {
  Held held;
  // std::launch::async forces a thread of its own; a deferred call would not start before get(),
  // and wait_started() would block forever.
  auto first = std::async(std::launch::async, [&] { return guarded_semantic(held.op()); });
  held.wait_started();

  const auto before = std::chrono::steady_clock::now();
  std::atomic<bool> ran{false};
  const auto [status, message] = refusal([&] { guarded_semantic([&] { ran = true; return Json(2); }); });
  // Far below the 20 s time-out, so a call that waited for the gate would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(message, SEMANTIC_BUSY_MESSAGE);

  held.release();
  EXPECT_EQ(first.get(), (Json{{"done", true}}));
  EXPECT_FALSE(ran) << "a refused operation never runs";
  EXPECT_EQ(guarded_semantic([] { return Json("next"); }), Json("next"));
}

TEST_F(Gate, ASlowOperationTimesOutRunsOnKeepsTheGateAndThenFreesIt) {
  detail::set_semantic_timeout(200ms);
  Held held;
  std::atomic<bool> finished{false};
  auto slow = held.op();
  const auto before = std::chrono::steady_clock::now();
  const auto [status, message] = refusal([&] {
    // This operation outlives the call that started it: `finished` and `held` must stay alive
    // until the worker is done with them, which wait_gate_free() below ensures.
    guarded_semantic([&finished, slow] {
      Json out = slow();
      finished = true;
      return out;
    });
  });
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(status, 504);
  EXPECT_EQ(message, SEMANTIC_TIMEOUT_MESSAGE);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);

  // Still running: every further call is refused busy, not queued.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refusal([] { guarded_semantic([] { return Json(0); }); }).first, 503);
  EXPECT_FALSE(finished);

  held.release();
  // `finished` is set before the operation returns, so once the gate is free the flag must be
  // true.
  wait_gate_free();
  EXPECT_TRUE(finished) << "the timed-out operation ran to its end";
}

TEST_F(Gate, AnOperationsErrorReachesTheCallerAndFreesTheGate) {
  try {
    // The return type is spelled out because a body that only throws would deduce void.
    guarded_semantic([]() -> Json { throw std::out_of_range("no such row"); });
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no such row");
  }
  EXPECT_EQ(guarded_semantic([] { return Json("after"); }), Json("after"));

  // An operation's own DashboardError keeps its status, here 418, and is not turned into 503 or
  // 504.
  const auto [status, message] = refusal([] { guarded_semantic([]() -> Json { throw DashboardError(418, "teapot"); }); });
  EXPECT_EQ(status, 418);
  EXPECT_EQ(message, "teapot");
}

TEST_F(Gate, EveryOperationRunsOnTheOneNamedWorkerThread) {
  auto where = [] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::ostringstream id;
    id << std::this_thread::get_id();
    return Json{{"name", name}, {"thread", id.str()}};
  };
  const Json a = guarded_semantic(where);
  const Json b = guarded_semantic(where);
  EXPECT_TRUE(a["name"].get<std::string>().starts_with("semantic")) << a;
  EXPECT_EQ(a["thread"], b["thread"]);
  std::ostringstream mine;
  mine << std::this_thread::get_id();
  EXPECT_NE(a["thread"], mine.str());
}

TEST_F(Gate, ConcurrentCallersWhileOneRunsAreAllRefused) {
  Held held;
  auto first = std::async(std::launch::async, [&] { return guarded_semantic(held.op()); });
  held.wait_started();
  std::atomic<int> busy{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (refusal([] { guarded_semantic([] { return Json(0); }); }).first == 503) ++busy;
    });
  }
  // All eight callers are joined before release(), so none of them can find the gate free and the
  // count must be exactly 8.
  for (auto& t : callers) t.join();
  EXPECT_EQ(busy, 8);
  held.release();
  first.get();
  wait_gate_free();
}

}  // namespace
}  // namespace tavrin::dashboard
