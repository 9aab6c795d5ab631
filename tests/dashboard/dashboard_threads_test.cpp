// The HTTP layer and the API under concurrent keep-alive clients, in-process (so that the thread
// sanitizer sees the server's threads): every client gets its own answers, in order, and closing
// the server ends every connection; at the connection limit a new client takes the place of the
// one that waited longest, and slow clients are cut off by the time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "dashboard/dashboard_support.h"
#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "tavrin/dashboard/detail.h"

namespace tavrin::dashtest {
namespace {

TEST(DashboardThreads, ConcurrentKeepAliveClients) {
  // The source slice serves files of the published snapshot only.
  TAVRIN_REQUIRE_INDEX_TOOLS();
  testing::TempDir data("tavrin-dash-threads-");
  testing::GitRepo repo;
  repo.write("a.txt", "one\ntwo\n");
  repo.add_all();
  repo.commit();
  // Set before the server's threads start; restored after they end.
  testing::ScopedEnv data_dir("TAVRIN_DATA_DIR", data.path().string());
  testing::index_into(repo.path(), "demo", data.path());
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
              log.body != R"({"chunk": "log line\n", "nextOffset": 9, "size": 9, "runStart": 0, "runStartedAt": null, "runStderr": null})") {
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

// Serves `server` on a thread of its own until the end of the scope, whatever ends it.
class Serving {
 public:
  explicit Serving(dashboard::http::Server& server) : server_(server), thread_([&server] { server.serve_forever({}); }) {}
  ~Serving() {
    server_.stop();
    thread_.join();
    server_.close();
  }

 private:
  dashboard::http::Server& server_;
  std::thread thread_;
};

// A handler for the layer alone: GET /block waits until released; GET /big answers BIG_BODY bytes;
// a POST reads a 10-byte body.
class Gatekeeper {
 public:
  static constexpr std::size_t BIG_BODY = 64 * 1024 * 1024;

 public:
  dashboard::http::RequestHandler handler() {
    return [this](const dashboard::http::RequestHead& head, dashboard::http::Connection& connection) {
      if (head.target == "/block") {
        std::unique_lock lock(mutex_);
        ++blocked_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      if (head.target == "/big") {
        connection.send(200, "text/plain", std::string(BIG_BODY, 'x'));
        std::lock_guard lock(mutex_);
        ++big_sent_;
        changed_.notify_all();
        return;
      }
      if (head.method == "POST") {
        connection.read_body(10);
        if (connection.cut_off()) {
          std::lock_guard lock(mutex_);
          ++cut_off_;
          return;
        }
      }
      connection.send(200, "application/json", "{}");
    };
  }
  bool wait_blocked(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return blocked_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int cut_off() {
    std::lock_guard lock(mutex_);
    return cut_off_;
  }
  // Waits until a /big answer has been handed to the layer and the layer is done with it.
  bool wait_big_sent() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return big_sent_ >= 1; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
  int cut_off_ = 0;
  int big_sent_ = 0;
};

TEST(DashboardThreads, AtTheLimitANewClientTakesTheIdlestPlaceAndOnlyBusyConnectionsRefuseIt) {
  Gatekeeper gate;
  dashboard::http::Server server(0, gate.handler(), {.max_connections = 4});
  Serving serving(server);

  // One connection waits for its client (it has sent nothing), three are busy with a request.
  Client waiting(server.port());
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Client>(server.port()));
    busy.back()->send_raw(get("/block"));
  }
  ASSERT_TRUE(gate.wait_blocked(3));
  // A newcomer takes the waiting connection's place.
  Client newcomer(server.port());
  EXPECT_EQ(newcomer.request(get("/x")).status, 200);
  EXPECT_TRUE(waiting.closed_by_server());
  // With every place busy with a request, the next one is refused.
  newcomer.send_raw(get("/block"));
  ASSERT_TRUE(gate.wait_blocked(4));
  {
    Client extra(server.port());
    const Response refused = extra.request(get("/x"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.error(), "too many open connections");
  }
  gate.release();
  for (auto& client : busy) EXPECT_EQ(client->read_response().status, 200);
  EXPECT_EQ(newcomer.read_response().status, 200);
}

TEST(DashboardThreads, SlowClientsAreCutOffByTheTimeOuts) {
  using std::chrono::milliseconds;
  Gatekeeper gate;
  const dashboard::http::ServerOptions options{.head_timeout = milliseconds(1000),
                                               .idle_timeout = milliseconds(2000),
                                               .body_timeout = milliseconds(1000),
                                               .send_timeout = milliseconds(1000)};
  dashboard::http::Server server(0, gate.handler(), options);
  Serving serving(server);

  // Nothing sent at all: closed quietly.
  Client silent(server.port());
  // A head begun and not finished: answered 408.
  Client partial(server.port());
  partial.send_raw("GET /x HTTP/1.1\r\nHo");
  // A body that stops coming: the request is dropped unanswered.
  Client trickling(server.port());
  trickling.send_raw("POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{}");
  // A response the client does not read: the connection is closed once the send time-out has
  // passed, with the response cut short.
  Client not_reading(server.port(), /*receive_buffer=*/4096);
  not_reading.send_raw(get("/big"));
  // Served once, then silent: closed once it has been idle for the idle time-out.
  Client idle(server.port());
  // Taken before the request, so the server's idle time starts after it.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.request(get("/x")).status, 200);

  EXPECT_TRUE(silent.closed_by_server(30000));
  const Response late = partial.read_response(30000);
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(late.error(), "no complete request head within 1 second");
  EXPECT_TRUE(partial.closed_by_server(30000));
  EXPECT_TRUE(trickling.closed_by_server(30000));
  EXPECT_EQ(gate.cut_off(), 1);
  EXPECT_TRUE(idle.closed_by_server(30000));
  ASSERT_TRUE(gate.wait_big_sent());
  EXPECT_LT(not_reading.drain(30000), Gatekeeper::BIG_BODY);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, milliseconds(2000));
}

}  // namespace
}  // namespace tavrin::dashtest
