// Concurrency of the server: the lazily created query service under concurrent first use, the tool
// functions called from several threads at once (as the dashboard's request threads do), and one
// served connection with many overlapping, cancelled and answered calls whose lines never mix.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/common/text.h"
#include "tavrin/server/navigation_tools.h"
#include "tavrin/server/search_tools.h"
#include "tavrin/server/server.h"
#include "tavrin/server/services.h"
#include "tavrin/server/status_tools.h"

namespace tavrin::server {
namespace {

// Puts the server's shared state under load from several threads, over one temporary data
// directory that the whole suite uses. Worker threads write to slots of their own or to atomics,
// and are joined before the main thread reads the results, so the tests themselves take no lock.
// The connection test runs the server and a reader on two further threads, joined to the main
// thread by a pair of pipes, and shuts down by passing end of file along them.
constexpr int THREADS = 8;

class ServerThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new testing::TempDir("tavrin-threads-data-");
    env_.emplace("TAVRIN_DATA_DIR", data_->path().string());
    env_->set("TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port()));
  }
  // Undoes the setup in reverse: the services go first, while the environment and the directory
  // they were created under still exist.
  static void TearDownTestSuite() {
    detail::reset_services_for_tests();
    env_.reset();
    delete data_;
  }
  static inline testing::TempDir* data_ = nullptr;
  // Set while no test thread runs: before the suite's first test and after its last.
  static inline std::optional<testing::ScopedEnv> env_;
};

TEST_F(ServerThreads, ConcurrentFirstUseCreatesOneQueryService) {
  // Drops whatever service an earlier test created, so that the calls below really are a first
  // use.
  detail::reset_services_for_tests();
  std::barrier start(THREADS);
  // Sized before the threads start: each one writes only its own element and the vector never
  // reallocates.
  std::vector<query::QueryService*> seen(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // `i` is copied because the loop goes on changing it; the barrier holds each thread until all
    // have arrived, so the calls to service() overlap.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &service();
    });
  }
  for (std::thread& t : threads) t.join();
  for (query::QueryService* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST_F(ServerThreads, ToolFunctionsFromManyThreads) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  testing::GitRepo repo;
  repo.write("m.py", "def f():\n    return 1\n\n\nclass K:\n    pass\n");
  repo.add_all();
  repo.commit("m");
  testing::index_into(repo.path(), "threads", data_->path());

  const auto object_of = [](mcp::Answer answer) { return mcp::answer_object(std::move(answer)); };
  // Reference answers, taken on one thread before the others start and only read afterwards.
  const Json symbols = object_of(document_symbols("threads", "m.py"));
  const Json definition = object_of(go_to_definition("threads", "K"));
  const auto search_hits = [&] { return object_of(search_code("return 1", "threads")).at("hits"); };
  const Json hits = search_hits();
  // `return 1` occurs once in m.py, and the file's two symbols are `f` and `K`; without these
  // checks the threads could agree on empty answers.
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  ASSERT_EQ(symbols.at("symbols").size(), 2u) << symbols.dump();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 40; ++round) {
        // Staggers the tools: thread 3 starts with case 3, then takes 4, 0, 1 and so on. In 40
        // rounds a thread runs each case 8 times, while the others are mostly in different ones.
        switch ((i + round) % 5) {
          case 0:
            if (object_of(document_symbols("threads", "m.py")).at("symbols") != symbols.at("symbols")) ++mismatches;
            break;
          case 1:
            if (object_of(go_to_definition("threads", "K")).at("definitions") != definition.at("definitions")) ++mismatches;
            break;
          case 2:
            if (get_index_status("threads", std::nullopt).at("indexed") != true) ++mismatches;
            break;
          case 3:
            if (!object_of(find_references("threads", "K")).contains("requiredCapability")) ++mismatches;
            break;
          case 4:
            if (search_hits() != hits) ++mismatches;
            break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

Json sleepy(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Json{{"slept", ms}};
}

TEST_F(ServerThreads, OneConnectionWithManyOverlappingCalls) {
  mcp::Server server({.name = "t", .version = "1", .workers = 4});
  server.add_tool(mcp::make_tool("sleepy", "Sleeps.", &sleepy, {"ms"}));
  int to_server[2];
  int from_server[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  // Closing the write end once serve() returns is what gives the reader its end of file; without
  // it, reading.join() would wait forever.
  std::jthread serving([&] {
    server.serve(to_server[0], from_server[1]);
    ::close(from_server[1]);
  });
  std::string output;
  // Drains answers while requests are still being sent, since a full pipe would block the server's
  // writes. `output` belongs to this thread until it is joined.
  std::jthread reading([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(from_server[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  });
  auto send = [&](const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::write(to_server[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  };
  // A call that finishes before its cancellation is read may still be answered, so a cancelled
  // call may appear at most once; every other call and every ping exactly once.
  std::set<std::string> expected;
  std::set<std::string> cancelled;
  for (int i = 0; i < 60; ++i) {
    const std::string id = "c" + std::to_string(i);
    // For i = 9 this asks for call `c9` with `ms` 2, as 9 % 7 = 2; the uneven sleeps let calls
    // finish out of order.
    send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":"sleepy","arguments":{"ms":)" +
         std::to_string(i % 7) + "}}}");
    if (i % 5 == 0) {
      send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" + id + R"("}})");
      cancelled.insert(id);
    } else {
      expected.insert(id);
    }
    send(R"({"jsonrpc":"2.0","id":"p)" + std::to_string(i) + R"(","method":"ping"})");
    expected.insert("p" + std::to_string(i));
  }
  ::close(to_server[1]);
  serving.join();
  reading.join();
  ::close(to_server[0]);
  ::close(from_server[0]);

  // A multiset, so that an id answered twice is still visible as a count of 2.
  std::multiset<std::string> answered;
  for (const std::string& line : text::splitlines(output)) {
    const std::optional<Json> msg = json::try_parse(line);
    // Two answers mixed within a line would not parse as JSON.
    ASSERT_TRUE(msg.has_value()) << line;
    answered.insert(msg->at("id").get<std::string>());
  }
  std::set<std::string> answered_uncancelled;
  for (const std::string& id : answered) {
    EXPECT_EQ(answered.count(id), 1u) << id;
    if (!cancelled.contains(id)) answered_uncancelled.insert(id);
  }
  // Equality works both ways: a missing answer fails, and so does an id that was never sent. 48
  // calls and 60 pings make 108 ids.
  EXPECT_EQ(answered_uncancelled, expected);
}

TEST_F(ServerThreads, LaunchedChildrenAreSharedSafely) {
  process::Child child = process::spawn({"true"});
  remember_launched("kid", child);
  std::vector<std::thread> threads;
  std::atomic<int> exited{0};
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        std::shared_ptr<LaunchedChild> c = launched_child("kid");
        if (c && c->poll()) ++exited;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(launched_child("nobody"), nullptr);
  EXPECT_EQ(launched_child("kid")->pid(), child.pid());
  // `true` exits with 0, and that status must still be readable after the threads' 1600 rounds of
  // polling.
  EXPECT_EQ(launched_child("kid")->poll(), 0);
}

}  // namespace
}  // namespace tavrin::server
