// Many dashboard clients at once over a repository that nothing is indexing: each request probes the
// build lock, and no probe may read another as a run in flight. A real dashboard process, a real
// index, 32 client threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dashboard_support.h"
#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/tools.h"

namespace tavrin::dashtest {
namespace {

using testing::GitRepo;
using testing::TempDir;

TEST(DashboardConcurrentStatus, ThirtyTwoClientsNeverSeeARunThatIsNotRunning) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TempDir data("tavrin-dash-concurrent-");
  GitRepo repo;
  repo.write("pkg/shapes.py", "class Shape:\n    pass\n");
  repo.add_all();
  repo.commit("sources");
  testing::index_into(repo.path(), "demo", data.path());
  DashboardProcess dashboard(data.path());

  std::atomic<int> answered{0};
  std::vector<std::string> wrong;
  std::mutex wrong_lock;
  std::vector<std::jthread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 25; ++i) {
        Client client(dashboard.port());
        const std::string target = (c + i) % 2 == 0 ? "/api/repos" : "/api/repos/demo";
        const Response r = client.request(get(target));
        const Json body = r.json();
        const Json row = target == "/api/repos" ? body.at("repos").at(0) : body;
        ++answered;
        if (r.status != 200 || !row.at("indexing").is_null() || row.at("status") != "indexed") {
          std::lock_guard lock(wrong_lock);
          wrong.push_back(target + ": " + r.body.substr(0, 600));
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), 32 * 25);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers showed a run in flight, the first: " << wrong.front();
}

}  // namespace
}  // namespace tavrin::dashtest
