// What the MCP tools say over damaged state, through the official MCP client: a registry file that
// is not a database, a published snapshot that cannot be read, and a run killed with SIGKILL while
// an older snapshot stays served. Each data directory comes from real index runs and real damage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "conductor/cli_harness.h"
#include "conductor/killed_run.h"
#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/config.h"
#include "tavrin/registry.h"

namespace tavrin::servertest {
namespace {

using ::testing::HasSubstr;

void write_sources(testing::GitRepo& repo) {
  repo.write("pkg/__init__.py", "");
  repo.write("pkg/shapes.py", "class Shape:\n    def area(self):\n        return 0\n\n\ndef unit():\n    return Shape()\n");
  repo.add_all();
  repo.commit("sources");
}

void overwrite_with_random_bytes(const fs::path& file) {
  std::mt19937 random(27);
  std::string bytes(fs::file_size(file), '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class DamagedStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    require_client();
    TAVRIN_REQUIRE_INDEX_TOOLS();
    write_sources(repo_);
    snapshot_ = testing::index_into(repo_.path(), "demo", data_.path());
  }

  Json call(const std::string& tool, const Json& args) {
    const Json out = run_session(data_.path(), Json::array({call_step(tool, args)}));
    return answer_of(out.at("results").at(0));
  }

  testing::TempDir data_{"tavrin-damaged-status-"};
  testing::GitRepo repo_;
  testing::PublishedSnapshot snapshot_;
};

TEST_F(DamagedStatus, ADamagedRegistryIsNamedWithWhatToDo) {
  const fs::path registry = config::registry_path(data_.path());
  overwrite_with_random_bytes(registry);
  const std::string message = "the registry " + registry.string() +
                              " is damaged (file is not a database) \u2014 move it aside; the next tavrin command "
                              "rebuilds it from the published snapshots";

  const Json status = call("getIndexStatus", {{"repo", "demo"}});
  EXPECT_EQ(status.at("indexed"), true);
  EXPECT_EQ(status.at("status"), "damaged");
  EXPECT_EQ(status.at("registryError"), message);
  EXPECT_EQ(status.at("searchCoverageReason"), message);
  EXPECT_EQ(call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", "pip:demo"}}).at("error"), message);

  // Moved aside as the message says, the registry comes back with the repository's row.
  fs::rename(registry, registry.string() + ".damaged");
  const Json after = call("getIndexStatus", {{"repo", "demo"}});
  EXPECT_EQ(after.at("status"), "indexed") << after;
  EXPECT_FALSE(after.contains("registryError")) << after;
  EXPECT_EQ(after.at("last_index_run").at("outcome"), "indexed") << after;
}

TEST_F(DamagedStatus, AnUnreadableSnapshotIsReportedDamagedWithTheReindexRecovery) {
  const fs::path dir = config::index_dir("demo", data_.path());
  const fs::path snapshot = dir / testing::read_file(dir / "current");
  const auto size = fs::file_size(snapshot);
  fs::resize_file(snapshot, size / 2);
  const std::string reason = "the published snapshot " + snapshot.string() + " is damaged (truncated: " +
                             std::to_string(size / 2) + " of " + std::to_string(size) +
                             " bytes); the next index run rebuilds it: tavrin reindex demo";

  const Json a = call("getIndexStatus", {{"repo", "demo"}});
  // What is published stays as it is; the status says it is damaged, as list and status do.
  EXPECT_EQ(a.at("indexed"), true);
  EXPECT_EQ(a.at("status"), "damaged");
  EXPECT_EQ(a.at("commit"), snapshot_.outcome.commit_sha);
  EXPECT_EQ(a.at("last_index_run"),
            (Json{{"outcome", "damaged"}, {"origin", nullptr}, {"reason", reason}, {"recovery", "tavrin reindex demo"}}));
  const Json& caps = a.at("capabilities");
  EXPECT_EQ(caps.at("navigation"), (Json{{"available", false}, {"reason", reason}, {"recovery", "tavrin reindex demo"}}));
  for (const std::string tool : {"documentSymbols", "goToDefinition", "findReferences", "callHierarchy", "typeHierarchy"}) {
    EXPECT_EQ(caps.at("tools").at(tool),
              (Json{{"available", false}, {"providers", Json::array()}, {"reason", reason}, {"recovery", "tavrin reindex demo"}}))
        << tool;
  }
  EXPECT_EQ(caps.at("syntax").at("available"), false);

  // A navigation tool that meets the damage names the file and the same recovery.
  const Json symbols = call("documentSymbols", {{"repo", "demo"}, {"path", "pkg/shapes.py"}});
  EXPECT_THAT(symbols.at("error").get<std::string>(),
              ::testing::StartsWith("the published snapshot " + snapshot.string() + " is damaged ("));
  EXPECT_THAT(symbols.at("error").get<std::string>(), ::testing::EndsWith("); the next index run rebuilds it: tavrin reindex demo"));
  EXPECT_EQ(symbols.at("recovery"), "tavrin reindex demo");
}

TEST_F(DamagedStatus, AfterAKilledRunTheServedCommitAndThatTheRunDidNotFinish) {
  const std::string served = snapshot_.outcome.commit_sha;
  repo_.write("pkg/later.py", "def later():\n    return 2\n");
  repo_.add_all();
  repo_.commit("later");
  testing::TempDir work("tavrin-killed-");
  clitest::kill_run_in_shard_stage({"index", repo_.path().string(), "--slug", "demo", "--no-scip", "--no-semantic"},
                                   clitest::cli_env(data_.path()), work.path());

  const Json a = call("getIndexStatus", {{"repo", "demo"}});
  const std::string reason = "the last index run did not finish; the snapshot of " + served + " is still served";
  EXPECT_EQ(a.at("indexed"), true);
  EXPECT_EQ(a.at("status"), "interrupted");
  EXPECT_EQ(a.at("commit"), served);
  EXPECT_EQ(a.at("indexing"), (Json{{"state", "abandoned"}, {"log", config::index_log("demo", data_.path()).string()}}));
  EXPECT_EQ(a.at("last_index_run"),
            (Json{{"outcome", "interrupted"}, {"origin", nullptr}, {"reason", reason}, {"recovery", "tavrin reindex demo"}}));
  // The served snapshot is older than the run that did not finish; without a working tree to
  // compare with, nothing says it is stale.
  EXPECT_EQ(a.at("capabilities").at("navigation"),
            (Json{{"available", true},
                  {"reason", "the last index run did not finish — the snapshot of " + served + " is served"},
                  {"recovery", nullptr}}));
  EXPECT_EQ(a.at("capabilities").at("tools").at("documentSymbols").at("available"), true);
}

}  // namespace
}  // namespace tavrin::servertest
