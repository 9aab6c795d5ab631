// One ZoektLifecycle shared by several threads: concurrent first calls start one web server, and a
// status call made meanwhile never waits for the start.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "search/search_support.h"
#include "support/git_repo.h"
#include "support/tools.h"
#include "tavrin/search/search.h"

namespace tavrin::search {
namespace {

TEST(ZoektLifecycleThreads, ConcurrentFirstCallsStartOneServer) {
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  testing::TempDir dir;
  std::filesystem::create_directories(dir / ".zoekt");
  ZoektLifecycle z(dir / ".zoekt", dir.path(),
                   {.port = testing::free_port(), .binary = {webserver.string()}, .health_timeout_seconds = 10.0});
  std::vector<std::string> urls(6);
  std::atomic<int> status_calls{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < urls.size(); ++i) threads.emplace_back([&, i] { urls[i] = z.ensure_running(); });
  threads.emplace_back([&] {
    for (int k = 0; k < 5; ++k) {
      (void)z.base_url_if_running();
      ++status_calls;
    }
  });
  for (auto& t : threads) t.join();
  for (const auto& url : urls) EXPECT_EQ(url, z.base_url());
  EXPECT_EQ(status_calls.load(), 5);
  const auto pid = z.owned_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(testing::read_file(dir / "zoekt-webserver.pid"), std::to_string(*pid));
  z.stop();
  EXPECT_FALSE(testing::process_exists(*pid));
}

}  // namespace
}  // namespace tavrin::search
