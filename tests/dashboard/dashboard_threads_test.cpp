// The HTTP layer and the API under concurrent keep-alive clients, in-process (so that the thread
// sanitizer sees the server's threads): every client gets its own answers, in order, and closing
// the server ends every connection.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dashboard/dashboard_support.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "tavrin/dashboard/detail.h"
#include "tavrin/registry.h"

namespace tavrin::dashtest {
namespace {

TEST(DashboardThreads, ConcurrentKeepAliveClients) {
  testing::TempDir data("tavrin-dash-threads-");
  testing::GitRepo repo;
  repo.write("a.txt", "one\ntwo\n");
  // Set before the server's threads start; restored after they end.
  testing::ScopedEnv data_dir("TAVRIN_DATA_DIR", data.path().string());
  {
    registry::Registry reg(data / "registry.db");
    reg.upsert("demo", repo.path().string(), "python", std::nullopt, "indexed");
  }
  testing::write_file(data / "logs" / "demo.log", "log line\n");

  auto api = std::make_shared<const dashboard::DashboardApi>();
  dashboard::http::Server server(0, dashboard::detail::make_handler(api));
  std::jthread serving([&] { server.serve_forever({}); });

  constexpr int CLIENTS = 16;
  constexpr int ROUNDS = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      try {
        Client client(server.port());
        for (int i = 0; i < ROUNDS; ++i) {
          const std::string tag = std::to_string(c) + "-" + std::to_string(i);
          client.send_raw(get("/api/repos/demo/file?p=a.txt&start=2") + get("/missing/" + tag) +
                          get("/api/repos/demo/log"));
          const Response slice = client.read_response();
          const Response missing = client.read_response();
          const Response log = client.read_response();
          if (slice.body != R"({"path": "a.txt", "start": 2, "end": 202, "lines": ["two"]})" ||
              missing.error() != "not found: /missing/" + tag ||
              log.body != R"({"chunk": "log line\n", "nextOffset": 9, "size": 9})") {
            ++failures;
          }
          if (i % 5 == 0 && client.request(get("/api/repos")).json()["repos"].size() != 1) ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);

  // An idle connection is shut down when the server closes.
  Client idle(server.port());
  EXPECT_EQ(idle.request(get("/x")).status, 404);
  server.stop();
  serving.join();
  server.close();
  EXPECT_TRUE(idle.closed_by_server());
}

}  // namespace
}  // namespace tavrin::dashtest
