// getIndexStatus speaks to a running zoekt web server (its health check and the document count)
// over the connection the server keeps for its searches, through the official MCP client: repeated
// status calls open no new connection, and a web server replaced in the meantime is still found.
// Connections the server opened and closed are counted as the TIME_WAIT sockets whose remote port
// is the web server's (a port chosen for this test alone).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "server/mcp_session.h"
#include "search/search_support.h"
#include "support/indexed_repo.h"
#include "support/ports.h"
#include "support/tools.h"
#include "tavrin/config.h"
#include "tavrin/search/search.h"

namespace tavrin::servertest {
namespace {

// Client-side sockets to `port` in `state` ("01" established, "06" closed and waiting out
// TIME_WAIT), or in any state but `state` when `other` is set.
int connections_to(int port, std::string_view state, bool other = false) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      const size_t colon = remote.rfind(':');
      if ((st == state) != other && colon != std::string::npos &&
          std::stoi(remote.substr(colon + 1), nullptr, 16) == port) {
        ++count;
      }
    }
  }
  return count;
}

// An indexed repository and a zoekt web server of this test's own serving its shards.
class IndexStatusConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    require_client();
    TAVRIN_REQUIRE_INDEX_TOOLS();
    TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
    repo.write("pkg/shapes.py", "class Shape:\n    pass\n");
    repo.add_all();
    repo.commit("sources");
    testing::index_into(repo.path(), "demo", data.path());
    zoekt.emplace(config::zoekt_dir(data.path()), data.path(),
                  search::LifecycleOptions{.port = port, .binary = {webserver.string()}});
    zoekt->ensure_running();
  }
  void TearDown() override {
    if (zoekt) zoekt->stop();
  }

  Json session(const Json& steps) { return run_session(data.path(), steps, {{"TAVRIN_ZOEKT_PORT", std::to_string(port)}}); }

  testing::GitRepo repo;
  testing::TempDir data{"tavrin-status-data-"};
  const int port = testing::free_port();
  std::optional<search::ZoektLifecycle> zoekt;
  const Json status = call_step("getIndexStatus", {{"repo", "demo"}});
};

void expect_coverage(const Json& step_result) {
  const Json answer = answer_of(step_result);
  EXPECT_FALSE(answer.contains("searchCoverageReason")) << answer.dump();
  EXPECT_TRUE(answer.at("searchCoverage").is_object()) << answer.dump();
}

TEST_F(IndexStatusConnections, RepeatedStatusCallsOpenNoNewConnection) {
  constexpr int CALLS = 10;
  Json steps = Json::array();
  for (int i = 0; i < CALLS; ++i) steps.push_back(status);
  // The set-up's own checks of the web server closed their connections; on a busy machine one may
  // reach TIME_WAIT only now, and would be counted as the session's.
  const auto settled = [&] { return connections_to(port, "06", true) == 0; };
  for (int waited = 0; !settled() && waited < 10'000; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(settled()) << "the set-up's connections to the web server never closed";
  const int before = connections_to(port, "06");
  const Json out = session(steps);
  const int closed = connections_to(port, "06") - before;
  ASSERT_EQ(out.at("results").size(), static_cast<size_t>(CALLS));
  for (const Json& result : out.at("results")) expect_coverage(result);
  // One kept connection, closed when the server ended (a connection per check would be 2 per call).
  EXPECT_LE(closed, 1);
}

TEST_F(IndexStatusConnections, AWebServerReplacedSinceTheLastCallIsFound) {
  // How the kept connection to a replaced server fails varies from run to run: three replacements.
  constexpr int REPLACEMENTS = 3;
  Json steps = Json::array({status});
  for (int i = 0; i < REPLACEMENTS; ++i) {
    steps.push_back(wait_for_file_step(data.path() / ("replaced" + std::to_string(i))));
    steps.push_back(status);
  }
  Json out;
  std::jthread client([&] { out = session(steps); });
  for (int i = 0; i < REPLACEMENTS; ++i) {
    // The last call's connection is open and kept: replace the server behind it.
    ASSERT_TRUE(testing::eventually([&] { return connections_to(port, "01") > 0; }, std::chrono::seconds(60)));
    zoekt->stop();
    zoekt->ensure_running();
    testing::write_file(data.path() / ("replaced" + std::to_string(i)), "");
  }
  client.join();
  ASSERT_EQ(out.at("results").size(), static_cast<size_t>(1 + 2 * REPLACEMENTS)) << out.dump();
  for (int i = 0; i <= REPLACEMENTS; ++i) {
    SCOPED_TRACE(i);
    expect_coverage(out.at("results").at(static_cast<size_t>(2 * i)));
  }
}

}  // namespace
}  // namespace tavrin::servertest
